// The one way a background loop of the client runs: a thread, its passes, its pauses and its stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qar_common/core/clock.h"

namespace qar {

// Owns one thread that runs a loop of passes until a pass answers that the work is done or a stop
// is requested. A pass that throws does not end the loop: the failure is reported (by default logged
// at ERROR as "Unexpected exception in thread '<name>' caught to prevent client termination: ...")
// and the thread pauses for the failure pause before the next pass, so that a fault that persists
// does not flood the log. A pass waits for time to pass only through pauseUntil/pauseFor.
//
// A stop request always cuts a pause short, the failure pause included, so that no owner waits for
// a pause when it stops its thread; it does not interrupt a pass, whose owner wakes it by its own
// means (its condition variable, its poll) when the pass may wait on something else. A wake-up cuts
// short a pass's pause only, never the failure pause, and is consumed by the pause that follows it.
//
// The name is used in messages only (the operating-system thread is not named). Every pause is
// measured on the clock given at construction, which must outlive the object.
//
// Threads: the owner calls start (once), stop and join, and destroys the object; any thread, the
// loop's own included, may call requestStop, wakeUp and stopRequested; pauseUntil/pauseFor are for
// the loop's own thread. stop, join and the destructor must not run on the loop's thread (they join
// it) and wait for a running pass to return. Nothing here throws except std::system_error when the
// thread cannot be created.
class ServiceThread {
 public:
  static constexpr std::chrono::seconds kDefaultFailurePause{1};

  // One pass of the loop: true while there is more to do, false when the loop is to end.
  using Pass = std::function<bool()>;
  // Told about a failed pass (on the loop's thread, without any lock of this object held) before
  // the failure pause. Whatever it throws is dropped.
  using FailureReport = std::function<void(std::exception_ptr)>;

  explicit ServiceThread(Clock& clock = realClock());
  // Stops and joins the thread if one runs.
  ~ServiceThread();

  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Starts the loop. An empty `report` logs the default ERROR line. Calling it on an object whose
  // thread exists is a programming error that ends the process.
  void start(std::string name, Pass pass, std::chrono::nanoseconds failurePause = kDefaultFailurePause,
             FailureReport report = nullptr);

  // Asks the loop to end after the pass it is in, or at once when it is pausing. Never blocks for
  // longer than a mutex is held.
  void requestStop();
  // requestStop, then join.
  void stop();
  // Waits for the loop to end on its own (a pass answered false) or by a stop requested elsewhere;
  // afterwards the object holds no thread.
  void join();

  // Whether a thread was started and not joined yet.
  bool joinable() const { return thread_.joinable(); }
  bool stopRequested() const;

  // Cuts short the pass's pause the loop is in, or the next one.
  void wakeUp();

  // For the loop's own pass: waits until `deadline` on the clock, a wake-up or a stop request,
  // consumes the wake-up, and tells whether the loop may go on (no stop requested).
  bool pauseUntil(Clock::TimePoint deadline);
  // pauseUntil(now + duration), the sum held at the latest representable time instead of overflowing.
  bool pauseFor(std::chrono::nanoseconds duration);

  const std::string& name() const { return name_; }
  Clock& clock() const { return *clock_; }

 private:
  void run(const Pass& pass, const FailureReport& report);

  Clock* const clock_;
  std::string name_;
  std::chrono::nanoseconds failurePause_{kDefaultFailurePause};
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool stopRequested_ = false;
  bool wakeUpRequested_ = false;
  std::thread thread_;
};

}  // namespace qar
