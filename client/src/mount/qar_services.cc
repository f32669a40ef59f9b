#include "mount/qar_services.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "data/data_control_files.h"
#include "diagnostics/diagnostics_control_files.h"
#include "mount/data_options.h"
#include "qar_common/core/exceptions.h"
#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"

namespace qar {

QarServices::Options QarServices::Options::fromConfiguration() {
  Options options;
  options.configuration = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
  if (options.configuration == nullptr) {
    throw Exception("The client's services need the FUSE client's configuration record");
  }
  options.data = dataServiceOptions(*options.configuration);
  options.benchmark = benchmarkServiceOptions(*options.configuration);
  return options;
}

const UnixConfiguration& QarServices::Options::record() const {
  if (configuration == nullptr) throw Exception("The client's services need a configuration record");
  return *configuration;
}

QarServices::QarServices(std::function<void()> fatalErrorHook, LockSemantics lockSemantics, const Options& options)
    : configuration_(options.record()),
      mountPoint_(absolutePath(configuration_.mountPoint)),
      dataEnvironment_(std::make_unique<DataEnvironment>(ChunkserverConnections::getPool(),
                                                         ConnectionLimiter::instance(), &configuration_.checkReadCrc,
                                                         *options.clock)),
      masterClient_(std::make_unique<MasterClient>(std::move(fatalErrorHook), options.connection)),
      replayLog_(std::make_unique<ReplayLog>(mountPoint_)),
      metadataChangesLog_(std::make_unique<Oplog<char>>(kMetadataChangesLogCapacity)),
      dataService_(std::make_unique<DataService>(*masterClient_, *replayLog_, lockSemantics, *dataEnvironment_,
                                                 options.data)),
      metadataService_(std::make_unique<MetadataService>(*dataService_, *masterClient_, *replayLog_,
                                                         *metadataChangesLog_, configuration_, *options.clock)),
      benchmarkService_(std::make_unique<BenchmarkService>(*masterClient_, *dataEnvironment_, options.benchmark)),
      masterProxy_(configuration_.masterProxy
                       ? std::make_unique<MasterProxy>(*metadataService_, *dataService_, *masterClient_,
                                                       options.masterProxy.value_or(MasterProxy::Options::fromConfiguration()))
                       : nullptr),
      controlFiles_(std::make_unique<ControlFileMap>()) {
  fillControlFiles();
}

std::string QarServices::absolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) throw Exception("cannot make the path '" + path + "' absolute: " + error.message());
  return absolute.lexically_normal().string();
}

QarServices::~QarServices() {
  // Members go in the reverse of their declaration: the control files first, the master client last.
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
