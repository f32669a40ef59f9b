#pragma once

#include <chrono>
#include <cstdint>

#include "qar_common/core/clock.h"

namespace qar {

// A stopwatch on a monotonic clock (realClock() unless another is given), started when made. Every
// elapsed value is measured against a fresh clock reading. A plain value without locking: a Timer
// that several threads read and reset must be guarded by its owner. The clock must outlive it.
// Never throws.
class Timer {
 public:
  using TimePoint = Clock::TimePoint;

  explicit Timer(const Clock& clock = realClock()) : clock_(&clock), start_(clock.now()) {}

  void reset() { start_ = clock_->now(); }
  const Clock& clock() const { return *clock_; }
  TimePoint startTime() const { return start_; }

  std::chrono::nanoseconds elapsedTime() const { return clock_->now() - start_; }
  // The elapsed time; the timer restarts at the same clock reading.
  std::chrono::nanoseconds lap() {
    TimePoint now = clock_->now();
    std::chrono::nanoseconds elapsed = now - start_;
    start_ = now;
    return elapsed;
  }

  // Whole units, truncated toward zero.
  std::int64_t elapsed_ns() const { return elapsedTime().count(); }
  std::int64_t elapsed_us() const { return inUnit<std::chrono::microseconds>(elapsedTime()); }
  std::int64_t elapsed_ms() const { return inUnit<std::chrono::milliseconds>(elapsedTime()); }
  std::int64_t elapsed_s() const { return inUnit<std::chrono::seconds>(elapsedTime()); }
  std::int64_t lap_ns() { return lap().count(); }
  std::int64_t lap_us() { return inUnit<std::chrono::microseconds>(lap()); }
  std::int64_t lap_ms() { return inUnit<std::chrono::milliseconds>(lap()); }
  std::int64_t lap_s() { return inUnit<std::chrono::seconds>(lap()); }

 private:
  template <typename Unit>
  static std::int64_t inUnit(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<Unit>(duration).count();
  }

  const Clock* clock_;
  TimePoint start_;
};

}  // namespace qar
