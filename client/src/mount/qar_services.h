// Every long-lived service of the client, built in dependency order and destroyed in reverse.
#pragma once

#include <functional>
#include <memory>

#include "data/data_service.h"
#include "diagnostics/control_file_map.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "master/master_client.h"
#include "master/master_connection.h"
#include "metadata/metadata_service.h"
#include "mount/unix_configuration.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/locked_range.h"

namespace qar {

// Owns, in construction order: the master client, the replay log, the metadata-change log, the data
// service, the metadata service and the map of control files served inside the mount. The
// benchmark service and the master proxy take their places between the metadata service and the map
// when they exist; until then their slots stay empty.
//
// Construction and destruction run on one thread while nothing else uses the services; afterwards
// the accessors may be called from any thread (the services guard themselves, the map is only read).
// The constructor throws whatever a service's constructor throws, having destroyed what it built.
class QarServices {
 public:
  // What the services are built with; fromConfiguration() gives the product's.
  struct Options {
    // Must outlive the services; every service reads its options from it.
    const UnixConfiguration* configuration = nullptr;
    MasterConnection::Options connection = MasterConnection::defaultOptions();
    DataService::Options data;
    Clock* clock = &realClock();

    // The published record (`gConfiguration`, which must hold a UnixConfiguration) and the
    // services' own defaults.
    static Options fromConfiguration();
    // The record; throws Exception when there is none.
    const UnixConfiguration& record() const;
  };

  static constexpr uint64_t kMetadataChangesLogCapacity = 16 * 1024 * 1024;

  // `fatalErrorHook` reaches the master connection, which calls it when its session is lost for
  // good. `lockSemantics` is handed to the data service.
  QarServices(std::function<void()> fatalErrorHook, LockSemantics lockSemantics,
              const Options& options = Options::fromConfiguration());
  ~QarServices();
  QarServices(const QarServices&) = delete;
  QarServices& operator=(const QarServices&) = delete;

  MasterClient& masterClient() { return *masterClient_; }
  ReplayLog& replayLog() { return *replayLog_; }
  Oplog<char>& metadataChangesLog() { return *metadataChangesLog_; }
  DataService& dataService() { return *dataService_; }
  MetadataService& metadataService() { return *metadataService_; }
  ControlFileMap& controlFiles() { return *controlFiles_; }
  const ControlFileMap& controlFiles() const { return *controlFiles_; }
  const UnixConfiguration& configuration() const { return configuration_; }

 private:
  void fillControlFiles();

  const UnixConfiguration& configuration_;
  // In construction order, so that they are destroyed in the reverse.
  std::unique_ptr<MasterClient> masterClient_;
  std::unique_ptr<ReplayLog> replayLog_;
  std::unique_ptr<Oplog<char>> metadataChangesLog_;
  std::unique_ptr<DataService> dataService_;
  std::unique_ptr<MetadataService> metadataService_;
  std::unique_ptr<ControlFileMap> controlFiles_;
};

}  // namespace qar
