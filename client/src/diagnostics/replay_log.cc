#include "diagnostics/replay_log.h"

#include <exception>

namespace qar {

ReplayLogEntry::ReplayLogEntry(ReplayLogSink sink, std::string operation, std::string parameters)
    : sink_(std::move(sink)), operation_(std::move(operation)), parameters_(std::move(parameters)) {}

ReplayLogEntry::ReplayLogEntry(ReplayLogEntry&& other) noexcept
    : sink_(std::move(other.sink_)),
      operation_(std::move(other.operation_)),
      parameters_(std::move(other.parameters_)),
      resultText_(std::move(other.resultText_)),
      result_(other.result_) {
  other.sink_ = nullptr;
}

ReplayLogEntry::~ReplayLogEntry() {
  if (!sink_) return;
  try {
    sink_(operation_, parameters_, result_ ? resultText_ : std::string("EXCEPTION"));
  } catch (...) {
    // A log must never turn a finished operation into a failed one.
  }
}

void ReplayLogEntry::resultOk() { setResult("OK"); }

void ReplayLogEntry::resultErr(const QarError& error) {
  setResult("ERROR status=" + std::to_string(static_cast<unsigned>(error.status())));
}

void ReplayLogEntry::setResult(std::string text) {
  if (result_) return;
  result_ = true;
  if (sink_) resultText_ = std::move(text);
}

bool ReplayLog::isLogging() const { return logging_.load(std::memory_order_acquire); }

std::string ReplayLog::status() const { return isLogging() ? "logging" : "not logging"; }

void ReplayLog::setSink(ReplayLogSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
  logging_.store(static_cast<bool>(sink_), std::memory_order_release);
}

ReplayLogSink ReplayLog::currentSink() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_;
}

}  // namespace qar
