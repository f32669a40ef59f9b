/*
 * Hands out the credentials of each link from a cache that the callers of get share with the
 * maintenance thread, under mutex_. get returns fresh credentials at once, and otherwise waits for
 * the fetch under way or runs one itself. When the credentials it returns are close to expiry, it
 * queues the link and wakes the thread, whose threadRoutine renews the queued links and then drops
 * stale entries nobody uses. Both paths count themselves in the entry's users, so that the entry
 * outlives the master's call, which runs without the mutex.
 */
#include "objectstore/object_storage_access.h"

#include <utility>

#include "master/master_client.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

// The clock pointer is dereferenced here and must not be null, while an empty wallClock falls back
// to the system clock.
ObjectStorageAccess::ObjectStorageAccess(MasterClient& master, Options options)
    : master_(master),
      prefetchPeriod_(options.prefetchPeriod),
      clock_(*options.clock),
      wallClock_(options.wallClock ? std::move(options.wallClock) : WallClock(std::chrono::system_clock::now)),
      syncAccessRequests_(UsageStats::getInstance().registerCounter("ObjectStorageAccess.aws.syncAccessRequests")),
      asyncAccessRequests_(UsageStats::getInstance().registerCounter("ObjectStorageAccess.aws.asyncAccessRequests")),
      maintenance_(clock_) {
  maintenance_.start("Object storage credentials maintenance", kMaintenancePeriod, [this] { threadRoutine(); });
}

ObjectStorageAccess::~ObjectStorageAccess() {
  maintenance_.stop();
}

int64_t ObjectStorageAccess::remainingValidityMs(const AwsS3AccessInfo& info) const {
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(wallClock_().time_since_epoch()).count();
  return static_cast<int64_t>(info.credentials.expiration) - nowMs;
}

bool ObjectStorageAccess::isFresh(const Entry& entry) const {
  return entry.credentials && remainingValidityMs(*entry.credentials) > kFreshnessMargin.count();
}

bool ObjectStorageAccess::isDueForEarlyRefresh(const Entry& entry) const {
  if (entry.fetching) {
    return false;
  }
  int64_t remaining = entry.credentials ? remainingValidityMs(*entry.credentials) : 0;
  // An expired record counts as zero left, not less, so that a prefetch period of 0 finds nothing
  // below it and keeps early refresh off.
  if (remaining < 0) {
    remaining = 0;
  }
  return std::chrono::microseconds(remaining * 1000) < prefetchPeriod_;
}

void ObjectStorageAccess::fetchOnDemand(std::unique_lock<std::mutex>& lock, const std::string& linkName,
                                        Entry& entry, const Timeout& timeout) {
  // Set before the mutex is released, so that callers arriving during the master's call wait on
  // fetchDone instead of sending a second request.
  entry.fetching = true;
  lock.unlock();
  syncAccessRequests_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const AwsS3AccessInfo> fetched;
  std::exception_ptr error;
  try {
    fetched = std::make_shared<const AwsS3AccessInfo>(
        master_.getObjectStorageLinkAccess(linkName, timeout.remainingTime()));
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  entry.fetching = false;
  // Waiters need the mutex to go on, so they see the credentials or the error stored below
  // although they are notified first.
  entry.fetchDone.notify_all();
  if (fetched) {
    entry.credentials = std::move(fetched);
  } else if (timeout.expired()) {
    // Cut short by this caller's time, which may be shorter than any other caller's.
    throw Exception("could not retrieve AWS access credentials", error);
  } else {
    entry.error = error;
  }
}

std::shared_ptr<const AwsS3AccessInfo> ObjectStorageAccess::get(const std::string& linkName) {
  return get(linkName, Timeout(std::chrono::hours(24), clock_));
}

std::shared_ptr<const AwsS3AccessInfo> ObjectStorageAccess::get(const std::string& linkName,
                                                                const Timeout& timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.try_emplace(linkName).first;
  Entry& entry = it->second;
  ++entry.users;
  // Declared after lock and so destroyed before it: the count drops, and the entry may go, while
  // the mutex is still held, on return and on throw alike.
  struct Leave {
    ObjectStorageAccess& access;
    std::map<std::string, Entry>::iterator it;
    ~Leave() {
      // The failure held for the link is forgotten with its last caller: the next call fetches again.
      if (--it->second.users == 0 && it->second.error) access.entries_.erase(it);
    }
  } leave{*this, it};

  // A running fetch never delays a caller while the current credentials are fresh. A fetch that
  // ended with neither credentials nor a failure (a refresh of the maintenance thread, or a fetch
  // that ran out of its caller's shorter time) leaves the waiter to fetch itself.
  // The caller's deadline is on its own clock; this object waits on its own.
  const Clock::TimePoint deadline = clock_.now() + timeout.remainingTime();
  bool fetchedHere = false;
  // fetchedHere ends the loop after one fetch of its own, so credentials that arrive with a second
  // or less left are returned rather than fetched over and over.
  while (!fetchedHere && !isFresh(entry) && !entry.error) {
    if (entry.fetching) {
      if (!clock_.waitUntil(entry.fetchDone, lock, deadline, [&entry] { return !entry.fetching; })) {
        throw TimeoutException("timeout waiting for AWS access credentials of " + linkName);
      }
    } else {
      fetchOnDemand(lock, linkName, entry, timeout);
      fetchedHere = true;
    }
  }
  if (entry.error) throw Exception("could not retrieve AWS access credentials", entry.error);
  if (isDueForEarlyRefresh(entry)) {
    refreshQueue_.insert(linkName);
    maintenance_.wakeUp();
  }
  return entry.credentials;
}

void ObjectStorageAccess::threadRoutine() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = refreshQueue_.begin();
  while (next != refreshQueue_.end()) {
    // A copy, because the erase below destroys the string that next points to, and upper_bound
    // still needs the name.
    const std::string linkName = *next;
    Entry& entry = entries_.try_emplace(linkName).first->second;
    ++entry.users;
    // Asked again because the link may have been renewed, or a fetch begun, since get queued it.
    if (isDueForEarlyRefresh(entry)) {
      entry.fetching = true;
      lock.unlock();
      asyncAccessRequests_.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<const AwsS3AccessInfo> fetched;
      try {
        fetched = std::make_shared<const AwsS3AccessInfo>(master_.getObjectStorageLinkAccess(linkName));
      } catch (...) {
        qar_log(LogSeverity::kWarning, "Request to refresh credentials for " + linkName +
                                           " failed: " + exceptionMessage(std::current_exception()));
      }
      lock.lock();
      if (fetched) {
        entry.credentials = std::move(fetched);
      }
      entry.fetching = false;
      entry.fetchDone.notify_all();
    }
    --entry.users;
    refreshQueue_.erase(linkName);
    // Links queued meanwhile that sort after this one are handled in this run.
    next = refreshQueue_.upper_bound(linkName);
  }

  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    const bool stale = !entry.credentials || remainingValidityMs(*entry.credentials) <= kFreshnessMargin.count();
    // Only get fills the queue, so a link no one asks for is not renewed, and its entry goes here
    // once its credentials run out. An entry with users stays because they hold references to it.
    if (entry.users == 0 && stale) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qar
