#pragma once

#include <chrono>
#include <cstdint>

#include "qar_common/core/timer.h"

namespace qar {

// A stopwatch with an allowed duration: a deadline on a monotonic clock (realClock() unless another
// is given; it must outlive the Timeout). Remaining values are
// never negative; a Timeout of zero is expired at once. A plain value without locking; never
// throws.
class Timeout {
 public:
  template <typename Rep, typename Period>
  explicit Timeout(std::chrono::duration<Rep, Period> allowed, const Clock& clock = realClock())
      : timer_(clock), timeout_(std::chrono::duration_cast<std::chrono::nanoseconds>(allowed)) {}

  // Restarts the whole time-out.
  void reset() { timer_.reset(); }

  Timer::TimePoint deadline() const { return timer_.startTime() + timeout_; }
  // The whole time it was given.
  std::chrono::nanoseconds allowed() const { return timeout_; }
  bool expired() const { return timer_.elapsedTime() >= timeout_; }

  std::chrono::nanoseconds remainingTime() const {
    std::chrono::nanoseconds remaining = timeout_ - timer_.elapsedTime();
    return remaining > std::chrono::nanoseconds::zero() ? remaining
                                                        : std::chrono::nanoseconds::zero();
  }
  std::int64_t remaining_ns() const { return remainingTime().count(); }
  std::int64_t remaining_us() const { return inUnit<std::chrono::microseconds>(); }
  std::int64_t remaining_ms() const { return inUnit<std::chrono::milliseconds>(); }
  std::int64_t remaining_s() const { return inUnit<std::chrono::seconds>(); }

 private:
  template <typename Unit>
  std::int64_t inUnit() const {
    return std::chrono::duration_cast<Unit>(remainingTime()).count();
  }

  Timer timer_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace qar
