#include "mount/qar_client.h"

#include <utility>

#include "diagnostics/diagnostics_control_files.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"

namespace qar {

const std::array<std::string_view, 4> QarClient::kUnsupportedAttributes = {
    "security.capability", "security.selinux", "com.apple.ResourceFork", "com.apple.FinderInfo"};

const std::array<std::string_view, 6> QarClient::kReadOnlyExtendedAttributes = {
    kFilePermissionsAttribute, kClientVersionAttribute, kMasterProxyIpAttribute,
    kMasterProxyPortAttribute, kMasterProxyChunkSizeAttribute, kMasterProxyVersionAttribute};

namespace {

bool namesAPathInside(const std::string& path, const std::string& mountPoint) {
  if (mountPoint.empty()) return false;
  std::string prefix = mountPoint;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") return true;
  return path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

}  // namespace

QarClient::QarClient(std::function<void()> fatalErrorHook, const QarServices::Options& options,
                     const KernelCacheTimeouts& kernel)
    : configuration_(options.record()),
      oplog_(kOplogCapacity),
      services_(std::move(fatalErrorHook), LockSemantics::kPosix, options),
      metadataService_(services_.metadataService()),
      dataService_(services_.dataService()),
      kernelAttributes_(*options.clock, kernel),
      settledFiles_(*options.clock),
      grantRefreshWarnings_(LogRateLimiter::kDefaultInterval, *options.clock) {
  try {
    startOperationLog();
  } catch (...) {
    shutdown();
    throw;
  }
  dataService_.registerFileChangeNotifier(
      [this](const std::string& path) { metadataService_.handleFileSizeChangeNotification(path); });
  if (configuration_.metawatchEnabled) {
    // The guard comes armed: destroying it unregisters the routine.
    guards_.push_back(metadataService_.addPostRegisterRoutine(
        [this](Socket& socket, QarVersion) { setupMetadataChangeSubscription(socket); }));
  }
  try {
    services_.masterClient().initializeSession();
  } catch (...) {
    shutdown();
    throw;
  }
}

QarClient::~QarClient() { shutdown(); }

void QarClient::startOperationLog() {
  const std::string& file = configuration_.oplogFile;
  if (!file.empty()) {
    // Every request writes its line under the log's mutex: a file on this mount would wait for
    // itself. The test is on the names only: the volume is mounted but not yet served, so resolving
    // a path on it (or the mount point itself) would wait for this very process.
    if (namesAPathInside(QarServices::absolutePath(file), services_.mountPoint())) {
      throw Exception("could not open file '" + file + "' for logging");
    }
    oplog_.startLoggingToFile(file);
  }
  registerOperationLogControlFiles(services_.controlFiles(), oplog_, configuration_, services_.mountPoint());
}

void QarClient::shutdown() {
  // Tools' connections end before the services they use go down.
  services_.destroyMasterProxy();
  // Each step is guarded on its own: a failing step must not keep the master session open, whose
  // connection may not be destroyed while it is.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"benchmark", [this] { services_.benchmarkService().shutdown(); }},
      {"data", [this] { dataService_.shutdown(); }},
      {"metadata", [this] { metadataService_.shutdown(); }},
      {"session", [this] { services_.masterClient().closeSession(); }},
  };
  for (const auto& [name, step] : steps) {
    try {
      if (shutdownStepHook_) shutdownStepHook_(name);
      step();
    } catch (const Exception& e) {
      QAR_LOG_ERROR << "Shutdown failed: " << e.what();
    }
  }
  guards_.clear();
}

void QarClient::setMetadataChangeHandler(MetadataNotificationsDispatcher::Handler handler) {
  metadataService_.setMetadataChangeHandler(std::move(handler));
}

void QarClient::setupMetadataChangeSubscription(Socket& socket) {
  if (metadataService_.masterVersion() < kFirstVersionWithMetadataChangeNotifications) return;
  uint16_t flags = 0x09;
  if (configuration_.metawatchShowPath) flags |= 0x02;
  if (configuration_.metawatchGetMine) flags |= 0x04;
  try {
    metadataService_.subscribeForChangesInRoot(socket, configuration_.metawatchEvents, flags);
  } catch (const QarError& e) {
    QAR_LOG_WARNING << "Master server responded with an error to request for metadata change notifications: "
                    << errorString(e.status()) << ". Metadata change notifications will not be provided.";
  }
}

bool QarClient::isUnsupportedAttribute(std::string_view name) {
  for (std::string_view n : kUnsupportedAttributes) {
    if (n == name) return true;
  }
  return false;
}

bool QarClient::isReadOnlyAttribute(std::string_view name) {
  for (std::string_view n : kReadOnlyExtendedAttributes) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace qar
