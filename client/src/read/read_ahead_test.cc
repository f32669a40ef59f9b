/*
 * Checks where the read-ahead range lies, how its position moves and when it stops, with file
 * offsets written as multiples of a block so that results can be worked out by hand. The fixture
 * gives each test a fresh ReadAhead and an empty store of held blocks, filled through one helper.
 * Offsets a few bytes off a block's edge probe the half-open bounds. Within a test the steps share
 * that one ReadAhead, so their order matters: later expectations can build on the range, reads or
 * query mark left by earlier calls.
 */
#include "read/read_ahead.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/manual_clock.h"
#include "read/block_buffer_pool.h"

namespace qar {

namespace {

using Key = HeldBlocks::Key;

// Four blocks per chunk, so that a range crosses chunk boundaries within a few blocks.
constexpr uint64_t kChunkSize = 4 * kQarBlockSize;
constexpr uint64_t kBlock = kQarBlockSize;

class ReadAheadTest : public ::testing::Test {
 protected:
  // Holds whole blocks [firstBlock, firstBlock + count) of the chunk.
  void hold(uint32_t chunkIndex, uint32_t firstBlock, uint32_t count = 1) {
    // A stripe asserts that its blocks follow each other without a gap, so the loop appends them
    // in ascending order.
    Stripe stripe;
    for (uint32_t b = firstBlock; b < firstBlock + count; ++b) {
      DataCacheBlock block(pool_, chunkIndex, b);
      const std::vector<uint8_t> bytes(kBlock, static_cast<uint8_t>(b + 1));
      block.expand(0, kBlock, bytes.data());
      stripe.append(std::move(block));
    }
    // The all-ones key names no block that these tests hold.
    held_.insertStripe(std::move(stripe), Key{~0u, ~0u});
  }

