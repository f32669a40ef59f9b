#include "data/bandwidth_limiter.h"

#include <cmath>
#include <exception>
#include <iterator>
#include <limits>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/saturating_time.h"

namespace qar {

namespace {

using TimePoint = Clock::TimePoint;

// A count of microseconds from the master as nanoseconds, held at the longest duration there is.
std::chrono::nanoseconds fromMicroseconds(uint64_t us) {
  constexpr uint64_t kLongest = static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / 1000;
  if (us > kLongest) return std::chrono::nanoseconds::max();
  return std::chrono::microseconds(static_cast<int64_t>(us));
}

// `t` plus `us` microseconds from the master, saturating at the clock's end instead of wrapping.
TimePoint plusMicroseconds(TimePoint t, uint64_t us) { return saturatingAdd(t, fromMicroseconds(us)); }

// `t` minus `us` microseconds, saturating at the clock's beginning.
TimePoint minusMicroseconds(TimePoint t, uint64_t us) {
  return saturatingSubtract(t, fromMicroseconds(us));
}

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.BandwidthLimiter",
});

}  // namespace

TokenBucketBandwidthSource::TokenBucketBandwidthSource(Clock& clock, uint64_t rate, uint64_t budgetCeil,
                                                       uint64_t initialBudget)
    : clock_(clock),
      bucket_(clock.now(), static_cast<double>(rate), static_cast<double>(initialBudget),
              static_cast<double>(budgetCeil)) {}

QosBandwidthGrant TokenBucketBandwidthSource::request(const Caller& /*caller*/, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double granted = bucket_.attemptPartial(clock_.now(), static_cast<double>(bytes));
  // std::round rounds halves away from zero.
  return QosBandwidthGrant{0, static_cast<uint64_t>(std::round(granted)), validity_, pastRequestsWindow_,
                           retryAfter_};
}

void TokenBucketBandwidthSource::reconfigureTokenBucket(uint64_t rate, uint64_t budgetCeil) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket_.reconfigure(clock_.now(), static_cast<double>(rate), static_cast<double>(budgetCeil));
}

BandwidthLimiterStats::BandwidthLimiterStats(const std::string& name)
    : requestsTotal(UsageStats::getInstance().registerCounter("BandwidthLimiter." + name + ".bandwidthRequests.total")),
      requestsFailed(
          UsageStats::getInstance().registerCounter("BandwidthLimiter." + name + ".bandwidthRequests.failed")),
      requestsSatisfied(
          UsageStats::getInstance().registerCounter("BandwidthLimiter." + name + ".bandwidthRequests.satisfied")),
      requestsNotSatisfied(UsageStats::getInstance().registerCounter("BandwidthLimiter." + name +
                                                                     ".bandwidthRequests.not-satisfied")),
      throttled(UsageStats::getInstance().registerCounter("BandwidthLimiter." + name + ".throttled")),
      requestsQueued(WatchStats::getInstance().registerWatch("BandwidthLimiter." + name + ".requests.queued")),
      requestsSleeping(WatchStats::getInstance().registerWatch("BandwidthLimiter." + name + ".requests.sleeping")) {}

BandwidthLimiter::BandwidthLimiter(const std::string& name, std::shared_ptr<BandwidthSource> source, Clock& clock,
                                   BandwidthLimiterOptions options)
    : source_(std::move(source)), clock_(clock), options_(options), stats_(name) {}

void BandwidthLimiter::PastRequests::push_back(const PastRequest& request) {
  if (count_ == ring_.size()) {
    std::vector<PastRequest> grown(ring_.empty() ? 16 : 2 * ring_.size());
    for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) & (ring_.size() - 1)] = request;
  ++count_;
}

uint64_t BandwidthLimiter::PastRequests::totalSize() const {
  uint64_t total = 0;
  for (size_t i = 0; i < count_; ++i) total += ring_[(head_ + i) & (ring_.size() - 1)].size;
  return total;
}

BandwidthLimiter::Node BandwidthLimiter::enqueue(uint64_t size) {
  if (spareRequests_.empty()) {
    pendingRequests_.emplace(pendingRequests_.end());
  } else {
    pendingRequests_.splice(pendingRequests_.end(), spareRequests_, spareRequests_.begin());
  }
  const Node node = std::prev(pendingRequests_.end());
  node->size = size;
  node->served = false;
  return node;
}

