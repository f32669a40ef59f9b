/*
 * Makes the special files and hands each one, with its ownership, to the control-file map under
 * its path. Registration comes in two steps so that the caller can block paths in between. The
 * files work on the logs, client and configuration passed in, or on process-wide instances. The
 * log control files get their mount point and time precision from one helper, so they follow the
 * same rules.
 */
#include "diagnostics/diagnostics_control_files.h"

#include <memory>

#include "diagnostics/dev_zero_special_file.h"
#include "diagnostics/execution_log.h"
#include "diagnostics/log_control_special_file.h"
#include "diagnostics/log_special_file.h"
#include "diagnostics/params_special_file.h"
#include "diagnostics/performance_monitor_special_file.h"
#include "diagnostics/usage_stats_file.h"
#include "diagnostics/watch_stats_file.h"

namespace qar {

namespace {

// The precision is chosen when the files are registered: `logMicroseconds` must be set by then.
LogControlOptions logControlOptions(const Configuration& configuration, const std::string& mountPoint) {
  return {mountPoint,
          configuration.logMicroseconds ? TimePrecision::kMicroseconds : TimePrecision::kSeconds};
}

}  // namespace

void registerServiceControlFiles(ControlFileMap& map, const MasterClient& masterClient, ReplayLog& replayLog,
                                 Oplog<char>& metadataChangesLog, const Configuration& configuration,
                                 const std::string& mountPoint) {
  const LogControlOptions options = logControlOptions(configuration, mountPoint);
  map.insert("/.-stats", std::make_unique<UsageStatsFile>());
  map.insert("/.-watch", std::make_unique<WatchStatsFile>());
  map.insert("/.-replayctl", std::make_unique<LogControlSpecialFile<ReplayLog>>(replayLog, "replay log", options));
  map.insert("/.-master-connections", masterClient.getMasterConnectionsFile());
  // The same file class as "/.-oplog", over the other log. Both logs have the same type, so the
  // compiler would not notice if they were swapped.
  map.insert("/.-metachanges", std::make_unique<Oplog<char>::OplogFile>(metadataChangesLog));
  map.insert("/.-params", std::make_unique<ParamsSpecialFile>(masterClient, configuration));
  map.insert("/.-performance-monitor", std::make_unique<PerformanceMonitorSpecialFile>());
  map.insert("/.-log", std::make_unique<LogSpecialFile>());
  // The level-aware variant, because this log also takes a "severity" command beside "start" and
  // "stop".
  map.insert("/.-logctl", std::make_unique<LevelAwareLogControlSpecialFile<LoggerProvider>>(
                              LoggerProvider::providerInstance(), "log", options));
  map.insert("/.-execlogctl", std::make_unique<LogControlSpecialFile<ExecutionLog>>(ExecutionLog::instance(),
                                                                                    "execution log", options));
  map.insert("/.-devzero", std::make_unique<DevZeroSpecialFile>());
}

void registerOperationLogControlFiles(ControlFileMap& map, Oplog<char>& operationLog,
                                      const Configuration& configuration, const std::string& mountPoint) {
  // Inserted after any blocking, so a blocked "/.-oplog" is served all the same.
  map.insert("/.-oplog", std::make_unique<Oplog<char>::OplogFile>(operationLog));
  map.insert("/.-oplogctl",
             std::make_unique<LogControlSpecialFile<Oplog<char>>>(operationLog, "oplog",
                                                                  logControlOptions(configuration, mountPoint)));
}

}  // namespace qar
