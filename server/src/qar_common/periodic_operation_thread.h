// A named worker that repeats one operation at a fixed period.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "qar_common/core/clock.h"
#include "qar_common/service_thread.h"

namespace qar {

// Owns one worker thread (a ServiceThread) that runs an operation at once, then again each time the
// period has passed since the end of the previous run, or earlier when woken up, until the object is
// destroyed.
//
// An exception thrown by the operation never leaves the thread: it is logged at ERROR, the worker
// pauses one second and runs the operation again. A wake-up or stop request made while the operation
// runs is seen as soon as it returns.
//
// Threads: the owner calls start (once) and the destructor; any thread, the worker included, may call
// wakeUp. The destructor must not run on the worker thread (it joins it) and waits for a running
// operation to return. Nothing here throws except std::system_error when the thread cannot be created.
// Every wait (the period, the pause after a failure) is measured on the clock given at construction,
// which must outlive the object.
class PeriodicOperationThread {
 public:
  static constexpr std::chrono::seconds kFailurePause = ServiceThread::kDefaultFailurePause;

  // No thread until start() is called.
  explicit PeriodicOperationThread(Clock& clock = realClock());
  // Starts at once; the period may be given in any std::chrono unit (milliseconds, seconds, minutes).
  PeriodicOperationThread(std::string name, std::chrono::nanoseconds period,
                          std::function<void()> operation, Clock& clock = realClock());
  ~PeriodicOperationThread();

  PeriodicOperationThread(const PeriodicOperationThread&) = delete;
  PeriodicOperationThread& operator=(const PeriodicOperationThread&) = delete;

  // Starts the worker. Calling it on an object whose thread exists is a programming error that ends
  // the process.
  void start(std::string name, std::chrono::nanoseconds period, std::function<void()> operation);

  // Makes the worker run its operation without waiting for the rest of the period.
  void wakeUp();

  // Stops and joins the worker if one runs; afterwards the object holds no thread. The destructor
  // does this; owners that must stop the worker before their other members go call it themselves.
  void stop();

 private:
  ServiceThread thread_;
};

}  // namespace qar
