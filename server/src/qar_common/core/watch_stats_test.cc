#include "qar_common/core/watch_stats.h"

#include <chrono>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using IntervalStats = WatchStats::Watch::IntervalStats;

// A watch on a clock the test moves by hand.
class WatchStatsTest : public testing::Test {
 protected:
  // Moves the clock to `us` microseconds after the start of the test (never backwards).
  void setNow(std::uint64_t us) { clock_.advance(start_ + std::chrono::microseconds(us) - clock_.now()); }

  std::atomic<bool> enabled_{true};
  ManualClock clock_;
  const Clock::TimePoint start_ = clock_.now();
};

void expectStats(const IntervalStats& stats, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t last,
                 std::uint64_t weightedSum, std::int64_t length) {
  EXPECT_EQ(stats.minimum, minimum);
  EXPECT_EQ(stats.maximum, maximum);
  EXPECT_EQ(stats.last, last);
  EXPECT_EQ(stats.weightedSum, weightedSum);
  EXPECT_EQ(stats.length, length);
}

TEST_F(WatchStatsTest, NewWatchReportsZerosOverOneSecond) {
  WatchStats::Watch watch(250000, enabled_, clock_);
  setNow(100000);
  const auto stats = watch.getStatistics();
  expectStats(stats, 0, 0, 0, 0, 1000000);
  EXPECT_EQ(stats.average(), 0.0);
}

TEST_F(WatchStatsTest, ValueSetHalfwayThroughTheFirstInterval) {
  WatchStats::Watch watch(1000000, enabled_, clock_);
  setNow(500000);
  watch.setValue(10);
  setNow(1200000);
  const auto stats = watch.getStatistics();
  expectStats(stats, 0, 10, 10, 5000000, 1000000);
  EXPECT_DOUBLE_EQ(stats.average(), 5.0);
  EXPECT_EQ(watch.getValue(), 10u);
}

TEST_F(WatchStatsTest, ValueHeldOverWholeIntervals) {
  WatchStats::Watch watch(1000000, enabled_, clock_);
  setNow(300000);
  watch.setValue(7);
  setNow(3500000);
  const auto stats = watch.getStatistics();
  expectStats(stats, 7, 7, 7, 7000000, 1000000);
  EXPECT_DOUBLE_EQ(stats.average(), 7.0);
}

TEST_F(WatchStatsTest, UpdatesWithinOneIntervalAreWeightedByTime) {
  WatchStats::Watch watch(1000, enabled_, clock_);
  setNow(1000);  // start of the second interval, value 0
  watch.increment(4);
  setNow(1250);
  watch.increment(4);  // 8
  setNow(1500);
  watch.decrement(6);  // 2
  setNow(1750);
  watch.setValue(20);
  setNow(2100);
  // 250 x 4 + 250 x 8 + 250 x 2 + 250 x 20; the minimum is the value the interval began with.
  expectStats(watch.getStatistics(), 0, 20, 20, 1000 + 2000 + 500 + 5000, 1000);
  // Later reads within the same interval report the same.
  setNow(2999);
  expectStats(watch.getStatistics(), 0, 20, 20, 8500, 1000);
  setNow(3000);
  expectStats(watch.getStatistics(), 20, 20, 20, 20000, 1000);
}

TEST_F(WatchStatsTest, DecrementBelowZeroWraps) {
  WatchStats::Watch watch(1000, enabled_, clock_);
  watch.decrement(1);
  EXPECT_EQ(watch.getValue(), UINT64_MAX);
}

TEST_F(WatchStatsTest, ChangingTheIntervalRedividesTheTimeSinceCreation) {
  WatchStats::Watch watch(1000, enabled_, clock_);
  setNow(500);
  watch.setValue(3);
  watch.setResetInterval(10000);
  setNow(9000);  // interval 0 of the new length: nothing has completed yet
  expectStats(watch.getStatistics(), 0, 0, 0, 0, 1000000);
  setNow(10500);
  // The interval [0, 10000): 0 during 500 us, then 3.
  expectStats(watch.getStatistics(), 0, 3, 3, 3 * 9500, 10000);
}

