/*
 * Checks how PacketReader turns chunks of socket bytes into whole packets. Most cases load a
 * ScriptedSocket with input pieces, drive readData() step by step and compare the picked packets
 * byte for byte with what was fed in; two cases use a real loopback connection instead, to cover
 * waiting and a closing peer. The parameterised cases state what must hold in both reader modes,
 * while the plain ones choose a mode and pin down its own behaviour: how many bytes it asks for,
 * what it queues and how its buffer is sized.
 */
#include "transport/packet_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "transport/transport_exceptions.h"
#include "transport/transport_test_util.h"

namespace qar {

namespace {

using transport_test::rawPacket;
using transport_test::ScriptedSocket;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Copies the bytes out, so a temporary from pickPacket() can be passed directly: it lives until
// the copy has been made.
std::vector<uint8_t> bytesOf(const NetworkPacket& packet) {
  return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class PacketReaderModeTest : public ::testing::TestWithParam<PacketReaderMode> {};

// Two packets (one with a 5-byte body, one empty) delivered in two pieces split at every possible byte,
// so that every header and body boundary is crossed.
TEST_P(PacketReaderModeTest, AssemblesPacketsSplitAtEveryByte) {
  const auto first = rawPacket(1001, 5, 3);
  const auto second = rawPacket(7, 0);
  const auto stream = concat({first, second});
  // The stream is 13 + 8 = 21 bytes, so there are 22 cuts; the first and last leave one of the two
  // pieces empty.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ScriptedSocket socket;
    socket.input.emplace_back(stream.begin(), stream.begin() + cut);
    socket.input.emplace_back(stream.begin() + cut, stream.end());
    PacketReader reader(socket, GetParam());
    std::vector<std::vector<uint8_t>> packets;
    // The bound ends the loop even if the reader makes no progress; the size check below then
    // reports it.
    for (int step = 0; step < 10 && packets.size() < 2; ++step) {
      reader.readData();
      // Drains in a loop because a single read-ahead step can complete both packets.
      while (reader.isPacketComplete()) {
        packets.push_back(bytesOf(reader.pickPacket()));
      }
    }
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], first);
    EXPECT_EQ(packets[1], second);
  }
}

// The 12-byte packet comes as 3, 5 and 4 bytes. After the second step the header is whole, but the
// 4 body bytes it announces are still missing, so there is still no packet.
TEST_P(PacketReaderModeTest, HeaderInPiecesDecidesNothingUntilComplete) {
  const auto packet = rawPacket(1001, 4);
  ScriptedSocket socket;
  socket.input.emplace_back(packet.begin(), packet.begin() + 3);
  socket.input.emplace_back(packet.begin() + 3, packet.begin() + 8);
  socket.input.emplace_back(packet.begin() + 8, packet.end());
  PacketReader reader(socket, GetParam());
  reader.readData();
  EXPECT_FALSE(reader.isPacketComplete());
  reader.readData();
  EXPECT_FALSE(reader.isPacketComplete());
  reader.readData();
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(bytesOf(reader.pickPacket()), packet);
}

