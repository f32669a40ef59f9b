#include "transport/packet_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "transport/transport_test_util.h"
#include "qar_common/core/one_shot_gate_test_util.h"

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

// A caller's packet goes out on the caller's thread only when the writer is idle; otherwise, and for
// the part the socket did not take, it waits in the queue in its place, and the caller learns whether
// the writing thread has something to write.
TEST(PacketWriterTest, CallerWritesOnlyOnAnIdleWriterAndQueuesTheRestInOrder) {
  struct Case {
    const char* name;
    bool queuedBefore;
    std::deque<uint32_t> budgets;
    int expectedPlainWrites;
    bool expectedLeft;
  };
  const std::vector<Case> cases = {
      {"idle writer, whole packet taken", false, {}, 1, false},
      {"idle writer, socket takes 5 bytes", false, {5, 1000}, 1, true},
      {"idle writer, socket takes nothing", false, {0, 1000}, 1, true},
      {"packet queued before", true, {1000}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket;
    socket.writeBudgets = c.budgets;
    PacketWriter writer(socket);
    const auto earlier = rawPacket(1001, 7, 1);
    const auto own = rawPacket(1002, 9, 2);
    const auto later = rawPacket(1003, 4, 3);
    if (c.queuedBefore) {
      writer.sendPacket(packetOf(earlier));
    }
    EXPECT_EQ(writer.sendPacketFromCaller(packetOf(own)), c.expectedLeft);
    EXPECT_EQ(socket.plainWrites, c.expectedPlainWrites);
    EXPECT_EQ(writer.wantsWrite(), c.expectedLeft);
    writer.sendPacket(packetOf(later));
    while (writer.wantsWrite()) {
      writer.writeData();
    }
    std::vector<uint8_t> expected;
    if (c.queuedBefore) {
      expected.insert(expected.end(), earlier.begin(), earlier.end());
    }
    expected.insert(expected.end(), own.begin(), own.end());
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(socket.output, expected);
  }
}

TEST(PacketWriterTest, FailedCallerWriteLeavesTheWriterUsable) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  socket.failWrites = true;
  EXPECT_THROW(writer.sendPacketFromCaller(packetOf(rawPacket(1001, 3))), SocketException);
  EXPECT_FALSE(writer.hasPendingData());
  socket.failWrites = false;
  const auto next = rawPacket(1002, 2);
  EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(next)));
  EXPECT_EQ(socket.output, next);
}

// A scripted socket whose first plain write waits until the test lets it go, so that other callers
// can queue behind a caller that writes.
class GatedSocket : public ScriptedSocket {
 public:
  uint32_t write(const uint8_t* data, uint32_t size) override {
    gate_.pass();
    return ScriptedSocket::write(data, size);
  }
  uint32_t writev(const std::vector<OutgoingData>& buffers) override {
    if (failWritev) {
      throw SocketException("failed to send data to socket");
    }
    return ScriptedSocket::writev(buffers);
  }
  bool waitUntilEntered() { return gate_.waitUntilEntered(); }
  // Set before open(): the gathered writes after the gate fail.
  bool failWritev = false;

  void open() { gate_.open(); }

 private:
  OneShotGate gate_{std::chrono::seconds(10)};
};

// Packets queued behind a caller that writes leave from that caller's thread in one gathered write
// after its own, and nobody needs the writing thread; when that write fails, the caller's own
// packet is out and the rest is left, in order, for the writing thread.
TEST(PacketWriterTest, ACallerThatWritesTakesThePacketsQueuedBehindIt) {
  for (bool failBehind : {false, true}) {
    SCOPED_TRACE(failBehind ? "write behind fails" : "write behind succeeds");
    GatedSocket socket;
    PacketWriter writer(socket);
    const auto own = rawPacket(1001, 6, 1);
    const auto second = rawPacket(1002, 3, 2);
    const auto third = rawPacket(1003, 8, 3);
    bool ownLeft = true;
    std::thread caller([&] { ownLeft = writer.sendPacketFromCaller(packetOf(own)); });
    ASSERT_TRUE(socket.waitUntilEntered());
    // Queued behind the writing caller: no wake-up of the writing thread asked for.
    EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(second)));
    EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(third)));
    EXPECT_FALSE(writer.wantsWrite());
    socket.failWritev = failBehind;
    socket.open();
    caller.join();
    std::vector<uint8_t> expected = own;
    if (failBehind) {
      EXPECT_TRUE(ownLeft);
      EXPECT_EQ(socket.output, own);
      ASSERT_TRUE(writer.wantsWrite());
      socket.failWritev = false;
      writer.writeData();
    } else {
      EXPECT_FALSE(ownLeft);
      EXPECT_FALSE(writer.hasPendingData());
    }
    EXPECT_EQ(socket.writevBufferCounts.back(), 2u);
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(socket.output, expected);
    EXPECT_EQ(socket.plainWrites, 1);
  }
}

