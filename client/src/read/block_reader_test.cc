// The block reader's own bookkeeping: what needs a listening peer but no answer. Its protocol is
// tested against the test chunkserver (tests/integration/block_reader_test.cc).
#include "read/block_reader.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"
#include "read/read_resources_test_util.h"
#include "transport/chunkserver_connections.h"
#include "transport/transport_test_util.h"

namespace qar {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

NetworkAddress loopback(uint16_t port) { return NetworkAddress(0x7F000001, port); }

// Reads the mark under the entry's own mutex. The return value is copied before the lock is
// released, so the caller holds a plain snapshot.
bool failed(ServerStatistics& statistics, const NetworkAddress& address) {
  ServerStatsEntry& entry = statistics.getEntry(address);
  std::lock_guard<std::mutex> lock(entry.mutex);
  return entry.failed;
}

// Port 0 lets the kernel pick a free port, which the tests ask for with boundPort(). The readers
// are locals of the test bodies and so are destroyed before the clock and resources they refer to.
class BlockReaderTest : public ::testing::Test {
 protected:
  ListenSocketTCP listener_{"127.0.0.1", 0};
  ManualClock clock_;
  read_test::TestReadResources resources_;
};

// Without a request the reader wants neither to receive nor to send, so a multiplexer would have
// nothing to wait for on its socket.
TEST_F(BlockReaderTest, NewReaderWaitsForRequests) {
  BlockReader reader(7, 1, ChunkPart::getStandardChunkPart(), loopback(listener_.boundPort()), resources_.get(), clock_);
  EXPECT_EQ(BlockReader::ReadOperationState::kFinished, reader.state());
  EXPECT_FALSE(reader.hasPendingBlock());
  EXPECT_FALSE(reader.hasCompleteBlock());
  EXPECT_FALSE(reader.wantReceive());
  EXPECT_FALSE(reader.wantSend());
  EXPECT_EQ(ChunkPart::getStandardChunkPart(), reader.chunkPart());
}

TEST_F(BlockReaderTest, RequestIsQueuedAndCounted) {
  BlockReader reader(7, 1, ChunkPart::getDataChunkPart(4, 2), loopback(listener_.boundPort()), resources_.get(), clock_);
  // Read before the requests, so that the check below is on the difference and doesn't depend on
  // what was counted earlier in the process.
  const auto requested = transport_test::counter("BlockReader.blocks.requested");
  reader.requestBlocks(10, 3);
  reader.requestBlocks(13, 4);
  EXPECT_TRUE(reader.wantSend());
  EXPECT_TRUE(reader.hasPendingBlock());
  // Requests are served in the order queued: blocks 10 to 12 of the first come before 13 to 16 of
  // the second, 3 + 4 = 7 blocks in all.
  EXPECT_EQ(10u, reader.nextPendingBlockIndex());
  EXPECT_EQ(requested + 7, transport_test::counter("BlockReader.blocks.requested"));
  // A block is preceded by its message head, and nothing has been carried over, so the reader
  // stops at waiting for that head.
  reader.startReceivingBlock();
  EXPECT_EQ(BlockReader::ReadOperationState::kReceivingReadDataMessage, reader.state());
}

TEST_F(BlockReaderTest, IdleAfterOneSecondAndStaleAfterThreeWithoutActivity) {
  BlockReader reader(7, 1, ChunkPart::getStandardChunkPart(), loopback(listener_.boundPort()), resources_.get(), clock_);
  struct Step {
    microseconds advance;
    bool idle;
    bool stale;
  };
  // Ages are strictly longer than the limits: exactly 1 s is not idle yet.
  for (const Step& step : {Step{microseconds(1'000'000), false, false}, Step{microseconds(1), true, false},
                           Step{microseconds(1'999'999), true, false}, Step{microseconds(1), true, true}}) {
    // The steps add up, as nothing resets the ages between them: 1,000,000, 1,000,001, 3,000,000
    // and 3,000,001 microseconds. Each limit is thus tested exactly at its value and one
    // microsecond past it.
    clock_.advance(step.advance);
    EXPECT_EQ(step.idle, reader.isIdle()) << reader.timeSinceLastActivity().count();
    EXPECT_EQ(step.stale, reader.isStale()) << reader.timeSinceLastActivity().count();
  }
}

// A connect that cannot even start (a broadcast address without SO_BROADCAST).
TEST_F(BlockReaderTest, ConnectThatCannotStartMarksTheServerFailed) {
  const NetworkAddress address(0xFFFFFFFF, 9422);
  // Clears the mark first, so that the one found at the end can only come from the constructor
  // that threw.
  resources_.connections.statistics().markConnected(address);
  EXPECT_THROW(BlockReader(7, 1, ChunkPart::getStandardChunkPart(), address, resources_.get(), clock_),
               SocketException);
  EXPECT_TRUE(failed(resources_.connections.statistics(), address));
}

TEST_F(BlockReaderTest, CompletedConnectClearsTheFailedMark) {
  const NetworkAddress address = loopback(listener_.boundPort());
  BlockReader reader(7, 1, ChunkPart::getStandardChunkPart(), address, resources_.get(), clock_);
  // Set after construction, so that nothing but doneConnecting can clear it. The test calls that
  // itself, in the place of a multiplexer.
  resources_.connections.statistics().markFailed(address);
  reader.doneConnecting();
  EXPECT_TRUE(reader.getSocket().isConnected());
  EXPECT_FALSE(failed(resources_.connections.statistics(), address));
}

using BlockReaderDeathTest = BlockReaderTest;

// Each EXPECT_DEATH runs its statement in a child process, so the reader here is untouched by the
// failed calls and can still be used after them. The expected texts are regular expressions, hence
// the escaped parentheses.
TEST_F(BlockReaderDeathTest, MisuseIsAFailedAssertion) {
  BlockReader reader(7, 1, ChunkPart::getStandardChunkPart(), loopback(listener_.boundPort()), resources_.get(), clock_);
  EXPECT_DEATH(reader.requestBlocks(0, 0), "assertion failed: blockCount > 0");
  EXPECT_DEATH(reader.startReceivingBlock(), "assertion failed: hasPendingBlock\\(\\)");
  EXPECT_DEATH(reader.nextPendingBlockIndex(), "assertion failed: !pendingRequests_.empty\\(\\)");
  EXPECT_DEATH(reader.getCompleteBlock(), "assertion failed: !completeBlocks_.empty\\(\\)");
  EXPECT_DEATH(reader.receiveData(), "assertion failed: state_ != ReadOperationState::kFinished");
  reader.requestBlocks(0, 2);
  reader.startReceivingBlock();
  // The block count is valid here; the call fails because startReceivingBlock has moved the state
  // on from kFinished.
  EXPECT_DEATH(reader.requestBlocks(2, 1), "assertion failed: state_ == ReadOperationState::kFinished");
}

}  // namespace

}  // namespace qar
