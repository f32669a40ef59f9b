/*
 * Tests the pool's count, watch, limit and wake-ups against real buffers. Where buffers are
 * created or freed is seen through the process-wide objects.BlockBuffer counter, so tests compare
 * it with a value taken beforehand. Tests hand back what they acquire to the pool that counts it
 * at that moment, which after a takeover is the receiving one.
 */
#include "read/block_buffer_pool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

unsigned long long counter(const char* name) { return UsageStats::getInstance().getMap()[name]; }

// A reserve of the test's own, so that the process-wide one is left alone.
class BlockBufferPoolTest : public ::testing::Test {
 protected:
  // With a maximum of 0 nothing is kept idle; a test that wants buffers reused raises it first.
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
};

TEST_F(BlockBufferPoolTest, EmptyReserveYieldsANewBuffer) {
  BlockBufferPool pool(nullptr, reserve_);
  const auto buffersBefore = counter("objects.BlockBuffer");
  BlockBuffer buffer = pool.acquireBlockBuffer();
  ASSERT_TRUE(buffer.isAllocated());
  EXPECT_EQ(buffersBefore + 1, counter("objects.BlockBuffer"));
  EXPECT_EQ(1u, pool.blocksInUse());
  pool.releaseBlockBuffer(std::move(buffer));
  EXPECT_EQ(0u, pool.blocksInUse());
}

TEST_F(BlockBufferPoolTest, AcquiringRightAfterAReleaseYieldsTheSameMemoryWithItsContents) {
  // Room for both buffers below; with the default of 0 they would be freed on release and no
  // memory could come back.
  reserve_.setMaxPreservedItemCount(4);
  BlockBufferPool writes(nullptr, reserve_);
  BlockBufferPool reads(nullptr, reserve_);
  BlockBuffer older = writes.acquireBlockBuffer();
  BlockBuffer newer = writes.acquireBlockBuffer();
  // A mark to recognise the old contents by when the buffer is handed out through the other pool.
  newer.data()[17] = 0xA5;
  const uint8_t* newerMemory = newer.data();
  // The order of the releases decides the outcome: newer goes back last and so must come out
  // first.
  writes.releaseBlockBuffer(std::move(older));
  writes.releaseBlockBuffer(std::move(newer));

  // A stack shared by every pool: the last one returned goes out first, contents and all.
  BlockBuffer again = reads.acquireBlockBuffer();
  EXPECT_EQ(newerMemory, again.data());
  EXPECT_EQ(0xA5, again.data()[17]);
  EXPECT_EQ(0u, writes.blocksInUse());
  EXPECT_EQ(1u, reads.blocksInUse());
  reads.releaseBlockBuffer(std::move(again));
}

TEST_F(BlockBufferPoolTest, ReleaseFreesWhatTheReserveDoesNotKeep) {
  struct Case {
    uint32_t maximum;
    size_t released;
    size_t kept;
  };
  // Before the maximum is set every release frees; at 1,024 idle the next release frees.
  for (const Case& c : {Case{0, 3, 0}, Case{1024, 1025, 1024}}) {
    SCOPED_TRACE(c.maximum);
    // A reserve for each case, so that the idle buffers of one case do not serve the next and
    // spoil its count.
    Pool<BlockBuffer> reserve(0, std::chrono::microseconds(0));
    reserve.setMaxPreservedItemCount(c.maximum);
    BlockBufferPool pool(nullptr, reserve);
    const auto before = counter("objects.BlockBuffer");
    std::vector<BlockBuffer> buffers;
    for (size_t i = 0; i < c.released; ++i) {
      buffers.push_back(pool.acquireBlockBuffer());
    }
    EXPECT_EQ(before + c.released, counter("objects.BlockBuffer"));
    for (BlockBuffer& buffer : buffers) {
      pool.releaseBlockBuffer(std::move(buffer));
    }
    // Drops the moved-from elements, so that the counter compared next reflects what the reserve
    // kept: 1,024 of 1,025 in the second case.
    buffers.clear();
    EXPECT_EQ(before + c.kept, counter("objects.BlockBuffer"));
    EXPECT_EQ(0u, pool.blocksInUse());
  }
}

TEST_F(BlockBufferPoolTest, WatchShowsWholeMiBInUse) {
  WatchStats registry;
  WatchStats::Watch& watch = registry.registerWatch("test.occupied-MiB");
  BlockBufferPool pool(&watch, reserve_);
  std::vector<BlockBuffer> buffers;
  struct Step {
    size_t blocks;
    uint64_t mib;
  };
  // At 64 KiB a block, 15 blocks are 960 KiB and show as 0, 16 are exactly 1 MiB, and 33 are 2 MiB
  // and a rest that is cut off. The steps rise, as the loop only adds buffers.
  for (const Step& step : {Step{15, 0}, Step{16, 1}, Step{17, 1}, Step{33, 2}}) {
    while (buffers.size() < step.blocks) {
      buffers.push_back(pool.acquireBlockBuffer());
    }
    EXPECT_EQ(step.mib, watch.getValue()) << step.blocks << " blocks";
  }
  // Going back below 16 blocks must lower the watch as well, from 2 to 0.
  while (buffers.size() > 15) {
    pool.releaseBlockBuffer(std::move(buffers.back()));
    buffers.pop_back();
  }
  EXPECT_EQ(0u, watch.getValue());
  for (BlockBuffer& buffer : buffers) {
    pool.releaseBlockBuffer(std::move(buffer));
  }
}

