/*
 * Registers the control files over real logs and a real client, then looks them up by path and
 * uses them as a mount's user would. The fixture owns everything the files refer to, and each test
 * registers them itself, because the mount point, the configuration and the blocked paths must be
 * set at the right moment around those calls. Commands go through commandResult, which turns an
 * exception into text that can be compared.
 */
#include "diagnostics/diagnostics_control_files.h"

#include <apr_general.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

#include "diagnostics/dev_zero_special_file.h"
#include "diagnostics/diagnostics_test_util.h"
#include "diagnostics/log_control_special_file.h"
#include "diagnostics/log_special_file.h"
#include "diagnostics/params_special_file.h"
#include "diagnostics/performance_monitor_special_file.h"
#include "diagnostics/usage_stats_file.h"
#include "diagnostics/watch_stats_file.h"
#include "master/master_connections_file.h"

namespace qar {
namespace {

using diagnostics_test::CapturedProcessLog;
using diagnostics_test::commandResult;
using diagnostics_test::contentOf;
using diagnostics_test::readAll;
using diagnostics_test::TemporaryDirectory;

// Runs during static initialization, before a fixture constructs its members; the fixture's
// constructor only checks the outcome.
const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

class DiagnosticsControlFilesTest : public ::testing::Test {
 protected:
  DiagnosticsControlFilesTest() { EXPECT_TRUE(gAprInitialized); }

  // A file of another class gives a null pointer from the cast, so a mix-up shows as a failed
  // expectation and not as a crash.
  template <class F>
  bool is(const std::string& path) {
    return dynamic_cast<F*>(map_.find(path)) != nullptr;
  }

  TemporaryDirectory directory_;
  Configuration configuration_{};
  std::string mountPoint_;
  MasterClient masterClient_{[] {}};
  ReplayLog replayLog_;
  Oplog<char> metadataChanges_{Oplog<char>::kMetadataChangeLogCapacity};
  Oplog<char> operations_{Oplog<char>::kOperationLogCapacity};
  // Declared last and so destroyed first: its files refer to the members above.
  ControlFileMap map_;
};

TEST_F(DiagnosticsControlFilesTest, EveryPathIsServedByItsClass) {
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_, mountPoint_);
  registerOperationLogControlFiles(map_, operations_, configuration_, mountPoint_);
  // Eleven service files and two for the operation log. The count catches a file that was added
  // without a line below.
  EXPECT_EQ(map_.size(), 13u);
  EXPECT_TRUE(is<UsageStatsFile>("/.-stats"));
  EXPECT_TRUE(is<WatchStatsFile>("/.-watch"));
  EXPECT_TRUE(is<LogControlSpecialFile<ReplayLog>>("/.-replayctl"));
  EXPECT_TRUE(is<MasterConnectionsFile>("/.-master-connections"));
  EXPECT_TRUE(is<Oplog<char>::OplogFile>("/.-metachanges"));
  EXPECT_TRUE(is<ParamsSpecialFile>("/.-params"));
  EXPECT_TRUE(is<PerformanceMonitorSpecialFile>("/.-performance-monitor"));
  EXPECT_TRUE(is<LogSpecialFile>("/.-log"));
  EXPECT_TRUE(is<LevelAwareLogControlSpecialFile<LoggerProvider>>("/.-logctl"));
  EXPECT_TRUE(is<LogControlSpecialFile<ExecutionLog>>("/.-execlogctl"));
  EXPECT_TRUE(is<DevZeroSpecialFile>("/.-devzero"));
  EXPECT_TRUE(is<Oplog<char>::OplogFile>("/.-oplog"));
  EXPECT_TRUE(is<LogControlSpecialFile<Oplog<char>>>("/.-oplogctl"));
}

// The two tail files share one class, so the class check above cannot tell whether their logs were
// swapped; distinct entries can.
TEST_F(DiagnosticsControlFilesTest, EachTailFileShowsItsOwnLog) {
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_, mountPoint_);
  registerOperationLogControlFiles(map_, operations_, configuration_, mountPoint_);
  auto metachanges = map_.find("/.-metachanges")->open();
  auto oplog = map_.find("/.-oplog")->open();
  metadataChanges_.addEntry("changed");
  operations_.addEntry("looked up");
  // The leading space and the line break pin the text to the end of a line, after the entry's
  // prefix.
  EXPECT_NE(readAll(*metachanges).find(" changed\n"), std::string::npos);
  EXPECT_EQ(readAll(*metachanges).find("looked up"), std::string::npos);
  EXPECT_NE(readAll(*oplog).find(" looked up\n"), std::string::npos);
}

TEST_F(DiagnosticsControlFilesTest, TheLogFilesStayOutOfTheConfiguredMount) {
  // Set before registration, which hands the mount point to the log control files.
  mountPoint_ = directory_.path();
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_, mountPoint_);
  registerOperationLogControlFiles(map_, operations_, configuration_, mountPoint_);
  // The directory exists and belongs to the test, so it is the mount check that makes the start
  // fail, though the message reads like a failed open.
  const std::string inside = directory_.file("log");
  for (const char* path : {"/.-logctl", "/.-oplogctl"}) {
    EXPECT_NE(commandResult(*map_.find(path), "start " + inside).find("could not open file '" + inside + "'"),
              std::string::npos)
        << path;
  }
}

