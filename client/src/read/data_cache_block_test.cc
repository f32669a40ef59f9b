/*
 * Checks blocks through their public fields and through blocksInUse of the pools, which shows
 * whether an acquired buffer was given back exactly once. The fixture supplies a pool, and
 * blockWith a block whose range is already filled. The cases go from construction and growth of
 * the range to checksums, change of pool and moves, and end with the misuse that must stop the
 * process.
 */
#include "read/data_cache_block.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

class DataCacheBlockTest : public ::testing::Test {
 protected:
  // Declared before pool_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
};

// A block whose valid range is [offset, offset + size), filled with `fill`.
DataCacheBlock blockWith(BlockBufferPool& pool, uint32_t offset, uint32_t size, uint8_t fill = 0x11) {
  DataCacheBlock block(pool, 3, 9);
  std::vector<uint8_t> bytes(size, fill);
  block.expand(offset, size, bytes.data());
  return block;
}

TEST_F(DataCacheBlockTest, NewBlockHasABufferAndNothingValid) {
  DataCacheBlock block(pool_, 3, 9);
  EXPECT_TRUE(block.buffer.isAllocated());
  EXPECT_EQ(3u, block.chunkIndex);
  EXPECT_EQ(9u, block.blockIndex);
  EXPECT_EQ(0u, block.size());
  EXPECT_EQ(&pool_, block.pool());
  EXPECT_EQ(1u, pool_.blocksInUse());
}

TEST_F(DataCacheBlockTest, BlockWithoutBufferGetsOneLater) {
  DataCacheBlock block(5, 6);
  EXPECT_FALSE(block.buffer.isAllocated());
  EXPECT_EQ(nullptr, block.pool());
  block.allocateFromPool(pool_);
  EXPECT_TRUE(block.buffer.isAllocated());
  EXPECT_EQ(&pool_, block.pool());
  EXPECT_EQ(1u, pool_.blocksInUse());
}

TEST_F(DataCacheBlockTest, CanExpandAcceptsRangesThatTouchOrOverlap) {
  const DataCacheBlock block = blockWith(pool_, 100, 100);  // [100, 200)
  struct Case {
    uint32_t offset;
    uint32_t size;
    bool accepted;
  };
  // Against [100, 200), 200+50 begins where the range ends and 50+50 ends where it begins, so both
  // touch. 201+10 would skip byte 200 and 0+99 would skip byte 99. 0+65536 ends exactly at the
  // block's limit.
  for (const Case& c : {Case{200, 50, true}, Case{50, 50, true}, Case{150, 10, true}, Case{0, 65536, true},
                        Case{201, 10, false}, Case{0, 99, false}}) {
    EXPECT_EQ(c.accepted, block.canExpand(c.offset, c.size)) << c.offset << "+" << c.size;
  }
  const DataCacheBlock empty(pool_, 0, 0);
  // An empty block needs no contact with an earlier range, and 65000 + 536 is 65536, the largest
  // end allowed.
  EXPECT_TRUE(empty.canExpand(65000, 536));
}

TEST_F(DataCacheBlockTest, ExpandMakesTheUnionAndTheLaterBytesWin) {
  struct Case {
    uint32_t offset;
    uint32_t size;
    uint32_t validBegin;
    uint32_t validEnd;
  };
  // The second range lies before, across the end of, inside and around [10, 20). For 15+15 the
  // union is [10, 30).
  for (const Case& c : {Case{0, 10, 0, 20}, Case{15, 15, 10, 30}, Case{12, 3, 10, 20}, Case{5, 30, 5, 35}}) {
    SCOPED_TRACE(c.offset);
    DataCacheBlock block = blockWith(pool_, 10, 10, 0x11);  // [10, 20)
    std::vector<uint8_t> second(c.size, 0x22);
    block.expand(c.offset, c.size, second.data());
    EXPECT_EQ(c.validBegin, block.offsetInBlock);
    EXPECT_EQ(c.validEnd - c.validBegin, block.size());
    EXPECT_EQ(block.buffer.data() + c.validBegin, block.data());
    for (uint32_t i = c.validBegin; i < c.validEnd; ++i) {
      // For 12+3, bytes 12 to 14 must hold 0x22, and bytes 10, 11 and 15 to 19 must keep 0x11.
      const bool second = i >= c.offset && i < c.offset + c.size;
      ASSERT_EQ(second ? 0x22 : 0x11, block.buffer.data()[i]) << "byte " << i;
    }
  }
}

