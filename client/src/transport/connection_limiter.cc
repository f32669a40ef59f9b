/*
 * Answers requests for extra connections by asking a token bucket at the clock's current time, and
 * counts connections asked for as well as granted. Both counters belong to the process, so several
 * limiters add to the same pair.
 */
#include "transport/connection_limiter.h"

#include <atomic>

#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

struct ConnectionLimiterStatistics {
  std::atomic<unsigned long long>& requests =
      UsageStats::getInstance().registerCounter("ConnectionLimiter.requests");
  std::atomic<unsigned long long>& grants = UsageStats::getInstance().registerCounter("ConnectionLimiter.grants");
};

ConnectionLimiterStatistics& statistics() {
  static ConnectionLimiterStatistics gStatistics;
  return gStatistics;
}

// Calling the accessor during static initialisation registers both counters before the first
// request.
[[maybe_unused]] const ConnectionLimiterStatistics& gConnectionLimiterStatistics = statistics();

}  // namespace

ConnectionLimiter::ConnectionLimiter(uint64_t rate, uint64_t burst, const Clock& clock)
    : clock_(clock),
      bucket_(clock.now(), static_cast<double>(rate), static_cast<double>(burst), static_cast<double>(burst)) {}

bool ConnectionLimiter::canCreateExtraConnections(uint64_t count) {
  if (count == 0) {
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The clock is read under the lock, so concurrent callers cannot hand the bucket an older time
  // after a newer one.
  bool granted = bucket_.attemptWhole(clock_.now(), static_cast<double>(count));
  statistics().requests.fetch_add(count);
  if (granted) {
    statistics().grants.fetch_add(count);
  }
  return granted;
}

}  // namespace qar
