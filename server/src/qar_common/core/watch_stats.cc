/*
 * Keeps time-weighted statistics without a background thread. Updates and statistics reads first
 * call checkpoint, which credits the old value with the time since lastUpdate_ and closes the
 * intervals that have ended; only then may the value change. Interval borders are multiples of the
 * interval length counted from the watch's creation. The registry creates watches by name and
 * passes its interval, enabled flag and clock to them.
 */
#include "qar_common/core/watch_stats.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// Every update divides the watch's time by the interval, so zero (or a negative value read as a
// huge unsigned one) must never reach a watch.
void checkResetInterval(std::int64_t resetIntervalUs) {
  if (resetIntervalUs <= 0) {
    throw Exception("watch reset interval must be positive, got " + std::to_string(resetIntervalUs) + "us",
                    QarStatus::kInvalidArgument);
  }
}

}  // namespace

// The flag is read once and the outcome kept in incremented_, so switching the registry on or off
// later cannot unbalance the increment and its decrement.
WatchStats::Watch::ScopedIncrement::ScopedIncrement(Watch& watch)
    : watch_(&watch), incremented_(watch.enabled_.load()) {
  if (incremented_) {
    watch_->increment(1);
  }
}

// Clearing the source's flag hands over the obligation, so one increment gets one decrement.
WatchStats::Watch::ScopedIncrement::ScopedIncrement(ScopedIncrement&& other) noexcept
    : watch_(other.watch_), incremented_(std::exchange(other.incremented_, false)) {}

WatchStats::Watch::ScopedIncrement& WatchStats::Watch::ScopedIncrement::operator=(
    ScopedIncrement&& other) noexcept {
  // Without this test a self-move would decrement at once and again on destruction.
  if (this != &other) {
    if (incremented_) {
      watch_->decrement(1);
    }
    watch_ = other.watch_;
    incremented_ = std::exchange(other.incremented_, false);
  }
  return *this;
}

WatchStats::Watch::ScopedIncrement::~ScopedIncrement() {
  if (incremented_) {
    watch_->decrement(1);
  }
}

WatchStats::Watch::Watch(std::int64_t resetIntervalUs, const std::atomic<bool>& enabled, const Clock& clock)
    : enabled_(enabled), timer_(clock) {
  checkResetInterval(resetIntervalUs);
  resetInterval_ = static_cast<std::uint64_t>(resetIntervalUs);
}

std::uint64_t WatchStats::Watch::now() const {
  return static_cast<std::uint64_t>(timer_.elapsed_us());
}

void WatchStats::Watch::checkpoint(std::uint64_t now) {
  const std::uint64_t interval = resetInterval_;
  const std::uint64_t lastInterval = lastUpdate_ / interval;
  const std::uint64_t nowInterval = now / interval;
  if (lastInterval < nowInterval) {
    // More than one border was crossed, so the last full interval saw no update.
    if (lastInterval + 1 < nowInterval) {
      // Whole intervals passed at the same value.
      completed_ = {value_, value_, value_, interval * value_, static_cast<std::int64_t>(interval)};
    } else {
      completed_ = current_;
      // Adds the old value's share up to the border. With interval 1000, lastUpdate_ 1750, value
      // 20 and now 2100, that is (2000 - 1750) x 20 = 5000, and the new interval starts with 100 x
      // 20 = 2000.
      completed_.weightedSum += ((lastInterval + 1) * interval - lastUpdate_) * value_;
      completed_.length = static_cast<std::int64_t>(interval);
    }
    current_.weightedSum = (now % interval) * value_;
    current_.minimum = value_;
    current_.maximum = value_;
  } else {
    current_.weightedSum += (now - lastUpdate_) * value_;
  }
  lastUpdate_ = now;
}

void WatchStats::Watch::doSetValueLocked(std::uint64_t value) {
  // Must come before value_ changes, or the elapsed time would be credited to the new value.
  checkpoint(now());
  value_ = value;
  current_.minimum = std::min(current_.minimum, value);
  current_.maximum = std::max(current_.maximum, value);
  current_.last = value;
}

void WatchStats::Watch::increment(std::uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading and writing value_ under one lock keeps concurrent increments from being lost.
  doSetValueLocked(value_ + n);
}

void WatchStats::Watch::decrement(std::uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  doSetValueLocked(value_ - n);
}

void WatchStats::Watch::setValue(std::uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  doSetValueLocked(value);
}

std::uint64_t WatchStats::Watch::getValue() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs no checkpoint, as last is set together with each change of value_.
  return current_.last;
}

void WatchStats::Watch::setResetInterval(std::int64_t resetIntervalUs) {
  checkResetInterval(resetIntervalUs);
  std::lock_guard<std::mutex> lock(mutex_);
  resetInterval_ = static_cast<std::uint64_t>(resetIntervalUs);
}

WatchStats::Watch::IntervalStats WatchStats::Watch::getStatistics() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lets an idle watch close its intervals too, though no update has arrived.
  checkpoint(now());
  return completed_;
}

WatchStats& WatchStats::getInstance() {
  // Never destroyed: watches may be updated by objects that die after every other static.
  static WatchStats* instance = new WatchStats();
  return *instance;
}

WatchStats::Watch& WatchStats::registerWatch(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(name);
  if (it == watches_.end()) {
    // Built in place because a Watch can be neither copied nor moved. Map nodes stay put, so
    // earlier references remain valid.
    it = watches_
             .emplace(std::piecewise_construct, std::forward_as_tuple(name),
                      std::forward_as_tuple(resetInterval_, enabled_, clock_))
             .first;
  }
  return it->second;
}

void WatchStats::setResetInterval(std::int64_t resetIntervalUs) {
  // Checked before the loop so that a bad interval changes no watch at all.
  checkResetInterval(resetIntervalUs);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, watch] : watches_) {
    watch.setResetInterval(resetIntervalUs);
  }
  resetInterval_ = resetIntervalUs;
}

std::map<std::string, WatchStats::Watch::IntervalStats> WatchStats::getMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, Watch::IntervalStats> result;
  for (auto& [name, watch] : watches_) {
    // Each watch is brought up to date in turn, so the entries are not from one single instant.
    result.emplace(name, watch.getStatistics());
  }
  return result;
}

}  // namespace qar
