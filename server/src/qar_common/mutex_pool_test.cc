#include "qar_common/mutex_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

using namespace std::chrono_literals;

unsigned long long counter(const char* name) { return UsageStats::getInstance().getMap()[name]; }

class MutexPoolTest : public ::testing::Test {
 protected:
  // Number of threads waiting for the key; -1 when the key has no lock state.
  int waiters(uint64_t key) {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    auto it = pool_.descriptors_.find(key);
    return it == pool_.descriptors_.end() ? -1 : it->second->waiters;
  }

  void waitForWaiters(uint64_t key, int count) {
    EXPECT_TRUE(pool_.waitForWaiters(key, count, test_deadline::kPatience));
    ASSERT_EQ(count, waiters(key));
  }

  size_t keysInUse() {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    return pool_.descriptors_.size();
  }

  MutexPool pool_;
};

TEST_F(MutexPoolTest, WaitersAreServedInTheOrderTheyCalledLock) {
  constexpr uint64_t kKey = 42;
  pool_.lock(kKey);
  std::vector<int> order;  // guarded by the key itself
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([this, i, &order] {
      pool_.lock(kKey);
      order.push_back(i);
      pool_.unlock(kKey);
    });
    waitForWaiters(kKey, i + 1);  // thread i is in line before thread i + 1 starts
  }
  pool_.unlock(kKey);
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  EXPECT_EQ(0u, keysInUse());
}

// A request waits for a file's lock no longer than its own time-out: a waiter whose deadline passes
// leaves the line, and those behind it move up in their order.
TEST_F(MutexPoolTest, AWaiterWhoseDeadlinePassesLeavesTheLineAndTheOthersMoveUp) {
  constexpr uint64_t kKey = 7;
  ManualClock clock;
  pool_.lock(kKey);
  std::vector<int> order;  // guarded by the key itself
  auto timed = [&](int id, std::chrono::seconds patience) {
    return std::async(std::launch::async, [&, id, patience] {
      if (!pool_.lockUntil(kKey, clock, clock.now() + patience)) return false;
      order.push_back(id);
      pool_.unlock(kKey);
      return true;
    });
  };
  std::future<bool> impatient = timed(0, 1s);
  ASSERT_TRUE(clock.waitForBlocked(1));
  std::future<void> plain = std::async(std::launch::async, [&] {
    pool_.lock(kKey);
    order.push_back(1);
    pool_.unlock(kKey);
  });
  waitForWaiters(kKey, 2);
  std::future<bool> patient = timed(2, 5s);
  ASSERT_TRUE(clock.waitForBlocked(2));
  waitForWaiters(kKey, 3);

  clock.advance(1s);
  ASSERT_TRUE(test_deadline::isReadyInTime(impatient));
  EXPECT_FALSE(impatient.get());
  waitForWaiters(kKey, 2);
  pool_.unlock(kKey);
  ASSERT_TRUE(test_deadline::isReadyInTime(plain));
  ASSERT_TRUE(test_deadline::isReadyInTime(patient));
  EXPECT_TRUE(patient.get());
  EXPECT_EQ((std::vector<int>{1, 2}), order);
  EXPECT_EQ(0u, keysInUse());

  // The last in line gives up: the holder's unlock then frees the key.
  pool_.lock(kKey);
  std::future<bool> last = timed(3, 1s);
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(1s);
  ASSERT_TRUE(test_deadline::isReadyInTime(last));
  EXPECT_FALSE(last.get());
  pool_.unlock(kKey);
  EXPECT_EQ(0u, keysInUse());
  EXPECT_TRUE(pool_.try_lock(kKey));
  pool_.unlock(kKey);
}

// Waiters who gave up in a row, and one between two who stay: each hand-over passes over all the
// gone ones at once and reaches the next who still waits, in order.
TEST_F(MutexPoolTest, AHandOverPassesOverEveryWaiterWhoGaveUp) {
  constexpr uint64_t kKey = 9;
  ManualClock clock;
  pool_.lock(kKey);
  std::mutex orderMutex;
  std::vector<int> order;
  const std::vector<std::chrono::seconds> patience = {1s, 1s, 5s, 1s, 5s, 1s};
  std::vector<std::future<bool>> waiters;
  for (size_t id = 0; id < patience.size(); ++id) {
    waiters.push_back(std::async(std::launch::async, [&, id] {
      if (!pool_.lockUntil(kKey, clock, clock.now() + patience[id])) return false;
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(static_cast<int>(id));
      }
      pool_.unlock(kKey);
      return true;
    }));
    ASSERT_TRUE(clock.waitForBlocked(id + 1));  // in line in this order
  }
  clock.advance(1s);
  waitForWaiters(kKey, 2);
  pool_.unlock(kKey);
  for (size_t id = 0; id < waiters.size(); ++id) {
    ASSERT_TRUE(test_deadline::isReadyInTime(waiters[id]));
    EXPECT_EQ(waiters[id].get(), patience[id] == 5s) << id;
  }
  EXPECT_EQ((std::vector<int>{2, 4}), order);
  EXPECT_EQ(0u, keysInUse());
}

