// Every long-lived service of the client, built in dependency order and destroyed in reverse.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/control_file_map.h"
#include "data/benchmark_service.h"
#include "data/data_environment.h"
#include "data/data_service.h"
#include "data/heap_trimmer.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "master/master_client.h"
#include "master/master_connection.h"
#include "metadata/metadata_service.h"
#include "mount/client_environment.h"
#include "mount/unix_configuration.h"
#include "proxy/master_proxy.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/locked_range.h"

namespace qar {

// Owns, in construction order: the client environment (the clock, the histograms and the chunkserver
// connections the services share), the heap trimmer that gives the allocator's bulk frees back to
// the system, the data layers' environment on it (block memory, buffer pools, S3 clients),
// the master client, the replay log, the metadata-change log, the data
// service, the metadata service, the benchmark service, the master proxy (only with `master-proxy`
// on) and the map of control files served inside the mount.
//
// The mount point is made absolute once, here, against the working directory of the moment and by
// its name alone (the volume is mounted but not yet served, so nothing on it may be resolved): the
// logs that must not write into the mount compare their targets with it later, from whatever
// directory the process then has.
//
// Construction and destruction run on one thread while nothing else uses the services; afterwards
// the accessors may be called from any thread (the services guard themselves, the map is only read).
// The constructor throws whatever a service's constructor throws, having destroyed what it built.
class QarServices {
 public:
  // What the services are built with; qarServicesOptions() (mount/client_options.h) gives the
  // product's.
  struct Options {
    // Must outlive the services; the record the control files show and change.
    const UnixConfiguration* configuration = nullptr;
    ClientEnvironment::Options environment;
    // Its socket options and chunkserver statistics are replaced by the environment's.
    MasterClient::Options master;
    MetadataService::Options metadata;
    DataService::Options data;
    // Its threshold is the residual memory size.
    HeapTrimmer::Options heapTrimmer;
    BenchmarkService::Options benchmark;
    Clock* clock = &realClock();
    // The master proxy's, used when the record has `master-proxy` on; empty: the record's own.
    std::optional<MasterProxy::Options> masterProxy;

    // The record; throws Exception when there is none.
    const UnixConfiguration& record() const;
  };

  static constexpr uint64_t kMetadataChangesLogCapacity = 16 * 1024 * 1024;

  // `fatalErrorHook` reaches the master connection, which calls it when its session is lost for
  // good. `lockSemantics` is handed to the data service.
  QarServices(std::function<void()> fatalErrorHook, LockSemantics lockSemantics, const Options& options);
  ~QarServices();
  QarServices(const QarServices&) = delete;
  QarServices& operator=(const QarServices&) = delete;

  ClientEnvironment& environment() { return *environment_; }
  DataEnvironment& dataEnvironment() { return *dataEnvironment_; }
  MasterClient& masterClient() { return *masterClient_; }
  ReplayLog& replayLog() { return *replayLog_; }
  Oplog<char>& metadataChangesLog() { return *metadataChangesLog_; }
  DataService& dataService() { return *dataService_; }
  MetadataService& metadataService() { return *metadataService_; }
  BenchmarkService& benchmarkService() { return *benchmarkService_; }
  // Null without `master-proxy`, and once destroyMasterProxy ran.
  MasterProxy* masterProxy() { return masterProxy_.get(); }
  // Ends the tools' connections; the first step of the client's shutdown.
  void destroyMasterProxy() { masterProxy_.reset(); }
  ControlFileMap& controlFiles() { return *controlFiles_; }
  const ControlFileMap& controlFiles() const { return *controlFiles_; }
  const UnixConfiguration& configuration() const { return configuration_; }
  // The record's mount point made absolute ("" when there is none).
  const std::string& mountPoint() const { return mountPoint_; }

  // `path` joined to the working directory when it is relative, with "." and ".." taken by name;
  // nothing is resolved on the file system. An empty one stays empty. Throws Exception when the
  // working directory cannot be had.
  static std::string absolutePath(const std::string& path);

 private:
  void fillControlFiles();

  const UnixConfiguration& configuration_;
  const std::string mountPoint_;
  // In construction order, so that they are destroyed in the reverse.
  std::unique_ptr<ClientEnvironment> environment_;
  std::unique_ptr<HeapTrimmer> heapTrimmer_;
  std::unique_ptr<DataEnvironment> dataEnvironment_;
  std::unique_ptr<MasterClient> masterClient_;
  std::unique_ptr<ReplayLog> replayLog_;
  std::unique_ptr<Oplog<char>> metadataChangesLog_;
  std::unique_ptr<DataService> dataService_;
  std::unique_ptr<MetadataService> metadataService_;
  std::unique_ptr<BenchmarkService> benchmarkService_;
  std::unique_ptr<MasterProxy> masterProxy_;
  std::unique_ptr<ControlFileMap> controlFiles_;
};

}  // namespace qar
