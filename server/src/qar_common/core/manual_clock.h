#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "qar_common/core/clock.h"

namespace qar {

// A Clock that moves only when told to, for tests. It starts at an arbitrary fixed point.
//
// - advance(d) moves the time forward and wakes every sleeper and waiter whose deadline it passed.
// - sleepFor(d) blocks until the time has been advanced by d, unless auto-advance is on: then it
//   moves the time forward by d itself and returns at once (for code whose only waiting is sleeping,
//   such as a retry loop, so that a test can read the exact sequence of sleeps).
// - waitUntil wakes on the condition variable as usual and on advance() past its deadline.
// - Every sleep request is recorded (sleeps()), and a test can wait until a number of threads are
//   blocked in the clock (waitForBlocked) before advancing it, so that no step is a race.
// - After advance(), a thread whose deadline was passed may take a moment to wake; waitForPending
//   waits until the threads are blocked again on deadlines still ahead, which is how a test knows that
//   a periodic worker has finished the run the advance caused.
//
// The test's own waits on it are bounded by a real-time limit (kRealTimeLimit): a thread that never
// arrives fails the test with false instead of hanging it. Any thread may call any member.
class ManualClock final : public Clock {
 public:
  // How long waitForBlocked waits in real time before it gives up.
  static constexpr std::chrono::seconds kRealTimeLimit{30};

  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  void sleepFor(std::chrono::nanoseconds duration) override;
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, const Predicate& predicate) override;

  // Moves the time forward by `duration` (not below zero) and wakes whoever it concerns.
  void advance(std::chrono::nanoseconds duration);

  // When on, sleepFor moves the time forward itself and returns at once. Off by default.
  void setAutoAdvance(bool on);

  // Every duration handed to sleepFor so far, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const;

  // How many threads are now blocked in sleepFor or waitUntil.
  std::size_t blocked() const;

  // Waits (in real time, at most kRealTimeLimit) until at least `count` threads are blocked in the
  // clock; false when they did not arrive in time.
  bool waitForBlocked(std::size_t count) const;

  // How many threads are blocked in the clock until exactly `deadline`. A test that knows the
  // deadline of the waits it started counts them apart from periodic workers on the same clock,
  // whose number blocked at any moment varies as they wake for their rounds.
  std::size_t blockedUntil(TimePoint deadline) const;

  // Waits (in real time, at most kRealTimeLimit) until at least `count` threads are blocked until
  // exactly `deadline`; false when they did not arrive in time.
  bool waitForBlockedUntil(TimePoint deadline, std::size_t count) const;

  // How many threads are blocked in the clock on a deadline that the time has not reached yet. A
  // thread whose deadline advance() passed stops counting at once, before it has even woken.
  std::size_t pending() const;

  // Waits (in real time, at most kRealTimeLimit) until at least `count` threads are pending; false
  // when they did not arrive in time.
  bool waitForPending(std::size_t count) const;

 private:
  // Waiters on a foreign condition variable are not notified by advance() (their mutex is not ours
  // to take without risking a lock-order inversion); they recheck the time in short real slices.
  static constexpr std::chrono::milliseconds kRecheckSlice{1};

  // Under mutex_: counts a thread in or out of the blocked ones.
  void enterLocked(TimePoint deadline);
  void leaveLocked(TimePoint deadline);
  std::size_t pendingLocked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_{std::chrono::hours(1)};
  bool autoAdvance_ = false;
  std::size_t blocked_ = 0;
  // The deadlines of the blocked threads, one per thread.
  std::multiset<TimePoint> deadlines_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qar
