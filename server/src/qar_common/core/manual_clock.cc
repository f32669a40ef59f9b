#include "qar_common/core/manual_clock.h"

namespace qar {

Clock::TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualClock::sleepFor(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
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
  ++blocked_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= wakeUp; });
  --blocked_;
  changed_.notify_all();
}

bool ManualClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline, const Predicate& predicate) {
  if (predicate()) {
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++blocked_;
    changed_.notify_all();
  }
  bool result = false;
  try {
    while (!(result = predicate()) && now() < deadline) {
      condition.wait_for(lock, kRecheckSlice);
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    --blocked_;
    changed_.notify_all();
    throw;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  --blocked_;
  changed_.notify_all();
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

}  // namespace qar
