/*
 * Checks the arithmetic of TokenBucket and BandwidthMeter with hand-picked times, so no test
 * sleeps or depends on the real clock. Bucket tests pass offsets from one fixed start and compare
 * the budget left after refills, grants and caps. Meter tests share a fixture whose slot length
 * and minimum span decide which branch of the slot handling and of the rate formula each report
 * reaches.
 */
#include "qar_common/token_bucket.h"

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Well above zero, so tests can step back from it, and a meter's first report lies many slots past
// its initial slot start and therefore opens a fresh window.
const SteadyTimePoint kStart = SteadyTimePoint(seconds(1000));

TEST(TokenBucketTest, FullBucketGrantsBurstThenOneTokenPerTenthOfSecond) {
  TokenBucket bucket(kStart, 10, 500, 500);
  EXPECT_TRUE(bucket.attemptWhole(kStart, 500));
  EXPECT_FALSE(bucket.attemptWhole(kStart, 1));
  // 99 ms at 10 tokens per second yields 0.99, just short of 1. The failed attempt keeps that
  // refill, and the next millisecond supplies the missing 0.01.
  EXPECT_FALSE(bucket.attemptWhole(kStart + milliseconds(99), 1));
  EXPECT_TRUE(bucket.attemptWhole(kStart + milliseconds(100), 1));
  EXPECT_FALSE(bucket.attemptWhole(kStart + milliseconds(100), 1));
  EXPECT_TRUE(bucket.attemptWhole(kStart + milliseconds(200), 1));
}

TEST(TokenBucketTest, WholeAttemptTakesNothingUntilEnoughHasAccumulated) {
  TokenBucket bucket(kStart, 10, 2.9, 500);
  EXPECT_FALSE(bucket.attemptWhole(kStart, 3));
  EXPECT_DOUBLE_EQ(bucket.budget(), 2.9);
  // 10 ms adds 0.1 to the untouched 2.9, which just reaches 3.
  EXPECT_TRUE(bucket.attemptWhole(kStart + milliseconds(10), 3));
  EXPECT_NEAR(bucket.budget(), 0.0, 1e-9);
}

TEST(TokenBucketTest, PartialAttemptGrantsWhatIsThere) {
  TokenBucket bucket(kStart, 10, 250.5, 500);
  EXPECT_DOUBLE_EQ(bucket.attemptPartial(kStart, 1000), 250.5);
  EXPECT_DOUBLE_EQ(bucket.budget(), 0.0);
  // Half a second adds 5 tokens; 2 are granted and 3 remain.
  EXPECT_DOUBLE_EQ(bucket.attemptPartial(kStart + milliseconds(500), 2), 2.0);
  EXPECT_DOUBLE_EQ(bucket.budget(), 3.0);
}

TEST(TokenBucketTest, BudgetNeverExceedsCeiling) {
  TokenBucket bucket(kStart, 1000, 0, 50);
  // An hour at 1000 per second would add 3.6 million tokens, so only the ceiling can explain 50.
  bucket.updateBudget(kStart + seconds(3600));
  EXPECT_DOUBLE_EQ(bucket.budget(), 50.0);
  EXPECT_FALSE(bucket.attemptWhole(kStart + seconds(3600), 51));
}

TEST(TokenBucketTest, LowerCeilingCutsBudgetOnlyAtNextRefill) {
  TokenBucket bucket(kStart, 10, 100, 100);
  // No time has passed and the old ceiling of 100 governs this refill, so the budget stays at 100
  // until updateBudget applies the new ceiling of 10.
  bucket.reconfigure(kStart, 20, 10);
  EXPECT_DOUBLE_EQ(bucket.budget(), 100.0);
  EXPECT_DOUBLE_EQ(bucket.rate(), 20.0);
  EXPECT_DOUBLE_EQ(bucket.budgetCeil(), 10.0);
  bucket.updateBudget(kStart);
  EXPECT_DOUBLE_EQ(bucket.budget(), 10.0);
}

TEST(TokenBucketTest, ReconfigureRefillsUnderOldRate) {
  TokenBucket bucket(kStart, 10, 0, 100);
  // One second at the old rate gives 10; the new rate would have filled the bucket to 100.
  bucket.reconfigure(kStart + seconds(1), 1000, 100);
  EXPECT_DOUBLE_EQ(bucket.budget(), 10.0);
}

TEST(TokenBucketTest, CapBudgetLowersOnlyAboveCap) {
  // A zero rate keeps refills from adding anything, so each change comes from the cap alone.
  TokenBucket bucket(kStart, 0, 40, 100);
  bucket.capBudget(kStart, 50);
  EXPECT_DOUBLE_EQ(bucket.budget(), 40.0);
  bucket.capBudget(kStart, 30);
  EXPECT_DOUBLE_EQ(bucket.budget(), 30.0);
}