TEST_F(WatchStatsTest, NonPositiveIntervalsAreRefused) {
  EXPECT_THROW(WatchStats::Watch(0, enabled_, clock_), Exception);
  WatchStats::Watch watch(1000, enabled_, clock_);
  for (std::int64_t bad : {0L, -1L}) {
    try {
      watch.setResetInterval(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.status(), QarStatus::kInvalidArgument);
    }
  }
  setNow(2500);
  watch.setValue(1);  // still divides by the old interval
  EXPECT_EQ(watch.getStatistics().length, 1000);
  EXPECT_THROW(WatchStats::getInstance().setResetInterval(0), Exception);
}

TEST_F(WatchStatsTest, ScopedIncrementFollowsTheEnabledFlagAtCreation) {
  WatchStats::Watch watch(1000, enabled_, clock_);
  enabled_ = false;
  {
    auto disabledGuard = watch.scopedIncrement();
    EXPECT_EQ(watch.getValue(), 0u);
    enabled_ = true;
  }
  EXPECT_EQ(watch.getValue(), 0u);
  {
    auto guard = watch.scopedIncrement();
    EXPECT_EQ(watch.getValue(), 1u);
    enabled_ = false;
  }
  EXPECT_EQ(watch.getValue(), 0u);
}

TEST_F(WatchStatsTest, MovingScopedIncrementsLeavesOneDecrementEach) {
  WatchStats::Watch first(1000, enabled_, clock_);
  WatchStats::Watch second(1000, enabled_, clock_);
  {
    auto a = first.scopedIncrement();
    auto b(std::move(a));
    EXPECT_EQ(first.getValue(), 1u);
    auto c = first.scopedIncrement();
    EXPECT_EQ(first.getValue(), 2u);
    // The target's own pending decrement is settled first, then it owes the source's.
    c = std::move(b);
    EXPECT_EQ(first.getValue(), 1u);
    auto d = second.scopedIncrement();
    d = std::move(c);  // d now owes a decrement to `first`, none to `second`
    EXPECT_EQ(first.getValue(), 1u);
    EXPECT_EQ(second.getValue(), 0u);
    d = std::move(d);
    EXPECT_EQ(first.getValue(), 1u);
  }
  EXPECT_EQ(first.getValue(), 0u);
  EXPECT_EQ(second.getValue(), 0u);
}

TEST(WatchStatsRegistryTest, OneProcessWideRegistry) {
  EXPECT_EQ(&WatchStats::getInstance(), &WatchStats::getInstance());
}

TEST(WatchStatsRegistryTest, RegistrationIntervalAndSnapshot) {
  ManualClock clock;
  WatchStats stats(clock);
  auto& watch = stats.registerWatch("test.registry.watch");
  EXPECT_EQ(&watch, &stats.registerWatch("test.registry.watch"));
  watch.setValue(5);
  auto map = stats.getMap();
  ASSERT_EQ(map.count("test.registry.watch"), 1u);
  EXPECT_EQ(map.at("test.registry.watch").length, 1000000);

  // The registry starts disabled; setEnabled governs scoped increments.
  {
    auto guard = watch.scopedIncrement();
    EXPECT_EQ(watch.getValue(), 5u);
  }
  stats.setEnabled(true);
  {
    auto guard = watch.scopedIncrement();
    EXPECT_EQ(watch.getValue(), 6u);
  }
  stats.setEnabled(false);

  // The interval reaches existing watches and those created later, and watches count on the
  // registry's clock.
  stats.setResetInterval(1);
  auto& later = stats.registerWatch("test.registry.later");
  later.setValue(1);
  clock.advance(std::chrono::microseconds(1));
  map = stats.getMap();
  EXPECT_EQ(map.at("test.registry.watch").length, 1);
  EXPECT_EQ(map.at("test.registry.later").length, 1);
  EXPECT_EQ(map.at("test.registry.later").last, 1u);
  EXPECT_EQ(map.at("test.registry.later").weightedSum, 1u);  // held for the whole microsecond
}

}  // namespace

}  // namespace qar
