/*
 * Holds a simulated time and parks threads until it reaches their deadlines. One mutex guards the
 * time, the recorded sleeps and the bookkeeping of blocked threads, and one condition variable
 * serves both the sleepers and the waits for a count. sleepFor and waitUntil register a deadline
 * through enterLocked and must take it out through leaveLocked, so that the count and the set of
 * deadlines stay in step.
 */
#include "qar_common/core/manual_clock.h"

#include <iterator>

namespace qar {

Clock::TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualClock::sleepFor(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before the check below, so zero and negative requests show up in sleeps() too.
  sleeps_.push_back(duration);
  if (duration <= std::chrono::nanoseconds::zero()) {
    return;
  }
  const TimePoint wakeUp = now_ + duration;
  if (autoAdvance_) {
    now_ = wakeUp;
    changed_.notify_all();
    return;
  }
  enterLocked(wakeUp);
  changed_.wait(lock, [&] { return now_ >= wakeUp; });
  leaveLocked(wakeUp);
}

bool ManualClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline, const Predicate& predicate) {
  // A predicate that already holds returns here without ever being counted as blocked.
  if (predicate()) {
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    enterLocked(deadline);
  }
  bool result = false;
  try {
    // The predicate is asked before the time, so a condition met just as the deadline passes still
    // gives true. mutex_ must be free here because now() takes it.
    while (!(result = predicate()) && now() < deadline) {
      condition.wait_for(lock, kRecheckSlice);
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A throwing predicate must still be counted out, or blocked() would stay one too high.
    leaveLocked(deadline);
    throw;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  leaveLocked(deadline);
  return result;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (duration > std::chrono::nanoseconds::zero()) {
    now_ += duration;
  }
  changed_.notify_all();
}

void ManualClock::setAutoAdvance(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoAdvance_ = on;
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

std::size_t ManualClock::blocked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_;
}

bool ManualClock::waitForBlocked(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] { return blocked_ >= count; });
}

std::size_t ManualClock::blockedUntil(TimePoint deadline) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deadlines_.count(deadline);
}

bool ManualClock::waitForBlockedUntil(TimePoint deadline, std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] { return deadlines_.count(deadline) >= count; });
}

std::size_t ManualClock::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingLocked();
}

bool ManualClock::waitForPending(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] { return pendingLocked() >= count; });
}

void ManualClock::enterLocked(TimePoint deadline) {
  ++blocked_;
  deadlines_.insert(deadline);
  changed_.notify_all();
}

void ManualClock::leaveLocked(TimePoint deadline) {
  --blocked_;
  // Erasing by iterator drops one entry; erasing by value would also drop the equal deadlines of
  // other threads.
  deadlines_.erase(deadlines_.find(deadline));
  changed_.notify_all();
}

std::size_t ManualClock::pendingLocked() const {
  // upper_bound skips deadlines equal to now_: at 10 s, deadlines of 10 s and 15 s give 1.
  return static_cast<std::size_t>(
      std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

}  // namespace qar
