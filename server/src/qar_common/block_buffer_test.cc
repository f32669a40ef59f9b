/*
 * Checks who owns a BlockBuffer's memory as buffers are moved, pooled and destroyed, by comparing
 * raw pointers and reading instance counters. The counter tests read a starting value first and
 * compare later readings with it, so buffers alive elsewhere do not matter while their number
 * stays the same. Inner scopes force destruction before the last check of a test. The final test
 * runs the same moves over memory that belongs to an ArraySource, which logs what comes back.
 */
#include "qar_common/block_buffer.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/usage_stats.h"
#include "qar_common/pool.h"

namespace qar {

namespace {

unsigned long long counter(const char* name) { return UsageStats::getInstance().getMap()[name]; }

// Needs a buffer that owns memory: data() of an empty one is null and the scan would read through
// it.
bool allZero(const BlockBuffer& buffer) {
  return std::all_of(buffer.data(), buffer.data() + kQarBlockSize, [](uint8_t b) { return b == 0; });
}

TEST(BlockBufferTest, NewAndZeroedBuffersAreCounted) {
  const auto before = counter("objects.BlockBuffer");
  {
    BlockBuffer buffer;
    ASSERT_TRUE(buffer.isAllocated());
    EXPECT_EQ(before + 1, counter("objects.BlockBuffer"));
    BlockBuffer zeroed = BlockBuffer::zeroed();
    ASSERT_TRUE(zeroed.isAllocated());
    // Both buffers are alive here, so equal pointers would mean that two owners share one block.
    EXPECT_NE(buffer.data(), zeroed.data());
    EXPECT_EQ(before + 2, counter("objects.BlockBuffer"));
  }
  EXPECT_EQ(before, counter("objects.BlockBuffer"));
}

// New buffers take the memory that freed ones leave, bytes and all; only zeroed() clears them.
TEST(BlockBufferTest, ZeroedBufferIsZeroWhereFreedBuffersLeftTheirBytes) {
  // The allocator does not promise to reuse freed memory; sixteen dirty blocks make it likely that
  // some zeroed buffer lands on one.
  constexpr int kBuffers = 16;
  {
    std::vector<BlockBuffer> dirty(kBuffers);
    for (BlockBuffer& buffer : dirty) {
      std::fill(buffer.data(), buffer.data() + kQarBlockSize, uint8_t{0xE7});
    }
  }
  // Keeping the zeroed buffers alive makes each new one take other memory, instead of clearing one
  // block sixteen times.
  std::vector<BlockBuffer> zeroed;
  for (int i = 0; i < kBuffers; ++i) {
    zeroed.push_back(BlockBuffer::zeroed());
    EXPECT_TRUE(allZero(zeroed.back())) << i;
  }
}

TEST(BlockBufferTest, MovingTransfersTheBytes) {
  const auto before = counter("objects.BlockBuffer");
  BlockBuffer source;
  source.data()[kQarBlockSize - 1] = 0x5A;
  const uint8_t* bytes = source.data();

  BlockBuffer moved(std::move(source));
  // Reading a moved-from buffer is well defined here, since moving a unique_ptr leaves null
  // behind.
  EXPECT_FALSE(source.isAllocated());
  EXPECT_EQ(nullptr, source.data());
  EXPECT_EQ(bytes, moved.data());
  EXPECT_EQ(0x5A, moved.data()[kQarBlockSize - 1]);
  EXPECT_EQ(before + 2, counter("objects.BlockBuffer"));  // a moved-from buffer counts until destroyed

  // This buffer starts with memory of its own, which the assignment below releases before the
  // counter is read. The counter follows objects and not memory: source, moved and assigned make
  // three, though only one block is left.
  BlockBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(bytes, assigned.data());
  EXPECT_FALSE(moved.isAllocated());
  EXPECT_EQ(before + 3, counter("objects.BlockBuffer"));
}

TEST(BlockBufferTest, PoolHandsOutNewBuffersAndRecyclesWithContents) {
  EXPECT_EQ("Pool<BlockBuffer>::ItemEntry", Pool<BlockBuffer>::ItemEntry::className());
  Pool<BlockBuffer> pool(1, std::chrono::microseconds(0));

  const auto buffersBefore = counter("objects.BlockBuffer");
  BlockBuffer first = pool.get();
  ASSERT_TRUE(first.isAllocated());
  EXPECT_EQ(buffersBefore + 1, counter("objects.BlockBuffer"));
  first.data()[100] = 7;
  const uint8_t* bytes = first.data();

  // Read while the pool keeps nothing, so that the entry made by put() shows as one more and its
  // removal by get() as a return to this value.
  const auto kept = counter("objects.Pool<BlockBuffer>::ItemEntry");
  pool.put(std::move(first));
  EXPECT_EQ(kept + 1, counter("objects.Pool<BlockBuffer>::ItemEntry"));

  BlockBuffer again = pool.get();
  EXPECT_EQ(bytes, again.data());
  EXPECT_EQ(7, again.data()[100]);
  EXPECT_EQ(kept, counter("objects.Pool<BlockBuffer>::ItemEntry"));
}

TEST(BlockBufferTest, PoolWithoutRoomFreesReturnedBuffers) {
  const auto before = counter("objects.BlockBuffer");
  Pool<BlockBuffer> pool(0, std::chrono::microseconds(0));
  pool.put(BlockBuffer());
  EXPECT_EQ(before, counter("objects.BlockBuffer"));
  // With room for one, two returned buffers leave one alive, hence before + 1.
  pool.setMaxPreservedItemCount(1);
  pool.put(BlockBuffer());
  pool.put(BlockBuffer());
  EXPECT_EQ(before + 1, counter("objects.BlockBuffer"));
}

// Hands out the blocks of one array and records which came back.
class ArraySource : public BlockMemorySource {
 public:
  // Nothing marks a block as taken, so a caller must not take the same index twice while a buffer
  // over it lives.
  BlockBuffer take(size_t i) { return BlockBuffer(blocks_[i].data(), *this); }
  void giveBack(uint8_t* memory) noexcept override { returned.push_back(memory); }
  uint8_t* block(size_t i) { return blocks_[i].data(); }

