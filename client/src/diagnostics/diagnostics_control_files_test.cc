#include "diagnostics/diagnostics_control_files.h"

#include <apr_general.h>
#include <gtest/gtest.h>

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

using diagnostics_test::commandResult;
using diagnostics_test::readAll;
using diagnostics_test::TemporaryDirectory;

const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

class DiagnosticsControlFilesTest : public ::testing::Test {
 protected:
  DiagnosticsControlFilesTest() { EXPECT_TRUE(gAprInitialized); }

  template <class F>
  bool is(const std::string& path) {
    return dynamic_cast<F*>(map_.find(path)) != nullptr;
  }

  TemporaryDirectory directory_;
  Configuration configuration_{};
  MasterClient masterClient_{[] {}};
  ReplayLog replayLog_;
  Oplog<char> metadataChanges_{Oplog<char>::kMetadataChangeLogCapacity};
  Oplog<char> operations_{Oplog<char>::kOperationLogCapacity};
  ControlFileMap map_;
};

TEST_F(DiagnosticsControlFilesTest, EveryPathIsServedByItsClass) {
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_);
  registerOperationLogControlFiles(map_, operations_, configuration_);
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

TEST_F(DiagnosticsControlFilesTest, EachTailFileShowsItsOwnLog) {
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_);
  registerOperationLogControlFiles(map_, operations_, configuration_);
  auto metachanges = map_.find("/.-metachanges")->open();
  auto oplog = map_.find("/.-oplog")->open();
  metadataChanges_.addEntry("changed");
  operations_.addEntry("looked up");
  EXPECT_NE(readAll(*metachanges).find(" changed\n"), std::string::npos);
  EXPECT_EQ(readAll(*metachanges).find("looked up"), std::string::npos);
  EXPECT_NE(readAll(*oplog).find(" looked up\n"), std::string::npos);
}

TEST_F(DiagnosticsControlFilesTest, TheLogFilesStayOutOfTheConfiguredMount) {
  configuration_.mountPoint = directory_.path();
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_);
  registerOperationLogControlFiles(map_, operations_, configuration_);
  const std::string inside = directory_.file("log");
  for (const char* path : {"/.-logctl", "/.-oplogctl"}) {
    EXPECT_NE(commandResult(*map_.find(path), "start " + inside).find("could not open file '" + inside + "'"),
              std::string::npos)
        << path;
  }
}

TEST_F(DiagnosticsControlFilesTest, ABlockedPathHidesTheServiceFilesButNotTheOperationLogs) {
  registerServiceControlFiles(map_, masterClient_, replayLog_, metadataChanges_, configuration_);
  map_.blockPaths(std::vector<std::string>{"/.-stats", "/.-oplog"});
  registerOperationLogControlFiles(map_, operations_, configuration_);
  EXPECT_THROW(map_.find("/.-stats")->getattr(), QarError);
  EXPECT_TRUE(is<Oplog<char>::OplogFile>("/.-oplog"));
  EXPECT_TRUE(is<WatchStatsFile>("/.-watch"));
}

}  // namespace
}  // namespace qar
