/*
 * Exercises the order, the blocking and the shutdown of BoundedQueue with real threads. A test
 * that needs a blocked thread starts it with std::async and goes on only once the queue itself
 * reports that waiter, so the step that follows is what wakes it. isReadyInTime comes before
 * get(), so a missed wake-up shows as a failed assertion there.
 */
#include "data/bounded_queue.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "data/data_exceptions.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {
namespace {

using test_deadline::isReadyInTime;
using test_deadline::kPatience;

// "d" goes in while "c" is still queued, so a fourth insert into three places also checks the
// order across a freed place.
TEST(BoundedQueueTest, HandsOutItemsInArrivalOrder) {
  BoundedQueue<std::string> queue(3);
  queue.insert("a");
  queue.insert("b");
  queue.insert("c");
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.extract(), "a");
  EXPECT_EQ(queue.extract(), "b");
  queue.insert("d");
  EXPECT_EQ(queue.extract(), "c");
  EXPECT_EQ(queue.extract(), "d");
  EXPECT_EQ(queue.size(), 0u);
}

// A producer at capacity waits until a consumer takes an item; its item then comes last.
TEST(BoundedQueueTest, InsertWaitsAtCapacityUntilAnItemIsTaken) {
  BoundedQueue<int> queue(2);
  queue.insert(1);
  queue.insert(2);
  auto blocked = std::async(std::launch::async, [&] { queue.insert(3); });
  ASSERT_TRUE(queue.waitForWaitingProducers(1, kPatience));
  EXPECT_EQ(queue.size(), 2u);
  // A wait of zero only asks for the state: timeout means that the insert is still running.
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(queue.extract(), 1);
  ASSERT_TRUE(isReadyInTime(blocked));
  // get() rethrows what the insert threw, so this also checks that it ended normally.
  blocked.get();
  EXPECT_EQ(queue.extract(), 2);
  EXPECT_EQ(queue.extract(), 3);
}

// Clearing drops every item and lets a waiting producer in.
TEST(BoundedQueueTest, ClearDropsItemsAndWakesProducers) {
  BoundedQueue<std::shared_ptr<int>> queue(1);
  auto first = std::make_shared<int>(1);
  queue.insert(first);
  auto blocked = std::async(std::launch::async, [&] { queue.insert(std::make_shared<int>(2)); });
  ASSERT_TRUE(queue.waitForWaitingProducers(1, kPatience));

  queue.clear();
  ASSERT_TRUE(isReadyInTime(blocked));
  blocked.get();
  EXPECT_EQ(first.use_count(), 1) << "the dropped item is destroyed";
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(*queue.extract(), 2);
}

TEST(BoundedQueueTest, ShutdownFailsWaitingAndLaterInsertsButHandsOutWhatIsQueued) {
  BoundedQueue<int> queue(1);
  queue.insert(7);
  auto blocked = std::async(std::launch::async, [&] { queue.insert(8); });
  ASSERT_TRUE(queue.waitForWaitingProducers(1, kPatience));

  queue.shutDown();
  ASSERT_TRUE(isReadyInTime(blocked));
  // The producer's exception travels through the future and surfaces here.
  EXPECT_THROW(blocked.get(), QueueShuttingDownException);
  EXPECT_THROW(queue.insert(9), QueueShuttingDownException);
  // 7 went in before the shutdown; 8 and 9 never did, so the next extract finds nothing and
  // throws.
  EXPECT_EQ(queue.extract(), 7);
  try {
    queue.extract();
    FAIL() << "an empty queue that shuts down hands out nothing";
  } catch (const QueueShuttingDownException& e) {
    EXPECT_STREQ(e.what(), "Queue is shutting down");
    EXPECT_EQ(e.status(), kIoError);
  }
}

TEST(BoundedQueueTest, ShutdownWakesAWaitingConsumer) {
  BoundedQueue<int> queue(4);
  // The queue is empty, so extract has to wait.
  auto waiting = std::async(std::launch::async, [&] { return queue.extract(); });
  ASSERT_TRUE(queue.waitForWaitingConsumers(1, kPatience));
  queue.shutDown();
  ASSERT_TRUE(isReadyInTime(waiting));
  EXPECT_THROW(waiting.get(), QueueShuttingDownException);
}

TEST(BoundedQueueTest, AnArrivingItemWakesAWaitingConsumer) {
  BoundedQueue<int> queue(4);
  auto waiting = std::async(std::launch::async, [&] { return queue.extract(); });
  ASSERT_TRUE(queue.waitForWaitingConsumers(1, kPatience));
  queue.insert(42);
  ASSERT_TRUE(isReadyInTime(waiting));
  EXPECT_EQ(waiting.get(), 42);
}

}  // namespace
}  // namespace qar
