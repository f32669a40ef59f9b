/*
 * Repeats a caller's pass on one owned thread and lets other threads end or shorten its waits. Two
 * flags under mutex_ carry the requests: start clears them, requestStop and wakeUp set them and
 * notify, and the waits use them as predicates, so a request made before a wait begins still
 * counts.
 */
#include "qar_common/service_thread.h"

#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/saturating_time.h"

namespace qar {

ServiceThread::ServiceThread(Clock& clock) : clock_(&clock) {}

ServiceThread::~ServiceThread() { stop(); }

void ServiceThread::start(std::string name, Pass pass, std::chrono::nanoseconds failurePause,
                          FailureReport report) {
  massert(!thread_.joinable());
  // The name and the failure pause are written before the thread exists, which is why run reads
  // them without the lock.
  name_ = std::move(name);
  failurePause_ = failurePause;
  {
    // Requests left from an earlier run are cleared before the thread is created; clearing them
    // afterwards could wipe out a stop requested right after start.
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = false;
    wakeUpRequested_ = false;
  }
  thread_ = std::thread([this, pass = std::move(pass), report = std::move(report)] { run(pass, report); });
}

void ServiceThread::requestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  condition_.notify_all();
}

void ServiceThread::stop() {
  if (!thread_.joinable()) {
    return;
  }
  requestStop();
  join();
}

void ServiceThread::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool ServiceThread::stopRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopRequested_;
}

void ServiceThread::wakeUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeUpRequested_ = true;
  condition_.notify_all();
}

bool ServiceThread::pauseUntil(Clock::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  clock_->waitUntil(condition_, lock, deadline, [this] { return wakeUpRequested_ || stopRequested_; });
  // Cleared however the wait ended, and several wake-ups before one pause count as one.
  wakeUpRequested_ = false;
  return !stopRequested_;
}

bool ServiceThread::pauseFor(std::chrono::nanoseconds duration) {
  return pauseUntil(saturatingAdd(clock_->now(), duration));
}

void ServiceThread::run(const Pass& pass, const FailureReport& report) {
  for (;;) {
    bool more = false;
    try {
      more = pass();
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      try {
        if (report) {
          report(failure);
        } else {
          QAR_LOG_ERROR << "Unexpected exception in thread '" << name_
                        << "' caught to prevent client termination: " << exceptionMessage(failure);
        }
      } catch (...) {
        // A report that cannot be made must not end the thread that the loop keeps alive.
      }
      // Only a stop cuts this pause short: a wake-up is work arriving, which the failing pass
      // could not do any sooner.
      std::unique_lock<std::mutex> lock(mutex_);
      clock_->waitFor(condition_, lock, failurePause_, [this] { return stopRequested_; });
      // A wake-up that arrived before or during the failure pause is dropped here, so it does not
      // shorten the next pass's pause.
      wakeUpRequested_ = false;
      more = true;
    }
    // The lock taken in the catch block is released by now; holding it here would lock mutex_
    // twice on one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_ || !more) {
      return;
    }
  }
}

}  // namespace qar
