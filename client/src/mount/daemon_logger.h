// The log of a client started with the log target "-" (standard error). A daemon's standard error
// is the pipe to its waiting parent, which carries the start-up lines to the terminal; once the
// parent has been released that pipe is gone, and every later line (chunkserver warnings, failovers,
// lost writes) would be lost. The daemon then switches this logger to the system log.
//
// A daemon that comes up well prints nothing on the terminal, like every mount: from
// holdQuietLines() on, lines below WARNING wait in memory. The switch writes them to the system log,
// where the lines after them go; a line of WARNING or above first writes them out where it goes
// itself and ends the holding, so that a start-up that fails shows everything that led to it; so
// does the logger's end while it still holds lines. A held line keeps the time it was made at: on
// standard error as every line's time, in the system log (which stamps its own time of receipt) in
// front of its severity.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "qar_common/core/logging.h"

namespace qar {

// Owns the held lines (standard error itself is not owned) and, once switched, writes each line to
// the system log through `writer` ("[<SEVERITY>] <text>" at the severity's priority), which the
// caller opened first. Any thread may log, tee and read the status while another switches; the
// switch happens once and is never undone. Throws nothing of its own.
class DaemonLogger : public AbstractLevelAwareLogger {
 public:
  // The time of a line as written in front of it; the default reads the wall clock.
  using Stamp = std::function<std::string()>;

  // A null writer passes lines to syslog(3); a null stamp is timestampString(precision).
  DaemonLogger(std::ostream* standardError, int minSeverity, TimePrecision precision,
               SyslogLogger::Writer writer = nullptr, Stamp stamp = nullptr);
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
  struct Line {
    int severity;
    std::string time;  // when it was made
    std::string tagged;
  };
  // Each under teeMutex_.
  void write(const Line& line, bool held);
  void writeHeld();
  void emit(int severity, const std::string& text);

  std::ostream* standardError_;
  SyslogLogger::Writer writer_;
  Stamp stamp_;
  // Guarded by teeMutex_.
  bool onSystemLog_ = false;
  bool holding_ = false;
  std::vector<Line> held_;
  size_t heldDropped_ = 0;
};

}  // namespace qar
