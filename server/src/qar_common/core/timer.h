#pragma once

#include <chrono>
#include <cstdint>

namespace qar {

// A stopwatch on the monotonic clock, started when made. Every elapsed value is measured against a
// fresh clock reading. A plain value without locking: a Timer that several threads read and reset
// must be guarded by its owner. Never throws.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

  Timer() : start_(Clock::now()) {}

  void reset() { start_ = Clock::now(); }
  TimePoint startTime() const { return start_; }

  std::chrono::nanoseconds elapsedTime() const { return Clock::now() - start_; }
  // The elapsed time; the timer restarts at the same clock reading.
  std::chrono::nanoseconds lap() {
    TimePoint now = Clock::now();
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

  TimePoint start_;
};

}  // namespace qar
