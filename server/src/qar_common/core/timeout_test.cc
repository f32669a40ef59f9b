/*
 * Checks Timer and Timeout against exact times. Most tests use a ManualClock that is moved by
 * advance, so results can be compared for equality without sleeping. Tests without that clock use
 * a zero or negative time-out, or compare the deadline with readings taken around it.
 */
#include "qar_common/core/timeout.h"

#include "qar_common/core/manual_clock.h"

#include <gtest/gtest.h>

namespace qar {

using namespace std::chrono_literals;

TEST(TimerTest, ElapsedAndLapFollowTheClockInEveryUnit) {
  ManualClock clock;
  Timer timer(clock);
  const Timer::TimePoint start = timer.startTime();
  EXPECT_EQ(start, clock.now());
  EXPECT_EQ(timer.elapsed_ns(), 0);

  // Every unit gets a different digit, so a wrong conversion or a dropped part shows in the checks
  // below.
  clock.advance(3s + 4ms + 5us + 6ns);
  EXPECT_EQ(timer.elapsed_ns(), 3'004'005'006);
  EXPECT_EQ(timer.elapsed_us(), 3'004'005);  // truncated, not rounded
  EXPECT_EQ(timer.elapsed_ms(), 3'004);
  EXPECT_EQ(timer.elapsed_s(), 3);

  // A lap returns the time so far and restarts at the same reading: nothing is lost between laps.
  EXPECT_EQ(timer.lap_ms(), 3'004);
  // lap_ms returned whole milliseconds, yet the start moved by the full reading. The 5,006 ns cut
  // off by truncation therefore do not turn up in the next lap.
  EXPECT_EQ(timer.startTime(), start + 3'004'005'006ns);
  clock.advance(1500ms);
  EXPECT_EQ(timer.lap_s(), 1);
  clock.advance(7us);
  // Only the 7 us since the last lap count; the 500 ms that lap_s truncated are not carried over.
  EXPECT_EQ(timer.lap_us(), 7);
  EXPECT_EQ(timer.elapsed_ns(), 0);

  clock.advance(9ms);
  timer.reset();
  EXPECT_EQ(timer.elapsed_ns(), 0);
  EXPECT_EQ(timer.startTime(), start + 3s + 4ms + 5us + 6ns + 1500ms + 7us + 9ms);
}

TEST(TimeoutTest, ExpiresExactlyAtItsDeadlineOnItsClock) {
  ManualClock clock;
  Timeout timeout(250ms, clock);
  EXPECT_EQ(timeout.deadline(), clock.now() + 250ms);
  clock.advance(249ms);
  EXPECT_FALSE(timeout.expired());
  EXPECT_EQ(timeout.remaining_ms(), 1);
  EXPECT_EQ(timeout.remaining_us(), 1000);
  clock.advance(1ms);
  // Elapsed time equal to the allowed time already counts as expired, in step with remainingTime
  // reaching zero.
  EXPECT_TRUE(timeout.expired());
  EXPECT_EQ(timeout.remainingTime(), 0ns);
  clock.advance(1h);
  EXPECT_EQ(timeout.remainingTime(), 0ns);  // never negative
  EXPECT_EQ(timeout.allowed(), 250ms);      // what it was given, whatever has passed
  // The new period runs from the current reading, not from the old deadline, so being an hour late
  // takes nothing from it.
  timeout.reset();
  EXPECT_EQ(timeout.remaining_ms(), 250);
}

TEST(TimeoutTest, ZeroIsExpiredAtOnce) {
  Timeout timeout(0s);
  EXPECT_TRUE(timeout.expired());
  EXPECT_EQ(timeout.remainingTime(), 0ns);
  EXPECT_EQ(timeout.remaining_ns(), 0);
  EXPECT_EQ(timeout.remaining_us(), 0);
  EXPECT_EQ(timeout.remaining_ms(), 0);
  EXPECT_EQ(timeout.remaining_s(), 0);
}

TEST(TimeoutTest, NegativeIsExpiredAndNeverNegative) {
  Timeout timeout(-5ms);
  // Elapsed time is at least 0 and so exceeds -5 ms from the start; the remaining time is clamped
  // to zero.
  EXPECT_TRUE(timeout.expired());
  EXPECT_EQ(timeout.remaining_ms(), 0);
}

TEST(TimeoutTest, LongTimeoutRemainsAndHasItsDeadline) {
  ManualClock clock;
  const Timer::TimePoint start = clock.now();
  Timeout timeout(1h, clock);
  EXPECT_FALSE(timeout.expired());
  EXPECT_EQ(timeout.remainingTime(), 1h);
  EXPECT_EQ(timeout.deadline(), start + 1h);
  clock.advance(59min + 1ns);
  EXPECT_FALSE(timeout.expired());
  // 60 s less 1 ns remains, which truncates to 59.
  EXPECT_EQ(timeout.remaining_s(), 59);  // truncated, not rounded
  EXPECT_EQ(timeout.remainingTime(), 1min - 1ns);
  timeout.reset();
  EXPECT_EQ(timeout.deadline(), start + 59min + 1ns + 1h);
  EXPECT_EQ(timeout.remaining_s(), 3600);
}

// Without a clock of its own a Timeout runs on the process's steady clock.
TEST(TimeoutTest, RealClockByDefault) {
  // The Timeout reads its start between these two readings, so its deadline must lie between them
  // plus an hour, however slowly the test runs.
  const Timer::TimePoint before = realClock().now();
  Timeout timeout(1h);
  const Timer::TimePoint after = realClock().now();
  EXPECT_GE(timeout.deadline(), before + 1h);
  EXPECT_LE(timeout.deadline(), after + 1h);
}

}  // namespace qar
