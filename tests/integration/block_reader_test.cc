// The block reader against the test chunkserver: blocks and their indices, pipelined requests, every
// fault knob with the failure it must produce, the CRC-mismatch notice, session reset and end.
#include "read/block_reader.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/timeout.h"
#include "read/read_resources_test_util.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "transport/chunkserver_connections.h"
#include "transport/multiplexer.h"
#include "transport/transport_test_util.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using testbed::ChunkFault;
using testbed::ListenMode;
using testbed::TestChunkserver;
using transport_test::counter;

constexpr uint64_t kChunkId = 0x0A0B0C0D0E0F1011;
constexpr uint32_t kChunkVersion = 0x21222324;
constexpr uint32_t kChunkLength = 64 * kQarBlockSize;
constexpr uint64_t kSeed = 77;
// Every wait of a test on the reader or the server has this real-time deadline.
constexpr milliseconds kDeadline{10000};

// What one drive of the reader ended with: a block, a failure of the reader (the cause's text, as
// the multiplexer wraps it), or nothing by the deadline.
struct Outcome {
  std::unique_ptr<DataCacheBlock> block;
  std::string failure;
  bool timedOut = false;
};

class BlockReaderChunkserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = server_.store().putGenerated(kChunkId, kChunkVersion, kChunkLength, kSeed);
    server_.start();
  }

  NetworkAddress address() const { return NetworkAddress(TestChunkserver::kIp, server_.port()); }

  std::unique_ptr<BlockReader> makeReader(ChunkPart part = ChunkPart::getStandardChunkPart()) {
    auto reader = std::make_unique<BlockReader>(kChunkId, kChunkVersion, part, address(), resources_.get(), clock_);
    multiplexer_.addConnection(reader.get());
    return reader;
  }

  void forget(BlockReader& reader) { multiplexer_.removeConnection(&reader); }

  // Drives the multiplexer until the reader holds a complete block (taken) or fails.
  Outcome drive(BlockReader& reader, const std::function<bool()>& done) {
    Outcome outcome;
    const Timeout deadline(kDeadline);
    try {
      multiplexer_.handleEvents();
      while (!done()) {
        if (deadline.expired()) {
          outcome.timedOut = true;
          return outcome;
        }
        multiplexer_.waitAndHandleEvents(milliseconds(20));
      }
    } catch (const MultiplexableException& e) {
      EXPECT_EQ(&reader, e.multiplexable());
      const std::string text = e.what();
      const std::string cause = "\n  caused by: ";
      const size_t at = text.find(cause);
      outcome.failure = at == std::string::npos ? text : text.substr(at + cause.size());
    }
    return outcome;
  }

  Outcome receiveBlock(BlockReader& reader) {
    // A failure among the bytes read with the block before shows as the block starts.
    try {
      reader.startReceivingBlock();
    } catch (const Exception& e) {
      Outcome outcome;
      outcome.failure = e.what();
      return outcome;
    }
    Outcome outcome = drive(reader, [&] { return reader.hasCompleteBlock(); });
    if (outcome.failure.empty() && !outcome.timedOut) {
      outcome.block = std::make_unique<DataCacheBlock>(reader.getCompleteBlock());
    }
    return outcome;
  }

  // The bytes the chunk holds at chunk block b.
  const uint8_t* chunkBlock(uint32_t b) const { return contents_->bytes() + uint64_t{b} * kQarBlockSize; }

  bool holdsChunkBlock(const DataCacheBlock& block, uint32_t b) const {
    return block.offsetInBlock == 0 && block.size() == kQarBlockSize &&
           std::memcmp(block.buffer.data(), chunkBlock(b), kQarBlockSize) == 0;
  }

  std::string addressText() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  std::string crcMismatchText() const {
    return "CRC mismatch when reading block of chunk #" + std::to_string(kChunkId) + " version " +
           std::to_string(kChunkVersion) + " part standard";
  }

  ManualClock clock_;
  read_test::TestReadResources resources_;
  std::atomic<bool>& checkReadCrc_ = resources_.checkReadCrc;
  TestChunkserver server_;
  std::shared_ptr<const testbed::ChunkContents> contents_;
  Multiplexer multiplexer_{16};
};

