#include "qar_common/periodic_operation_thread.h"

#include <exception>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/saturating_time.h"

namespace qar {

PeriodicOperationThread::PeriodicOperationThread(Clock& clock) : clock_(&clock) {}

PeriodicOperationThread::PeriodicOperationThread(std::string name, std::chrono::nanoseconds period,
                                                 std::function<void()> operation, Clock& clock)
    : clock_(&clock) {
  start(std::move(name), period, std::move(operation));
}

PeriodicOperationThread::~PeriodicOperationThread() { stop(); }

void PeriodicOperationThread::start(std::string name, std::chrono::nanoseconds period,
                                    std::function<void()> operation) {
  massert(!thread_.joinable());
  name_ = std::move(name);
  period_ = period;
  thread_ = std::thread([this, operation = std::move(operation)] { run(operation); });
}

void PeriodicOperationThread::wakeUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeUpRequested_ = true;
  condition_.notify_one();
}

void PeriodicOperationThread::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    condition_.notify_one();
  }
  thread_.join();
}

void PeriodicOperationThread::run(const std::function<void()>& operation) {
  for (;;) {
    try {
      operation();
      // The period counts from the end of the run, so a slow run is never followed by a short wait.
      const Clock::TimePoint deadline = saturatingAdd(clock_->now(), period_);
      std::unique_lock<std::mutex> lock(mutex_);
      clock_->waitUntil(condition_, lock, deadline,
                        [this] { return wakeUpRequested_ || stopRequested_; });
    } catch (...) {
      QAR_LOG_ERROR << "Unexpected exception in thread '" << name_
                    << "' caught to prevent client termination: "
                    << exceptionMessage(std::current_exception());
      // The pause keeps a persistently failing operation from flooding the log; a stop request cuts
      // it short so that the owner's destruction is not delayed.
      std::unique_lock<std::mutex> lock(mutex_);
      clock_->waitFor(condition_, lock, kFailurePause, [this] { return stopRequested_; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) {
      return;
    }
    wakeUpRequested_ = false;
  }
}

}  // namespace qar
