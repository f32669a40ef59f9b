/*
 * Builds the client's services on one another, wires them together by reference and publishes
 * their control files. The constructor first settles the configuration record and the absolute
 * mount point, then creates the environment, on which the data layers and the master client rest;
 * the data service comes next, and the metadata service takes it as an argument. Each step
 * dereferences pointers set by earlier ones, so the order of the members in the class is part of
 * the design. The control file map is filled last, once the services it refers to exist.
 */
#include "mount/qar_services.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "data/data_control_files.h"
#include "diagnostics/diagnostics_control_files.h"
#include "mount/client_options.h"
#include "qar_common/core/exceptions.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"

namespace qar {

namespace {

// The master client's options with what the environment shares: the sockets' options and the
// chunkserver table that learns the chunkservers' versions.
MasterClient::Options masterOptions(const QarServices::Options& options, ClientEnvironment& environment) {
  MasterClient::Options master = options.master;
  master.connection.socket = environment.socketOptions();
  // A pointer into the environment, not a copy: the environment must outlive the master client,
  // which the member order ensures.
  master.chunkserverStatistics = &environment.chunkservers().statistics();
  return master;
}

}  // namespace

// The constructor's first initializer calls this, so a missing record throws before any service is
// built.
const UnixConfiguration& QarServices::Options::record() const {
  if (configuration == nullptr) throw Exception("The client's services need a configuration record");
  return *configuration;
}

// Initializers run in the order the members are declared in the class, whatever their order here.
// Moving a member above one it dereferences would make it use a pointer not yet set.
QarServices::QarServices(std::function<void()> fatalErrorHook, LockSemantics lockSemantics, const Options& options)
    : configuration_(options.record()),
      mountPoint_(absolutePath(configuration_.mountPoint)),
      environment_(std::make_unique<ClientEnvironment>(options.environment, *options.clock)),
      heapTrimmer_(std::make_unique<HeapTrimmer>(options.heapTrimmer, environment_->clock())),
      dataEnvironment_(std::make_unique<DataEnvironment>(environment_->chunkservers(), &configuration_.checkReadCrc,
                                                         environment_->clock())),
      masterClient_(std::make_unique<MasterClient>(std::move(fatalErrorHook), masterOptions(options, *environment_))),
      replayLog_(std::make_unique<ReplayLog>(mountPoint_)),
      metadataChangesLog_(std::make_unique<Oplog<char>>(kMetadataChangesLogCapacity)),
      dataService_(std::make_unique<DataService>(*masterClient_, *replayLog_, lockSemantics, *dataEnvironment_,
                                                 options.data)),
      metadataService_(std::make_unique<MetadataService>(*dataService_, *masterClient_, *replayLog_,
                                                         *metadataChangesLog_, options.metadata,
                                                         environment_->clock())),
      benchmarkService_(std::make_unique<BenchmarkService>(*masterClient_, *dataEnvironment_, options.benchmark)),
      masterProxy_(configuration_.masterProxy
                       ? std::make_unique<MasterProxy>(*metadataService_, *dataService_, *masterClient_,
                                                       options.masterProxy.value_or(masterProxyOptions(configuration_)))
                       : nullptr),
      controlFiles_(std::make_unique<ControlFileMap>()) {
  fillControlFiles();
}

std::string QarServices::absolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // The error_code overload is used so that a failure leaves as the client's own Exception, with
  // the path in its text, and not as a filesystem_error.
  if (error) throw Exception("cannot make the path '" + path + "' absolute: " + error.message());
  // Works on the text alone: "/a/link/../b" becomes "/a/b" even where link is a symbolic link to
  // another directory.
  return absolute.lexically_normal().string();
}

QarServices::~QarServices() {
  // Members go in the reverse of their declaration: the control files first, the environment last.
}

void QarServices::fillControlFiles() {
  // Blocked paths go in after every service's file, so that one may hide any of them; the client's
  // operation-log files come after and cannot be hidden.
  registerServiceControlFiles(*controlFiles_, *masterClient_, *replayLog_, *metadataChangesLog_, configuration_,
                              mountPoint_);
  registerDataControlFiles(*controlFiles_, *dataService_, *benchmarkService_);
  controlFiles_->blockPaths(configuration_.blockFiles);
}

}  // namespace qar
