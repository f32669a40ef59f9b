#include "qar_common/pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

// A pooled object that knows which object it is and how many of its kind are alive.
class PoolTestItem {
 public:
  static std::string className() { return "PoolTestItem"; }
  static std::atomic<int> gLive;
  static std::atomic<int> gCreated;

  PoolTestItem() : id_(++gCreated) { ++gLive; }
  PoolTestItem(PoolTestItem&& other) noexcept : id_(other.id_) {
    other.id_ = 0;
    ++gLive;
  }
  PoolTestItem& operator=(PoolTestItem&&) = delete;
  ~PoolTestItem() { --gLive; }

  int id() const { return id_; }  // 0 once moved from

 private:
  int id_;
};
std::atomic<int> PoolTestItem::gLive{0};
std::atomic<int> PoolTestItem::gCreated{0};

unsigned long long entryCount() {
  return UsageStats::getInstance().getMap()["objects.Pool<PoolTestItem>::ItemEntry"];
}

// Fills the pool with `count` new items and returns their ids in the order they were returned.
std::vector<int> putNew(Pool<PoolTestItem>& pool, int count) {
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) {
    PoolTestItem item;
    ids.push_back(item.id());
    pool.put(std::move(item));
  }
  return ids;
}

// Takes every kept item out (stopping at the first new one) and returns their ids, newest first.
std::vector<int> drain(Pool<PoolTestItem>& pool) {
  std::vector<int> ids;
  for (;;) {
    int before = PoolTestItem::gCreated;
    PoolTestItem item = pool.get();
    if (PoolTestItem::gCreated != before) {
      return ids;
    }
    ids.push_back(item.id());
  }
}

std::vector<int> reversed(std::vector<int> ids, size_t count) {
  std::vector<int> result(ids.rbegin(), ids.rbegin() + count);
  return result;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { liveAtStart_ = PoolTestItem::gLive; }
  int live() const { return PoolTestItem::gLive - liveAtStart_; }
  int liveAtStart_ = 0;
};

TEST_F(PoolTest, EntryNamesComposeTheItemName) {
  EXPECT_EQ("Pool<PoolTestItem>::ItemEntry", Pool<PoolTestItem>::ItemEntry::className());
  EXPECT_EQ("Pool<std::string>::ItemEntry", Pool<std::string>::ItemEntry::className());
}

TEST_F(PoolTest, EmptyPoolMakesNewObjectsAndKeptOnesComeBackNewestFirst) {
  Pool<PoolTestItem> pool(10, 0us);
  int created = PoolTestItem::gCreated;
  PoolTestItem fresh = pool.get();
  EXPECT_EQ(created + 1, PoolTestItem::gCreated);
  EXPECT_EQ(created + 1, fresh.id());

  auto ids = putNew(pool, 3);
  EXPECT_EQ(3u, entryCount());
  EXPECT_EQ(reversed(ids, 3), drain(pool));
  EXPECT_EQ(0u, entryCount());
}

TEST_F(PoolTest, WithoutLifetimeTheSurplusIsDroppedAtOnce) {
  Pool<PoolTestItem> pool(2, 0us);
  auto ids = putNew(pool, 3);
  EXPECT_EQ(2, live());  // the third was destroyed by put
  EXPECT_EQ(2u, entryCount());
  EXPECT_EQ((std::vector<int>{ids[1], ids[0]}), drain(pool));
}

TEST_F(PoolTest, LoweringTheMaximumDropsTheOldestAtOnce) {
  Pool<PoolTestItem> pool(5, 0us);
  auto ids = putNew(pool, 5);
  pool.setMaxPreservedItemCount(2);
  EXPECT_EQ(2, live());
  EXPECT_EQ(reversed(ids, 2), drain(pool));
  pool.setMaxPreservedItemCount(0);
  putNew(pool, 1);
  EXPECT_EQ(0, live());
}

TEST_F(PoolTest, WithLifetimeEverythingIsKeptUntilIdleLongEnough) {
  ManualClock clock;
  Pool<PoolTestItem> pool(12, std::chrono::hours(1), clock);
  auto ids = putNew(pool, 20);
  clock.advance(std::chrono::hours(1) - 1ns);
  pool.cleanup();
  EXPECT_EQ(20, live());
  EXPECT_EQ(reversed(ids, 20), drain(pool));
}

TEST_F(PoolTest, AnIdleItemExpiresExactlyAtItsIdleLifetime) {
  ManualClock clock;
  Pool<PoolTestItem> pool(2, 3s, clock);
  auto old = putNew(pool, 3);
  clock.advance(1s);
  auto fresh = putNew(pool, 2);
  clock.advance(2s - 1ns);
  pool.cleanup();
  EXPECT_EQ(5, live());  // the oldest have been idle a nanosecond short of the lifetime
  clock.advance(1ns);
  pool.cleanup();
  // The three old ones expired; the two fresh ones stay even though the maximum allows only two.
  EXPECT_EQ(2, live());
  EXPECT_EQ(reversed(fresh, 2), drain(pool));
}

TEST_F(PoolTest, ExpiredItemsAreDroppedOnlyDownToTheMaximum) {
  ManualClock clock;
  Pool<PoolTestItem> pool(12, 3s, clock);
  auto ids = putNew(pool, 20);
  clock.advance(3s);
  pool.cleanup();
  EXPECT_EQ(12, live());
  EXPECT_EQ(reversed(ids, 12), drain(pool));  // the newest twelve
}

TEST_F(PoolTest, CleanupThreadTrimsOncePerCleanupPeriod) {
  ManualClock clock;
  Pool<PoolTestItem> pool(0, 1500ms, clock);
  ASSERT_TRUE(clock.waitForPending(1));  // the thread's first run is over; it waits one period
  putNew(pool, 4);
  clock.advance(Pool<PoolTestItem>::kCleanupPeriod);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(4, live());  // a second of idleness: nothing expired
  clock.advance(Pool<PoolTestItem>::kCleanupPeriod - 1ns);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(4, live());  // expired by now, but the thread's next run is still a nanosecond away
  clock.advance(1ns);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(0, live());
}

TEST_F(PoolTest, ShutdownDropsKeptItemsAndLaterOnesStay) {
  ManualClock clock;
  Pool<PoolTestItem> pool(1, 10ms, clock);
  putNew(pool, 3);
  pool.shutdown();
  EXPECT_EQ(0, live());
  EXPECT_EQ(0u, clock.blocked());  // the cleanup thread is gone
  auto ids = putNew(pool, 3);
  clock.advance(1h);
  EXPECT_EQ(reversed(ids, 3), drain(pool));
}

TEST_F(PoolTest, DestructionDropsKeptItems) {
  {
    Pool<PoolTestItem> pool(10, 0us);
    putNew(pool, 4);
    EXPECT_EQ(4, live());
  }
  EXPECT_EQ(0, live());
  {
    Pool<PoolTestItem> pool(10, std::chrono::seconds(3));
    putNew(pool, 4);
  }
  EXPECT_EQ(0, live());
}

TEST_F(PoolTest, ConcurrentUsersNeitherLoseNorDuplicateItems) {
  Pool<std::unique_ptr<std::string>> pool(8, 0us);
  std::vector<std::thread> threads;
  std::atomic<int> nonEmpty{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_ptr<std::string> item = pool.get();
        if (item) {
          ++nonEmpty;
          item->push_back('x');  // exclusive: a duplicate hand-out would race here
        } else {
          item = std::make_unique<std::string>();
        }
        pool.put(std::move(item));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_GT(nonEmpty, 0);
}

}  // namespace

}  // namespace qar