TEST_F(BlockReaderChunkserverTest, DataPartBlocksCarryTheirChunkIndicesInOrder) {
  const auto fetched = counter("BlockReader.blocks.fetched");
  const auto used = counter("BlockReader.blocks.used");
  auto reader = makeReader(ChunkPart::getDataChunkPart(4, 2));
  reader->requestBlocks(10, 3);
  reader->requestBlocks(13, 2);
  std::vector<uint32_t> indices;
  for (int i = 0; i < 5; ++i) {
    Outcome outcome = receiveBlock(*reader);
    ASSERT_TRUE(outcome.block) << outcome.failure;
    EXPECT_EQ(0u, outcome.block->chunkIndex);
    EXPECT_TRUE(holdsChunkBlock(*outcome.block, outcome.block->blockIndex)) << outcome.block->blockIndex;
    EXPECT_EQ(&resources_.blocks, outcome.block->pool());
    indices.push_back(outcome.block->blockIndex);
  }
  EXPECT_EQ((std::vector<uint32_t>{42, 46, 50, 54, 58}), indices);
  EXPECT_FALSE(reader->hasPendingBlock());
  EXPECT_EQ(fetched + 5, counter("BlockReader.blocks.fetched"));
  EXPECT_EQ(used + 5, counter("BlockReader.blocks.used"));

  // Both requests on one connection, with the fields the chunkserver saw.
  const auto reads = server_.reads();
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(reads[0].connectionId, reads[1].connectionId);
  EXPECT_EQ(ChunkPart::getDataChunkPart(4, 2), reads[0].request.part);
  EXPECT_EQ(kChunkVersion, reads[0].request.version);
  EXPECT_EQ(10 * kQarBlockSize, reads[0].request.offset);
  EXPECT_EQ(3 * kQarBlockSize, reads[0].request.size);
  EXPECT_EQ(BlockReader::kAcceptedCrcPolynomials, reads[0].request.polynomials);
  EXPECT_EQ(13 * kQarBlockSize, reads[1].request.offset);
  forget(*reader);
}

// The data goes from the socket straight into a pooled buffer: with the reserve keeping idle
// buffers (as the file data service sets it), every block of a run reuses the memory of the block
// dropped before it, so no block costs an allocation of its own.
TEST_F(BlockReaderChunkserverTest, BlocksGoStraightIntoRecycledBuffers) {
  Pool<BlockBuffer>& reserve = resources_.reserve;
  reserve.setMaxPreservedItemCount(8);
  const char* kIdle = "objects.Pool<BlockBuffer>::ItemEntry";
  const auto idle = counter(kIdle);
  auto reader = makeReader();
  reader->requestBlocks(20, 10);
  const uint8_t* memory = nullptr;
  for (uint32_t b = 20; b < 30; ++b) {
    Outcome outcome = receiveBlock(*reader);
    ASSERT_TRUE(outcome.block) << outcome.failure;
    EXPECT_TRUE(holdsChunkBlock(*outcome.block, b));
    if (memory == nullptr) {
      memory = outcome.block->buffer.data();
    }
    EXPECT_EQ(memory, outcome.block->buffer.data()) << "block " << b;
  }
  // The one buffer is idle again; blocks with memory of their own would have left up to 8.
  EXPECT_EQ(idle + 1, counter(kIdle));
  forget(*reader);
  reserve.setMaxPreservedItemCount(0);
}

TEST_F(BlockReaderChunkserverTest, ParityPartBlocksCarryTheirStripesFirstIndex) {
  auto reader = makeReader(ChunkPart::getParityChunkPart(4, 1));
  reader->requestBlocks(3, 2);
  Outcome first = receiveBlock(*reader);
  Outcome second = receiveBlock(*reader);
  ASSERT_TRUE(first.block && second.block) << first.failure << second.failure;
  EXPECT_EQ(12u, first.block->blockIndex);
  EXPECT_EQ(16u, second.block->blockIndex);
  forget(*reader);
}

// The last block of a request waits for the request's status: without one, the next request's
// data arrives where the status belongs, and the block is never handed out.
TEST_F(BlockReaderChunkserverTest, LastBlockIsHandedOutOnlyAfterTheStatus) {
  server_.addFault(ChunkFault::noStatus(), testbed::onBlock(12));
  auto reader = makeReader(ChunkPart::getDataChunkPart(4, 2));
  reader->requestBlocks(10, 3);
  reader->requestBlocks(13, 1);
  ASSERT_TRUE(receiveBlock(*reader).block);
  ASSERT_TRUE(receiveBlock(*reader).block);
  const Outcome third = receiveBlock(*reader);
  EXPECT_FALSE(third.block);
  EXPECT_FALSE(reader->hasCompleteBlock());
  EXPECT_EQ("Unexpected cstocl::readData message received from chunkserver while waiting for cstocl::readStatus",
            third.failure);
  forget(*reader);
}

