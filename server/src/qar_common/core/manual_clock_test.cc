/*
 * Exercises the simulated clock mostly with real threads: a worker blocks in the clock, the test
 * thread waits until the clock counts it, then moves the time and checks who woke. That order
 * matters, since a worker that registers after the advance would get a later deadline than the
 * test assumes. The last test runs against the real clock instead and therefore uses only calls
 * that need not wait.
 */
#include "qar_common/core/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "qar_common/core/deadline_test_util.h"

namespace qar {

using namespace std::chrono_literals;
using test_deadline::isReadyInTime;

TEST(ManualClockTest, SleeperWakesOnlyWhenTheTimeHasPassed) {
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  std::atomic<bool> woke{false};
  auto sleeper = std::async(std::launch::async, [&] {
    clock.sleepFor(100ms);
    woke = true;
  });
  ASSERT_TRUE(clock.waitForBlocked(1));
  // 99 of the 100 ms leave the deadline 1 ms ahead, so the second step lands exactly on it and
  // shows that reaching the deadline is enough.
  clock.advance(99ms);
  // Still blocked: the sleeper is counted until it has returned from sleepFor.
  EXPECT_EQ(clock.blocked(), 1u);
  EXPECT_FALSE(woke.load());
  clock.advance(1ms);
  ASSERT_TRUE(isReadyInTime(sleeper));
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.blocked(), 0u);
  EXPECT_EQ(clock.now(), start + 100ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST(ManualClockTest, AutoAdvanceRecordsEverySleepAndMovesTheTime) {
  ManualClock clock;
  clock.setAutoAdvance(true);
  const Clock::TimePoint start = clock.now();
  clock.sleepFor(5ms);
  clock.sleepFor(0ms);
  clock.sleepFor(-3ms);
  clock.sleepFor(2s);
  // Only the positive sleeps move the time: 5 ms + 2000 ms = 2005 ms, while all four are recorded.
  EXPECT_EQ(clock.now(), start + 2005ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{5ms, 0ms, -3ms, 2s}));
  clock.advance(-1s);  // time never runs backwards
  EXPECT_EQ(clock.now(), start + 2005ms);
}

TEST(ManualClockTest, WaitEndsOnNotificationOrOnTheDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  bool flag = false;

  // Notified: the predicate turns true long before the deadline.
  auto notified = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(clock.waitFor(condition, lock, 1h, [&] { return flag; }));
  });
  ASSERT_TRUE(clock.waitForBlocked(1));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Written under the mutex because the waiter reads this plain bool while holding it.
    flag = true;
  }
  condition.notify_all();
  ASSERT_TRUE(isReadyInTime(notified));

  // Timed out: only advancing the clock past the deadline ends the wait.
  flag = false;
  std::atomic<bool> done{false};
  auto timedOut = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(clock.waitFor(condition, lock, 10s, [&] { return flag; }));
    done = true;
  });
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(9s);
  condition.notify_all();  // a wake-up with the predicate still false changes nothing
  EXPECT_FALSE(done.load());
  clock.advance(1s);
  ASSERT_TRUE(isReadyInTime(timedOut));
  EXPECT_TRUE(done.load());
}

TEST(ManualClockTest, ZeroTimeOutOnlyAsksThePredicate) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  // Both waits run on the test's own thread, so nobody could advance the clock if either one
  // blocked.
  EXPECT_FALSE(clock.waitFor(condition, lock, 0ns, [] { return false; }));
  EXPECT_TRUE(clock.waitFor(condition, lock, -1s, [] { return true; }));
  EXPECT_EQ(clock.blocked(), 0u);
}

TEST(ManualClockTest, PendingCountsOnlyDeadlinesStillAhead) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  std::atomic<int> rounds{0};
  // A worker that waits 10 s, counts a round and waits again: the shape of every periodic thread.
  std::atomic<bool> stop{false};
  auto worker = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      clock.waitFor(condition, lock, 10s, [&] { return stop.load(); });
      // The result of the wait is ignored, so a round is counted after a deadline and after a stop
      // alike; hence the final count of 2.
      ++rounds;
    }
  });
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(10s - 1ns);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1ns);
  // The deadline has passed: the worker is no longer pending even while it is still blocked.
  EXPECT_EQ(clock.pending(), 0u);
  ASSERT_TRUE(clock.waitForPending(1));  // waiting again, on the next deadline
  // The worker counts its round before it registers the next wait, so seeing it pending again
  // guarantees that rounds is already 1.
  EXPECT_EQ(rounds.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  condition.notify_all();
  ASSERT_TRUE(isReadyInTime(worker));
  EXPECT_EQ(rounds.load(), 2);
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clock.blocked(), 0u);
}

TEST(ManualClockTest, BlockedUntilCountsOnlyWaitsOnThatDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  const Clock::TimePoint start = clock.now();
  auto waitFor = [&](std::chrono::nanoseconds timeout) {
    // timeout is copied because the parameter is gone once the outer lambda returns, while the
    // task may still be starting; the captured locals live on.
    return std::async(std::launch::async, [&, timeout] {
      std::unique_lock<std::mutex> lock(mutex);
      return clock.waitFor(condition, lock, timeout, [] { return false; });
    });
  };
  auto sleeper = std::async(std::launch::async, [&] { clock.sleepFor(7s); });
  auto first = waitFor(23s);
  auto other = waitFor(5s);
  auto second = waitFor(23s);
  // The four threads register in no fixed order. The two 23 s waits alone would not prove that the
  // 5 s and 7 s ones have arrived, and the exact counts below need all four.
  ASSERT_TRUE(clock.waitForBlockedUntil(start + 23s, 2));
  ASSERT_TRUE(clock.waitForBlocked(4));
  EXPECT_EQ(clock.blockedUntil(start + 23s), 2u);
  EXPECT_EQ(clock.blockedUntil(start + 7s), 1u);
  EXPECT_EQ(clock.blockedUntil(start + 5s), 1u);
  EXPECT_EQ(clock.blockedUntil(start + 6s), 0u);
  // start + 23 s reaches or passes each registered deadline, so one step releases all four
  // threads.
  clock.advance(23s);
  for (auto* waiter : {&first, &other, &second}) {
    ASSERT_TRUE(isReadyInTime(*waiter));
    EXPECT_FALSE(waiter->get());
  }
  ASSERT_TRUE(isReadyInTime(sleeper));
  EXPECT_EQ(clock.blockedUntil(start + 23s), 0u);
}

TEST(SteadyClockTest, WaitReturnsThePredicateAndSleepsNeverGoBack) {
  Clock& clock = realClock();
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate holds from the start, so the one-hour limit costs no real time.
  EXPECT_TRUE(clock.waitFor(condition, lock, 1h, [] { return true; }));
  EXPECT_FALSE(clock.waitFor(condition, lock, 0ns, [] { return false; }));
  const Clock::TimePoint before = clock.now();
  clock.sleepFor(-1s);
  // Equality is allowed, as two readings may fall on the same tick.
  EXPECT_GE(clock.now(), before);
}

}  // namespace qar
