// One chunkserver file reader read by many threads at once, as the kernel's concurrent read-ahead
// requests and several readers of one descriptor read it: every byte must be the file's, every
// fetched block accounted for, and a block dropped by an invalidation never copied out again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
// blocks are dropped while other threads copy out of them; long ones (up to 10 blocks, more than one
// hold of the reader mutex takes) fetch more blocks at once than it keeps, so that blocks are dropped
// while other threads copy out of the batches they took in one hold.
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
    bool evicts;           // the smallest request size (kMinBlocksKept blocks kept) and a clock standing still
  };
  const uint64_t length = 5 * kChunkSize - 777;
  const uint64_t longer = 12 * kChunkSize - 777;
  // Long reads cover much of a file: a longer one keeps blocks partly read (see the eviction check).
  const uint64_t longest = 40 * kChunkSize - 777;
  const std::vector<Case> cases = {
      {"sequential 128 KiB pieces, copies", Layout::kStandard, length, true, 2 * kBlock, 0, 0, false},
      {"sequential 128 KiB pieces, stripes", Layout::kStripe42, length, true, 2 * kBlock, 0, 0, false},
      {"sequential pieces across blocks, stripes", Layout::kStripe42, length, true, kBlock + 4096 + 17, 0, 0, false},
      {"random, copies", Layout::kStandard, length, false, 0, 60, 3 * kBlock, false},
      {"random, stripes", Layout::kStripe42, length, false, 0, 60, 3 * kBlock, false},
      {"random with eviction, copies", Layout::kStandard, longer, false, 0, 60, 20'000, true},
      {"random with eviction, stripes", Layout::kStripe42, longer, false, 0, 60, 20'000, true},
      {"long random reads with eviction, copies", Layout::kStandard, longest, false, 0, 20, 10 * kBlock, true},
      {"long random reads with eviction, stripes", Layout::kStripe42, longest, false, 0, 20, 10 * kBlock, true},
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
      ManualClock* const manualClock = c.evicts ? &newClock() : nullptr;
      Clock& clock = manualClock != nullptr ? static_cast<Clock&>(*manualClock) : realClock();
      std::shared_ptr<FileReaderQar> reader = makeReader(inode, 1, clock, [&](FileReaderQar::Options& options) {
        if (c.evicts) options.prefetchMinRequestSize = options.prefetchMaxRequestSize = kBlock;
      });
      gone = reader;
      std::atomic<uint64_t> nextPiece{0};
      // Set when the reads took too long: the threads start no more of them.
      std::atomic<bool> abandoned{false};
      std::mutex endedMutex;
      std::condition_variable endedChanged;
      int ended = 0;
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
            for (uint64_t piece = nextPiece++; piece * c.pieceSize < c.length && !abandoned; piece = nextPiece++) {
              check(piece * c.pieceSize, c.pieceSize, kMiB);
            }
          } else {
            for (int i = 0; i < c.randomReads && !abandoned; ++i) {
              // Drawn one after the other: the order of two draws in one argument list is unspecified.
              const uint64_t offset = random() % c.length;
              const uint64_t size = 1 + random() % c.maxReadSize;
              check(offset, size, 0);
            }
          }
          {
            std::lock_guard<std::mutex> lock(endedMutex);
            ++ended;
          }
          endedChanged.notify_all();
        });
      }
      const auto allEnded = [&](std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(endedMutex);
        return endedChanged.wait_for(lock, limit, [&] { return ended == kThreads; });
      };
      // A wake-up lost in the reader leaves a read waiting until its deadline, which on a clock that
      // stands still never comes: past the limit the threads stop reading, and the clock is moved past
      // every deadline (the reads', the waits for a busy stream's, the stripe readers') until the
      // reads left have timed out, so that the test fails rather than hangs.
      if (!allEnded(ManualClock::kRealTimeLimit)) {
        ADD_FAILURE() << "reads still under way after " << ManualClock::kRealTimeLimit.count()
                      << " s: a wake-up was lost";
        abandoned = true;
        do {
          if (manualClock != nullptr) manualClock->advance(std::chrono::hours(1));
        } while (!allEnded(std::chrono::seconds(1)));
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

// A block half copied out stays held for its other half. Whatever drops it (an invalidation that
// covers it, a refresh of the length, the expiry, a reader that caches nothing) makes the other half
// come from the chunkservers again rather than from the block dropped, and a block the drop does not
// cover is still served as held. The block fetched again is a new one that starts with nothing copied
// out, so that it is still held after its other half is read, and its first half comes from it. No
// read here overlaps a drop: that a copy still under way when its block is dropped is recorded into
// the block it came from, never into one fetched again under its key, is checked by
// PrefetchedBlockTest.ACopyIsRecordedIntoItsOwnBlockAndErasesOnlyThatBlock. On a clock that moves
// only when a case moves it, so that nothing expires by itself. B is a block of chunk 0; C is the last
// block of the file, of which three quarters exist, so that a refresh that finds the file longer drops
// it.
TEST_F(FileReaderQarConcurrencyTest, ABlockIsNeverCopiedOutAfterItIsDropped) {
  startWorld();
  const uint64_t length = 2 * kChunkSize - kBlock / 4;
  const uint64_t b = 5 * kBlock;
  const uint64_t c = kChunkSize + 15 * kBlock;
  enum class Drop { kNothing, kRange, kAll, kExpiry, kLengthShrinks, kLengthGrows, kNoCaching };
  struct Case {
    std::string name;
    Drop drop;
    uint64_t offset;    // kRange: of the range invalidated
    uint64_t size;      // kRange
    bool bRefetched;    // B's second half comes from the chunkservers
    bool cRefetched;    // C's second quarter does
    bool bReread;       // B's first half, read again after that, comes from the chunkservers
  };
  const std::vector<Case> cases = {
      {"nothing dropped: B read entirely is let go", Drop::kNothing, 0, 0, false, false, true},
      {"a range elsewhere", Drop::kRange, kChunkSize + 10 * kBlock, 100, false, false, true},
      {"a range inside B's first half", Drop::kRange, b + 10, 10, true, false, false},
      {"a range inside B's second half", Drop::kRange, b + kBlock / 2 + 10, 10, true, false, false},
      {"a range inside C", Drop::kRange, c + 10, 10, false, true, true},
      {"everything", Drop::kAll, 0, 0, true, true, false},
      {"the expiry", Drop::kExpiry, 0, 0, true, true, false},
      {"a length refresh that finds the file shorter", Drop::kLengthShrinks, 0, 0, true, true, false},
      {"a length refresh that finds the file longer", Drop::kLengthGrows, 0, 0, false, true, true},
      {"a reader that caches nothing", Drop::kNoCaching, 0, 0, true, true, true},
  };
  int fileNumber = 0;
  for (Layout layout : {Layout::kStandard, Layout::kStripe42}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(layoutName(layout) + ": " + k.name);
      // A file of its own: the length refreshes change it at the master.
      const uint32_t inode = createFile("dropped-" + std::to_string(++fileNumber), length, layout);
      ManualClock& clock = newClock();
      const uint8_t mode = k.drop == Drop::kNoCaching ? 1 | FileReader::kNoCachingMode : 1;
      auto reader = makeReader(inode, mode, clock);
      const auto readExact = [&](uint64_t offset, uint64_t size) {
        const size_t before = chunkserverReads();
        EXPECT_EQ(read(*reader, offset, size, 0, clock).bytes, expected(inode, offset, size)) << "at " << offset;
        return chunkserverReads() > before;
      };
      readExact(b, kBlock / 2);
      readExact(c, kBlock / 4);
      switch (k.drop) {
        case Drop::kNothing:
        case Drop::kNoCaching:
          break;
        case Drop::kRange:
          reader->invalidateRange(k.offset, k.size);
          break;
        case Drop::kAll:
          reader->invalidateAll();
          break;
        case Drop::kExpiry:
          clock.advance(PrefetchedBlock::kLifetime + milliseconds(1));
          reader->releaseExpiredResources();
          break;
        case Drop::kLengthShrinks:
        case Drop::kLengthGrows: {
          // A read past the end known, at or beyond the new one, asks the master for the length and
          // reads nothing.
          const uint64_t newLength = k.drop == Drop::kLengthShrinks ? length - kBlock / 8 : length + kBlock;
          ASSERT_EQ(world_->files().setLength(inode, newLength), 0);
          const Read atEnd = read(*reader, std::max(length, newLength), 10, 0, clock);
          EXPECT_TRUE(atEnd.bytes.empty());
          EXPECT_TRUE(atEnd.eof);
          ASSERT_EQ(reader->getInfo().fileLength, newLength);
          break;
        }
      }
      EXPECT_EQ(readExact(b + kBlock / 2, kBlock / 2), k.bRefetched) << "B's second half";
      EXPECT_EQ(readExact(c + kBlock / 4, kBlock / 4), k.cRefetched) << "C's second quarter";
      EXPECT_EQ(readExact(b, kBlock / 2), k.bReread) << "B's first half again";
    }
  }
}

}  // namespace
}  // namespace qar::file_reader_test