// One row per fault knob: the third of three blocks (part blocks 4 to 6) misbehaves.
TEST_F(BlockReaderChunkserverTest, EveryFaultEndsWithItsText) {
  const std::string id = std::to_string(kChunkId);
  struct Case {
    const char* what;
    ChunkFault fault;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"crc bit flip", ChunkFault::crcBitFlip(), crcMismatchText()},
      {"polynomial 0", ChunkFault::polynomial(0),
       "CRC for polynomial specicied as 0x0 is not implemented by this client"},
      {"polynomial 1", ChunkFault::polynomial(1),
       "Malformed cstocl::readData message from chunkserver, incorrect CRC polynomial (got: 0x1, expected to "
       "match: 0x2)"},
      {"polynomial 3", ChunkFault::polynomial(3),
       "Malformed cstocl::readData message from chunkserver, incorrect CRC polynomial (got: 0x3, expected to "
       "match: 0x2)"},
      {"wrong chunk id", ChunkFault::wrongChunkId(),
       "Malformed cstocl::readData message from chunkserver, incorrect chunk ID (got: " +
           std::to_string(kChunkId + 1) + ", expected: " + id + ")"},
      {"wrong offset", ChunkFault::wrongOffset(),
       "Malformed cstocl::readData message from chunkserver, incorrect readOffset (got: 458752, expected: 393216)"},
      {"wrong size", ChunkFault::wrongSize(),
       "Malformed cstocl::readData message from chunkserver, incorrect size (got: 65535, expected: 65536)"},
      {"readData of 65,563", ChunkFault::shortData(),
       "wrong length of cstocl::readData message from chunkserver, (length: 65563, expected: 65564)"},
      {"data version 2", ChunkFault::dataVersion(2), "expected packet version 1, got 2"},
      {"unknown type", ChunkFault::unknownType(1234), "unknown message 0x4d2 sent by chunkserver"},
      {"error status instead of a block", ChunkFault::statusInsteadOfBlock(5),
       "Status '" + errorString(QarStatus(5)) + "' sent by chunkserver"},
      {"status 0 after two of three blocks", ChunkFault::earlyStatus(),
       "cstocl::readStatus from chunkserver received too early"},
      {"close mid-block", ChunkFault::closeMidBlock(), "failed to read data from socket (End of file found) (IO error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clearFaults();
    server_.addFault(c.fault, testbed::onBlock(6));
    auto reader = makeReader();
    reader->requestBlocks(4, 3);
    for (uint32_t b : {4u, 5u}) {
      const Outcome good = receiveBlock(*reader);
      ASSERT_TRUE(good.block) << good.failure;
      EXPECT_TRUE(holdsChunkBlock(*good.block, b));
    }
    const Outcome third = receiveBlock(*reader);
    EXPECT_FALSE(third.block);
    EXPECT_FALSE(third.timedOut);
    EXPECT_EQ(c.failure, third.failure);
    // A failed request stays pending, so the failed connection is never pooled.
    EXPECT_TRUE(reader->hasPendingBlock());
    forget(*reader);
  }
}

TEST_F(BlockReaderChunkserverTest, StatusFaultsAndRefusedRequestsEndWithTheirText) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint32_t blocksBeforeFailure;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"readStatus of 14 bytes", [&] { server_.addFault(ChunkFault::longStatus(), testbed::onBlock(6)); }, 2,
       "wrong length of cstocl::readStatus message from chunkserver, (length: 14, expected: 13)"},
      {"unknown chunk", [&] { server_.store().remove(kChunkId); }, 0,
       "Status '" + errorString(QarStatus(13)) + "' sent by chunkserver"},
      {"other version",
       [&] { server_.store().putGenerated(kChunkId, kChunkVersion + 1, kChunkLength, kSeed); }, 0,
       "Status '" + errorString(QarStatus(19)) + "' sent by chunkserver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clearFaults();
    server_.store().putGenerated(kChunkId, kChunkVersion, kChunkLength, kSeed);
    c.arrange();
    auto reader = makeReader();
    reader->requestBlocks(4, 3);
    for (uint32_t i = 0; i < c.blocksBeforeFailure; ++i) {
      ASSERT_TRUE(receiveBlock(*reader).block);
    }
    const Outcome failed = receiveBlock(*reader);
    EXPECT_FALSE(failed.block);
    EXPECT_EQ(c.failure, failed.failure);
    forget(*reader);
  }
}