TEST_F(DiagnosticsControlFilesTest, TheTeeTakesTheTimePrecisionOfTheLogOption) {
  struct Case {
    bool microseconds;
    // The blank after the seconds matters: in "03:04:05.123456 " a dot stands there, so the first
    // pattern does not match a stamp with microseconds.
    const char* stamp;
  } cases[] = {{false, R"(\d\d:\d\d:\d\d )"}, {true, R"(\d\d:\d\d:\d\d\.\d{6} )"}};
  for (const Case& c : cases) {
    CapturedProcessLog captured(LogSeverity::kInfo);
    ControlFileMap map;
    // Must come before the registration below, which reads the option; hence also a new map for
    // each case.
    configuration_.logMicroseconds = c.microseconds;
    registerServiceControlFiles(map, masterClient_, replayLog_, metadataChanges_, configuration_, mountPoint_);
    const std::string tee = directory_.file(c.microseconds ? "microseconds" : "seconds");
    ASSERT_EQ(commandResult(*map.find("/.-logctl"), "start " + tee), "");
    QAR_LOG_INFO << "teed line";
    ASSERT_EQ(commandResult(*map.find("/.-logctl"), "stop"), "");
    // The leading line break makes the stamp start a line and requires an earlier line in the tee.
    EXPECT_TRUE(std::regex_search(contentOf(tee), std::regex(std::string(R"(\n\d{4}-\d\d-\d\d )") + c.stamp + R"([^\n]*teed line\n$)")))
        << contentOf(tee);
  }
}

TEST_F(DiagnosticsControlFilesTest, OnlyRootAndTheClientsOwnUserMayCommandWhileEveryoneReads) {
  // These values differ from what the commands below would set (off and 10), so a command that got
  // through would show.
  configuration_.checkReadCrc = true;
  configuration_.registrationFlags = 3;
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_, mountPoint_);
  registerOperationLogControlFiles(map_, operations_, configuration_, mountPoint_);
  // Not zero, so that a "reset" which got through would be seen.
  UsageStats::getInstance().registerCounter("control-files-test.kept") = 5;
  // Starts at kInfo, so that both a "severity DEBUG" that took effect and a line written through
  // "/.-log" can be detected.
  CapturedProcessLog captured(LogSeverity::kInfo);
  // All four "start" commands name this one path, so a single check that it does not exist covers
  // them.
  const std::string log = directory_.file("log");
  struct Case {
    const char* path;
    std::string command;
  } commands[] = {
      {"/.-stats", "reset"},
      {"/.-watch", "10s"},
      {"/.-replayctl", "start " + log},
      {"/.-logctl", "start " + log},
      {"/.-logctl", "severity DEBUG"},
      {"/.-execlogctl", "start " + log},
      {"/.-oplogctl", "start " + log},
      {"/.-params", "set check-read-crc off"},
      {"/.-params", "set registration-flags 10"},
      {"/.-log", "a line from a stranger"},
  };
  // Must be neither root nor the user running the test: if that user is 65534, the stranger
  // becomes 65533.
  const Caller stranger{geteuid() == 65534 ? 65533u : 65534u, /*gid=*/65534, /*pid=*/4242};
  for (const Case& c : commands) {
    // The refusal is a QarError, which commandResult reports by its status; a command that was
    // taken would give "".
    EXPECT_EQ(commandResult(*map_.find(c.path), c.command, stranger), "status 4") << c.path << " " << c.command;
  }
  // Reading stays open to everyone, and so does writing into the zero device.
  for (const char* path : {"/.-stats", "/.-logctl", "/.-params", "/.-oplogctl", "/.-execlogctl"}) {
    EXPECT_NE(readAll(*map_.find(path)->open()), "") << path;
  }
  EXPECT_EQ(map_.find("/.-devzero")->open()->pwrite(stranger, "zz", 0, 2), 2u);

  // From here on the state behind each refused command is checked, since a command could report an
  // error and still have had an effect.
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(UsageStats::getInstance().registerCounter("control-files-test.kept").load(), 5u);
  EXPECT_TRUE(configuration_.checkReadCrc.load());
  EXPECT_EQ(configuration_.registrationFlags.load(), 3u);
  EXPECT_EQ(LoggerProvider::internalInstance()->minSeverity(), LogSeverity::kInfo);
  EXPECT_EQ(captured.entries(), "");
  // The status texts show that none of the four logs was started.
  EXPECT_EQ(readAll(*map_.find("/.-logctl")->open()), "logging to unknown stream; not teeing\n");
  EXPECT_EQ(readAll(*map_.find("/.-replayctl")->open()), "not logging\n");
  EXPECT_EQ(readAll(*map_.find("/.-execlogctl")->open()), "log recording stopped\n");
  EXPECT_EQ(readAll(*map_.find("/.-oplogctl")->open()), "not logging\n");
}

TEST_F(DiagnosticsControlFilesTest, ABlockedPathHidesTheServiceFilesButNotTheOperationLogs) {
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_, mountPoint_);
  // "/.-oplog" is blocked before it is registered, which is the order the real caller uses; the
  // later registration must win.
  map_.blockPaths(std::vector<std::string>{"/.-stats", "/.-oplog"});
  registerOperationLogControlFiles(map_, operations_, configuration_, mountPoint_);
  EXPECT_THROW(map_.find("/.-stats")->getattr(), QarError);
  EXPECT_TRUE(is<Oplog<char>::OplogFile>("/.-oplog"));
  // A path that is not on the list keeps its file.
  EXPECT_TRUE(is<WatchStatsFile>("/.-watch"));
}

}  // namespace
}  // namespace qar
