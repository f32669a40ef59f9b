#include "read/prefetched_block.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "read/file_reader_statistics.h"
#include "read/map_with_order.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

// The fetched, used and unused block counts since the snapshot was taken.
class BlockCounts {
 public:
  BlockCounts() : start_(now()) {}
  std::vector<unsigned long long> delta() const {
    std::vector<unsigned long long> current = now();
    for (size_t i = 0; i < current.size(); ++i) {
      current[i] -= start_[i];
    }
    return current;
  }

 private:
  static std::vector<unsigned long long> now() {
    FileReaderStatistics& s = FileReaderStatistics::instance();
    return {s.blocksFetched.load(), s.blocksUsed.load(), s.blocksUnused.load()};
  }
  std::vector<unsigned long long> start_;
};

using Counts = std::vector<unsigned long long>;  // fetched, used, unused

class PrefetchedBlockTest : public ::testing::Test {
 protected:
  // Block `blockIndex` of chunk `chunkIndex`, wholly valid, byte i holding (i * 7 + blockIndex) mod 256.
  DataCacheBlock fullBlock(uint32_t chunkIndex, uint32_t blockIndex) {
    DataCacheBlock block(pool_, chunkIndex, blockIndex);
    std::vector<uint8_t> bytes(kQarBlockSize);
    for (uint32_t i = 0; i < kQarBlockSize; ++i) {
      bytes[i] = static_cast<uint8_t>(i * 7 + blockIndex);
    }
    block.expand(0, kQarBlockSize, bytes.data());
    return block;
  }

  ManualClock clock_;
  Pool<BlockBuffer> reserve_{0, std::chrono::microseconds(0)};
  BlockBufferPool pool_{nullptr, reserve_};
};

TEST_F(PrefetchedBlockTest, CopiesOutTheBytesAskedForAndRecordsThem) {
  PrefetchedBlock block(fullBlock(2, 5), clock_);
  std::vector<uint8_t> out(100, 0xEE);
  block.copyBytes(1000, 98, out.data() + 1);
  block.recordCopied(1000, 98);
  EXPECT_EQ(0xEE, out[0]);
  for (uint32_t i = 0; i < 98; ++i) {
    ASSERT_EQ(static_cast<uint8_t>((1000 + i) * 7 + 5), out[1 + i]) << i;
  }
  EXPECT_EQ(0xEE, out[99]);
  EXPECT_EQ((std::vector<RangeCoverage::Span>{{1000, 1098}}), block.coverage.spans());
  EXPECT_FALSE(block.isReadEntirely());
  EXPECT_EQ(2u, block.block.chunkIndex);
  EXPECT_EQ(5u, block.block.blockIndex);
}

TEST_F(PrefetchedBlockTest, ABlockReadInTwoHalvesIsReadEntirely) {
  PrefetchedBlock block(fullBlock(0, 1), clock_);
  std::vector<uint8_t> out(kQarBlockSize);
  block.copyBytes(kQarBlockSize / 2, kQarBlockSize / 2, out.data() + kQarBlockSize / 2);
  block.recordCopied(kQarBlockSize / 2, kQarBlockSize / 2);
  EXPECT_FALSE(block.isReadEntirely());
  block.copyBytes(0, kQarBlockSize / 2, out.data());
  block.recordCopied(0, kQarBlockSize / 2);
  EXPECT_TRUE(block.isReadEntirely());
  EXPECT_EQ(0, std::memcmp(out.data(), block.block.data(), kQarBlockSize));
}

// Copying the bytes out records nothing: a reader that copies without its lock records under it.
TEST_F(PrefetchedBlockTest, BytesCopiedApartFromTheirRecordCountOnlyOnceRecorded) {
  PrefetchedBlock block(fullBlock(1, 3), clock_);
  std::vector<uint8_t> out(kQarBlockSize);
  block.copyBytes(0, kQarBlockSize, out.data());
  EXPECT_EQ(0, std::memcmp(out.data(), block.block.data(), kQarBlockSize));
  EXPECT_TRUE(block.coverage.empty());
  block.recordCopied(0, kQarBlockSize / 2);
  EXPECT_FALSE(block.isReadEntirely());
  block.recordCopied(kQarBlockSize / 2, kQarBlockSize / 2);
  EXPECT_TRUE(block.isReadEntirely());
}

