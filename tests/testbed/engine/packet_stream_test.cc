#include "testbed/engine/packet_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace qar::testbed {

namespace {

// A packet's bytes sent in pieces (cut at the given offsets) by another thread, which may end the
// stream before the last byte: the reader gets the whole packet or StreamClosedError, however the
// bytes were cut.
struct TornCase {
  const char* name;
  std::vector<size_t> cuts;  // offsets into the packet's bytes where a send ends
  size_t sent;               // bytes sent before the writer closes (all of them: the whole packet)
};

TEST(PacketStreamTest, APacketCutIntoPiecesReadsWholeOrFailsWhenTheStreamEnds) {
  std::vector<uint8_t> data(70001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const TestbedPacket packet(1212, data);
  const std::vector<uint8_t> bytes = packet.bytes();
  const size_t all = bytes.size();
  const std::vector<TornCase> cases = {
      {"one send", {}, all},
      {"header split", {3}, all},
      {"header apart from data", {8}, all},
      {"data in three pieces", {8, 40000, 65544}, all},
      {"ends inside the header", {5}, 5},
      {"ends after the header", {8}, 8},
      {"ends one byte short", {8, 30000}, all - 1},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::thread writer([&] {
      size_t from = 0;
      std::vector<size_t> stops = c.cuts;
      stops.push_back(c.sent);
      for (size_t stop : stops) {
        stop = std::min(stop, c.sent);
        while (from < stop) {
          const ssize_t n = ::send(ends[1], bytes.data() + from, stop - from, MSG_NOSIGNAL);
          if (n <= 0) break;
          from += static_cast<size_t>(n);
        }
      }
      ::shutdown(ends[1], SHUT_WR);
    });
    PlainPacketStream stream(ends[0]);
    if (c.sent == all) {
      const TestbedPacket got = readPacket(stream);
      EXPECT_EQ(got.type, packet.type);
      EXPECT_EQ(got.data, packet.data);
      EXPECT_THROW(readPacket(stream), StreamClosedError);  // nothing follows
    } else {
      EXPECT_THROW(readPacket(stream), StreamClosedError);
    }
    writer.join();
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

}  // namespace

}  // namespace qar::testbed