TEST_F(BlockBufferPoolTest, LimitIsTheOwnersToCompare) {
  BlockBufferPool pool(nullptr, reserve_);
  pool.setLimit(1);
  EXPECT_EQ(1u, pool.limit());
  EXPECT_TRUE(pool.hasFreeSpace());
  BlockBuffer first = pool.acquireBlockBuffer();
  // One block in use is not below a limit of 1, so the pool is full at the limit, not past it.
  EXPECT_FALSE(pool.hasFreeSpace());
  // Never refused for want of room.
  BlockBuffer second = pool.acquireBlockBuffer();
  EXPECT_TRUE(second.isAllocated());
  EXPECT_EQ(2u, pool.blocksInUse());
  pool.releaseBlockBuffer(std::move(first));
  pool.releaseBlockBuffer(std::move(second));
  EXPECT_TRUE(pool.hasFreeSpace());
}

// Whether `lowerCount` wakes a thread that waits on `pool`'s space-freed condition for its count to
// go below `blocks`.
bool wakesSpaceFreedWaiters(BlockBufferPool& pool, uint64_t blocks, const std::function<void()>& lowerCount) {
  std::condition_variable spaceFreed;
  pool.setSpaceFreedCondition(&spaceFreed);
  std::mutex mutex;
  bool waiting = false;
  bool timedOut = false;
  std::condition_variable waiterReady;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    waiterReady.notify_one();
    // A notification that does not come ends in a failed expectation after 30 seconds instead of a
    // hanging test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Checked again after every wake-up, since a condition variable may wake without cause. Both
    // threads take the pool's mutex inside this one, in the same order, so they cannot deadlock.
    while (pool.blocksInUse() == blocks) {
      if (spaceFreed.wait_until(lock, deadline) == std::cv_status::timeout) {
        timedOut = true;
        break;
      }
    }
  });
  {
    // The waiter holds the mutex from setting `waiting` until it blocks, so it is blocked now, and
    // the notification comes while the mutex is held here: it cannot be missed.
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a waiter that set the flag before this thread began to wait.
    waiterReady.wait(lock, [&] { return waiting; });
    lowerCount();
  }
  waiter.join();
  // The condition is local to this function, so the pool must forget it before it is destroyed;
  // the waiter has been joined by then.
  pool.setSpaceFreedCondition(nullptr);
  return !timedOut;
}

TEST_F(BlockBufferPoolTest, ReleaseWakesSpaceFreedWaiters) {
  BlockBufferPool pool(nullptr, reserve_);
  BlockBuffer first = pool.acquireBlockBuffer();
  BlockBuffer second = pool.acquireBlockBuffer();
  EXPECT_TRUE(wakesSpaceFreedWaiters(pool, 2, [&] { pool.releaseBlockBuffer(std::move(first)); }));
  EXPECT_EQ(1u, pool.blocksInUse());
  pool.releaseBlockBuffer(std::move(second));
}

TEST_F(BlockBufferPoolTest, TakeOverMovesTheCountAndWakesTheGivingPoolsWaiters) {
  WatchStats registry;
  WatchStats::Watch& fromWatch = registry.registerWatch("test.from");
  WatchStats::Watch& toWatch = registry.registerWatch("test.to");
  BlockBufferPool from(&fromWatch, reserve_);
  BlockBufferPool to(&toWatch, reserve_);
  std::vector<BlockBuffer> buffers;
  for (int i = 0; i < 16; ++i) {
    buffers.push_back(from.acquireBlockBuffer());
  }
  EXPECT_TRUE(wakesSpaceFreedWaiters(from, 16, [&] { to.takeOverBlockBuffer(from); }));
  // The helper's callback moved the first of the 16, so 15 are left.
  for (int i = 1; i < 16; ++i) {
    to.takeOverBlockBuffer(from);
  }
  EXPECT_EQ(0u, from.blocksInUse());
  EXPECT_EQ(16u, to.blocksInUse());
  EXPECT_EQ(0u, fromWatch.getValue());
  // All 16 blocks now count here, which is 1 MiB, while the giving pool shows 0.
  EXPECT_EQ(1u, toWatch.getValue());
  // Released to the pool that took them over; the other one's count is already 0.
  for (BlockBuffer& buffer : buffers) {
    to.releaseBlockBuffer(std::move(buffer));
  }
  EXPECT_EQ(0u, to.blocksInUse());
}

TEST(BlockBufferPoolDeathTest, ReleasingAnEmptyBufferIsAFailedAssertion) {
  Pool<BlockBuffer> reserve(0, std::chrono::microseconds(0));
  BlockBufferPool pool(nullptr, reserve);
  // The statement runs in a child process, so the abort does not end the test. The message is
  // matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(pool.releaseBlockBuffer(BlockBuffer::unallocated()), "assertion failed: blockBuffer.isAllocated\\(\\)");
}

}  // namespace

}  // namespace qar
