#pragma once

#include <memory>
#include <utility>

#include "qar_common/core/logging.h"

namespace qar {

// For tests and benchmarks: installs a logger as the process logger for the lifetime of the object
// and puts the previous one back afterwards. Like any replacement of the process logger, use it only
// while no other thread logs.
class ScopedLogger {
 public:
  explicit ScopedLogger(std::unique_ptr<AbstractLevelAwareLogger> logger)
      : previous_(std::exchange(LoggerProvider::internalInstance(), std::move(logger))) {}
  ~ScopedLogger() { LoggerProvider::internalInstance() = std::move(previous_); }

  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::unique_ptr<AbstractLevelAwareLogger> previous_;
};

}  // namespace qar