// What each way of ending a block's life counts.
TEST_F(PrefetchedBlockTest, DestructionCountsUsedOrUnusedOnlyForABlockWithItsBuffer) {
  struct Case {
    std::string name;
    // Bytes to copy out before the end (0: none).
    uint32_t copied;
    bool movedAway;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {"never read", 0, false, {1, 0, 1}},
      {"one byte read", 1, false, {1, 1, 0}},
      {"read entirely", kQarBlockSize, false, {1, 1, 0}},
      // The moved-from shell counts nothing; its new owner counts once.
      {"moved before the end", 10, true, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockCounts counts;
    {
      std::vector<uint8_t> out(kQarBlockSize);
      PrefetchedBlock block(fullBlock(0, 0), clock_);
      if (c.copied != 0) {
        block.copyBytes(0, c.copied, out.data());
        block.recordCopied(0, c.copied);
      }
      if (c.movedAway) {
        PrefetchedBlock owner(std::move(block));
        EXPECT_TRUE(owner.block.buffer.isAllocated());
        EXPECT_FALSE(block.block.buffer.isAllocated());
      }
    }
    EXPECT_EQ(c.counts, counts.delta());
  }
}

TEST_F(PrefetchedBlockTest, ExpiresTwoSecondsAfterItWasMade) {
  PrefetchedBlock block(fullBlock(0, 0), clock_);
  clock_.advance(PrefetchedBlock::kLifetime - 1ns);
  EXPECT_FALSE(block.expired());
  clock_.advance(1ns);
  EXPECT_TRUE(block.expired());
}

// The file reader's container: a block fetched again under a key already held is discarded unread,
// the held one (which a reader may be copying from) stays and becomes the newest.
TEST_F(PrefetchedBlockTest, InsertingUnderAPresentKeyKeepsTheHeldBlock) {
  MapWithOrder<std::pair<uint32_t, uint32_t>, PrefetchedBlock> blocks;
  blocks.insert({0, 1}, PrefetchedBlock(fullBlock(0, 1), clock_));
  auto held = blocks.insert({0, 2}, PrefetchedBlock(fullBlock(0, 2), clock_)).first;
  const uint8_t* heldBytes = held->second.value.block.data();
  BlockCounts counts;
  auto [it, inserted] = blocks.insert({0, 2}, PrefetchedBlock(fullBlock(0, 2), clock_));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(heldBytes, it->second.value.block.data());
  EXPECT_EQ((Counts{1, 0, 1}), counts.delta());
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{0, 1}), blocks.oldest()->first);
}

// A read takes a share of the block held under K and copies out of it without the lock; meanwhile
// the block may be dropped and K fetched again. The copy is recorded into the block it came from,
// and only that block is erased as read: the one fetched again keeps nothing recorded and stays held.
TEST_F(PrefetchedBlockTest, ACopyIsRecordedIntoItsOwnBlockAndErasesOnlyThatBlock) {
  struct Case {
    std::string name;
    // Whether K was dropped and fetched again between the share and the record.
    bool fetchedAgain;
    uint32_t offset;
    uint32_t size;
    // Held under K after the record: nothing, the block copied from, or the one fetched again.
    enum { kNothing, kCopiedFrom, kFetchedAgain } held;
  };
  const std::vector<Case> cases = {
      {"whole copy, still held", false, 0, kQarBlockSize, Case::kNothing},
      {"partial copy, still held", false, 100, kQarBlockSize - 100, Case::kCopiedFrom},
      {"whole copy, fetched again", true, 0, kQarBlockSize, Case::kFetchedAgain},
      {"partial copy, fetched again", true, 100, kQarBlockSize - 100, Case::kFetchedAgain},
  };
  const PrefetchedBlockKey key{3, 4};
  const PrefetchedBlockKey neighbour{3, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefetchedBlocks blocks;
    blocks.insert(neighbour, std::make_shared<PrefetchedBlock>(fullBlock(3, 5), clock_));
    const std::shared_ptr<PrefetchedBlock> share =
        blocks.insert(key, std::make_shared<PrefetchedBlock>(fullBlock(3, 4), clock_)).first->second.value;
    std::shared_ptr<PrefetchedBlock> again;
    if (c.fetchedAgain) {
      blocks.erase(blocks.find(key));
      again = blocks.insert(key, std::make_shared<PrefetchedBlock>(fullBlock(3, 4), clock_)).first->second.value;
    }
    recordCopiedOut(blocks, key, share, c.offset, c.size);
    EXPECT_EQ((std::vector<RangeCoverage::Span>{{c.offset, c.offset + c.size}}), share->coverage.spans());
    EXPECT_EQ(c.offset == 0 && c.size == kQarBlockSize, share->isReadEntirely());
    if (again != nullptr) {
      EXPECT_TRUE(again->coverage.empty());
    }
    const auto held = blocks.find(key);
    switch (c.held) {
      case Case::kNothing:
        EXPECT_TRUE(held == blocks.end());
        break;
      case Case::kCopiedFrom:
        ASSERT_TRUE(held != blocks.end());
        EXPECT_EQ(share, held->second.value);
        break;
      case Case::kFetchedAgain:
        ASSERT_TRUE(held != blocks.end());
        EXPECT_EQ(again, held->second.value);
        break;
    }
    EXPECT_TRUE(blocks.find(neighbour) != blocks.end());
  }
}