// A socket whose every write runs `during` first, as if other callers queued while the writing
// caller is in the socket call.
class BusyBehindSocket : public ScriptedSocket {
 public:
  uint32_t write(const uint8_t* data, uint32_t size) override {
    if (during) during();
    return ScriptedSocket::write(data, size);
  }
  uint32_t writev(const std::vector<OutgoingData>& buffers) override {
    if (during) during();
    return ScriptedSocket::writev(buffers);
  }
  std::function<void()> during;
};

// Callers that keep queuing behind a writing caller are taken along for a few gathered writes only,
// so that the writer gets back to its own reply: what comes during the last one is the writing
// thread's, whose wake-up the caller asks for. Until that thread writes, later callers queue
// behind it too, without writing.
TEST(PacketWriterTest, ACallerWritesOthersPacketsForAFewGatheredWritesThenLeavesThemToTheThread) {
  BusyBehindSocket socket;
  PacketWriter writer(socket);
  const auto own = rawPacket(1001, 6, 1);
  std::vector<uint8_t> expected = own;
  std::vector<std::vector<uint8_t>> behind;
  for (int i = 0; i <= PacketWriter::kCallerWriteRounds; ++i) {
    behind.push_back(rawPacket(1100 + i, 3 + i, static_cast<uint8_t>(10 + i)));
    expected.insert(expected.end(), behind.back().begin(), behind.back().end());
  }
  size_t queued = 0;
  // One packet queued behind the caller's own plain write, one more during each gathered write.
  const auto queueNext = [&] {
    if (queued < behind.size()) {
      EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(behind[queued++]))) << "queued behind a writing caller";
    }
  };
  socket.during = queueNext;
  EXPECT_TRUE(writer.sendPacketFromCaller(packetOf(own)));
  EXPECT_EQ(socket.writevBufferCounts.size(), static_cast<size_t>(PacketWriter::kCallerWriteRounds));
  ASSERT_TRUE(writer.wantsWrite());
  const auto later = rawPacket(1200, 4, 30);
  EXPECT_TRUE(writer.sendPacketFromCaller(packetOf(later)));
  EXPECT_EQ(socket.plainWrites, 1);
  expected.insert(expected.end(), later.begin(), later.end());
  while (writer.wantsWrite()) {
    writer.writeData();
  }
  EXPECT_EQ(socket.output, expected);
}

// While a caller holds the writer, other callers' packets queue without a write and without a
// wake-up of the writing thread; its release writes them, in order, in one gathered write (the rest
// left for the writing thread when the socket takes only part).
TEST(PacketWriterTest, HeldCallerWritesLeaveTogetherAtTheRelease) {
  struct Case {
    const char* name;
    int packets;
    std::deque<uint32_t> budgets;
    bool expectedLeft;
    size_t expectedWritevs;
  };
  const std::vector<Case> cases = {
      {"nothing queued", 0, {}, false, 0},
      {"three packets, all taken", 3, {}, false, 1},
      {"three packets, socket takes 10 bytes", 3, {10, 1000}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket;
    socket.writeBudgets = c.budgets;
    PacketWriter writer(socket);
    writer.holdCallerWrites();
    std::vector<uint8_t> expected;
    for (int i = 0; i < c.packets; ++i) {
      const auto packet = rawPacket(1001 + i, 5 + i, static_cast<uint8_t>(i + 1));
      EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(packet)));
      expected.insert(expected.end(), packet.begin(), packet.end());
    }
    EXPECT_TRUE(socket.output.empty());
    EXPECT_EQ(socket.plainWrites, 0);
    EXPECT_EQ(writer.releaseCallerWrites(), c.expectedLeft);
    EXPECT_EQ(socket.writevBufferCounts.size(), c.expectedWritevs);
    if (c.expectedWritevs > 0) {
      EXPECT_EQ(socket.writevBufferCounts.front(), static_cast<size_t>(c.packets));
    }
    while (writer.wantsWrite()) {
      writer.writeData();
    }
    EXPECT_EQ(socket.output, expected);
    // Released: the next caller on an idle writer writes at once again.
    const auto after = rawPacket(1100, 3, 9);
    EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(after)));
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(socket.output, expected);
  }
}

