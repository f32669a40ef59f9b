#pragma once

// What tests change inside an ExecutionLog (test code only).

#include <chrono>
#include <mutex>

#include "diagnostics/execution_log.h"

namespace qar {

// A friend of ExecutionLog. Holds a reference to the log, which must outlive it; any thread may use it.
class ExecutionLogTestPeer {
 public:
  explicit ExecutionLogTestPeer(ExecutionLog& log) : log_(log) {}

  // How long the writer waits for the queue to fill before writing what it has; takes effect for the
  // next writer cycle.
  void setWriterPeriod(std::chrono::nanoseconds period) {
    std::lock_guard<std::mutex> lock(log_.mutex_);
    log_.writerPeriod_ = period;
  }

 private:
  ExecutionLog& log_;
};

}  // namespace qar
