#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qar {

// The passage of time as the code sees it: a monotonic clock, sleeping, and waiting on a condition
// variable up to a deadline. Everything that waits or measures time takes a Clock at construction
// (realClock() by default), so that tests can drive time with a ManualClock instead of sleeping.
// Loopback I/O stays real; only time is injected.
//
// Implementations may be called from any thread. Nothing here throws except what the predicate
// passed to waitUntil throws.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Predicate = std::function<bool()>;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Returns once `duration` has passed on this clock (at once for zero or less).
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

  // With `lock` held on entry and on return: waits on `condition` until `predicate` holds or this
  // clock reaches `deadline`, and returns the predicate's last value. A waiter is woken by
  // `condition` being notified (under the same mutex, as usual) or by the clock passing the
  // deadline; spurious wake-ups are absorbed.
  virtual bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline, const Predicate& predicate) = 0;

  // waitUntil(now() + timeout). A negative or zero time-out only evaluates the predicate.
  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds timeout, const Predicate& predicate) {
    return waitUntil(condition, lock, now() + timeout, predicate);
  }
};

// The process's steady clock; std::this_thread::sleep_for and condition_variable::wait_until.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds duration) override;
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, const Predicate& predicate) override;
};

// The process-wide SteadyClock: the default of every class that takes a Clock. Never destroyed.
Clock& realClock();

}  // namespace qar
