#include "read/held_blocks.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/manual_clock.h"
#include "read/block_buffer_pool.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using Key = HeldBlocks::Key;

// Four blocks per chunk, so that runs of held blocks cross chunk boundaries within a few blocks.
constexpr uint64_t kChunkSize = 4 * kQarBlockSize;

class HeldBlocksTest : public ::testing::Test {
 protected:
  // Byte i of block (chunk, block) holds (i + 3 * block + 11 * chunk) mod 256.
  static uint8_t byteOf(uint32_t chunkIndex, uint32_t blockIndex, uint32_t i) {
    return static_cast<uint8_t>(i + 3 * blockIndex + 11 * chunkIndex);
  }

  // A stripe of `count` whole blocks of the chunk from `firstBlock` on.
  Stripe stripe(uint32_t chunkIndex, uint32_t firstBlock, uint32_t count = 1) {
    Stripe result;
    for (uint32_t b = firstBlock; b < firstBlock + count; ++b) {
      DataCacheBlock block(pool_, chunkIndex, b);
      std::vector<uint8_t> bytes(kQarBlockSize);
      for (uint32_t i = 0; i < kQarBlockSize; ++i) bytes[i] = byteOf(chunkIndex, b, i);
      block.expand(0, kQarBlockSize, bytes.data());
      result.append(std::move(block));
    }
    return result;
  }

  void hold(uint32_t chunkIndex, uint32_t firstBlock, uint32_t count = 1) {
    held_.insertStripe(stripe(chunkIndex, firstBlock, count), Key{~0u, ~0u});
  }

  std::vector<Key> keys() {
    std::vector<Key> result;
    for (uint32_t c = 0; c < 8; ++c) {
      for (uint32_t b = 0; b < 4; ++b) {
        if (held_.contains(Key{c, b})) result.push_back(Key{c, b});
      }
    }
    return result;
  }

  ManualClock clock_;
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
  HeldBlocks held_{kChunkSize, clock_};
};

TEST_F(HeldBlocksTest, InsertStripeKeepsEveryBlockAndFindsTheWantedOne) {
  auto wanted = held_.insertStripe(stripe(2, 1, 3), Key{2, 2});
  ASSERT_NE(held_.end(), wanted);
  EXPECT_EQ((Key{2, 2}), wanted->first);
  EXPECT_EQ((std::vector<Key>{{2, 1}, {2, 2}, {2, 3}}), keys());
  EXPECT_EQ(held_.end(), held_.insertStripe(stripe(3, 0), Key{2, 0}));
}

TEST_F(HeldBlocksTest, FirstHeldInFindsTheFirstBlockOfTheChunkInTheRange) {
  hold(1, 2);
  hold(2, 0);
  struct Case {
    uint32_t chunk, begin, end, expected;
  };
  for (const Case& c : {Case{1, 0, 4, 2}, Case{1, 0, 2, 2}, Case{1, 2, 3, 2}, Case{1, 3, 4, 4}, Case{0, 0, 4, 4},
                        Case{2, 0, 4, 0}, Case{2, 1, 3, 3}}) {
    EXPECT_EQ(c.expected, held_.firstHeldIn(c.chunk, c.begin, c.end)) << c.chunk << " " << c.begin << " " << c.end;
  }
}

TEST_F(HeldBlocksTest, KeepAtMostAndExpiryDropTheBlocksThatCameFirst) {
  hold(3, 0);
  hold(1, 1);
  clock_.advance(1s);
  hold(2, 2);
  hold(0, 3);
  held_.keepAtMost(3);
  EXPECT_EQ((std::vector<Key>{{0, 3}, {1, 1}, {2, 2}}), keys());
  clock_.advance(PrefetchedBlock::kLifetime - 1s);
  held_.dropExpired();
  EXPECT_EQ((std::vector<Key>{{0, 3}, {2, 2}}), keys());
  clock_.advance(1s);
  held_.dropExpired();
  EXPECT_TRUE(held_.empty());
}

