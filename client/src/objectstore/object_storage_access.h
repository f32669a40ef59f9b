// The temporary credentials of the object-storage links, fetched from the master and kept fresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/option_defaults.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/object_storage_links.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/periodic_operation_thread.h"

namespace qar {

class MasterClient;

// Caches the access information (bucket, region, temporary credentials) of every object-storage link
// in use: fetched from the master on demand, one fetch at a time per link, and refreshed by the thread
// "Object storage credentials maintenance" before it expires. A record is never changed once
// received; a newer one replaces it as a whole, and readers that hold the old one keep it alive.
//
// Credentials are fresh while more than 1,000 ms of validity remain (expiration minus the wall-clock
// time); they are due for early refresh when no fetch for the link runs and less than the prefetch
// period (object-storage-credentials-prefetch-period) remains, or when there are none yet.
//
// Owns its entries, the refresh queue and the maintenance thread, which runs once at start, then
// every minute and whenever get queues a link. Any thread may call get; the master is never called
// under the mutex. The master client and the clock must outlive the object. The constructor throws
// std::system_error when the thread cannot start.
class ObjectStorageAccess {
 public:
  static constexpr std::chrono::minutes kMaintenancePeriod{1};
  // Credentials with this much validity left, or less, are no longer used.
  static constexpr std::chrono::milliseconds kFreshnessMargin{1000};

  // The wall-clock time that credential expirations are compared with.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // Credentials with less validity left than this are refreshed early; 0 turns that off.
    std::chrono::microseconds prefetchPeriod = option_defaults::kObjectStorageCredentialsPrefetchPeriod.duration();
    // Every wait (the maintenance period, waits for a running fetch) runs on this clock.
    Clock* clock = &realClock();
    // std::chrono::system_clock::now by default.
    WallClock wallClock;
  };

  ObjectStorageAccess(MasterClient& master, Options options);
  // Stops and joins the maintenance thread first.
  ~ObjectStorageAccess();

  ObjectStorageAccess(const ObjectStorageAccess&) = delete;
  ObjectStorageAccess& operator=(const ObjectStorageAccess&) = delete;

  // The link's access information, never null: the cached record while it is fresh, else one
  // fetched now (or by the fetch that is running). Throws Exception "could not retrieve AWS access
  // credentials" with the failed fetch's exception chained (and its status) to every caller that
  // waited for that fetch or came while its failure was held; the failure is forgotten once no
  // caller holds the link.
  //
  // Waits within `timeout`: for a running fetch until its deadline (then TimeoutException), and a
  // fetch it runs itself asks the master within what is left of it. A fetch that fails once its
  // caller's time is up is that caller's failure alone: nobody else is handed it, and a caller that
  // waited for it fetches anew within its own time.
  std::shared_ptr<const AwsS3AccessInfo> get(const std::string& linkName, const Timeout& timeout);
  // With a day's time: a fetch it runs is bounded by the master's request time-out, a wait for
  // another's fetch by that fetch.
  std::shared_ptr<const AwsS3AccessInfo> get(const std::string& linkName);

 private:
  struct Entry {
    std::shared_ptr<const AwsS3AccessInfo> credentials;
    std::exception_ptr error;
    std::condition_variable fetchDone;
    bool fetching = false;
    int32_t users = 0;
  };

  // Under mutex_.
  int64_t remainingValidityMs(const AwsS3AccessInfo& info) const;
  bool isFresh(const Entry& entry) const;
  bool isDueForEarlyRefresh(const Entry& entry) const;
  // Under mutex_ (released around the master's call): one fetch for the link, on demand, within
  // `timeout`. A failure that came once the time was up is thrown, not kept.
  void fetchOnDemand(std::unique_lock<std::mutex>& lock, const std::string& linkName, Entry& entry,
                     const Timeout& timeout);

  void threadRoutine();

  MasterClient& master_;
  const std::chrono::microseconds prefetchPeriod_;
  Clock& clock_;
  const WallClock wallClock_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> refreshQueue_;
  UsageStats::Counter& syncAccessRequests_;
  UsageStats::Counter& asyncAccessRequests_;
  // Last: started when everything it uses exists.
  PeriodicOperationThread maintenance_;
};

}  // namespace qar
