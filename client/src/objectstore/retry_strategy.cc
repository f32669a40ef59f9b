#include "objectstore/retry_strategy.h"

#include "objectstore/s3_error.h"

namespace qar {

bool DefaultRetryStrategy::ShouldRetry(const S3Error& error, uint32_t attemptedRetries) const {
  return attemptedRetries < maxRetries_ && error.retryable;
}

std::chrono::milliseconds DefaultRetryStrategy::CalculateDelayBeforeNextRetry(uint32_t attemptedRetries) const {
  if (attemptedRetries == 0) {
    return std::chrono::milliseconds(0);
  }
  // Past 2^31 the wait would overflow long before it mattered; no strategy retries that often.
  const uint32_t shift = attemptedRetries < 31 ? attemptedRetries : 31;
  return std::chrono::milliseconds((uint64_t{1} << shift) * scaleFactor_);
}

}  // namespace qar
