#include "write/write_cache.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/watch_stats.h"

namespace qar {

namespace {

constexpr std::chrono::seconds kDeadline{10};

uint64_t occupiedMiB() {
  return WatchStats::getInstance().registerWatch(WriteCache::kOccupiedCacheWatch).getValue();
}

// A write-buffer pool as a client's environment makes it: over a reserve of its own, with the write
// cache's watch.
class WriteBufferPoolTest : public ::testing::Test {
 protected:
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{&WatchStats::getInstance().registerWatch(WriteCache::kOccupiedCacheWatch), reserve_};
};

TEST_F(WriteBufferPoolTest, TakingPastTheLimitNeverBlocksAndTheWatchShowsWholeMiB) {
  BlockBufferPool& pool = pool_;
  const uint64_t before = pool.blocksInUse();
  pool.setLimit(before + 2);
  std::vector<BlockBuffer> buffers;
  // 33 buffers: past the limit, and across two whole MiB (16 buffers each).
  for (int i = 0; i < 33; ++i) {
    buffers.push_back(pool.acquireBlockBuffer());
    ASSERT_TRUE(buffers.back().isAllocated());
  }
  EXPECT_EQ(before + 33, pool.blocksInUse());
  EXPECT_FALSE(pool.hasFreeSpace());
  EXPECT_EQ((before + 33) / 16, occupiedMiB());
  while (buffers.size() > 15) {
    pool.releaseBlockBuffer(std::move(buffers.back()));
    buffers.pop_back();
  }
  EXPECT_EQ((before + 15) / 16, occupiedMiB());
  for (BlockBuffer& buffer : buffers) pool.releaseBlockBuffer(std::move(buffer));
  EXPECT_EQ(before, pool.blocksInUse());
  pool.setLimit(0);
}

TEST_F(WriteBufferPoolTest, EveryReleaseWakesTheWaitingWriter) {
  BlockBufferPool& pool = pool_;
  std::vector<BlockBuffer> buffers;
  for (int i = 0; i < 3; ++i) buffers.push_back(pool.acquireBlockBuffer());
  const uint64_t held = pool.blocksInUse();

  // The write cache's pattern: its writers wait under its own mutex, and blocks are given back under
  // it. Each buffer is given back only once the writer is blocked in its wait; the writer waits for
  // the count of releases to move (so a spurious wake-up is no wake-up), and a release that notified
  // nothing leaves it waiting to the deadline.
  std::mutex cacheMutex;
  std::condition_variable stateChanged;
  std::condition_variable writerWaiting;
  bool waiting = false;
  int released = 0;
  int wakeUps = 0;
  pool.setSpaceFreedCondition(&stateChanged);
  std::thread writer([&] {
    std::unique_lock<std::mutex> lock(cacheMutex);
    for (int i = 0; i < 3; ++i) {
      waiting = true;
      writerWaiting.notify_all();
      if (!stateChanged.wait_for(lock, kDeadline, [&] { return released > i; })) return;
      waiting = false;
      ++wakeUps;
    }
  });
  for (BlockBuffer& buffer : buffers) {
    std::unique_lock<std::mutex> lock(cacheMutex);
    if (!writerWaiting.wait_for(lock, kDeadline, [&] { return waiting; })) break;
    ++released;
    pool.releaseBlockBuffer(std::move(buffer));
    waiting = false;
  }
  writer.join();
  pool.setSpaceFreedCondition(nullptr);
  EXPECT_EQ(held - 3, pool.blocksInUse());
  EXPECT_EQ(3, wakeUps);
}

}  // namespace

}  // namespace qar