void BandwidthLimiter::serveFollowers(Node first, TimePoint now, Wakeups& wakeups) {
  const bool valid = !(validUntil_ && now >= *validUntil_);
  while (first != pendingRequests_.end()) {
    const Node node = first++;
    if (enabled_) {
      if (!valid || availableBandwidth_ < node->size) return;
      availableBandwidth_ -= node->size;
    }
    pastRequests_.push_back(PastRequest{node->size, now});
    node->served = true;
    servedRequests_.splice(servedRequests_.end(), pendingRequests_, node);
    wakeups.add(node->condition);
  }
}

void BandwidthLimiter::dequeue(Node node) { spareRequests_.splice(spareRequests_.begin(), pendingRequests_, node); }

void BandwidthLimiter::wait(const Caller& caller, uint64_t bytes, Clock::TimePoint deadline) {
  // Read before the mutex, so that contending callers do not queue behind each other's clock reads;
  // never earlier than the newest past request, which keeps those in time order.
  TimePoint now = clock_.now();
  std::unique_lock<std::mutex> lock(mutex_);
  if (pendingRequests_.empty()) {
    // Alone and served from what is left of a valid grant: the request would pass the head at once,
    // so it goes straight to the past requests without joining the queue.
    if (!pastRequests_.empty() && now < pastRequests_.back().time) now = pastRequests_.back().time;
    if (availableBandwidth_ >= bytes && enabled_ && !(validUntil_ && now >= *validUntil_)) {
      availableBandwidth_ -= bytes;
      requestedBandwidth_ += bytes;
      collectPastRequests(lock, now);
      pastRequests_.push_back(PastRequest{bytes, now});
      return;
    }
  }
  const Node node = enqueue(bytes);
  requestedBandwidth_ += bytes;
  if (node != pendingRequests_.begin()) {
    WatchStats::Watch::ScopedIncrement queued = stats_.requestsQueued.scopedIncrement();
    while (node != pendingRequests_.begin() && !node->served) {
      if (clock_.now() >= deadline) {
        dequeue(node);
        requestedBandwidth_ -= bytes;
        throw TimeoutException("Reached timeout while waiting for bandwidth");
      }
      clock_.waitUntil(node->condition, lock, deadline,
                       [&] { return node == pendingRequests_.begin() || node->served; });
    }
    if (node->served) {
      spareRequests_.splice(spareRequests_.begin(), servedRequests_, node);
      return;
    }
  }

  // From here on the request leaves the head however it ends, and hands the head to the next.
  struct Leave {
    BandwidthLimiter& limiter;
    std::unique_lock<std::mutex>& lock;
    Node node;
    uint64_t size;
    std::optional<TimePoint> now;
    ~Leave() {
      if (!lock.owns_lock()) {
        lock.lock();
        now.reset();
      }
      const TimePoint leftAt = now ? *now : limiter.clock_.now();
      // Collected here too, so that callers served from a long-lived grant do not pile up; the
      // cut-off only moves forward, so the next request's demand is the same.
      limiter.collectPastRequests(lock, leftAt);
      limiter.pastRequests_.push_back(PastRequest{size, leftAt});
      limiter.dequeue(node);
      Wakeups wakeups;
      limiter.serveFollowers(limiter.pendingRequests_.begin(), leftAt, wakeups);
      if (!limiter.pendingRequests_.empty()) wakeups.add(limiter.pendingRequests_.front().condition);
      lock.unlock();
      wakeups.notify();
    }
  } leave{*this, lock, node, bytes, std::nullopt};
  waitAtHead(lock, caller, node, bytes, deadline, leave.now);
}