TEST_F(MutexPoolTest, FreedDescriptorsAreKeptAndReused) {
  const auto descriptors = counter("objects.MutexDescriptor");
  const auto kept = counter("objects.Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry");
  pool_.lock(1);
  EXPECT_EQ(1u, keysInUse());
  EXPECT_EQ(descriptors + 1, counter("objects.MutexDescriptor"));
  pool_.unlock(1);
  EXPECT_EQ(0u, keysInUse());
  EXPECT_EQ(descriptors + 1, counter("objects.MutexDescriptor"));
  EXPECT_EQ(kept + 1, counter("objects.Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry"));

  // A reused descriptor starts with fresh tickets whatever its previous key went through.
  for (uint64_t key = 2; key < 5; ++key) {
    pool_.lock(key);
    EXPECT_FALSE(pool_.try_lock(key));
    pool_.unlock(key);
  }
  EXPECT_EQ(descriptors + 1, counter("objects.MutexDescriptor"));
}

TEST_F(MutexPoolTest, AtMostAHundredIdleDescriptorsAreKept) {
  const auto descriptors = counter("objects.MutexDescriptor");
  for (uint64_t key = 0; key < 150; ++key) {
    pool_.lock(key);
  }
  EXPECT_EQ(descriptors + 150, counter("objects.MutexDescriptor"));
  for (uint64_t key = 0; key < 150; ++key) {
    pool_.unlock(key);
  }
  EXPECT_EQ(descriptors + MutexPool::kPreservedDescriptors, counter("objects.MutexDescriptor"));
}

TEST_F(MutexPoolTest, TryLockTakesOnlyAFreeKey) {
  EXPECT_TRUE(pool_.try_lock(7));
  EXPECT_FALSE(pool_.try_lock(7));
  bool otherThread = true;
  std::thread([&] { otherThread = pool_.try_lock(7); }).join();
  EXPECT_FALSE(otherThread);
  EXPECT_TRUE(pool_.try_lock(8));  // other keys are independent
  pool_.unlock(8);
  pool_.unlock(7);
  EXPECT_EQ(0u, keysInUse());
  EXPECT_TRUE(pool_.try_lock(7));
  pool_.unlock(7);
}

TEST_F(MutexPoolTest, InternalTryLockSeesKeysHeldOrAwaited) {
  {
    std::unique_lock<std::mutex> internal = pool_.tryLockInternalMutex();
    ASSERT_TRUE(internal.owns_lock());
    EXPECT_FALSE(pool_.anyKeyHeldOrAwaited(internal));
    // Held by this thread: another thread cannot have it without waiting.
    bool otherThread = true;
    std::thread([&] { otherThread = pool_.tryLockInternalMutex().owns_lock(); }).join();
    EXPECT_FALSE(otherThread);
  }
  pool_.lock(3);
  std::thread waiter([&] {
    pool_.lock(3);
    pool_.unlock(3);
  });
  waitForWaiters(3, 1);
  pool_.unlock(3);
  waiter.join();
  EXPECT_EQ(0u, keysInUse());
  pool_.lock(4);
  {
    std::unique_lock<std::mutex> internal = pool_.tryLockInternalMutex();
    ASSERT_TRUE(internal.owns_lock());
    EXPECT_TRUE(pool_.anyKeyHeldOrAwaited(internal));
  }
  pool_.unlock(4);
  std::unique_lock<std::mutex> internal = pool_.tryLockInternalMutex();
  EXPECT_FALSE(pool_.anyKeyHeldOrAwaited(internal));
}

TEST_F(MutexPoolTest, OneHolderAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long total = 0;  // written only under key 9
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MutexPool::Mutex mutex(pool_, 9);
        std::unique_lock<MutexPool::Mutex> lock(mutex);
        if (holders.fetch_add(1) != 0) {
          ++overlaps;
        }
        std::this_thread::yield();
        total = total + 1;
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(0, overlaps);
  EXPECT_EQ(kThreads * kRounds, total);
  EXPECT_EQ(0u, keysInUse());
}

TEST_F(MutexPoolTest, TwoKeysLockedInOppositeOrdersByTwoThreads) {
  long shared = 0;  // written only while both keys are held
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  auto worker = [&](uint64_t first, uint64_t second) {
    for (int i = 0; i < 2000; ++i) {
      MutexPool::Mutex a(pool_, first);
      MutexPool::Mutex b(pool_, second);
      std::scoped_lock lock(a, b);
      if (holders.fetch_add(1) != 0) {
        ++overlaps;
      }
      std::this_thread::yield();
      shared = shared + 1;
      holders.fetch_sub(1);
    }
  };
  // A deadlock fails the test at the deadline instead of hanging it.
  auto one = std::async(std::launch::async, worker, 100, 200);
  auto two = std::async(std::launch::async, worker, 200, 100);
  ASSERT_TRUE(test_deadline::isReadyInTime(one));
  ASSERT_TRUE(test_deadline::isReadyInTime(two));
  EXPECT_EQ(0, overlaps);
  EXPECT_EQ(4000, shared);
  EXPECT_EQ(0u, keysInUse());
}

}  // namespace qar
