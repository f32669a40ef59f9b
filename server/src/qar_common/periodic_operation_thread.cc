#include "qar_common/periodic_operation_thread.h"

#include <utility>

namespace qar {

PeriodicOperationThread::PeriodicOperationThread(Clock& clock) : thread_(clock) {}

PeriodicOperationThread::PeriodicOperationThread(std::string name, std::chrono::nanoseconds period,
                                                 std::function<void()> operation, Clock& clock)
    : thread_(clock) {
  start(std::move(name), period, std::move(operation));
}

PeriodicOperationThread::~PeriodicOperationThread() { stop(); }

void PeriodicOperationThread::start(std::string name, std::chrono::nanoseconds period,
                                    std::function<void()> operation) {
  thread_.start(std::move(name), [this, period, operation = std::move(operation)] {
    operation();
    // The period counts from the end of the run, so a slow run is never followed by a short wait.
    return thread_.pauseFor(period);
  });
}

void PeriodicOperationThread::wakeUp() { thread_.wakeUp(); }

void PeriodicOperationThread::stop() { thread_.stop(); }

}  // namespace qar