TEST_F(DataCacheBlockTest, CrcCoversTheValidBytesOnly) {
  DataCacheBlock block(pool_, 0, 0);
  // Fills the bytes outside the valid range too, so that a checksum reaching past the nine bytes
  // at 1000 would not match.
  std::memset(block.buffer.data(), 0x7F, kQarBlockSize);
  block.expand(1000, 9, "123456789");
  // These are the well-known check values of CRC-32C and CRC-32 for the text 123456789.
  EXPECT_EQ(0xE3069283u, block.calculateCrc32(CrcPolynomial::kCrc32C));
  EXPECT_EQ(0xCBF43926u, block.calculateCrc32(CrcPolynomial::kCrc32));
}

TEST_F(DataCacheBlockTest, ChangePoolMovesTheAccounting) {
  BlockBufferPool writes(nullptr, reserve_);
  std::condition_variable spaceFreed;
  pool_.setSpaceFreedCondition(&spaceFreed);
  {
    DataCacheBlock block(pool_, 1, 2);
    const uint8_t* memory = block.buffer.data();
    block.changePool(writes);
    EXPECT_EQ(0u, pool_.blocksInUse());
    EXPECT_EQ(1u, writes.blocksInUse());
    EXPECT_EQ(&writes, block.pool());
    EXPECT_EQ(memory, block.buffer.data());
    // Changing to the block's own pool does nothing.
    block.changePool(writes);
    EXPECT_EQ(1u, writes.blocksInUse());
  }
  // The destructor gave the buffer back to the pool that had taken it over, and the count of the
  // first pool stays at 0.
  EXPECT_EQ(0u, writes.blocksInUse());
  EXPECT_EQ(0u, pool_.blocksInUse());
  // The condition variable ends with this test body while pool_ lives on in the fixture, so the
  // pool must not keep its address.
  pool_.setSpaceFreedCondition(nullptr);
}

TEST_F(DataCacheBlockTest, MovedFromBlockKeepsItsPlaceButReturnsNothing) {
  DataCacheBlock source = blockWith(pool_, 4, 8);
  DataCacheBlock target(std::move(source));
  EXPECT_FALSE(source.buffer.isAllocated());
  EXPECT_EQ(&pool_, source.pool());
  EXPECT_EQ(9u, source.blockIndex);
  EXPECT_EQ(4u, target.offsetInBlock);
  EXPECT_EQ(8u, target.size());
  { DataCacheBlock gone(std::move(source)); }
  // Only target holds a buffer: gone received none from the emptied source, so its destructor
  // lowered no count.
  EXPECT_EQ(1u, pool_.blocksInUse());
  // Move assignment gives the target's own buffer back first.
  DataCacheBlock other(pool_, 7, 7);
  EXPECT_EQ(2u, pool_.blocksInUse());
  other = std::move(target);
  EXPECT_EQ(1u, pool_.blocksInUse());
  EXPECT_EQ(9u, other.blockIndex);
}

// Its memory is freed with it (the AddressSanitizer run would report a leak); no pool is touched.
TEST_F(DataCacheBlockTest, DestroyingABlockWithoutPoolFreesItsBuffer) {
  // Giving the buffer directly leaves the pool pointer null, which the move carries over, so the
  // destructor of gone takes the branch without a pool.
  DataCacheBlock block(1, 1);
  block.buffer = BlockBuffer();
  { DataCacheBlock gone(std::move(block)); }
  EXPECT_EQ(0u, pool_.blocksInUse());
}

using DataCacheBlockDeathTest = DataCacheBlockTest;

TEST_F(DataCacheBlockDeathTest, MisuseIsAFailedAssertion) {
  DataCacheBlock block = blockWith(pool_, 100, 100);
  // The expected text is a regular expression, hence the escaped plus sign. Each death statement
  // runs in a child process, so block stays unchanged for the next one.
  const char* pastTheEnd = "assertion failed: offsetInBlock \\+ sizeInBlock <= kQarBlockSize";
  // 65500 + 100 is 65600, which is 64 bytes past the end.
  EXPECT_DEATH(block.canExpand(65500, 100), pastTheEnd);
  // A sum that wraps around 32 bits is past the end too.
  EXPECT_DEATH(block.canExpand(0xFFFFFFF0u, 0x20), pastTheEnd);
  EXPECT_DEATH(block.expand(201, 10, "0123456789"), "assertion failed: canExpand\\(offsetInBlock, sizeInBlock\\)");
  EXPECT_DEATH(block.allocateFromPool(pool_), "assertion failed: !buffer.isAllocated\\(\\)");
  DataCacheBlock withoutPool(0, 0);
  EXPECT_DEATH(withoutPool.changePool(pool_), "assertion failed: pool_ != nullptr");
}

}  // namespace

}  // namespace qar
