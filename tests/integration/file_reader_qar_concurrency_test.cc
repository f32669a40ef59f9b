// One chunkserver file reader read by many threads at once, as the kernel's concurrent read-ahead
// requests and several readers of one descriptor read it: every byte must be the file's, every
// fetched block accounted for, and a block dropped by an invalidation never copied out again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/exceptions.h"
#include "read/range_coverage.h"

namespace qar::file_reader_test {
namespace {

using FileReaderQarConcurrencyTest = FileReaderFixture;

// Threads take turns over consecutive pieces of the file the way the kernel's read-ahead requests do
// (piece i goes to thread i % kThreads, each read asking for read-ahead), or read at random offsets
// and sizes that straddle blocks and chunks; all through one reader, with read-ahead on two workers.
// Sequentially every byte is copied out once, so every block of the file counts as used; in all cases
// every fetched block counts as used or unused once the reader is gone, so that a copy lost or counted
// twice shows. In the eviction cases the reader keeps only its floor of blocks and its clock stands
// still (nothing expires): small random reads leave more blocks partly read than it keeps, so that
// blocks are dropped while other threads copy out of them.
TEST_F(FileReaderQarConcurrencyTest, ThreadsSharingOneReaderGetExactBytesAndEveryBlockIsCounted) {
  constexpr int kThreads = 8;
  struct Case {
    std::string name;
    Layout layout;
    uint64_t length;
    bool sequential;
    uint64_t pieceSize;    // sequential: the size of every piece
    int randomReads;       // random: reads per thread
    uint64_t maxReadSize;  // random: the largest read
    bool evicts;           // the smallest request size, so that the reader keeps kMinBlocksKept blocks
  };
  const uint64_t length = 5 * kChunkSize - 777;
  const uint64_t longer = 12 * kChunkSize - 777;
  const std::vector<Case> cases = {
      {"sequential 128 KiB pieces, copies", Layout::kStandard, length, true, 2 * kBlock, 0, 0, false},
      {"sequential 128 KiB pieces, stripes", Layout::kStripe42, length, true, 2 * kBlock, 0, 0, false},
      {"sequential pieces across blocks, stripes", Layout::kStripe42, length, true, kBlock + 4096 + 17, 0, 0, false},
      {"random, copies", Layout::kStandard, length, false, 0, 60, 3 * kBlock, false},
      {"random, stripes", Layout::kStripe42, length, false, 0, 60, 3 * kBlock, false},
      {"random with eviction, copies", Layout::kStandard, longer, false, 0, 60, 20'000, true},
      {"random with eviction, stripes", Layout::kStripe42, longer, false, 0, 60, 20'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startWorld(2);
    const uint32_t inode = createFile(c.name, c.length, c.layout);
    const uint64_t fetchedBefore = counter("FileReaderQar.blocks.fetched");
    const uint64_t usedBefore = counter("FileReaderQar.blocks.used");
    const uint64_t unusedBefore = counter("FileReaderQar.blocks.unused");
    std::vector<std::string> failures;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // (offset, size) of every read, for the eviction cases
    std::mutex resultsMutex;
    auto fail = [&](std::string what) {
      std::lock_guard<std::mutex> lock(resultsMutex);
      failures.push_back(std::move(what));
    };
    std::weak_ptr<FileReaderQar> gone;
    {
      Clock& clock = c.evicts ? static_cast<Clock&>(newClock()) : realClock();
      std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock, [&](FileReaderQar::Options& options) {
        if (c.evicts) options.prefetchMinRequestSize = options.prefetchMaxRequestSize = kBlock;
      });
      gone = reader;
      std::atomic<uint64_t> nextPiece{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          std::mt19937_64 random(900 + t);
          auto check = [&](uint64_t offset, uint64_t size, uint64_t readAhead) {
            try {
              const Read got = read(*reader, offset, size, readAhead, clock, milliseconds(20'000));
              if (got.bytes != expected(inode, offset, size)) {
                fail("wrong bytes at " + std::to_string(offset) + " size " + std::to_string(size));
              }
              std::lock_guard<std::mutex> lock(resultsMutex);
              reads.emplace_back(offset, got.bytes.size());
            } catch (const Exception& e) {
              fail(e.what());
            }
          };
          if (c.sequential) {
            for (uint64_t piece = nextPiece++; piece * c.pieceSize < c.length; piece = nextPiece++) {
              check(piece * c.pieceSize, c.pieceSize, kMiB);
            }
          } else {
            for (int i = 0; i < c.randomReads; ++i) {
              check(random() % c.length, 1 + random() % c.maxReadSize, 0);
            }
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      if (c.evicts) {
        // A block some of whose bytes were copied out but not all is never erased as read, and with
        // the clock standing still never expires: held no longer, it was evicted.
        std::map<uint64_t, RangeCoverage> copied;
        for (auto [offset, size] : reads) {
          for (uint64_t at = offset; at < offset + size;) {
            const uint64_t n = std::min(kBlock - at % kBlock, offset + size - at);
            copied.try_emplace(at / kBlock, kBlock).first->second.cover(at % kBlock, n);
            at += n;
          }
        }
        const auto partlyCopied = std::count_if(copied.begin(), copied.end(),
                                                [](const auto& block) { return !block.second.isCoveredEntirely(); });
        EXPECT_GT(static_cast<uint64_t>(partlyCopied), reader->getInfo().readyBlocks) << "nothing was evicted";
      }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    // Counted once the read-ahead workers have let go of the reader and it has dropped its blocks.
    stopWorld();
    ASSERT_TRUE(gone.expired()) << "the reader outlived its world";
    const uint64_t fetched = counter("FileReaderQar.blocks.fetched") - fetchedBefore;
    const uint64_t used = counter("FileReaderQar.blocks.used") - usedBefore;
    const uint64_t unused = counter("FileReaderQar.blocks.unused") - unusedBefore;
    EXPECT_EQ(fetched, used + unused);
    if (c.sequential) {
      EXPECT_GE(used, (c.length + kBlock - 1) / kBlock);
    }
  }
}

// A block half copied out stays held for its other half; an invalidation that covers it drops it, so
// that the other half comes from the chunkservers again rather than from the block dropped. Without
// an invalidation, or with one elsewhere, the held block serves it.
TEST_F(FileReaderQarConcurrencyTest, ABlockIsNeverCopiedOutAfterAnInvalidationThatCoversIt) {
  startWorld();
  const uint64_t length = 2 * kChunkSize;
  struct Case {
    std::string name;
    bool all;         // invalidateAll rather than invalidateRange(offset, size)
    uint64_t offset;  // of the range invalidated
    uint64_t size;    // 0 with !all: no invalidation
    bool refetched;   // the second half comes from the chunkservers
  };
  const std::vector<Case> cases = {
      {"no invalidation", false, 0, 0, false},
      {"a range elsewhere", false, kChunkSize + 3 * kBlock, 100, false},
      {"a range inside the block's first half", false, 5 * kBlock + 10, 10, true},
      {"a range inside the block's second half", false, 5 * kBlock + kBlock / 2 + 10, 10, true},
      {"everything", true, 0, 0, true},
  };
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    const uint32_t inode = createFile("invalidated-" + layoutName(layout), length, layout);
    for (const Case& c : cases) {
      SCOPED_TRACE(layoutName(layout) + ": " + c.name);
      auto reader = makeReader(inode);
      const uint64_t block = 5 * kBlock;
      ASSERT_EQ(read(*reader, block, kBlock / 2, 0).bytes, expected(inode, block, kBlock / 2));
      ASSERT_GT(reader->getInfo().readyBlocks, 0u);
      if (c.all) {
        reader->invalidateAll();
      } else if (c.size != 0) {
        reader->invalidateRange(c.offset, c.size);
      }
      const size_t before = chunkserverReads();
      EXPECT_EQ(read(*reader, block + kBlock / 2, kBlock / 2, 0).bytes,
                expected(inode, block + kBlock / 2, kBlock / 2));
      EXPECT_EQ(chunkserverReads() > before, c.refetched);
    }
  }
}

}  // namespace
}  // namespace qar::file_reader_test
