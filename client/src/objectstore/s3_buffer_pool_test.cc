#include "objectstore/s3_buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(S3BufferPoolTest, SizesRoundUpToAPowerOfTwoFrom2MiBAndSmallerOnesAreNotPooled) {
  const struct {
    uint64_t size;
    uint64_t capacity;
    bool pooled;
  } cases[] = {
      {1, 1, false},
      {2 * kMiB - 1, 2 * kMiB - 1, false},
      {2 * kMiB, 2 * kMiB, true},
      {2 * kMiB + 65536, 4 * kMiB, true},
      {5 * kMiB + 3, 8 * kMiB, true},
      {32 * kMiB, 32 * kMiB, true},
  };
  ManualClock clock;
  S3BufferPool pool(S3BufferPool::Options{}, clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    S3Buffer buffer = pool.take(c.size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer.get_deleter().capacity, c.capacity);
    EXPECT_EQ(buffer.get_deleter().pool, &pool);  // every buffer counts in the budget
    EXPECT_EQ(pool.bytesInUse(), c.capacity);
    if (c.capacity >= 2 * kMiB) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % (2 * kMiB), 0u);
    }
    // Every byte of the capacity may be written.
    std::memset(buffer.get(), 0x5A, c.capacity);
    const uint64_t idleBefore = pool.idleBytes();
    buffer.reset();
    EXPECT_EQ(pool.idleBytes(), idleBefore + (c.pooled ? c.capacity : 0));
    EXPECT_EQ(pool.bytesInUse(), 0u);
  }
}

TEST(S3BufferPoolTest, AGivenBackBufferServesTheNextTakeOfItsSizeTheLatestFirst) {
  ManualClock clock;
  S3BufferPool pool(S3BufferPool::Options{}, clock);
  S3Buffer first = pool.take(3 * kMiB);
  S3Buffer second = pool.take(4 * kMiB);
  uint8_t* const firstAddress = first.get();
  uint8_t* const secondAddress = second.get();
  EXPECT_EQ(pool.allocations(), 2u);
  first.reset();
  second.reset();
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB);
  EXPECT_EQ(pool.take(4 * kMiB).get(), secondAddress);  // and straight back
  S3Buffer again = pool.take(4 * kMiB);
  EXPECT_EQ(again.get(), secondAddress);
  EXPECT_EQ(pool.take(3 * kMiB + 1).get(), firstAddress);
  EXPECT_EQ(pool.allocations(), 2u);
  // Another size finds nothing idle of its own.
  S3Buffer other = pool.take(8 * kMiB);
  EXPECT_EQ(pool.allocations(), 3u);
}

TEST(S3BufferPoolTest, IdleBuffersBeyondTheLimitOrPastTheirLifetimeAreFreed) {
  ManualClock clock;
  S3BufferPool pool({.maxIdleBytes = 8 * kMiB, .idleLifetime = 10s}, clock);
  std::vector<S3Buffer> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.take(4 * kMiB));
  taken.clear();  // the third does not fit under the limit
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB);
  clock.advance(6s);
  pool.take(16 * kMiB).reset();
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB);  // no room for it: freed
  clock.advance(4s);
  pool.releaseIdle();
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB) << "exactly at the lifetime a buffer stays";
  clock.advance(1ms);
  pool.releaseIdle();
  EXPECT_EQ(pool.idleBytes(), 0u);
  const uint64_t allocations = pool.allocations();
  pool.take(4 * kMiB).reset();
  EXPECT_EQ(pool.allocations(), allocations + 1);
}

// Read-ahead (tryTake) stays within the budget, idle buffers making room for it; a read's own range
// (take) goes past it; an idle buffer of up to twice the size serves a take.
TEST(S3BufferPoolTest, TryTakeStaysWithinTheBudgetAndTakeAlwaysServes) {
  ManualClock clock;
  S3BufferPool pool({.maxBytes = 16 * kMiB, .maxIdleBytes = 64 * kMiB, .idleLifetime = 2s}, clock);
  S3Buffer a = pool.tryTake(8 * kMiB);
  S3Buffer b = pool.tryTake(5 * kMiB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint8_t* const aAddress = a.get();
  EXPECT_EQ(pool.tryTake(2 * kMiB), nullptr);
  EXPECT_EQ(pool.tryTake(1), nullptr);
  S3Buffer forced = pool.take(2 * kMiB);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(pool.bytesInUse(), 18 * kMiB);
  EXPECT_EQ(pool.peakBytes(), 18 * kMiB);
  forced.reset();
  EXPECT_EQ(pool.idleBytes(), 0u) << "kept, it would hold the memory past the budget";
  a.reset();
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB);
  S3Buffer reused = pool.tryTake(4 * kMiB);
  EXPECT_EQ(reused.get(), aAddress);
  EXPECT_EQ(reused.get_deleter().capacity, 8 * kMiB);
  EXPECT_EQ(pool.tryTake(2 * kMiB), nullptr);
  reused.reset();
  b.reset();
  EXPECT_EQ(pool.idleBytes(), 16 * kMiB);
  // No idle buffer of its size: the idle ones go to make room for it.
  S3Buffer large = pool.tryTake(16 * kMiB);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(pool.idleBytes(), 0u);
  EXPECT_EQ(pool.bytesInUse(), 16 * kMiB);
  EXPECT_EQ(pool.peakBytes(), 18 * kMiB);
  // Lower limits free what no longer fits.
  large.reset();
  EXPECT_EQ(pool.idleBytes(), 16 * kMiB);
  pool.setLimits(16 * kMiB, 4 * kMiB);
  EXPECT_EQ(pool.idleBytes(), 0u);
}

// The release thread frees an idle buffer just past its lifetime, with no reader calling in.
TEST(S3BufferPoolTest, IdleBuffersAreFreedByTheirOwnThreadJustPastTheirLifetime) {
  ManualClock clock;
  S3BufferPool pool({.maxBytes = 64 * kMiB, .maxIdleBytes = 64 * kMiB, .idleLifetime = 2s}, clock);
  S3Buffer first = pool.take(4 * kMiB);
  S3Buffer second = pool.take(4 * kMiB);
  first.reset();
  ASSERT_TRUE(clock.waitForPending(1));  // the thread waits for the buffer's lifetime to end
  clock.advance(1s);
  second.reset();
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB);
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(pool.idleBytes(), 8 * kMiB) << "exactly at the lifetime a buffer stays";
  clock.advance(1ns);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(pool.idleBytes(), 4 * kMiB);
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(pool.idleBytes(), 0u);
  EXPECT_EQ(pool.bytesInUse(), 0u);
}

}  // namespace

}  // namespace qar
