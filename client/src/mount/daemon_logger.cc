/*
 * Turns log entries at or above the threshold into a time and a tagged text, written to standard
 * error or, after the switch, to the system log. An entry's builder passes its text to emit(),
 * which tees it and then holds it or writes it through write(). teeMutex_ guards the destination
 * flag, the held lines and the writing, so lines from several threads do not mix.
 */
#include "mount/daemon_logger.h"

#include <syslog.h>

#include <utility>

namespace qar {

DaemonLogger::DaemonLogger(std::ostream* standardError, int minSeverity, TimePrecision precision,
                           SyslogLogger::Writer writer, Stamp stamp)
    : AbstractLevelAwareLogger(minSeverity),
      standardError_(standardError),
      writer_(std::move(writer)),
      stamp_(std::move(stamp)) {
  if (!writer_) {
    // The fixed "%s" keeps a percent sign in a message from being read as a format.
    writer_ = [](int priority, const std::string& message) { ::syslog(priority, "%s", message.c_str()); };
  }
  if (!stamp_) stamp_ = [precision] { return timestampString(precision); };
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
  // Set before writeHeld(), since write() picks the destination by this flag; the other way round
  // the held lines would go to standard error.
  onSystemLog_ = true;
  writeHeld();
}

void DaemonLogger::holdQuietLines() {
  std::lock_guard<std::mutex> lock(teeMutex_);
  holding_ = true;
}

void DaemonLogger::write(const Line& line, bool held) {
  if (onSystemLog_) {
    writer_(LogSeverity::syslogPriority(line.severity), held ? line.time + " " + line.tagged : line.tagged);
  } else if (standardError_ != nullptr) {
    *standardError_ << line.time << ' ' << line.tagged << '\n';
    standardError_->flush();
  }
}

void DaemonLogger::writeHeld() {
  if (!holding_) return;
  holding_ = false;
  for (const Line& line : held_) write(line, true);
  // With 1003 quiet lines held back, 1000 are written above and this line reports 3.
  if (heldDropped_ > 0) {
    write({LogSeverity::kWarning, stamp_(),
           "[WARNING] " + std::to_string(heldDropped_) + " more start-up lines were not kept"},
          false);
  }
  held_.clear();
  held_.shrink_to_fit();
  heldDropped_ = 0;
}

void DaemonLogger::emit(int severity, const std::string& text) {
  const std::string escaped = logEntryText(text);
  std::lock_guard<std::mutex> lock(teeMutex_);
  // Stamped under the lock, so that the times of the lines written one after another never go back.
  Line line{severity, stamp_(), std::string("[") + LogSeverity::name(severity) + "] " + escaped};
  // Teed even when the line is then held, and before the move below empties it.
  if (teeLogger_) teeLogger_->log(line.tagged);
  if (holding_ && severity < LogSeverity::kWarning) {
    if (held_.size() < kMaxHeldLines) {
      held_.push_back(std::move(line));
    } else {
      ++heldDropped_;
    }
  } else {
    writeHeld();
    write(line, false);
  }
}

}  // namespace qar