// A slow block arrives once the server's clock has moved past the delay; until then the reader
// holds nothing.
TEST_F(BlockReaderChunkserverTest, SlowBlockArrivesAfterItsDelay) {
  ManualClock serverClock;
  TestChunkserver slowServer(testbed::TestChunkserverOptions{.clock = &serverClock}, server_.sharedStore());
  slowServer.addFault(ChunkFault::slow(milliseconds(500)), testbed::onBlock(0));
  slowServer.start();
  BlockReader reader(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(),
                     NetworkAddress(TestChunkserver::kIp, slowServer.port()), resources_.get(), clock_);
  multiplexer_.addConnection(&reader);
  reader.requestBlocks(0, 1);
  reader.startReceivingBlock();
  ASSERT_FALSE(drive(reader, [&] { return serverClock.blocked() > 0; }).timedOut);
  EXPECT_FALSE(reader.hasCompleteBlock());
  serverClock.advance(milliseconds(500));
  const Outcome outcome = drive(reader, [&] { return reader.hasCompleteBlock(); });
  ASSERT_FALSE(outcome.timedOut) << outcome.failure;
  EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
  EXPECT_TRUE(holdsChunkBlock(reader.getCompleteBlock(), 0));
  forget(reader);
}

// The socket's answer about what waits in it stands for the blocks it covers and no further: once
// they are read, a block the server holds back is not taken for arrived.
TEST_F(BlockReaderChunkserverTest, ABlockCountsAsArrivedOnlyWhileTheSocketHoldsIt) {
  ManualClock serverClock;
  TestChunkserver slowServer(testbed::TestChunkserverOptions{.clock = &serverClock}, server_.sharedStore());
  // Not the request's last block, which needs its status as well.
  slowServer.addFault(ChunkFault::slow(milliseconds(500)), testbed::onBlock(3));
  slowServer.start();
  BlockReader reader(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(),
                     NetworkAddress(TestChunkserver::kIp, slowServer.port()), resources_.get(), clock_);
  multiplexer_.addConnection(&reader);
  reader.requestBlocks(0, 5);
  EXPECT_FALSE(reader.nextBlockArrived()) << "a block was taken for arrived before its request went out";
  auto receiveChunkBlock = [&](uint32_t b) {
    std::unique_ptr<DataCacheBlock> block = receiveBlock(reader).block;
    ASSERT_TRUE(block) << "block " << b;
    EXPECT_TRUE(holdsChunkBlock(*block, b)) << "block " << b;
  };
  receiveChunkBlock(0);
  ASSERT_FALSE(drive(reader, [&] { return serverClock.blocked() > 0; }).timedOut);
  // Blocks 1 and 2 went out before the server began to hold block 3 back. How much of them the
  // socket holds by now is up to the network, so the answer is not checked: it is what the reader
  // goes on from.
  (void)reader.nextBlockArrived();
  receiveChunkBlock(1);
  receiveChunkBlock(2);
  EXPECT_FALSE(reader.nextBlockArrived()) << "the held-back block was taken for arrived";
  serverClock.advance(milliseconds(500));
  receiveChunkBlock(3);
  receiveChunkBlock(4);
  EXPECT_FALSE(reader.nextBlockArrived()) << "a block was taken for arrived after the last one";
  forget(reader);
}

// A silent server, and one whose accept never completes, fail nothing: the reader waits (the stripe
// reader's time-outs are what give up on them) and grows idle on its clock.
TEST_F(BlockReaderChunkserverTest, SilenceAndAPendingConnectOnlyLeaveTheReaderWaiting) {
  server_.addFault(ChunkFault::silent(), testbed::onBlock(1));
  auto silent = makeReader();
  silent->requestBlocks(0, 2);
  ASSERT_TRUE(receiveBlock(*silent).block);
  silent->startReceivingBlock();
  // A bounded look: a few passes of the poll loop bring nothing and raise nothing.
  for (int pass = 0; pass < 5; ++pass) {
    multiplexer_.waitAndHandleEvents(milliseconds(20));
  }
  EXPECT_FALSE(silent->hasCompleteBlock());
  EXPECT_EQ(BlockReader::ReadOperationState::kReceivingReadDataMessage, silent->state());

  server_.setListenMode(ListenMode::kNeverAccept);
  auto pending = makeReader();
  pending->requestBlocks(0, 1);
  for (int pass = 0; pass < 5; ++pass) {
    multiplexer_.waitAndHandleEvents(milliseconds(20));
  }
  EXPECT_FALSE(pending->getSocket().isConnected());
  EXPECT_TRUE(pending->wantSend());
  clock_.advance(std::chrono::microseconds(1'000'001));
  EXPECT_TRUE(silent->isIdle());
  EXPECT_TRUE(pending->isIdle());
  forget(*silent);
  forget(*pending);
}

