#include "mount/qar_services.h"

#include <utility>

#include "diagnostics/diagnostics_control_files.h"
#include "qar_common/core/exceptions.h"

namespace qar {

QarServices::Options QarServices::Options::fromConfiguration() {
  Options options;
  options.configuration = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
  if (options.configuration == nullptr) {
    throw Exception("The client's services need the FUSE client's configuration record");
  }
  options.data = DataService::Options::fromConfiguration();
  return options;
}

const UnixConfiguration& QarServices::Options::record() const {
  if (configuration == nullptr) throw Exception("The client's services need a configuration record");
  return *configuration;
}

QarServices::QarServices(std::function<void()> fatalErrorHook, LockSemantics lockSemantics, const Options& options)
    : configuration_(options.record()),
      masterClient_(std::make_unique<MasterClient>(std::move(fatalErrorHook), options.connection)),
      replayLog_(std::make_unique<ReplayLog>()),
      metadataChangesLog_(std::make_unique<Oplog<char>>(kMetadataChangesLogCapacity)),
      dataService_(std::make_unique<DataService>(*masterClient_, *replayLog_, lockSemantics, options.data)),
      metadataService_(std::make_unique<MetadataService>(*dataService_, *masterClient_, *replayLog_,
                                                         *metadataChangesLog_, configuration_, *options.clock)),
      masterProxy_(configuration_.masterProxy
                       ? std::make_unique<MasterProxy>(*metadataService_, *dataService_, *masterClient_,
                                                       options.masterProxy.value_or(MasterProxy::Options::fromConfiguration()))
                       : nullptr),
      controlFiles_(std::make_unique<ControlFileMap>()) {
  fillControlFiles();
}

QarServices::~QarServices() {
  // Members go in the reverse of their declaration: the control files first, the master client last.
}

void QarServices::fillControlFiles() {
  // The locks, open-files and benchmark files take their places beside the QoS file as their
  // services are built. Blocked paths go in after every service's file, so that one may hide any of
  // them; the client's operation-log files come after and cannot be hidden.
  registerServiceControlFiles(*controlFiles_, *masterClient_, *replayLog_, *metadataChangesLog_, configuration_);
  controlFiles_->insert("/.-qos", dataService_->getQosSpecialFile());
  controlFiles_->blockPaths(configuration_.blockFiles);
}

}  // namespace qar
