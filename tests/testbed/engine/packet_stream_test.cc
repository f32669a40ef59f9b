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

// Whether the stream reads ahead of each packet, and how far.
class PacketStreamTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PacketStreamTest, APacketCutIntoPiecesReadsWholeOrFailsWhenTheStreamEnds) {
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
    stream.setReadAhead(GetParam());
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

// Packets of every size in a row, sent in pieces that end anywhere (inside a header, a payload or
// right between two packets), then possibly cut short: each packet reads back exact, in order,
// whatever was read ahead of it, and a packet the peer did not finish fails instead of coming out
// short.
TEST_P(PacketStreamTest, PacketsInARowReadBackExactWhereverTheSendsEnd) {
  std::vector<TestbedPacket> packets;
  for (size_t length : {70001u, 0u, 5u, 42u, 1500u, 65570u, 12u}) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 13 + length);
    packets.emplace_back(static_cast<uint32_t>(1200 + packets.size()), std::move(data));
  }
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // where each packet ends in `bytes`
  for (const TestbedPacket& packet : packets) {
    const std::vector<uint8_t> one = packet.bytes();
    bytes.insert(bytes.end(), one.begin(), one.end());
    ends.push_back(bytes.size());
  }
  struct Case {
    const char* name;
    size_t piece;  // bytes per send
    size_t sent;   // bytes sent before the writer closes
  };
  const size_t all = bytes.size();
  const std::vector<Case> cases = {
      {"all at once", all, all},
      {"in pieces of 7", 7, all},
      {"in pieces of 1000", 1000, all},
      {"in pieces of 40000", 40000, all},
      {"cut inside the second packet's header", 1000, ends[0] + 3},
      {"cut inside the last payload", 40000, all - 5},
      {"cut right after a whole packet", 4096, ends[3]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    std::thread writer([&] {
      for (size_t from = 0; from < c.sent;) {
        const ssize_t n = ::send(sockets[1], bytes.data() + from, std::min(c.piece, c.sent - from), MSG_NOSIGNAL);
        if (n <= 0) break;
        from += static_cast<size_t>(n);
      }
      ::shutdown(sockets[1], SHUT_WR);
    });
    PlainPacketStream stream(sockets[0]);
    stream.setReadAhead(GetParam());
    std::vector<uint8_t> spare(3, 0xEE);  // a former packet's data, longer or shorter than the next
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      if (ends[i] > c.sent) {
        EXPECT_THROW(readPacket(stream, std::move(spare)), StreamClosedError);
        break;
      }
      TestbedPacket got = readPacket(stream, std::move(spare));
      EXPECT_EQ(got.type, packets[i].type);
      EXPECT_EQ(got.data, packets[i].data);
      spare = std::move(got.data);
      std::fill(spare.begin(), spare.end(), 0xEE);
    }
    if (c.sent == all) {
      EXPECT_THROW(readPacket(stream), StreamClosedError);
    }
    EXPECT_EQ(stream.buffered(), 0u);
    writer.join();
    ::close(sockets[0]);
    ::close(sockets[1]);
  }
}

// What was read ahead is reported, so that a server waiting on the socket together with others
// does not wait for a request it holds already.
TEST(PacketStreamReadAheadTest, APacketThatCameWithTheOneBeforeIsReportedBuffered) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const TestbedPacket first(1212, std::vector<uint8_t>(300, 0x5A));
  const TestbedPacket second(1213, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::vector<uint8_t> both = first.bytes();
  const std::vector<uint8_t> tail = second.bytes();
  both.insert(both.end(), tail.begin(), tail.end());
  ASSERT_EQ(::send(sockets[1], both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  PlainPacketStream stream(sockets[0]);
  stream.setReadAhead(1024);
  EXPECT_EQ(readPacket(stream).data, first.data);
  EXPECT_EQ(stream.buffered(), tail.size());
  const TestbedPacket got = readPacket(stream);
  EXPECT_EQ(got.type, second.type);
  EXPECT_EQ(got.data, second.data);
  EXPECT_EQ(stream.buffered(), 0u);
  ::close(sockets[0]);
  ::close(sockets[1]);
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, PacketStreamTest, ::testing::Values(size_t{0}, size_t{16}, size_t{1024}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Ahead" + std::to_string(info.param);
                         });

}  // namespace

}  // namespace qar::testbed
