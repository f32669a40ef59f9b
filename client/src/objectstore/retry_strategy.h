// When an object-store request that failed is tried again.
#pragma once

#include <chrono>
#include <cstdint>

namespace qar {

struct S3Error;

// The retry rule of every S3 request: an error the client marked retryable (no connection, no
// progress within the time-out, a body cut short, HTTP 5xx or 429) is tried again up to maxRetries
// times; the first retry follows at once, a retry that follows k earlier ones waits 2^k × scaleFactor
// milliseconds (at once, 50 ms, 100 ms with the defaults). Other errors, 4xx among them, never are.
// A plain value; any thread; never throws.
class DefaultRetryStrategy {
 public:
  explicit DefaultRetryStrategy(uint32_t maxRetries = 3, uint32_t scaleFactor = 25)
      : maxRetries_(maxRetries), scaleFactor_(scaleFactor) {}

  // Whether to try again after `error`, when `attemptedRetries` retries were made before.
  bool ShouldRetry(const S3Error& error, uint32_t attemptedRetries) const;
  // The wait before the retry that follows `attemptedRetries` earlier retries.
  std::chrono::milliseconds CalculateDelayBeforeNextRetry(uint32_t attemptedRetries) const;

  uint32_t maxRetries() const { return maxRetries_; }

 private:
  uint32_t maxRetries_;
  uint32_t scaleFactor_;
};

}  // namespace qar
