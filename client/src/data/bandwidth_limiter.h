// Holds reads and writes to the bandwidth that a source (the master, or a local token bucket)
// grants, serving callers strictly in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/token_bucket.h"

namespace qar {

// Where a limiter's bandwidth comes from. request() may block (a master round trip) and may throw
// anything; the limiter logs such failures and asks again later. `caller` is the waiter that asks,
// whose ids the master sees.
class BandwidthSource {
 public:
  virtual ~BandwidthSource() = default;
  virtual QosBandwidthGrant request(const Caller& caller, uint64_t bytes) = 0;
};

// Grants from a local token bucket whose rate is bytes per second; every grant is valid, counts
// and delays retries for 1 s. Any thread; one mutex guards the bucket. request() throws the
// bucket's "TokenBucket clock is not steady!" when the clock runs backwards.
class TokenBucketBandwidthSource : public BandwidthSource {
 public:
  TokenBucketBandwidthSource(Clock& clock, uint64_t rate, uint64_t budgetCeil, uint64_t initialBudget);

  QosBandwidthGrant request(const Caller& caller, uint64_t bytes) override;
  void reconfigureTokenBucket(uint64_t rate, uint64_t budgetCeil);

 private:
  const uint64_t validity_ = 1000000;
  const uint64_t pastRequestsWindow_ = 1000000;
  const uint64_t retryAfter_ = 1000000;
  Clock& clock_;
  std::mutex mutex_;
  TokenBucket bucket_;
};

// What getInfo() reports. Throughput is the past requests' bytes per second of the window.
struct BandwidthLimiterInfo {
  uint64_t requestsWaiting = 0;
  uint64_t bytesWaiting = 0;
  uint64_t pastRequestsBytes = 0;
  double throughput = 0;
};

// The statistics of one limiter, registered under "BandwidthLimiter." + its name and never removed.
struct BandwidthLimiterStats {
  explicit BandwidthLimiterStats(const std::string& name);

  UsageStats::Counter& requestsTotal;
  UsageStats::Counter& requestsFailed;
  UsageStats::Counter& requestsSatisfied;
  UsageStats::Counter& requestsNotSatisfied;
  UsageStats::Counter& throttled;
  WatchStats::Watch& requestsQueued;
  WatchStats::Watch& requestsSleeping;
};

struct BandwidthLimiterOptions {
  // How long after a failed request the source is asked again.
  std::chrono::nanoseconds failureRetryDelay = std::chrono::seconds(1);
};

// Makes callers wait until the source has granted the bytes they want to move. Only the caller at
// the head of the queue talks to the source; the others wait on their own condition variables.
// The demand reported to the source is every waiting request plus the past requests still inside
// the window that the latest grant named.
//
// The grant's microsecond durations saturate when they are turned into time points: a validity
// too large to represent never ends, a retry time beyond any deadline ends the wait, a window
// larger than the clock's past keeps every past request.
//
// Any thread may call any member; one mutex guards the state and is released while the source is
// asked and while the head sleeps until its retry time. wait() throws TimeoutException; the others
// throw only std::bad_alloc.
class BandwidthLimiter : public StatsCountable<BandwidthLimiter> {
 public:
  static std::string className() { return "BandwidthLimiter"; }

  // `name` only labels the statistics; `clock` must outlive the limiter.
  BandwidthLimiter(const std::string& name, std::shared_ptr<BandwidthSource> source, Clock& clock = realClock(),
                   BandwidthLimiterOptions options = BandwidthLimiterOptions());
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Returns once `bytes` have been granted (at once when disabled); throws TimeoutException at the
  // deadline, which is a time point of the limiter's clock. `caller` is the one the source is asked
  // for when this wait has to ask.
  void wait(const Caller& caller, uint64_t bytes, Clock::TimePoint deadline);

  // Lets every present and future caller through without bandwidth; a head sleeping until its
  // retry time wakes at once.
  void disable();

  // True when the limiter holds no usable grant. Only while nobody waits.
  bool expired();

  BandwidthLimiterInfo getInfo();

 private:
  struct PendingRequest {
    std::condition_variable condition;
    uint64_t size = 0;
    // Granted by the head that left before it (from its leftover, or because the limiter is
    // disabled): it returns without becoming the head.
    bool served = false;
  };
  struct PastRequest {
    uint64_t size;
    Clock::TimePoint time;
  };
  // Oldest first: a ring over storage that only grows, so that requests coming and going at a steady
  // rate allocate nothing (a deque frees and allocates a block every few dozen).
  class PastRequests {
   public:
    bool empty() const { return count_ == 0; }
    const PastRequest& front() const { return ring_[head_]; }
    const PastRequest& back() const { return ring_[(head_ + count_ - 1) & (ring_.size() - 1)]; }
    void pop_front() {
      head_ = (head_ + 1) & (ring_.size() - 1);
      --count_;
    }
    void push_back(const PastRequest& request);
    uint64_t totalSize() const;

   private:
    std::vector<PastRequest> ring_;  // a power of two long, or empty
    size_t head_ = 0;
    size_t count_ = 0;
  };
  using Node = std::list<PendingRequest>::iterator;
  using TimePoint = Clock::TimePoint;

  // `now` holds the clock's time read since the mutex was last taken, if any.
  void waitAtHead(std::unique_lock<std::mutex>& lock, const Caller& caller, Node node, uint64_t size,
                  Clock::TimePoint deadline, std::optional<Clock::TimePoint>& now);
  void askSource(std::unique_lock<std::mutex>& lock, const Caller& caller);
  void collectPastRequests(const std::unique_lock<std::mutex>& lock, Clock::TimePoint now);
  // Under mutex_: a node at the end of the queue, and its return to the spare ones.
  Node enqueue(uint64_t size);
  void dequeue(Node node);
  // Condition variables to notify once the mutex is released (nodes are never freed while the
  // limiter lives, so this is safe); beyond its capacity they are notified at once.
  struct Wakeups {
    static constexpr size_t kCapacity = 64;
    std::condition_variable* conditions[kCapacity];
    size_t count = 0;
    void add(std::condition_variable& condition) {
      if (count < kCapacity) {
        conditions[count++] = &condition;
      } else {
        condition.notify_one();
      }
    }
    void notify() {
      for (size_t i = 0; i < count; ++i) conditions[i]->notify_one();
    }
  };

  // Under mutex_: grants the waiters from `first` on, in order, while the limiter is disabled or the
  // leftover of a valid grant covers them; each leaves as a past request at `now`. Waiters behind a
  // leaving head thus need not wait for each other to run.
  void serveFollowers(Node first, TimePoint now, Wakeups& wakeups);

  const std::shared_ptr<BandwidthSource> source_;
  Clock& clock_;
  const BandwidthLimiterOptions options_;
  BandwidthLimiterStats stats_;

  std::mutex mutex_;
  std::list<PendingRequest> pendingRequests_;
  // Nodes of requests that have left, kept for the next ones: no allocation per request, and a
  // condition variable stays valid while the limiter lives, so it may be notified after unlocking.
  std::list<PendingRequest> spareRequests_;
  // Waiters served by serveFollowers that have not woken yet.
  std::list<PendingRequest> servedRequests_;
  PastRequests pastRequests_;
  uint64_t requestedBandwidth_ = 0;
  bool enabled_ = true;
  uint64_t availableBandwidth_ = 0;
  uint64_t pastRequestsWindow_ = 0;  // microseconds
  std::optional<Clock::TimePoint> validUntil_;
  std::optional<Clock::TimePoint> retryAfter_;
};

}  // namespace qar
