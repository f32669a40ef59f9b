#include "write/recent_writes_cache.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"

namespace qar {
namespace {

constexpr uint64_t kBlock = kQarBlockSize;

// The byte the tests write at file offset `offset`.
uint8_t byteAt(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 251); }

std::vector<uint8_t> bytes(uint64_t offset, uint64_t size) {
  std::vector<uint8_t> out(size);
  for (uint64_t i = 0; i < size; ++i) out[i] = byteAt(offset + i);
  return out;
}

uint64_t counter(const std::string& name) { return UsageStats::getInstance().registerCounter(name).load(); }

class RecentWritesCacheTest : public ::testing::Test {
 protected:
  void write(RecentWritesCache& cache, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> data = bytes(offset, size);
    cache.write(offset, size, data.data());
  }
  // Whether the range was served, and then that it holds the written bytes.
  bool read(RecentWritesCache& cache, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> out(size, 0xEE);
    const bool served = cache.tryRead(offset, size, out.data());
    if (served)
      EXPECT_EQ(out, bytes(offset, size)) << "at " << offset;
    else
      EXPECT_EQ(out, std::vector<uint8_t>(size, 0xEE)) << "a miss copied something";
    return served;
  }
  // Three reads into the tracked range switch caching on.
  void switchOn(RecentWritesCache& cache) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(read(cache, cache.cachedOffsetBegin(), 1));
    ASSERT_TRUE(cache.isCaching());
  }

  ManualClock clock_;
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
};

TEST_F(RecentWritesCacheTest, CapacityIsRoundedUpToWholeBlocks) {
  struct Case {
    uint64_t size;
    uint64_t blocks;
  };
  for (const Case& c : {Case{1, 1}, Case{65'536, 1}, Case{65'537, 2}, Case{10 * kBlock, 10}}) {
    EXPECT_EQ(RecentWritesCache(c.size, pool_, clock_).maxBlocks(), c.blocks) << c.size;
  }
}

TEST_F(RecentWritesCacheTest, TrackedRangeWhileOff) {
  struct Step {
    uint64_t offset;
    uint64_t size;
    uint64_t begin;
    uint64_t end;
  };
  // Capacity 2 blocks.
  const std::vector<Step> steps = {
      {1000, 500, 1000, 1500},                               // a new range
      {1500, 100, 1000, 1600},                               // exactly at the end: extends
      {1200, 10, 1000, 1600},                                // inside: unchanged
      {1601, 10, 1601, 1611},                                // one byte beyond: restarts
      {1611, 3 * kBlock, 1611 + kBlock, 1611 + 3 * kBlock},  // larger than capacity: its last 2 blocks
      {0, 10, 0, 10},                                        // before the range: restarts
  };
  RecentWritesCache cache(2 * kBlock, pool_, clock_);
  for (const Step& s : steps) {
    write(cache, s.offset, s.size);
    EXPECT_EQ(cache.cachedOffsetBegin(), s.begin) << s.offset;
    EXPECT_EQ(cache.cachedOffsetEnd(), s.end) << s.offset;
    EXPECT_FALSE(cache.isCaching());
  }
}

TEST_F(RecentWritesCacheTest, ThreeReadsSwitchOnAndOnlyLaterWritesAreCached) {
  RecentWritesCache cache(4 * kBlock, pool_, clock_);
  write(cache, 0, 1000);
  const uint64_t enables = counter("RecentWritesCache.enable-count");
  const uint64_t disabledHits = counter("RecentWritesCache.disabled.hit");
  EXPECT_FALSE(read(cache, 0, 10));
  EXPECT_FALSE(read(cache, 10, 10));
  EXPECT_FALSE(cache.isCaching());
  EXPECT_FALSE(read(cache, 20, 10));  // the third read switches on and is still a miss
  EXPECT_TRUE(cache.isCaching());
  EXPECT_EQ(counter("RecentWritesCache.enable-count"), enables + 1);
  EXPECT_EQ(counter("RecentWritesCache.disabled.hit"), disabledHits + 3);
  EXPECT_FALSE(read(cache, 0, 10));  // the range was reset
  write(cache, 70'000, 100'000);     // across blocks 1 and 2
  EXPECT_TRUE(read(cache, 70'000, 100'000));
  EXPECT_TRUE(read(cache, 131'000, 1000));
  EXPECT_FALSE(read(cache, 70'000, 100'001));  // one byte past the end: no partial result
  EXPECT_FALSE(read(cache, 69'999, 2));
}

TEST_F(RecentWritesCacheTest, EntriesLiveTwoSecondsAndAtMostCapacity) {
  RecentWritesCache cache(2 * kBlock, pool_, clock_);
  write(cache, 0, 10);
  switchOn(cache);
  write(cache, 0, kBlock);
  clock_.advance(std::chrono::milliseconds(1500));
  write(cache, kBlock, kBlock);
  EXPECT_EQ(cache.entryCount(), 2u);
  EXPECT_TRUE(read(cache, 0, 2 * kBlock));
  clock_.advance(std::chrono::milliseconds(501));  // the first entry is 2 s + 1 ms old
  EXPECT_FALSE(read(cache, 0, 10));
  EXPECT_EQ(cache.entryCount(), 1u);
  EXPECT_TRUE(read(cache, kBlock, kBlock));
  // A third block pushes the oldest out.
  write(cache, 2 * kBlock, kBlock);
  write(cache, 3 * kBlock, 10);
  EXPECT_EQ(cache.entryCount(), 2u);
  EXPECT_EQ(cache.cachedOffsetBegin(), 2 * kBlock);
  EXPECT_TRUE(read(cache, 2 * kBlock, kBlock + 10));
}

TEST_F(RecentWritesCacheTest, APeriodWithoutReadsSwitchesOffAndDropCachesForgets) {
  RecentWritesCache cache(2 * kBlock, pool_, clock_);
  write(cache, 0, 10);
  switchOn(cache);
  write(cache, 0, 100);
  const uint64_t dropped = counter("RecentWritesCache.dropped");
  cache.dropCaches();
  EXPECT_EQ(counter("RecentWritesCache.dropped"), dropped + 1);
  EXPECT_FALSE(read(cache, 0, 10));
  EXPECT_TRUE(cache.isCaching());
  write(cache, 5000, 100);  // a new range
  EXPECT_EQ(cache.cachedOffsetBegin(), 5000u);
  EXPECT_TRUE(read(cache, 5000, 100));
  // The period in which that read fell ends; a whole period without one switches off.
  clock_.advance(std::chrono::milliseconds(1001));
  write(cache, 5100, 1);
  EXPECT_TRUE(cache.isCaching());
  const uint64_t disables = counter("RecentWritesCache.disable-count");
  clock_.advance(std::chrono::milliseconds(1001));
  write(cache, 5101, 1);
  EXPECT_FALSE(cache.isCaching());
  EXPECT_EQ(counter("RecentWritesCache.disable-count"), disables + 1);
  EXPECT_EQ(pool_.blocksInUse(), 0u);
}

}  // namespace
}  // namespace qar
