#include "transport/packet_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "transport/transport_test_util.h"

namespace qar {

namespace {

using transport_test::Block;
using transport_test::rawPacket;
using transport_test::ScriptedSocket;

NetworkPacket packetOf(const std::vector<uint8_t>& bytes) {
  return NetworkPacket(std::vector<uint8_t>(bytes));
}

TEST(PacketWriterTest, OneItemUsesPlainWriteAndResumesAfterPartialWrite) {
  ScriptedSocket socket;
  socket.writeBudgets = {3, 0, 100};
  PacketWriter writer(socket);
  const auto packet = rawPacket(1001, 10);
  writer.sendPacket(packetOf(packet));
  EXPECT_TRUE(writer.hasPendingData());
  writer.writeData();
  EXPECT_TRUE(writer.hasPendingData());
  writer.writeData();  // the socket takes nothing
  EXPECT_TRUE(writer.hasPendingData());
  writer.writeData();
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.plainWrites, 3);
  EXPECT_TRUE(socket.writevBufferCounts.empty());
  EXPECT_EQ(socket.output, packet);
}

TEST(PacketWriterTest, GatheredWriteOffersAtMost32ItemsAndKeepsOrder) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 40; ++i) {
    auto bytes = rawPacket(1001, static_cast<uint32_t>(i), static_cast<uint8_t>(i));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    if (i % 2 == 0) {
      writer.sendPacket(packetOf(bytes));
    } else {
      writer.sendData(std::make_shared<const Block>(bytes));
    }
  }
  writer.writeData();
  ASSERT_EQ(socket.writevBufferCounts, (std::vector<size_t>{32}));
  writer.writeData();
  EXPECT_EQ(socket.writevBufferCounts, (std::vector<size_t>{32, 8}));
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.output, expected);
}

TEST(PacketWriterTest, PartialGatheredWriteResumesInsideAnItem) {
  ScriptedSocket socket;
  // Stops inside the second item, then exactly at the end of the third.
  socket.writeBudgets = {15, 15};
  PacketWriter writer(socket);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 4; ++i) {
    auto bytes = rawPacket(1001, 2, static_cast<uint8_t>(i));  // 10 bytes each
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    writer.sendPacket(packetOf(bytes));
  }
  writer.writeData();
  writer.writeData();
  EXPECT_TRUE(writer.hasPendingData());
  writer.writeData();  // one item left: a plain write
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.writevBufferCounts.size(), 2u);
  EXPECT_EQ(socket.plainWrites, 1);
  EXPECT_EQ(socket.output, expected);
}

TEST(PacketWriterTest, WriteFailurePassesThroughAndKeepsQueue) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  const auto packet = rawPacket(1001, 4);
  writer.sendPacket(packetOf(packet));
  socket.failWrites = true;
  EXPECT_THROW(writer.writeData(), SocketException);
  EXPECT_TRUE(writer.hasPendingData());
  socket.failWrites = false;
  writer.writeData();
  EXPECT_EQ(socket.output, packet);
}

TEST(PacketWriterTest, QueuedBlockIsSharedNotCopied) {
  ScriptedSocket socket;
  socket.writeBudgets = {4};
  PacketWriter writer(socket);
  auto block = std::make_shared<const Block>(std::vector<uint8_t>(64, 9));
  writer.sendData(block);
  EXPECT_EQ(block.use_count(), 2);
  writer.writeData();
  EXPECT_EQ(block.use_count(), 2);
  writer.writeData();
  // Sent whole: the writer let go of its reference.
  EXPECT_EQ(block.use_count(), 1);
}

TEST(PacketWriterTest, SendNowWaitsForEverythingQueuedBefore) {
  auto pair = transport_test::makeLoopbackPair();
  PacketWriter writer(pair.client);
  const std::vector<uint8_t> big(4 * 1024 * 1024, 0x5a);
  writer.sendData(std::make_shared<const Block>(big));
  const auto packet = rawPacket(1001, 16);
  std::vector<uint8_t> received;
  std::thread reader([&] { received = transport_test::readExactly(*pair.server, big.size() + packet.size()); });
  writer.sendPacketNow(packetOf(packet), std::chrono::seconds(20));
  reader.join();
  EXPECT_FALSE(writer.hasPendingData());
  ASSERT_EQ(received.size(), big.size() + packet.size());
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), received.end() - packet.size()));
}

TEST(PacketWriterTest, SendNowTimesOutAndKeepsUnsentBytes) {
  auto pair = transport_test::makeLoopbackPair();
  PacketWriter writer(pair.client);
  // Nobody reads: far more than the socket buffers can hold.
  writer.sendData(std::make_shared<const Block>(std::vector<uint8_t>(64 * 1024 * 1024, 1)));
  try {
    writer.sendPacketNow(packetOf(rawPacket(1001, 1)), std::chrono::milliseconds(30));
    FAIL() << "expected TimeoutException";
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout when sending packet");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
  EXPECT_TRUE(writer.hasPendingData());
}

}  // namespace

}  // namespace qar
