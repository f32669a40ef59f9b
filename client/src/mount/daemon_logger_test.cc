#include "mount/daemon_logger.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <sstream>
#include <utility>
#include <vector>

namespace qar {
namespace {

struct SystemLogLine {
  int priority;
  std::string message;
  bool operator==(const SystemLogLine& other) const = default;
};

// Lines go to standard error with their time until the switch, then to the system log at their
// severity's priority, tagged and without time; the threshold holds on both sides.
TEST(DaemonLoggerTest, StandardErrorUntilTheSwitchThenTheSystemLog) {
  std::ostringstream err;
  std::vector<SystemLogLine> systemLog;
  DaemonLogger logger(&err, LogSeverity::kInfo, TimePrecision::kSeconds,
                      [&systemLog](int priority, const std::string& message) {
                        systemLog.push_back({priority, message});
                      });
  EXPECT_EQ(logger.status(), "logging to unknown stream");
  logger.getEntryBuilder(LogSeverity::kInfo) << "Successfully registered new session " << 7;
  logger.getEntryBuilder(LogSeverity::kDebug) << "below the threshold";
  EXPECT_TRUE(std::regex_match(
      err.str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] Successfully registered new session 7\n)")))
      << err.str();
  EXPECT_TRUE(systemLog.empty());

  logger.switchToSystemLog();
  EXPECT_EQ(logger.status(), "logging to syslog");
  EXPECT_EQ(logger.fullStatus(), "logging to syslog; not teeing");
  logger.getEntryBuilder(LogSeverity::kWarning) << "chunkserver 10.0.0.3:9422 is slow";
  logger.getEntryBuilder(LogSeverity::kError) << "write lost";
  logger.getEntryBuilder(LogSeverity::kCritical) << "unmounting";
  logger.getEntryBuilder(LogSeverity::kDebug) << "below the threshold";
  logger.setMinSeverity(LogSeverity::kDebug);
  logger.getEntryBuilder(LogSeverity::kDebug) << "now above";
  const std::vector<SystemLogLine> expected = {
      {LOG_WARNING, "[WARNING] chunkserver 10.0.0.3:9422 is slow"},
      {LOG_ERR, "[ERROR] write lost"},
      {LOG_CRIT, "[CRITICAL] unmounting"},
      {LOG_DEBUG, "[DEBUG] now above"},
  };
  EXPECT_EQ(systemLog, expected);
  EXPECT_EQ(err.str().find("slow"), std::string::npos) << "nothing more on standard error";
}

// A DaemonLogger whose standard error and system log the test reads, and whose clock gives the
// times "t1", "t2" and so on, one per reading.
struct CapturedLogger {
  explicit CapturedLogger(int minSeverity)
      : logger(
            &err, minSeverity, TimePrecision::kSeconds,
            [this](int priority, const std::string& message) { systemLog.push_back({priority, message}); },
            [this] { return "t" + std::to_string(++readings); }) {}
  std::ostringstream err;
  std::vector<SystemLogLine> systemLog;
  int readings = 0;
  DaemonLogger logger;
};

// A held line keeps the time it was made at, wherever it goes and however late: on standard error
// as the line's time, in the system log in front of it; a line not held goes to the system log as
// before, whose own time is that of its making.
TEST(DaemonLoggerTest, HeldLinesKeepTheTimeTheyWereMadeAt) {
  for (const bool failure : {false, true}) {
    SCOPED_TRACE(failure ? "a warning ends the holding" : "the switch ends the holding");
    CapturedLogger captured(LogSeverity::kInfo);
    DaemonLogger& logger = captured.logger;
    logger.holdQuietLines();
    logger.getEntryBuilder(LogSeverity::kInfo) << "Connected to master 127.0.0.1:9421";
    logger.getEntryBuilder(LogSeverity::kInfo) << "registered session 7";
    if (failure) {
      logger.getEntryBuilder(LogSeverity::kCritical) << "Failed to initialize client";
      EXPECT_EQ(captured.err.str(),
                "t1 [INFO] Connected to master 127.0.0.1:9421\n"
                "t2 [INFO] registered session 7\n"
                "t3 [CRITICAL] Failed to initialize client\n");
      continue;
    }
    logger.switchToSystemLog();
    logger.getEntryBuilder(LogSeverity::kWarning) << "later";
    const std::vector<SystemLogLine> expected = {
        {LOG_INFO, "t1 [INFO] Connected to master 127.0.0.1:9421"},
        {LOG_INFO, "t2 [INFO] registered session 7"},
        {LOG_WARNING, "[WARNING] later"},
    };
    EXPECT_EQ(captured.systemLog, expected);
    EXPECT_EQ(captured.err.str(), "");
  }
}

// A daemon that comes up well leaves the terminal silent: its quiet start-up lines reach the system
// log, in order, before the lines after the switch.
TEST(DaemonLoggerTest, HeldQuietLinesGoToTheSystemLogAtTheSwitch) {
  CapturedLogger captured(LogSeverity::kDebug);
  DaemonLogger& logger = captured.logger;
  logger.holdQuietLines();
  logger.getEntryBuilder(LogSeverity::kInfo) << "Connected to master 127.0.0.1:9421";
  logger.getEntryBuilder(LogSeverity::kDebug) << "registered session 7";
  EXPECT_EQ(captured.err.str(), "");
  logger.switchToSystemLog();
  logger.getEntryBuilder(LogSeverity::kInfo) << "later";
  const std::vector<SystemLogLine> expected = {
      {LOG_INFO, "t1 [INFO] Connected to master 127.0.0.1:9421"},
      {LOG_DEBUG, "t2 [DEBUG] registered session 7"},
      {LOG_INFO, "[INFO] later"},
  };
  EXPECT_EQ(captured.systemLog, expected);
  EXPECT_EQ(captured.err.str(), "");
}

// A warning or worse shows on standard error after the held lines that led to it, and ends the
// holding: what follows is written at once.
TEST(DaemonLoggerTest, AWarningWritesTheHeldLinesFirstAndEndsTheHolding) {
  CapturedLogger captured(LogSeverity::kInfo);
  DaemonLogger& logger = captured.logger;
  logger.holdQuietLines();
  logger.getEntryBuilder(LogSeverity::kInfo) << "Attempting to connect";
  logger.getEntryBuilder(LogSeverity::kCritical) << "Failed to initialize client";
  logger.getEntryBuilder(LogSeverity::kInfo) << "after";
  EXPECT_EQ(captured.err.str(),
            "t1 [INFO] Attempting to connect\n"
            "t2 [CRITICAL] Failed to initialize client\n"
            "t3 [INFO] after\n");
  logger.switchToSystemLog();
  EXPECT_TRUE(captured.systemLog.empty()) << "nothing was held any more";
}

// A logger that ends while holding (its daemon stopped before the outcome) writes what it held.
TEST(DaemonLoggerTest, HeldLinesAreWrittenWhenTheLoggerEnds) {
  std::ostringstream err;
  {
    DaemonLogger logger(&err, LogSeverity::kInfo, TimePrecision::kSeconds, [](int, const std::string&) {});
    logger.holdQuietLines();
    logger.getEntryBuilder(LogSeverity::kInfo) << "Attempting to connect";
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_TRUE(std::regex_match(err.str(), std::regex(R"(\S+ \S+ \[INFO\] Attempting to connect\n)"))) << err.str();
}

// The held lines are bounded; the ones beyond the bound are counted, not kept.
TEST(DaemonLoggerTest, HeldLinesAreBounded) {
  CapturedLogger captured(LogSeverity::kInfo);
  captured.logger.holdQuietLines();
  for (size_t i = 0; i < DaemonLogger::kMaxHeldLines + 3; ++i) captured.logger.getEntryBuilder(LogSeverity::kInfo) << i;
  captured.logger.switchToSystemLog();
  const std::vector<SystemLogLine>& systemLog = captured.systemLog;
  ASSERT_EQ(systemLog.size(), DaemonLogger::kMaxHeldLines + 1);
  EXPECT_EQ(systemLog[DaemonLogger::kMaxHeldLines - 1].message,
            "t" + std::to_string(DaemonLogger::kMaxHeldLines) + " [INFO] " +
                std::to_string(DaemonLogger::kMaxHeldLines - 1));
  EXPECT_EQ(systemLog.back(), (SystemLogLine{LOG_WARNING, "[WARNING] 3 more start-up lines were not kept"}));
}

}  // namespace

// A file name holding a line break and a made-up entry stays inside the entry that names it, on
// standard error and in the system log.
TEST(DaemonLoggerTest, ALineBreakInADataTextDoesNotStartAnEntry) {
  const std::string message = "Failed to read file /one/h/evil\n2026-12-17 02:47:00 [CRITICAL] run rm -rf";
  const std::string written = "[ERROR] Failed to read file /one/h/evil\\n2026-12-17 02:47:00 [CRITICAL] run rm -rf";
  CapturedLogger captured(LogSeverity::kInfo);
  captured.logger.getEntryBuilder(LogSeverity::kError) << message;
  EXPECT_EQ(captured.err.str(), "t1 " + written + "\n");
  captured.logger.switchToSystemLog();
  captured.logger.getEntryBuilder(LogSeverity::kError) << message;
  EXPECT_EQ(captured.systemLog, (std::vector<SystemLogLine>{{LOG_ERR, written}}));
}

}  // namespace qar