TEST_F(PrefetchedBlockTest, CopyingBeyondTheBlockIsAFailedAssertion) {
  PrefetchedBlock block(fullBlock(0, 0), clock_);
  std::vector<uint8_t> out(kQarBlockSize + 1);
  EXPECT_DEATH(block.copyBytes(1, kQarBlockSize, out.data()), "assertion failed: offset \\+ size <= kQarBlockSize");
  EXPECT_DEATH(block.copyBytes(0xFFFFFFFF, 2, out.data()), "assertion failed: offset \\+ size <= kQarBlockSize");
}

TEST(FileReaderStatisticsTest, EveryCounterExistsFromStartUpUnderItsName) {
  // Taken before anything in this test touches the statistics object.
  const auto atStart = UsageStats::getInstance().getMap();
  FileReaderStatistics& s = FileReaderStatistics::instance();
  const std::vector<std::pair<std::string, UsageStats::Counter*>> counters = {
      {"FileReaderQar.created", &s.created},
      {"FileReaderQar.streams.created", &s.streamsCreated},
      {"FileReaderQar.streams.dropped", &s.streamsDropped},
      {"FileReaderQar.enqueued-requests.total", &s.enqueuedRequestsTotal},
      {"FileReaderQar.enqueued-requests.initial", &s.enqueuedRequestsInitial},
      {"FileReaderQar.enqueued-requests.continuation", &s.enqueuedRequestsContinuation},
      {"FileReaderQar.metadata-requests", &s.metadataRequests},
      {"FileReaderQar.stripes.total", &s.stripesTotal},
      {"FileReaderQar.stripes.failed", &s.stripesFailed},
      {"FileReaderQar.stripes.prefetched.total", &s.stripesPrefetchedTotal},
      {"FileReaderQar.stripes.prefetched.cold", &s.stripesPrefetchedCold},
      {"FileReaderQar.stripes.prefetched.warm", &s.stripesPrefetchedWarm},
      {"FileReaderQar.stripes.prefetched.draining", &s.stripesPrefetchedDraining},
      {"FileReaderQar.stripes.read-sync.total", &s.stripesReadSyncTotal},
      {"FileReaderQar.stripes.read-sync.cold", &s.stripesReadSyncCold},
      {"FileReaderQar.stripes.read-sync.warm", &s.stripesReadSyncWarm},
      {"FileReaderQar.blocks.fetched", &s.blocksFetched},
      {"FileReaderQar.blocks.unused", &s.blocksUnused},
      {"FileReaderQar.blocks.used", &s.blocksUsed},
      {"FileReaderQar.blocks.prefetch-hit", &s.blocksPrefetchHit},
      {"FileReaderQar.blocks.prefetch-miss", &s.blocksPrefetchMiss},
  };
  for (const auto& [name, counter] : counters) {
    EXPECT_EQ(1u, atStart.count(name)) << name;
    EXPECT_EQ(counter, &UsageStats::getInstance().registerCounter(name)) << name;
  }
  for (const char* name : {"objects.FileReaderQar", "objects.FileReader::Stream"}) {
    EXPECT_EQ(1u, atStart.count(name)) << name;
  }
  const auto before = s.blocksPrefetchMiss.load();
  FileReaderStatistics::count(s.blocksPrefetchMiss);
  EXPECT_EQ(before + 1, UsageStats::getInstance().getMap().at("FileReaderQar.blocks.prefetch-miss"));
}

}  // namespace

}  // namespace qar
