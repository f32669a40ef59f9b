#include "mount/daemon_logger.h"

#include <syslog.h>

#include <utility>

namespace qar {

DaemonLogger::DaemonLogger(std::ostream* standardError, int minSeverity, TimePrecision precision,
                           SyslogLogger::Writer writer)
    : AbstractLevelAwareLogger(minSeverity), standardError_(standardError, precision), writer_(std::move(writer)) {
  if (!writer_) {
    writer_ = [](int priority, const std::string& message) { ::syslog(priority, "%s", message.c_str()); };
  }
}

DaemonLogger::~DaemonLogger() {
  std::lock_guard<std::mutex> lock(teeMutex_);
  // A daemon that ends before its outcome was known (stopped while starting) leaves what it held
  // where its parent still reads.
  writeHeld();
  if (onSystemLog_) ::closelog();
}

BasicMessageBuilder<char> DaemonLogger::getEntryBuilder(int severity) {
  if (severity < minSeverity_.load(std::memory_order_relaxed)) return BasicMessageBuilder<char>(nullptr);
  return BasicMessageBuilder<char>([this, severity](std::string text) { emit(severity, text); });
}

std::string DaemonLogger::status() {
  std::lock_guard<std::mutex> lock(teeMutex_);
  return onSystemLog_ ? "logging to syslog" : "logging to unknown stream";
}

void DaemonLogger::switchToSystemLog() {
  std::lock_guard<std::mutex> lock(teeMutex_);
  onSystemLog_ = true;
  writeHeld();
}

void DaemonLogger::holdQuietLines() {
  std::lock_guard<std::mutex> lock(teeMutex_);
  holding_ = true;
}

void DaemonLogger::write(int severity, const std::string& tagged) {
  if (onSystemLog_) {
    writer_(LogSeverity::syslogPriority(severity), tagged);
  } else {
    standardError_.log(tagged);
  }
}

void DaemonLogger::writeHeld() {
  if (!holding_) return;
  holding_ = false;
  for (const auto& [severity, tagged] : held_) write(severity, tagged);
  if (heldDropped_ > 0) {
    write(LogSeverity::kWarning, "[WARNING] " + std::to_string(heldDropped_) + " more start-up lines were not kept");
  }
  held_.clear();
  held_.shrink_to_fit();
  heldDropped_ = 0;
}

void DaemonLogger::emit(int severity, const std::string& text) {
  const std::string tagged = std::string("[") + LogSeverity::name(severity) + "] " + text;
  std::lock_guard<std::mutex> lock(teeMutex_);
  if (holding_ && severity < LogSeverity::kWarning) {
    if (held_.size() < kMaxHeldLines) {
      held_.emplace_back(severity, tagged);
    } else {
      ++heldDropped_;
    }
  } else {
    writeHeld();
    write(severity, tagged);
  }
  if (teeLogger_) teeLogger_->log(tagged);
}

}  // namespace qar
