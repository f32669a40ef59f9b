// Many chunkserver file readers at once against slowed test chunkservers, one of which stops and
// comes back: sequential and random reads, background read-ahead on the prefetch workers, the
// maintenance sweep and invalidations racing them. Every byte must be right, every call must come
// back by its deadline, and every fetched block must be accounted for.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "integration/file_reader_fixture.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/periodic_operation_thread.h"
#include "testbed/chunkserver/chunk_faults.h"
#include "testbed/engine/fault_script.h"

namespace qar::file_reader_test {
namespace {

using FileReaderQarSoakTest = FileReaderFixture;

// A reader and the mutex that stands for the data service's inode lock: readData and invalidate*
// of one reader never overlap.
struct Opened {
  uint32_t inode = 0;
  std::shared_ptr<FileReaderQar> reader;
  std::mutex inodeLock;
};

TEST_F(FileReaderQarSoakTest, ReadersPrefetchersMaintenanceAndInvalidationsAgreeOnEveryByte) {
  constexpr int kFiles = 8;
  constexpr int kReadsPerFile = 120;
  constexpr auto kCallTimeout = std::chrono::seconds(10);
  // The data service's read retries.
  constexpr int kImmediateRetries = 3;
  constexpr auto kRetryPause = std::chrono::seconds(1);
  startWorld(5, [](Configuration& c) {
    c.csHardReadTimeout = milliseconds(300);
    c.csReadTimeout = milliseconds(30);
    c.csConnectTimeout = milliseconds(100);
  });
  world_->chunkserver(2).addFault(ChunkFault::slow(milliseconds(2)), nullptr, FaultScript::kForever);
  world_->chunkserver(4).addFault(ChunkFault::slow(milliseconds(1)), nullptr, FaultScript::kForever);

  std::vector<std::unique_ptr<Opened>> files;
  for (int i = 0; i < kFiles; ++i) {
    auto opened = std::make_unique<Opened>();
    opened->inode = createFile("soak" + std::to_string(i), 3 * kChunkSize + 12'345 * (i + 1),
                               i % 2 == 0 ? Layout::kStandard : Layout::kStripe42);
    opened->reader = makeReader(opened->inode);
    files.push_back(std::move(opened));
  }
  const uint64_t fetchedBefore = counter("FileReaderQar.blocks.fetched");
  const uint64_t usedBefore = counter("FileReaderQar.blocks.used");
  const uint64_t unusedBefore = counter("FileReaderQar.blocks.unused");

  std::atomic<int> wrongReads{0};
  std::atomic<int> failedReads{0};
  std::atomic<int> lateCalls{0};
  std::atomic<int> retriedReads{0};
  std::mutex progressMutex;
  std::condition_variable progressChanged;
  int readsDone = 0;
  int serverRestarts = 0;  // guarded by progressMutex, announced through progressChanged

  auto maintenance = std::make_unique<PeriodicOperationThread>("maintenance", milliseconds(300), [&] {
    for (auto& f : files) f->reader->releaseExpiredResources();
  });
  std::mt19937_64 invalidationRandom(99);
  auto invalidations = std::make_unique<PeriodicOperationThread>("invalidations", milliseconds(15), [&] {
    Opened& f = *files[invalidationRandom() % kFiles];
    std::lock_guard<std::mutex> lock(f.inodeLock);
    const uint64_t length = contents(f.inode).size();
    if (invalidationRandom() % 10 == 0) {
      f.reader->invalidateAll();
    } else {
      f.reader->invalidateRange(invalidationRandom() % length, invalidationRandom() % (3 * kBlock));
    }
  });

  std::vector<std::thread> readers;
  for (int i = 0; i < kFiles; ++i) {
    readers.emplace_back([&, i] {
      Opened& f = *files[i];
      const std::vector<uint8_t>& all = contents(f.inode);
      std::mt19937_64 random(i);
      const bool sequential = i % 4 < 2;
      uint64_t position = 0;
      std::vector<uint8_t> buffer;
      for (int r = 0; r < kReadsPerFile; ++r) {
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t readAhead = 0;
        if (sequential) {
          offset = position;
          size = 128 * 1024;
          readAhead = kMiB;
          position = offset + size >= all.size() ? 0 : offset + size;
        } else {
          offset = random() % (all.size() + kBlock);
          size = 1 + random() % (200 * 1024);
          readAhead = random() % 2 == 0 ? 0 : 256 * 1024;
        }
        buffer.assign(size, 0xEE);
        Timeout timeout(kCallTimeout);
        // As the data service does, a failure other than silent servers (which readData retries
        // itself) is retried by the caller until its deadline: at once three times, then after a
        // pause of a second each, cut short when the stopped server comes back (without the pause
        // it would spin on a stopped server that the location choice has not yet learnt to avoid).
        int failedAttempts = 0;
        for (;;) {
          try {
            std::lock_guard<std::mutex> lock(f.inodeLock);
            auto [n, eof] = f.reader->readData(offset, size, readAhead, buffer.data(), timeout);
            const uint64_t expectedSize = offset >= all.size() ? 0 : std::min<uint64_t>(size, all.size() - offset);
            if (n != expectedSize || eof != (offset + n >= all.size()) ||
                !std::equal(buffer.begin(), buffer.begin() + n, all.begin() + std::min<uint64_t>(offset, all.size()))) {
              ++wrongReads;
            }
            break;
          } catch (const Exception& e) {
            if (!timeout.expired()) {
              ++retriedReads;
              if (++failedAttempts > kImmediateRetries) {
                std::unique_lock<std::mutex> lock(progressMutex);
                const int restartsSeen = serverRestarts;
                realClock().waitFor(progressChanged, lock,
                                    std::min<std::chrono::nanoseconds>(kRetryPause, timeout.remainingTime()),
                                    [&] { return serverRestarts != restartsSeen; });
              }
              continue;
            }
            ++failedReads;
            ADD_FAILURE() << "read of " << f.reader->path() << " at " << offset << " failed: " << e.what();
            break;
          }
        }
        // A call may overrun its deadline by one stripe read's hard time-out at most.
        if (std::chrono::steady_clock::now() > timeout.deadline() + milliseconds(500)) {
          ++lateCalls;
        }
        {
          std::lock_guard<std::mutex> lock(progressMutex);
          ++readsDone;
        }
        progressChanged.notify_all();
      }
    });
  }

  // Server 1 (a copy of some standard chunks, data part 1 of every stripe) stops a third of the
  // way through and comes back at two thirds.
  auto waitForReads = [&](int n) {
    std::unique_lock<std::mutex> lock(progressMutex);
    return progressChanged.wait_for(lock, std::chrono::seconds(120), [&] { return readsDone >= n; });
  };
  EXPECT_TRUE(waitForReads(kFiles * kReadsPerFile / 3));
  world_->chunkserver(1).stop();
  EXPECT_TRUE(waitForReads(2 * kFiles * kReadsPerFile / 3));
  world_->chunkserver(1).start();
  {
    std::lock_guard<std::mutex> lock(progressMutex);
    ++serverRestarts;
  }
  progressChanged.notify_all();

  for (std::thread& t : readers) t.join();
  invalidations.reset();
  maintenance.reset();
  service_->shutdown();

  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_EQ(failedReads.load(), 0);
  EXPECT_EQ(lateCalls.load(), 0);
  // Reads that met the stopped server failed and were retried (how often depends on the timing).
  RecordProperty("retriedReads", retriedReads.load());
  uint64_t held = 0;
  for (auto& f : files) held += f->reader->getInfo().readyBlocks;
  const uint64_t fetched = counter("FileReaderQar.blocks.fetched") - fetchedBefore;
  const uint64_t used = counter("FileReaderQar.blocks.used") - usedBefore;
  const uint64_t unused = counter("FileReaderQar.blocks.unused") - unusedBefore;
  EXPECT_GT(fetched, 0u);
  EXPECT_GT(counter("FileReaderQar.stripes.prefetched.total"), 0u);
  EXPECT_EQ(fetched, used + unused + held) << "used " << used << ", unused " << unused << ", held " << held;
}

}  // namespace
}  // namespace qar::file_reader_test
