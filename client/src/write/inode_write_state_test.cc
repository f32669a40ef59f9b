/*
 * Checks how written pieces gather into blocks, when the first block may go out, which reads need
 * a flush first, and how failed writeback passes end in a loss. The fixture owns the options,
 * clock, condition variables, flush count and buffer pool that its states use, and put feeds a
 * state the way a cached write does. Time moves only when a test advances the manual clock, so
 * limits are checked to the millisecond. All calls come from one thread, so no mutex is taken.
 */
#include "write/inode_write_state.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/block_size.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "write/write_cache.h"

namespace qar {
namespace {

using std::chrono::milliseconds;

constexpr uint64_t kChunkSize = 1 << 20;

class InodeWriteStateTest : public ::testing::Test {
 protected:
  InodeWriteStateTest() {
    options_.maxChunkLockTime = std::chrono::microseconds(120'000);  // hold-back 20 ms
    options_.writeBuffersInodeSizeSoftLimit = 1 << 20;
    options_.writeBuffersMaxSize = 8 << 20;
  }

  // Puts bytes [offset, offset + size) of one block in, as the write cache does.
  void put(InodeWriteState& state, uint32_t chunk, uint32_t block, uint32_t offset, uint32_t size) {
    DataCacheBlock& target = state.writeBlockBegin(chunk, block, offset, size);
    // A block just made by writeBlockBegin has no buffer yet; a reused one must keep its buffer,
    // which holds the earlier bytes.
    if (!target.buffer.isAllocated()) target.allocateFromPool(pool_);
    std::vector<uint8_t> bytes(size, static_cast<uint8_t>(block + offset));
    target.expand(offset, size, bytes.data());
  }
  using Shape = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // chunk, block, offset, size
  std::vector<Shape> shapes(const InodeWriteState& state) {
    std::vector<Shape> out;
    for (const DataCacheBlock& b : state.blocks()) out.emplace_back(b.chunkIndex, b.blockIndex, b.offsetInBlock, b.sizeInBlock);
    return out;
  }
  // The class cannot be copied, so the returned object has to be built directly in the caller's
  // variable, as C++17 guarantees. All states of a test share the fixture's one flush count.
  InodeWriteState make() {
    return InodeWriteState(7, "/f", stateChanged_, wakeUp_, inodesWithFlushInProgress_, options_, clock_);
  }

  WriteCacheOptions options_;
  ManualClock clock_;
  std::condition_variable stateChanged_;
  std::condition_variable wakeUp_;
  uint32_t inodesWithFlushInProgress_ = 0;
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
};

// Only the last buffered block of a chunk block can take a further piece, and touching its end is
// enough: [300, 350) joins [200, 300) to give offset 200, size 150. [50, 150) overlaps the first
// block but not the last, so it gets its own block behind both, in write order.
TEST_F(InodeWriteStateTest, PiecesFindTheirBlocks) {
  struct Piece {
    uint32_t chunk, block, offset, size;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Shape> blocks;
  };
  const std::vector<Case> cases = {
      {"disjoint ranges of one block give two blocks in write order",
       {{0, 3, 0, 100}, {0, 3, 200, 100}},
       {{0, 3, 0, 100}, {0, 3, 200, 100}}},
      {"a third piece touching the second extends the second",
       {{0, 3, 0, 100}, {0, 3, 200, 100}, {0, 3, 300, 50}},
       {{0, 3, 0, 100}, {0, 3, 200, 150}}},
      {"one touching only the first becomes a third block after the second",
       {{0, 3, 0, 100}, {0, 3, 200, 100}, {0, 3, 50, 100}},
       {{0, 3, 0, 100}, {0, 3, 200, 100}, {0, 3, 50, 100}}},
      {"blocks sort by chunk, then block",
       {{1, 0, 0, 10}, {0, 5, 0, 10}, {0, 2, 0, 10}, {1, 0, 10, 10}},
       {{0, 2, 0, 10}, {0, 5, 0, 10}, {1, 0, 0, 20}}},
      {"an overlapping rewrite stays one block",
       {{0, 0, 0, 65'536}, {0, 0, 100, 200}},
       {{0, 0, 0, 65'536}}},
  };
  for (const Case& c : cases) {
    InodeWriteState state = make();
    for (const Piece& p : c.pieces) put(state, p.chunk, p.block, p.offset, p.size);
    EXPECT_EQ(shapes(state), c.blocks) << c.name;
  }
  EXPECT_EQ(pool_.blocksInUse(), 0u);
}

TEST_F(InodeWriteStateTest, HoldBackOfThePartialLatestBlock) {
  InodeWriteState state = make();
  state.changeReferenceCounter(1);
  put(state, 0, 0, 0, 100);
  EXPECT_FALSE(state.shouldWriteNextBlock()) << "partial, latest, handle open";
  clock_.advance(milliseconds(19));
  EXPECT_FALSE(state.shouldWriteNextBlock());
  // The limit is inclusive: 120 ms / 6 = 20 ms, which 19 + 1 ms reaches exactly.
  clock_.advance(milliseconds(1));
  EXPECT_TRUE(state.shouldWriteNextBlock()) << "after max-chunk-lock-time / 6";

  InodeWriteState other = make();
  other.changeReferenceCounter(1);
  put(other, 0, 1, 0, 100);
  put(other, 0, 0, 0, 100);  // sorts first: restarts the time-out, and is the latest
  clock_.advance(milliseconds(10));
  EXPECT_FALSE(other.shouldWriteNextBlock());
  other.changeWritersWaiting(1);
  EXPECT_TRUE(other.shouldWriteNextBlock()) << "a writer waits and a second block is buffered";
  other.changeWritersWaiting(-1);
  // This piece extends block 1, so the latest write is no longer in block 0, the first in order.
  // The clock still stands at 10 ms and no writer waits, so nothing else lifts the hold-back.
  put(other, 0, 1, 100, 10);  // the latest write goes elsewhere
  EXPECT_TRUE(other.shouldWriteNextBlock());

  InodeWriteState third = make();
  third.changeReferenceCounter(1);
  put(third, 0, 0, 0, 100);
  third.changeReferenceCounter(-1);
  EXPECT_TRUE(third.shouldWriteNextBlock()) << "no handle open";
  // A handle is open again, so the flush request is the only reason left to write.
  third.changeReferenceCounter(1);
  third.setFlushRequested(true);
  EXPECT_TRUE(third.shouldWriteNextBlock()) << "a flush is requested";
}

TEST_F(InodeWriteStateTest, FlushBeforeReadingNearBufferedData) {
  InodeWriteState state = make();
  EXPECT_TRUE(state.needsFlushBeforeReading(500'000, 10, kChunkSize)) << "known length 0";
  state.setKnownFileLength(100 << 20);
  put(state, 20, 0, 0, 10);  // the only block, at 20 MiB
  // The margin is 21 * 65,536 = 1,376,256 bytes: a gap of 2 MiB (2,097,152) exceeds it, one of 1
  // MiB (1,048,576) does not.
  EXPECT_FALSE(state.needsFlushBeforeReading((18 << 20) - 4096, 4096, kChunkSize)) << "ends 2 MiB before";
  EXPECT_TRUE(state.needsFlushBeforeReading((19 << 20) - 4096, 4096, kChunkSize)) << "ends 1 MiB before";
  EXPECT_TRUE(state.needsFlushBeforeReading((20 << 20) + 100'000, 10, kChunkSize)) << "just after it";
  EXPECT_FALSE(state.needsFlushBeforeReading(40 << 20, 10, kChunkSize)) << "far after it";
  // No block is near here; the one-byte read widened by the margin ends 1 byte past the known 100
  // MiB.
  EXPECT_TRUE(state.needsFlushBeforeReading((100 << 20) - 1'376'256, 1, kChunkSize)) << "near the known end";
}

// Where buffered data lies, whatever the known length: near a read, and beyond an offset.
TEST_F(InodeWriteStateTest, BufferedDataNearAndBeyond) {
  InodeWriteState state = make();
  EXPECT_FALSE(state.holdsDataNear(0, 10, kChunkSize));
  EXPECT_FALSE(state.holdsDataBeyond(0, kChunkSize));
  put(state, 3, 2, 0, 10);  // 3 MiB + 128 KiB
  put(state, 20, 0, 0, 10);
  EXPECT_FALSE(state.holdsDataNear(0, 4096, kChunkSize)) << "known length 0 does not count";
  // The read ends 18 blocks before the block at 3 MiB + 128 KiB, which is within the margin of 21.
  EXPECT_TRUE(state.holdsDataNear((2 << 20) - 4096, 4096, kChunkSize)) << "21 blocks before the first";
  EXPECT_FALSE(state.holdsDataNear(6 << 20, 4096, kChunkSize)) << "between them";
  struct Case {
    uint64_t offset;
    bool beyond;
  };
  // The block at 20 MiB holds only 10 bytes but counts up to its full 65,536, so the answer
  // changes at the block's end.
  for (const Case& c : {Case{0, true}, Case{(20 << 20) + 65'535, true}, Case{(20 << 20) + 65'536, false}}) {
    EXPECT_EQ(state.holdsDataBeyond(c.offset, kChunkSize), c.beyond) << c.offset;
  }
  // A writeback that ended between a short read and its question leaves the length it stored.
  state.setKnownFileLength((30 << 20) + 1);
  EXPECT_TRUE(state.holdsDataBeyond(30 << 20, kChunkSize));
  EXPECT_FALSE(state.holdsDataBeyond((30 << 20) + 1, kChunkSize));
}

TEST_F(InodeWriteStateTest, FailedPassesRetryThenLose) {
  InodeWriteState state = make();
  state.changeReferenceCounter(1);
  put(state, 0, 0, 0, 10);
  const auto retry = std::chrono::microseconds(300'000);
  state.setBeingProcessed(true);
  state.endProcessing(QarStatus::kIoError, retry);
  EXPECT_FALSE(state.isRetryPending()) << "the first failure of a series retries at once";
  EXPECT_TRUE(state.hasRetryDeadline());
  state.setBeingProcessed(true);
  // The clock has not moved since the first failure set the 300 ms deadline, so this failure is no
  // loss; it starts a wait of 1 s instead.
  state.endProcessing(QarStatus::kIoError, retry);
  EXPECT_TRUE(state.isRetryPending()) << "later ones wait";
  clock_.advance(milliseconds(999));
  EXPECT_TRUE(state.isRetryPending());
  clock_.advance(milliseconds(1));
  EXPECT_FALSE(state.isRetryPending());
  state.setBeingProcessed(true);
  // The 300 ms deadline passed long ago, at 1,000 ms, but only a failing pass can turn that into a
  // loss.
  state.endProcessing(QarStatus::kOk, retry);
  EXPECT_FALSE(state.hasRetryDeadline()) << "success ends the series";
  EXPECT_EQ(state.fatalError(), QarStatus::kOk);

  state.setBeingProcessed(true);
  state.endProcessing(QarStatus::kIoError, retry);
  // The new series has its own 300 ms deadline. Reaching it exactly counts as expired, so the next
  // failure is final and its status is recorded.
  clock_.advance(milliseconds(300));
  state.setBeingProcessed(true);
  state.endProcessing(QarStatus::kOperationTemporarilyNotPossible, retry);
  EXPECT_EQ(state.fatalError(), QarStatus::kOperationTemporarilyNotPossible) << "after the deadline: lost";
  EXPECT_FALSE(state.isBeingProcessed());
  EXPECT_TRUE(state.hasBlocks()) << "the worker drops them once the chunk writer is gone";
}

TEST_F(InodeWriteStateTest, FlushGuardsCountEachStateOnce) {
  const uint32_t before = inodesWithFlushInProgress_;
  {
    InodeWriteState a = make();
    InodeWriteState b = make();
    a.takeFlushGuard();
    // Taking a guard already held must not count again, just as giving it up twice below must not
    // use up b's count.
    a.takeFlushGuard();
    b.takeFlushGuard();
    EXPECT_EQ(a.inodesWithFlushInProgress(), before + 2);
    a.giveUpFlushGuard();
    a.giveUpFlushGuard();
    EXPECT_EQ(b.inodesWithFlushInProgress(), before + 1);
  }
  // b still held its guard when the scope ended, so its destructor had to lower the count.
  EXPECT_EQ(inodesWithFlushInProgress_, before) << "destruction gives the guard up";
}

TEST_F(InodeWriteStateTest, AWriteTurnsMtimeUpdatesBackOn) {
  InodeWriteState state = make();
  state.setMtimeUpdateMode(MtimeUpdateMode::kKeepMtime);
  // put reaches the state only through writeBlockBegin, so that call has to set the mode back.
  put(state, 0, 0, 0, 10);
  EXPECT_EQ(state.mtimeUpdateMode(), MtimeUpdateMode::kUpdateMtime);
}

}  // namespace
}  // namespace qar
