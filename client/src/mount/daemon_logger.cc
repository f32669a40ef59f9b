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
}

void DaemonLogger::emit(int severity, const std::string& text) {
  const std::string tagged = std::string("[") + LogSeverity::name(severity) + "] " + text;
  std::lock_guard<std::mutex> lock(teeMutex_);
  if (onSystemLog_) {
    writer_(LogSeverity::syslogPriority(severity), tagged);
  } else {
    standardError_.log(tagged);
  }
  if (teeLogger_) teeLogger_->log(tagged);
}

}  // namespace qar