// The writing thread keeps off a held queue, whether it queued there itself or callers did: its
// step would send part of what the holder gathers, and the rest in a write of its own afterwards.
// The release writes it all, in order, in one gathered write.
TEST(PacketWriterTest, TheWritingThreadLeavesAHeldQueueToTheRelease) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  const auto threads = rawPacket(1001, 4, 1);
  const auto callers = rawPacket(1002, 6, 2);
  writer.holdCallerWrites();
  writer.sendPacket(packetOf(threads));
  EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(callers)));
  EXPECT_FALSE(writer.wantsWrite());
  writer.writeData();
  EXPECT_TRUE(socket.output.empty());
  EXPECT_EQ(socket.plainWrites, 0);
  EXPECT_TRUE(socket.writevBufferCounts.empty());
  EXPECT_FALSE(writer.releaseCallerWrites());
  EXPECT_EQ(socket.writevBufferCounts, std::vector<size_t>{2});
  std::vector<uint8_t> expected = threads;
  expected.insert(expected.end(), callers.begin(), callers.end());
  EXPECT_EQ(socket.output, expected);
  EXPECT_FALSE(writer.hasPendingData());
}

// The writing thread that saw a write wanted may find the queue gone by the time it writes: a
// caller letting go of its hold wrote it meanwhile. Its step then writes nothing.
TEST(PacketWriterTest, AWriteStepAfterAReleaseTookTheQueueWritesNothing) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  const auto packet = rawPacket(1001, 7, 4);
  writer.sendPacket(packetOf(packet));
  ASSERT_TRUE(writer.wantsWrite());
  writer.holdCallerWrites();
  EXPECT_FALSE(writer.releaseCallerWrites());
  writer.writeData();
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.output, packet);
}

// A scripted socket whose first gathered write waits until the test lets it go.
class GatedWritevSocket : public ScriptedSocket {
 public:
  uint32_t writev(const std::vector<OutgoingData>& buffers) override {
    gate_.pass();
    return ScriptedSocket::writev(buffers);
  }
  bool waitUntilEntered() { return gate_.waitUntilEntered(); }
  void open() { gate_.open(); }

 private:
  OneShotGate gate_{std::chrono::seconds(10)};
};

// A release while the writing thread is inside its write leaves the queue to that thread: the
// bytes it is writing are not written a second time by the caller.
TEST(PacketWriterTest, ReleaseDuringTheWritingThreadsWriteWritesNothingTwice) {
  GatedWritevSocket socket;
  PacketWriter writer(socket);
  const auto first = rawPacket(1001, 6, 1);
  const auto second = rawPacket(1002, 3, 2);
  const auto held = rawPacket(1003, 8, 3);
  writer.sendPacket(packetOf(first));
  writer.sendPacket(packetOf(second));
  std::thread writing([&] { writer.writeData(); });
  ASSERT_TRUE(socket.waitUntilEntered());
  writer.holdCallerWrites();
  EXPECT_FALSE(writer.sendPacketFromCaller(packetOf(held)));
  EXPECT_FALSE(writer.releaseCallerWrites());
  socket.open();
  writing.join();
  ASSERT_TRUE(writer.wantsWrite());
  writer.writeData();
  EXPECT_FALSE(writer.hasPendingData());
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), held.begin(), held.end());
  EXPECT_EQ(socket.output, expected);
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
