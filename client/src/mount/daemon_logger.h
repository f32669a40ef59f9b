// The log of a client started with the log target "-" (standard error). A daemon's standard error
// is the pipe to its waiting parent, which carries the start-up lines to the terminal; once the
// parent has been released that pipe is gone, and every later line (chunkserver warnings, failovers,
// lost writes) would be lost. The daemon then switches this logger to the system log.
//
// A daemon that comes up well prints nothing on the terminal, like every mount: from
// holdQuietLines() on, lines below WARNING wait in memory. The switch writes them to the system log,
// where the lines after them go; a line of WARNING or above first writes them out where it goes
// itself and ends the holding, so that a start-up that fails shows everything that led to it; so
// does the logger's end while it still holds lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/logging.h"

namespace qar {

// Owns the standard-error line writer (the stream itself is not owned), the held lines and, once switched, writes
// each line to the system log through `writer` ("[<SEVERITY>] <text>" at the severity's priority),
// which the caller opened first. Any thread may log, tee and read the status while another switches;
// the switch happens once and is never undone. Throws nothing of its own.
class DaemonLogger : public AbstractLevelAwareLogger {
 public:
  // A null writer passes lines to syslog(3).
  DaemonLogger(std::ostream* standardError, int minSeverity, TimePrecision precision,
               SyslogLogger::Writer writer = nullptr);
  ~DaemonLogger() override;

  BasicMessageBuilder<char> getEntryBuilder(int severity) override;
  // "logging to unknown stream" while on standard error, "logging to syslog" afterwards.
  std::string status() override;

  // Every later line goes to the system log, the held ones first.
  void switchToSystemLog();
  // Lines below WARNING are held from now on (see above).
  void holdQuietLines();

  // The most lines held; later quiet lines are counted, and the count is written after them.
  static constexpr size_t kMaxHeldLines = 1000;

 private:
  // Each under teeMutex_.
  void write(int severity, const std::string& tagged);
  void writeHeld();
  void emit(int severity, const std::string& text);

  BasicLogger<char> standardError_;
  SyslogLogger::Writer writer_;
  // Guarded by teeMutex_.
  bool onSystemLog_ = false;
  bool holding_ = false;
  std::vector<std::pair<int, std::string>> held_;
  size_t heldDropped_ = 0;
};

}  // namespace qar