TEST_F(HeldBlocksTest, DropOverlappingDropsEveryBlockThatSharesAByteWithTheRange) {
  hold(0, 0, 4);
  hold(1, 0, 4);
  // From the last byte of block (0, 1) to the first byte of block (1, 1).
  held_.dropOverlapping(2 * kQarBlockSize - 1, kChunkSize + kQarBlockSize + 1);
  EXPECT_EQ((std::vector<Key>{{0, 0}, {1, 2}, {1, 3}}), keys());
  held_.dropOverlapping(kChunkSize + 2 * kQarBlockSize, kChunkSize + 2 * kQarBlockSize);
  EXPECT_EQ(3u, held_.size());
}

// A read takes the block it needs and the held blocks right behind it, across a chunk boundary, up to
// the first block not held; what it copies out are the blocks' bytes in file order.
TEST_F(HeldBlocksTest, CopiesTakeTheHeldBlocksThatFollowUpToAGap) {
  hold(0, 1, 3);
  hold(1, 0);
  hold(1, 2);
  const uint64_t start = kQarBlockSize + 100;
  const uint64_t readEnd = kChunkSize + 3 * kQarBlockSize;
  HeldBlocks::Copies copies(held_);
  const uint64_t end = copies.take(held_.find(Key{0, 1}), 100, kQarBlockSize - 100, 2 * kQarBlockSize, readEnd);
  EXPECT_EQ(kChunkSize + kQarBlockSize, end);
  std::vector<uint8_t> out(end - start + 1, 0xEE);
  EXPECT_EQ(out.data() + (end - start), copies.copyOut(out.data()));
  for (uint64_t offset = start; offset < end; ++offset) {
    const auto chunk = static_cast<uint32_t>(offset / kChunkSize);
    const auto block = static_cast<uint32_t>(offset % kChunkSize / kQarBlockSize);
    ASSERT_EQ(byteOf(chunk, block, static_cast<uint32_t>(offset % kQarBlockSize)), out[offset - start]) << offset;
  }
  EXPECT_EQ(0xEE, out.back());
}

TEST_F(HeldBlocksTest, CopiesTakeAtMostTheirLimitAndStopAtTheReadsEnd) {
  for (uint32_t c = 0; c < 3; ++c) hold(c, 0, 4);
  struct Case {
    uint64_t readEnd, expectedEnd;
  };
  for (const Case& c : {Case{3 * kChunkSize, HeldBlocks::kMostCopiedPerHold * kQarBlockSize},
                        Case{2 * kQarBlockSize + 7, 2 * kQarBlockSize + 7}, Case{kQarBlockSize, kQarBlockSize}}) {
    HeldBlocks::Copies copies(held_);
    EXPECT_EQ(c.expectedEnd, copies.take(held_.find(Key{0, 0}), 0, kQarBlockSize, kQarBlockSize, c.readEnd))
        << c.readEnd;
    std::vector<uint8_t> out(c.expectedEnd);
    EXPECT_EQ(out.data() + out.size(), copies.copyOut(out.data()));
  }
  // Nothing was recorded: every block is still held.
  EXPECT_EQ(12u, held_.size());
}

// A block copied out entirely goes at the record, one copied in part stays; a block dropped while a
// read copied out of it is not mistaken for the one fetched again under its key.
TEST_F(HeldBlocksTest, RecordErasesOnlyTheBlocksReadEntirelyThatAreStillHeld) {
  hold(0, 0, 3);
  HeldBlocks::Copies copies(held_);
  EXPECT_EQ(2 * kQarBlockSize + 10, copies.take(held_.find(Key{0, 0}), 0, kQarBlockSize, kQarBlockSize,
                                                2 * kQarBlockSize + 10));
  held_.dropOverlapping(kQarBlockSize, kQarBlockSize + 1);
  hold(0, 1);
  std::vector<uint8_t> out(2 * kQarBlockSize + 10);
  copies.copyOut(out.data());
  copies.record();
  EXPECT_EQ((std::vector<Key>{{0, 1}, {0, 2}}), keys());
  // The record was taken: a second one changes nothing.
  copies.record();
  EXPECT_EQ(2u, held_.size());
}

}  // namespace

}  // namespace qar