void BandwidthLimiter::waitAtHead(std::unique_lock<std::mutex>& lock, const Caller& caller, Node node, uint64_t size,
                                  Clock::TimePoint deadline, std::optional<TimePoint>& clockNow) {
  uint64_t remaining = size;
  while (remaining > 0 && enabled_) {
    const TimePoint now = clock_.now();
    clockNow = now;
    if (validUntil_ && now >= *validUntil_) {
      availableBandwidth_ = 0;
      validUntil_.reset();
    }
    if (availableBandwidth_ >= remaining) {
      availableBandwidth_ -= remaining;
      return;
    }
    if (now >= deadline) throw TimeoutException("Reached timeout while waiting for bandwidth to be granted");
    remaining -= availableBandwidth_;
    availableBandwidth_ = 0;
    clockNow.reset();  // the mutex is released below, so this time goes stale
    if (retryAfter_ && now < *retryAfter_) {
      if (*retryAfter_ > deadline) {
        throw TimeoutException("Reached timeout while waiting for bandwidth to be granted");
      }
      ++stats_.throttled;
      WatchStats::Watch::ScopedIncrement sleeping = stats_.requestsSleeping.scopedIncrement();
      // Sleeps on the head's own condition so that disable() ends the sleep at once.
      const TimePoint until = *retryAfter_;
      clock_.waitUntil(node->condition, lock, until, [this] { return !enabled_; });
      continue;
    }
    askSource(lock, caller);
  }
}

void BandwidthLimiter::askSource(std::unique_lock<std::mutex>& lock, const Caller& caller) {
  collectPastRequests(lock, clock_.now());
  const uint64_t sizeToRequest = requestedBandwidth_;
  massert(sizeToRequest > availableBandwidth_);
  const uint64_t amount = sizeToRequest - availableBandwidth_;
  lock.unlock();
  ++stats_.requestsTotal;
  QosBandwidthGrant grant;
  try {
    grant = source_->request(caller, amount);
  } catch (...) {
    ++stats_.requestsFailed;
    QAR_LOG_WARNING << "Failed to request bandwidth: " << exceptionMessage(std::current_exception())
                    << "; will retry";
    lock.lock();
    retryAfter_ = saturatingAdd(clock_.now(), options_.failureRetryDelay);
    return;
  }
  lock.lock();
  const TimePoint now = clock_.now();
  const uint64_t room = std::numeric_limits<uint64_t>::max() - availableBandwidth_;
  availableBandwidth_ += grant.grantedBytes < room ? grant.grantedBytes : room;
  pastRequestsWindow_ = grant.requestWindow;
  validUntil_ = plusMicroseconds(now, grant.validity);
  if (grant.grantedBytes == amount) {
    ++stats_.requestsSatisfied;
    retryAfter_.reset();
  } else {
    ++stats_.requestsNotSatisfied;
    retryAfter_ = plusMicroseconds(now, grant.retryAfter);
  }
}

void BandwidthLimiter::collectPastRequests(const std::unique_lock<std::mutex>& lock, TimePoint now) {
  massert(lock.owns_lock());
  const TimePoint cutoff = minusMicroseconds(now, pastRequestsWindow_);
  while (!pastRequests_.empty() && pastRequests_.front().time < cutoff) {
    requestedBandwidth_ -= pastRequests_.front().size;
    pastRequests_.pop_front();
  }
}

void BandwidthLimiter::disable() {
  std::condition_variable* head = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    if (pendingRequests_.empty()) return;
    // The head leaves at its next test (at once when it sleeps until its retry time, else when its
    // call to the source returns) and its leave lets the others through behind it, in order.
    head = &pendingRequests_.front().condition;
  }
  head->notify_one();
}

bool BandwidthLimiter::expired() {
  std::lock_guard<std::mutex> lock(mutex_);
  massert(pendingRequests_.empty());
  return !validUntil_ || *validUntil_ < clock_.now();
}

BandwidthLimiterInfo BandwidthLimiter::getInfo() {
  std::unique_lock<std::mutex> lock(mutex_);
  collectPastRequests(lock, clock_.now());
  BandwidthLimiterInfo info;
  info.pastRequestsBytes = pastRequests_.totalSize();
  info.requestsWaiting = pendingRequests_.size();
  info.bytesWaiting = requestedBandwidth_ - info.pastRequestsBytes;
  if (pastRequestsWindow_ != 0) {
    info.throughput = static_cast<double>(info.pastRequestsBytes) / (static_cast<double>(pastRequestsWindow_) / 1e6);
  }
  return info;
}

}  // namespace qar