TEST_F(BlockReaderChunkserverTest, RefusedConnectFailsThePoll) {
  server_.setListenMode(ListenMode::kRefuse);
  std::unique_ptr<BlockReader> reader;
  try {
    reader = makeReader();
  } catch (const SocketException& e) {
    // Refused at once: the server is marked failed before the exception leaves.
    ServerStatsEntry& entry = resources_.connections.statistics().getEntry(address());
    std::lock_guard<std::mutex> lock(entry.mutex);
    EXPECT_TRUE(entry.failed);
    return;
  }
  reader->requestBlocks(0, 1);
  const Outcome outcome = drive(*reader, [] { return false; });
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ("error signaled while polling on " + addressText(), outcome.failure);
  forget(*reader);
}

TEST_F(BlockReaderChunkserverTest, CrcMismatchIsReportedOnASecondConnection) {
  server_.addFault(ChunkFault::crcBitFlip(), testbed::onBlock(1));
  auto reader = makeReader();
  reader->requestBlocks(0, 3);
  ASSERT_TRUE(receiveBlock(*reader).block);
  EXPECT_EQ(crcMismatchText(), receiveBlock(*reader).failure);
  ASSERT_TRUE(server_.waitForCrcNotices(1, kDeadline));
  const auto notices = server_.crcNotices();
  ASSERT_EQ(1u, notices.size());
  EXPECT_EQ(kChunkId, notices[0].notice.chunkId);
  EXPECT_EQ(kChunkVersion, notices[0].notice.version);
  EXPECT_EQ(ChunkPart::getStandardChunkPart(), notices[0].notice.part);
  EXPECT_NE(server_.reads().at(0).connectionId, notices[0].connectionId);
  forget(*reader);
}

TEST_F(BlockReaderChunkserverTest, NoticeToAnUnreachableServerIsLoggedAndTheCrcFailureStands) {
  server_.addFault(ChunkFault::crcBitFlip(), testbed::onBlock(1));
  auto reader = makeReader();
  reader->requestBlocks(0, 3);
  ASSERT_TRUE(receiveBlock(*reader).block);
  // The reading connection is made; the notice needs another, which never gets through.
  server_.setListenMode(ListenMode::kNeverAccept);
  auto log = std::make_shared<std::ostringstream>();
  std::string failure;
  {
    ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kWarning, TimePrecision::kSeconds));
    failure = receiveBlock(*reader).failure;
  }
  EXPECT_EQ(crcMismatchText(), failure);
  EXPECT_NE(std::string::npos,
            log->str().find("[WARNING] Failed to notify chunkserver " + addressText() + " about CRC mismatch in chunk #" +
                            std::to_string(kChunkId) + ": cannot connect with " + addressText() + "\n"))
      << log->str();
  EXPECT_TRUE(server_.crcNotices().empty());
  forget(*reader);
}

TEST_F(BlockReaderChunkserverTest, CrcCheckOffAcceptsAWrongCrcAndSendsNothing) {
  server_.addFault(ChunkFault::crcBitFlip(), testbed::onBlock(1));
  checkReadCrc_ = false;
  const auto puts = counter("ConnectionPool.put");
  const auto gets = counter("ConnectionPool.get.new") + counter("ConnectionPool.get.reused");
  auto reader = makeReader();
  reader->requestBlocks(0, 2);
  ASSERT_TRUE(receiveBlock(*reader).block);
  const Outcome second = receiveBlock(*reader);
  ASSERT_TRUE(second.block) << second.failure;
  EXPECT_TRUE(holdsChunkBlock(*second.block, 1));
  // A notice would have taken a connection from the pool and given it back.
  EXPECT_EQ(gets + 1, counter("ConnectionPool.get.new") + counter("ConnectionPool.get.reused"));
  EXPECT_EQ(puts, counter("ConnectionPool.put"));
  EXPECT_TRUE(server_.crcNotices().empty());
  // The flag is read for every block: switched on, the next bad block fails.
  server_.addFault(ChunkFault::crcBitFlip(), testbed::onBlock(2));
  checkReadCrc_ = true;
  reader->requestBlocks(2, 1);
  EXPECT_EQ(crcMismatchText(), receiveBlock(*reader).failure);
  forget(*reader);
}