  std::vector<uint8_t*> returned;

 private:
  // The braces still choose the count constructor, because 3 does not convert to a vector: three
  // blocks of 64 KiB.
  std::vector<std::vector<uint8_t>> blocks_{3, std::vector<uint8_t>(kQarBlockSize)};
};

// A buffer over a source's memory gives it back there once, whoever destroys it; a pool with a
// maker hands out the maker's buffers when it keeps none, and one it does not keep goes back.
TEST(BlockBufferTest, MemoryOfASourceGoesBackToItOnce) {
  // Declared outside the inner scope because it must outlive every buffer over its memory.
  ArraySource source;
  size_t next = 0;
  {
    BlockBuffer first = source.take(0);
    EXPECT_EQ(first.data(), source.block(0));
    BlockBuffer moved(std::move(first));
    BlockBuffer assigned = source.take(1);
    assigned = std::move(moved);  // block 1 goes back now
    EXPECT_EQ(source.returned, std::vector<uint8_t*>{source.block(1)});
    // The maker's first call takes block 2, as next is still 0. Blocks 0 and 1 are in use by then
    // or already returned.
    Pool<BlockBuffer> pool(0, std::chrono::microseconds(0), realClock(), [&] { return source.take(2 - next++); });
    BlockBuffer made = pool.get();
    EXPECT_EQ(made.data(), source.block(2));
    pool.put(std::move(made));
    EXPECT_EQ(source.returned, (std::vector<uint8_t*>{source.block(1), source.block(2)}));
  }
  // At the end of the scope only assigned still owns memory, block 0; the moved-from buffers add
  // no entry.
  EXPECT_EQ(source.returned, (std::vector<uint8_t*>{source.block(1), source.block(2), source.block(0)}));
}

}  // namespace

}  // namespace qar
