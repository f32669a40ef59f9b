/*
 * Checks the retry rule on its two inputs, the number of retries made and the error's retryable
 * flag, and the waits between attempts.
 */
#include "objectstore/retry_strategy.h"

#include <gtest/gtest.h>

#include "objectstore/s3_error.h"

namespace qar {

namespace {

using std::chrono::milliseconds;

TEST(DefaultRetryStrategyTest, RetriesAtOnceThenAfter50And100MillisecondsThenGivesUp) {
  DefaultRetryStrategy strategy(3, 25);
  S3Error retryable;
  retryable.retryable = true;
  EXPECT_TRUE(strategy.ShouldRetry(retryable, 0));
  EXPECT_TRUE(strategy.ShouldRetry(retryable, 2));
  EXPECT_FALSE(strategy.ShouldRetry(retryable, 3));
  EXPECT_EQ(strategy.CalculateDelayBeforeNextRetry(0), milliseconds(0));
  EXPECT_EQ(strategy.CalculateDelayBeforeNextRetry(1), milliseconds(50));
  EXPECT_EQ(strategy.CalculateDelayBeforeNextRetry(2), milliseconds(100));
  // 2^4 × 10 = 160, so both constructor arguments take effect.
  EXPECT_EQ(DefaultRetryStrategy(5, 10).CalculateDelayBeforeNextRetry(4), milliseconds(160));
}

TEST(DefaultRetryStrategyTest, ErrorsNotMarkedRetryableAreNeverRetried) {
  S3Error notFound;
  // The strategy reads only the retryable flag, so the flag's default refuses the retry here, not
  // the 404.
  notFound.responseCode = 404;
  EXPECT_FALSE(DefaultRetryStrategy().ShouldRetry(notFound, 0));
}

}  // namespace

}  // namespace qar