TEST_F(BlockReaderChunkserverTest, ResetSessionDropsAndCountsAndStartsOver) {
  auto reader = makeReader();
  reader->requestBlocks(0, 4);
  reader->startReceivingBlock();
  ASSERT_FALSE(drive(*reader, [&] { return reader->hasCompleteBlock(); }).timedOut);
  reader->requestBlocks(4, 4);
  // Pending: 3 of the first request and 4 of the second; complete: 1, never taken.
  const auto notFetched = counter("BlockReader.blocks.not-fetched");
  const auto dropped = counter("BlockReader.blocks.dropped");
  forget(*reader);
  reader->resetSession();
  multiplexer_.addConnection(reader.get());
  EXPECT_EQ(notFetched + 7, counter("BlockReader.blocks.not-fetched"));
  EXPECT_EQ(dropped + 1, counter("BlockReader.blocks.dropped"));
  EXPECT_FALSE(reader->hasPendingBlock());
  EXPECT_FALSE(reader->hasCompleteBlock());
  EXPECT_EQ(BlockReader::ReadOperationState::kFinished, reader->state());
  EXPECT_FALSE(reader->wantSend());

  reader->requestBlocks(6, 1);
  const Outcome outcome = receiveBlock(*reader);
  ASSERT_TRUE(outcome.block) << outcome.failure;
  EXPECT_TRUE(holdsChunkBlock(*outcome.block, 6));
  // The second request was still queued when the session was reset: it never went out.
  const auto reads = server_.reads();
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(6 * kQarBlockSize, reads[1].request.offset);
  EXPECT_NE(reads[0].connectionId, reads[1].connectionId);
  forget(*reader);
}

TEST_F(BlockReaderChunkserverTest, EndSessionPoolsARecentlyActiveCleanSocket) {
  struct Case {
    std::chrono::microseconds sinceActivity;
    bool pooled;
  };
  // The closing case first, so that it does not take the socket the pooling case leaves.
  for (const Case& c : {Case{std::chrono::microseconds(3'500'000), false}, Case{std::chrono::microseconds(3'000'000), true}}) {
    SCOPED_TRACE(c.sinceActivity.count());
    const auto puts = counter("ConnectionPool.put");
    const auto closed = counter("BlockReader.closed-sockets");
    auto reader = makeReader();
    reader->requestBlocks(0, 1);
    ASSERT_TRUE(receiveBlock(*reader).block);
    forget(*reader);
    clock_.advance(c.sinceActivity);
    reader->endSession();
    EXPECT_EQ(!c.pooled, reader->getSocket().isConnected());
    reader.reset();
    EXPECT_EQ(puts + (c.pooled ? 1 : 0), counter("ConnectionPool.put"));
    EXPECT_EQ(closed + (c.pooled ? 0 : 1), counter("BlockReader.closed-sockets"));
  }
  // The pooled socket serves the next reader of the same server.
  const auto reused = counter("ConnectionPool.get.reused");
  auto reader = makeReader();
  EXPECT_EQ(reused + 1, counter("ConnectionPool.get.reused"));
  reader->requestBlocks(9, 1);
  ASSERT_TRUE(receiveBlock(*reader).block);
  forget(*reader);
}

TEST_F(BlockReaderChunkserverTest, DestroyingAReaderCountsWhatItDrops) {
  const auto notFetched = counter("BlockReader.blocks.not-fetched");
  const auto dropped = counter("BlockReader.blocks.dropped");
  const auto closed = counter("BlockReader.closed-sockets");
  const auto poolBlocks = resources_.blocks.blocksInUse();
  {
    auto reader = makeReader();
    reader->requestBlocks(0, 3);
    reader->startReceivingBlock();
    ASSERT_FALSE(drive(*reader, [&] { return reader->hasCompleteBlock(); }).timedOut);
    EXPECT_EQ(poolBlocks + 1, resources_.blocks.blocksInUse());
    forget(*reader);
  }
  EXPECT_EQ(notFetched + 2, counter("BlockReader.blocks.not-fetched"));
  EXPECT_EQ(dropped + 1, counter("BlockReader.blocks.dropped"));
  EXPECT_EQ(closed + 1, counter("BlockReader.closed-sockets"));
  EXPECT_EQ(poolBlocks, resources_.blocks.blocksInUse());
}

}  // namespace

}  // namespace qar