TEST_P(PacketReaderModeTest, ReadFailureIsWrappedAndKeepsState) {
  const auto packet = rawPacket(1001, 4);
  ScriptedSocket socket;
  // Ten bytes are the header and 2 of the 4 body bytes, so the failure strikes in the middle of a
  // packet.
  socket.input.emplace_back(packet.begin(), packet.begin() + 10);
  PacketReader reader(socket, GetParam());
  reader.readData();
  socket.failReads = true;
  try {
    reader.readData();
    FAIL() << "expected PacketReaderException";
  } catch (const PacketReaderException& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to read data into packet\n  caused by: failed to read data from socket");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
  socket.failReads = false;
  socket.input.emplace_back(packet.begin() + 10, packet.end());
  // The number of steps depends on the mode: kReadAhead already holds all 10 bytes and needs one
  // more read, while kUntilPacketEnd stopped after the header and still has to fetch the 2 old
  // body bytes and then the 2 new ones.
  for (int step = 0; step < 3 && !reader.isPacketComplete(); ++step) {
    reader.readData();
  }
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(bytesOf(reader.pickPacket()), packet);
}

// A header announcing more than the wire layer's cap is refused before anything is allocated for it,
// and keeps being refused.
TEST(PacketReaderTest, RefusesPacketsAboveTheCap) {
  struct Case {
    uint32_t declaredLength;
    bool refused;
  };
  // The cap counts the header: 0x20000000 - 8 plus 8 is exactly the cap and passes, one more byte
  // is refused. The last two lengths would wrap in 32 bits when 8 is added (to 0 and 7) and so
  // look small; they must be refused all the same.
  for (Case c : {Case{0x20000000u - 8, false}, Case{0x20000000u - 7, true}, Case{0xFFFFFFF8u, true},
                 Case{0xFFFFFFFFu, true}}) {
    SCOPED_TRACE(c.declaredLength);
    auto header = rawPacket(1001, 0);
    for (int i = 0; i < 4; ++i) {
      // The length sits in header bytes 4 to 7, most significant byte first.
      header[4 + i] = static_cast<uint8_t>(c.declaredLength >> (24 - 8 * i));
    }
    ScriptedSocket socket;
    socket.input.push_back(concat({rawPacket(1002, 1), header}));
    PacketReader reader(socket, PacketReaderMode::kReadAhead);
    if (!c.refused) {
      // One step is enough here: it shows that the length is accepted, and the announced body is
      // never supplied.
      reader.readData();
      EXPECT_TRUE(reader.isPacketComplete());
      continue;
    }
    EXPECT_THROW(reader.readData(), PacketReaderException);
    EXPECT_EQ(reader.bufferCapacity(), PacketReader::kInitialBufferSize);
    // The packet in front of the bad header was delivered.
    EXPECT_TRUE(reader.isPacketComplete());
    EXPECT_THROW(reader.readData(), PacketReaderException);
  }
}

// Runs each TEST_P above once per mode.
INSTANTIATE_TEST_SUITE_P(BothModes, PacketReaderModeTest,
                         ::testing::Values(PacketReaderMode::kUntilPacketEnd, PacketReaderMode::kReadAhead));

TEST(PacketReaderTest, UntilPacketEndNeverAsksBeyondThePacket) {
  const auto first = rawPacket(1001, 20);
  const auto second = rawPacket(1001, 3);
  ScriptedSocket socket;
  socket.input.push_back(concat({first, second}));
  PacketReader reader(socket, PacketReaderMode::kUntilPacketEnd);
  reader.readData();  // the header only
  reader.readData();  // the body only
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(bytesOf(reader.pickPacket()), first);
  // These are the sizes asked for, not the sizes delivered: 8 for the header, then the 20 body
  // bytes it announced.
  EXPECT_EQ(socket.readRequests, (std::vector<uint32_t>{8, 20}));
  // The second packet is still with the socket, untouched.
  ASSERT_EQ(socket.input.size(), 1u);
  EXPECT_EQ(socket.input.front(), second);
}

TEST(PacketReaderTest, ReadAheadQueuesWholePacketsAndKeepsTheRest) {
  const auto a = rawPacket(1001, 10, 1);
  const auto b = rawPacket(1001, 30, 2);
  const auto c = rawPacket(1001, 40, 3);
  ScriptedSocket socket;
  auto stream = concat({a, b, c});
  // The packets take 18, 38 and 48 bytes, 104 in all. The first piece holds 84: a, b and the first
  // 28 bytes of c, which the reader must keep until the last 20 arrive.
  socket.input.emplace_back(stream.begin(), stream.end() - 20);
  socket.input.emplace_back(stream.end() - 20, stream.end());
  PacketReader reader(socket, PacketReaderMode::kReadAhead);
  reader.readData();
  EXPECT_EQ(socket.readRequests.back(), PacketReader::kInitialBufferSize);
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(bytesOf(reader.pickPacket()), a);
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(bytesOf(reader.pickPacket()), b);
  EXPECT_FALSE(reader.isPacketComplete());
  reader.readData();
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(bytesOf(reader.pickPacket()), c);
}

// With an announced length of 0 the header alone completes the packet, so one step must do.
TEST(PacketReaderTest, EmptyDataPacketIsEightBytes) {
  ScriptedSocket socket;
  socket.input.push_back(rawPacket(5, 0));
  PacketReader reader(socket, PacketReaderMode::kReadAhead);
  reader.readData();
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(reader.pickPacket().size(), 8u);
}

TEST(PacketReaderTest, BufferGrowsToPacketAndShrinksToThreshold) {
  constexpr uint32_t kMiB = 1024 * 1024;
  ScriptedSocket socket;
  PacketReader reader(socket, PacketReaderMode::kReadAhead);
  EXPECT_EQ(reader.bufferCapacity(), 8192u);

  // The body is 8 bytes short of 20 MiB, so that the packet with its header is exactly 20 MiB and
  // the capacity can be compared exactly.
  socket.input.push_back(rawPacket(1001, 20 * kMiB - 8));
  while (!reader.isPacketComplete()) {
    reader.readData();
  }
  EXPECT_EQ(reader.bufferCapacity(), 20 * kMiB);
  EXPECT_EQ(reader.pickPacket().size(), 20 * kMiB);

  // The next step expects a header only: the buffer is cut to exactly 16 MiB.
  reader.readData();
  // The scripted input is used up by now, so the shrinking does not depend on new bytes arriving.
  EXPECT_EQ(reader.bufferCapacity(), 16 * kMiB);

  socket.input.push_back(rawPacket(1001, 17 * kMiB - 8));
  while (!reader.isPacketComplete()) {
    reader.readData();
  }
  // The threshold does not limit growth: a larger packet takes the buffer from 16 to exactly 17
  // MiB.
  EXPECT_EQ(reader.bufferCapacity(), 17 * kMiB);
}

TEST(PacketReaderTest, ReceiveNowReturnsQueuedPacketEvenWithZeroTimeout) {
  ScriptedSocket socket;
  socket.input.push_back(concat({rawPacket(1001, 1), rawPacket(1001, 2)}));
  PacketReader reader(socket, PacketReaderMode::kReadAhead);
  reader.readData();
  EXPECT_EQ(reader.receivePacketNow(microseconds(0)).size(), 9u);
  EXPECT_EQ(reader.receivePacketNow(microseconds(0)).size(), 10u);
  // With the queue empty and no time left, the call must give up without trying the socket; the
  // count is compared after the exception.
  size_t readsBefore = socket.readRequests.size();
  try {
    reader.receivePacketNow(microseconds(0));
    FAIL() << "expected TimeoutException";
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when receiving packet");
  }
  EXPECT_EQ(socket.readRequests.size(), readsBefore);
}

TEST(PacketReaderTest, ReceiveNowOverLoopback) {
  auto pair = transport_test::makeLoopbackPair();
  PacketReader reader(*pair.server, PacketReaderMode::kUntilPacketEnd);
  const auto packet = rawPacket(1001, 100000);
  // Sends from a second thread so that writing and reading overlap, and the socket buffers need
  // not hold all 100008 bytes at once.
  std::thread writer([&] { transport_test::writeAll(pair.client, packet); });
  NetworkPacket received = reader.receivePacketNow(std::chrono::seconds(10));
  writer.join();
  EXPECT_EQ(bytesOf(received), packet);
  // The peer is still connected but silent, which must end in a time-out.
  EXPECT_THROW(reader.receivePacketNow(milliseconds(20)), TimeoutException);
}

TEST(PacketReaderTest, PeerClosingMidPacketFailsTheRead) {
  auto pair = transport_test::makeLoopbackPair();
  PacketReader reader(*pair.server, PacketReaderMode::kReadAhead);
  const auto packet = rawPacket(1001, 100);
  transport_test::writeAll(pair.client, std::vector<uint8_t>(packet.begin(), packet.begin() + 50));
  pair.client = AprSocket();  // closes the connection
  // The half packet may arrive first; the end of the stream is always an exception.
  try {
    while (true) {
      reader.receivePacketNow(std::chrono::seconds(5));
      FAIL() << "half a packet must not be delivered";
    }
  } catch (const PacketReaderException& e) {
    // Timing decides which exception comes: this one when the read itself meets the end of the
    // stream, the SocketException below when the wait for data notices it first.
    EXPECT_NE(std::string(e.what()).find("failed to read data into packet\n  caused by: "), std::string::npos);
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "connection closed while polling for data to read");
  }
  // The reader got at most the header and 42 of the 100 body bytes, which must not count as a
  // packet.
  EXPECT_FALSE(reader.isPacketComplete());
}

}  // namespace

}  // namespace qar
