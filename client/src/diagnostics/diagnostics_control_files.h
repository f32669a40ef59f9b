// The control files of the logs, statistics and parameters, put into the mount's control-file map.
#pragma once

#include <string>

#include "config/configuration.h"
#include "control/control_file_map.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "master/master_client.h"

namespace qar {

// Whoever assembles the map calls these in the map's order: registerServiceControlFiles with the
// files of the other services ("/.-locks", "/.-open-files", "/.-qos", "/.-benchmark"), then
// ControlFileMap::blockPaths for the "block-files" option, which may hide any of them, then
// registerOperationLogControlFiles, whose files no blocked path hides.
//
// The files refer to what they are given, which must outlive the map. `mountPoint` is the mount
// that the process log's tee and the operation log's file must stay out of; it is resolved each time
// a start is checked, from the daemon's working directory ("/"), where a relative one given on the
// command line matches nothing, so the caller hands it in absolute. The configuration gives the
// tee's time precision ("log-microseconds").
// Called while the client is built, on one thread; throw only std::bad_alloc.

// "/.-stats", "/.-watch", "/.-replayctl", "/.-master-connections", "/.-metachanges" (over the
// metadata-change log), "/.-params", "/.-performance-monitor", "/.-log", "/.-logctl",
// "/.-execlogctl" (over the process's execution log) and "/.-devzero".
void registerServiceControlFiles(ControlFileMap& map, const MasterClient& masterClient, ReplayLog& replayLog,
                                 Oplog<char>& metadataChangesLog, const Configuration& configuration,
                                 const std::string& mountPoint);

// "/.-oplog" and "/.-oplogctl" over the operation log.
void registerOperationLogControlFiles(ControlFileMap& map, Oplog<char>& operationLog,
                                      const Configuration& configuration, const std::string& mountPoint);

}  // namespace qar
