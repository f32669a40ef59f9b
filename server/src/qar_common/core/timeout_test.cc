#include "qar_common/core/timeout.h"

#include <gtest/gtest.h>

namespace qar {

using namespace std::chrono_literals;

TEST(TimerTest, ElapsedNeverNegativeAndLapRestarts) {
  Timer timer;
  Timer::TimePoint before = timer.startTime();
  EXPECT_GE(timer.elapsed_ns(), 0);
  EXPECT_GE(timer.elapsed_s(), 0);
  EXPECT_LT(timer.elapsed_s(), 3600);
  std::chrono::nanoseconds first = timer.lap();
  EXPECT_GE(first.count(), 0);
  EXPECT_GE(timer.startTime(), before + first);
  timer.reset();
  EXPECT_GE(timer.lap_us(), 0);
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
  EXPECT_TRUE(timeout.expired());
  EXPECT_EQ(timeout.remaining_ms(), 0);
}

TEST(TimeoutTest, LongTimeoutRemainsAndHasItsDeadline) {
  Timeout timeout(1h);
  EXPECT_FALSE(timeout.expired());
  EXPECT_LE(timeout.remainingTime(), 1h);
  EXPECT_GT(timeout.remainingTime(), 59min);
  EXPECT_LE(timeout.remaining_s(), 3600);
  EXPECT_GE(timeout.remaining_s(), 3540);
  Timer::TimePoint deadline = timeout.deadline();
  EXPECT_GT(deadline, Timer::Clock::now() + 59min);
  timeout.reset();
  EXPECT_GE(timeout.deadline(), deadline);
}

}  // namespace qar