TEST(TokenBucketTest, ClockGoingBackwardsIsRefusedAndChangesNothing) {
  TokenBucket bucket(kStart, 10, 5, 500);
  EXPECT_TRUE(bucket.attemptWhole(kStart, 1));
  EXPECT_TRUE(bucket.attemptWhole(kStart, 1));  // the same time twice adds nothing but is accepted
  EXPECT_DOUBLE_EQ(bucket.budget(), 3.0);
  try {
    bucket.attemptWhole(kStart - nanoseconds(1), 1);
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TokenBucket clock is not steady!");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
  // Still 3, so the refused call neither took the cost nor applied a negative refill.
  EXPECT_DOUBLE_EQ(bucket.budget(), 3.0);
}

TEST(TokenBucketDeathTest, NonPositiveCostAborts) {
  TokenBucket bucket(kStart, 10, 5, 500);
  EXPECT_DEATH(bucket.attemptWhole(kStart, 0), "cost > 0");
  EXPECT_DEATH(bucket.attemptPartial(kStart, -1), "cost > 0");
}

class BandwidthMeterTest : public ::testing::Test {
 protected:
  // The readers' meter: 1.5 s window (375 ms slots), 0.5 s minimum span.
  BandwidthMeter meter_{milliseconds(1500), milliseconds(500)};
};

TEST_F(BandwidthMeterTest, EmptyMeterReadsZero) {
  EXPECT_EQ(meter_.bandwidth(), 0u);
}

TEST_F(BandwidthMeterTest, SingleTransferReadsOverMinimumSpan) {
  // One transfer has span 0, so none of it is left out: 1 MiB over 0.5 s is 2 MiB per second.
  meter_.reportOperation(kStart, 1 << 20);
  EXPECT_EQ(meter_.bandwidth(), 2u << 20);
}

// Slots are 375 ms long, so each report opens a new one, and the span runs from the oldest slot's
// first time to the newest slot's last.
TEST_F(BandwidthMeterTest, SpreadTransfersExcludeTheLastOne) {
  meter_.reportOperation(kStart, 1000);
  meter_.reportOperation(kStart + milliseconds(400), 3000);
  meter_.reportOperation(kStart + milliseconds(800), 5000);
  // (9000 - 5000) bytes over 0.8 s.
  EXPECT_EQ(meter_.bandwidth(), 5000u);
}

// Both reports fall into the same 375 ms slot, so the span comes from that slot's own first and
// last times.
TEST_F(BandwidthMeterTest, CloseTransfersUseMinimumSpanAndPartOfLast) {
  meter_.reportOperation(kStart, 1000);
  meter_.reportOperation(kStart + milliseconds(250), 2000);
  // span 250 ms < 500 ms: (3000 - floor(2000 * 0.5)) / 0.5 s
  EXPECT_EQ(meter_.bandwidth(), 4000u);
}

TEST_F(BandwidthMeterTest, WindowSlidesAndForgetsOldSlots) {
  meter_.reportOperation(kStart, 1000);
  // Two slots later: the first slot survives as an older slot.
  meter_.reportOperation(kStart + milliseconds(750), 500);
  // The span of 750 ms exceeds the minimum, so the last 500 bytes are left out and 1000 bytes
  // count over 0.75 s.
  EXPECT_EQ(meter_.bandwidth(), static_cast<uint64_t>(1000 * 1e9 / 750e6));
  // Four or more slots after the newest slot began: only the new report remains.
  meter_.reportOperation(kStart + milliseconds(750 + 1500), 700);
  // The newest slot began at 750 ms, so this report is exactly four slots later and clears the
  // rest; 700 bytes over 0.5 s give 1400.
  EXPECT_EQ(meter_.bandwidth(), 1400u);
}

TEST_F(BandwidthMeterTest, IdleForWholeWindowEmptiesIt) {
  meter_.reportOperation(kStart, 1000);
  // 1499 ms is only three whole slots, so the data stays; at 1500 ms the fourth completes and the
  // meter is emptied.
  meter_.reportIdle(kStart + milliseconds(1499));
  EXPECT_NE(meter_.bandwidth(), 0u);
  meter_.reportIdle(kStart + milliseconds(1500));
  EXPECT_EQ(meter_.bandwidth(), 0u);
}

TEST_F(BandwidthMeterTest, ReportBeforeSlotStartIsIgnored) {
  meter_.reportOperation(kStart, 1000);
  meter_.reportOperation(kStart - milliseconds(1), 999999);
  // The ignored report must not become the last amount either: 1000 bytes over 0.5 s remain.
  EXPECT_EQ(meter_.bandwidth(), 2000u);
}

}  // namespace

}  // namespace qar