  // Members are destroyed from last to first, so the held blocks go before the pool they were made
  // from and before the clock.
  ManualClock clock_;
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
  HeldBlocks held_{kChunkSize, clock_};
  ReadAhead readAhead_{kChunkSize, 3};
};

TEST_F(ReadAheadTest, TheRangeOverlapsBlocksAndReachesChunksOnlyWhileItHasBytes) {
  struct Case {
    const char* name;
    uint64_t begin;
    uint64_t end;
    bool requested;
    std::vector<uint64_t> overlappedBlocks;  // the block indexes of the file in [0, 12) it overlaps
    std::set<uint32_t> reachedChunks;        // of chunks 0 to 2
  };
  // The end is exclusive: 5 * kBlock leaves block 5 out, while 9 * kBlock + 1 brings block 9 in
  // for a single byte. A stopped range still overlaps its blocks but reaches no chunk.
  const std::vector<Case> cases = {
      {"within one block", kBlock + 5, kBlock + 9, true, {1}, {0}},
      {"across a chunk's end", 3 * kBlock + 1, 5 * kBlock, true, {3, 4}, {0, 1}},
      {"empty", 6 * kBlock, 6 * kBlock, true, {}, {}},
      {"stopped", 6 * kBlock, 9 * kBlock + 1, false, {6, 7, 8, 9}, {}},
      {"from a chunk's start to the next one's", 4 * kBlock, 8 * kBlock, true, {4, 5, 6, 7}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readAhead_.request(c.begin, c.end);
    if (!c.requested) readAhead_.stop();
    EXPECT_EQ(readAhead_.requested(), c.requested);
    std::vector<uint64_t> overlapped;
    for (uint64_t block = 0; block < 12; ++block) {
      if (readAhead_.overlapsBlock(block * kBlock)) overlapped.push_back(block);
    }
    EXPECT_EQ(overlapped, c.overlappedBlocks);
    std::set<uint32_t> reached;
    for (uint32_t chunk = 0; chunk < 3; ++chunk) {
      if (readAhead_.reaches(chunk)) reached.insert(chunk);
    }
    EXPECT_EQ(reached, c.reachedChunks);
  }
}

TEST_F(ReadAheadTest, TheFileLengthAndInvalidationsCutTheRange) {
  readAhead_.request(2 * kBlock, 7 * kBlock);
  readAhead_.clampTo(5 * kBlock + 3);
  EXPECT_EQ(readAhead_.begin(), 2 * kBlock);
  EXPECT_EQ(readAhead_.end(), 5 * kBlock + 3);
  // The file now ends before the range begins, so both bounds move back to its length instead of
  // leaving the begin past the end.
  readAhead_.clampTo(kBlock);
  EXPECT_EQ(readAhead_.begin(), kBlock);
  EXPECT_EQ(readAhead_.end(), kBlock);

  readAhead_.request(2 * kBlock, 7 * kBlock);
  // The invalidation starts at the very offset where the range ends, so the two share no byte; the
  // single byte inside block 6 below is enough to stop the read-ahead.
  readAhead_.stopIfOverlapping(7 * kBlock, 9 * kBlock);
  EXPECT_TRUE(readAhead_.requested()) << "an invalidation past the range";
  readAhead_.stopIfOverlapping(6 * kBlock + 17, 6 * kBlock + 18);
  EXPECT_FALSE(readAhead_.requested());
  readAhead_.clear();
  EXPECT_EQ(readAhead_.begin(), 0u);
  EXPECT_EQ(readAhead_.end(), 0u);
}

// The position moves over held blocks and over the stripe that holds it, never over blocks still
// to be requested; a step requests up to the range's end in the chunk, the first held block or
// the first block read lately.
TEST_F(ReadAheadTest, ThePositionMovesOverWhatIsHeldAndAStepStopsBeforeIt) {
  // Counted through the file, the held blocks are 2, 3, 4 and 7, as chunk 1 starts at block 4.
  // From inside block 2 the position passes 2, 3 and 4 and halts at 5, which is block 1 of chunk
  // 1.
  hold(0, 2, 2);
  hold(1, 0);
  hold(1, 3);
  readAhead_.request(2 * kBlock + 100, 9 * kBlock);
  readAhead_.skipHeld(held_);
  EXPECT_EQ(readAhead_.begin(), 5 * kBlock);
  EXPECT_EQ(readAhead_.position(), (Key{1, 1}));

  readAhead_.passStripe(8 * kBlock, 9 * kBlock);
  EXPECT_EQ(readAhead_.begin(), 5 * kBlock) << "a stripe ahead of the position";
  readAhead_.passStripe(5 * kBlock, 6 * kBlock);
  EXPECT_EQ(readAhead_.begin(), 6 * kBlock);

  EXPECT_EQ(readAhead_.requestEnd(1, 2, held_), 3u) << "the held block 3 of chunk 1";
  EXPECT_EQ(readAhead_.requestEnd(2, 0, held_), 1u) << "the range's end in chunk 2";
  EXPECT_EQ(readAhead_.requestEnd(3, 0, held_), 0u) << "a chunk past the range";
  // This read starts one byte into block 0 of chunk 2 and so does not count as having read it; the
  // next one starts exactly at the block and pulls the limit from 1 down to 0.
  readAhead_.noteRead(8 * kBlock + 1, 8 * kBlock + 2);
  EXPECT_EQ(readAhead_.requestEnd(2, 0, held_), 1u);
  readAhead_.noteRead(8 * kBlock, 8 * kBlock + 2);
  EXPECT_EQ(readAhead_.requestEnd(2, 0, held_), 0u) << "block 0 of chunk 2 read lately";
}

TEST_F(ReadAheadTest, ThreeJumpsInARowMakeTheAccessRandomUntilAReadContinues) {
  struct Step {
    uint64_t offset;
    uint64_t end;
    bool random;
  };
  // The first read has nothing to continue and is no jump. The reads at 5000, 9000 and 1 are jumps
  // one to three, which turns the access random; the read at 8 starts where the one before ended
  // and ends that. The jump to 40 then counts as the first of a new row.
  const std::vector<Step> steps = {
      {0, 100, false},
      {100, 200, false},
      {5000, 5100, false},
      {9000, 9100, false},
      {1, 2, true},
      {7, 8, true},
      {8, 20, false},
      {40, 50, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    readAhead_.noteRead(steps[i].offset, steps[i].end);
    EXPECT_EQ(readAhead_.randomAccess(), steps[i].random) << "read " << i;
  }
}

// The reader remembers its last three reads' starts; the expiry forgets the oldest.
TEST_F(ReadAheadTest, BlocksReadLatelyEndARangeOfBlocks) {
  // With four blocks to a chunk, these reads start in blocks 2 and 1 of chunk 1 and in block 3 of
  // chunk 0.
  readAhead_.noteRead(kChunkSize + 2 * kBlock, kChunkSize + 2 * kBlock + 10);
  readAhead_.noteRead(kChunkSize + kBlock + 1, kChunkSize + kBlock + 10);
  readAhead_.noteRead(3 * kBlock, 3 * kBlock + 10);
  EXPECT_EQ(readAhead_.firstRecentlyReadBlock(1, 0, 4), 2u) << "block 1 read from its second byte on";
  EXPECT_EQ(readAhead_.firstRecentlyReadBlock(1, 3, 4), 4u);
  EXPECT_EQ(readAhead_.firstRecentlyReadBlock(0, 0, 4), 3u);
  readAhead_.noteRead(100 * kBlock, 100 * kBlock + 1);
  EXPECT_EQ(readAhead_.firstRecentlyReadBlock(1, 0, 4), 2u);
  readAhead_.forgetOldestRead();
  EXPECT_EQ(readAhead_.firstRecentlyReadBlock(1, 0, 4), 4u) << "both reads of chunk 1 forgotten";
}

TEST_F(ReadAheadTest, OneQueryAheadAtATimeForTheFirstChunkNotKnownAndItsAnswerOnlyWithoutInvalidation) {
  ChunkLocations isKnown(clock_);
  isKnown.put(2, QarReadChunkResponse{});
  isKnown.put(3, QarReadChunkResponse{});
  // The range covers chunks 1 to 5. From chunk 2 on, a limit of three looks at 2, 3 and 4 and
  // names 4, the first not known; a limit of two ends before it. A file of four chunks ends where
  // chunk 4 would start.
  readAhead_.request(kChunkSize, 6 * kChunkSize);
  EXPECT_EQ(readAhead_.chunkToLocate(2, 10 * kChunkSize, 3, isKnown), std::optional<uint32_t>(4));
  EXPECT_EQ(readAhead_.chunkToLocate(2, 10 * kChunkSize, 2, isKnown), std::nullopt) << "beyond the streams kept";
  EXPECT_EQ(readAhead_.chunkToLocate(2, 4 * kChunkSize, 3, isKnown), std::nullopt) << "beyond the file";
  EXPECT_EQ(readAhead_.chunkToLocate(1, 10 * kChunkSize, 3, isKnown), std::optional<uint32_t>(1));

  const uint64_t before = readAhead_.startLocationQuery();
  EXPECT_EQ(readAhead_.chunkToLocate(2, 10 * kChunkSize, 3, isKnown), std::nullopt) << "a query is out";
  EXPECT_TRUE(readAhead_.endLocationQuery(before));
  const uint64_t again = readAhead_.startLocationQuery();
  readAhead_.countInvalidation();
  EXPECT_FALSE(readAhead_.endLocationQuery(again));
  // The second query has ended even though its answer does not count, so the stop alone accounts
  // for the empty result below.
  readAhead_.stop();
  EXPECT_EQ(readAhead_.chunkToLocate(2, 10 * kChunkSize, 3, isKnown), std::nullopt) << "no step wanted";
}

}  // namespace

}  // namespace qar
