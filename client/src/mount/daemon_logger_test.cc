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

}  // namespace
}  // namespace qar
