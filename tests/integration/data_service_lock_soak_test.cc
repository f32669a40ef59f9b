// Two sessions with eight threads each taking random whole-file and range locks on four files: no
// deadlock, every wait ends, nothing is left at the master.
#include <random>

#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"

namespace qar {
namespace data_service_test {
namespace {

constexpr int kThreadsPerSession = 8;
constexpr int kFiles = 4;
constexpr int kOperationsPerThread = 150;

class DataServiceLockSoakTest : public DataServiceLockFixture {};

// One thread's work: each step takes one lock (of a random kind, mode and blocking mode) on a
// random file and gives it back before the next, so no thread waits while holding anything and
// every wait is ended by another thread's unlock. Counts the outcomes.
struct Outcomes {
  int granted = 0;
  int wouldBlock = 0;
  int timedOut = 0;
};

Outcomes soak(DataService& service, const std::vector<uint64_t>& descriptors, uint32_t seed) {
  std::mt19937 random(seed);
  Outcomes outcomes;
  for (int step = 0; step < kOperationsPerThread; ++step) {
    const uint64_t d = descriptors[random() % descriptors.size()];
    const FileLockMode mode = random() % 2 ? FileLockMode::kShared : FileLockMode::kExclusive;
    const BlockingMode blocking = random() % 2 ? BlockingMode::kBlocking : BlockingMode::kNonBlocking;
    const bool range = random() % 2 != 0;
    const uint64_t start = random() % 1000;
    const uint64_t end = start + 1 + random() % 200;
    try {
      if (range) {
        service.lockFileRange(kCaller, d, seed, mode, blocking, MandatoryMode::kAdvisory, start, end);
        service.unlockFileRange(kCaller, d, seed, start, end);
      } else {
        service.lockFile(kCaller, d, mode, blocking);
        service.unlockFile(kCaller, d);
      }
      ++outcomes.granted;
    } catch (const QarError& e) {
      if (e.status() == QarStatus::kWouldBlock) {
        ++outcomes.wouldBlock;
      } else if (e.status() == QarStatus::kTimeout) {
        ++outcomes.timedOut;
      } else {
        ADD_FAILURE() << "status " << int(e.status());
      }
    }
  }
  return outcomes;
}

TEST_F(DataServiceLockSoakTest, RandomLocksOfTwoSessionsAllEnd) {
  DataService::Options o = lockOptions();
  o.locksHeldInterval = 5ms;
  makeSessions(o);
  std::vector<uint32_t> inodes;
  for (int f = 0; f < kFiles; ++f) inodes.push_back(createFile("f" + std::to_string(f)));
  std::vector<std::unique_ptr<Background>> threads;
  std::vector<Outcomes> outcomes(2 * kThreadsPerSession);
  std::vector<std::vector<uint64_t>> descriptors(2 * kThreadsPerSession);
  for (int t = 0; t < 2 * kThreadsPerSession; ++t) {
    DataService& service = t < kThreadsPerSession ? *service_ : *other_;
    // Each thread locks through descriptors of its own, one per file.
    for (int f = 0; f < kFiles; ++f) descriptors[t].push_back(open(service, inodes[f], "/f" + std::to_string(f)));
  }
  for (int t = 0; t < 2 * kThreadsPerSession; ++t) {
    DataService& service = t < kThreadsPerSession ? *service_ : *other_;
    threads.push_back(std::make_unique<Background>(
        [&, t, &service = service] { outcomes[t] = soak(service, descriptors[t], 1000 + t); }));
  }
  for (auto& thread : threads) {
    ASSERT_TRUE(thread->finishes(std::chrono::seconds(120)));
    thread->get();
  }
  // Every wait ended with the lock: a notice or a local unlock always came.
  int granted = 0;
  for (const Outcomes& o : outcomes) {
    granted += o.granted;
    EXPECT_EQ(o.timedOut, 0);
  }
  EXPECT_GT(granted, kOperationsPerThread);
  EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
  EXPECT_TRUE(other_->lockSpecialFileEntries().empty());
  for (uint32_t inode : inodes) EXPECT_TRUE(ns().locks(inode).empty()) << "inode " << inode;
  for (int t = 0; t < 2 * kThreadsPerSession; ++t) {
    DataService& service = t < kThreadsPerSession ? *service_ : *other_;
    for (uint64_t d : descriptors[t]) service.release(kCaller, d);
  }
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
