#include "mount/qar_client.h"

#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"

namespace qar {

const std::array<std::string_view, 4> QarClient::kUnsupportedAttributes = {
    "security.capability", "security.selinux", "com.apple.ResourceFork", "com.apple.FinderInfo"};

const std::array<std::string_view, 6> QarClient::kReadOnlyExtendedAttributes = {
    kFilePermissionsAttribute,      kClientVersionAttribute,        kMasterProxyIpAttribute,
    kMasterProxyPortAttribute,      kMasterProxyChunkSizeAttribute, kMasterProxyVersionAttribute};

QarClient::QarClient(std::function<void()> fatalErrorHook, const QarServices::Options& options)
    : configuration_(*options.configuration),
      oplog_(kOplogCapacity),
      services_(std::move(fatalErrorHook), LockSemantics::kPosix, options),
      metadataService_(services_.metadataService()),
      dataService_(services_.dataService()) {
  // The operation log's file copy and its two control files join when the log can be copied and
  // shown; until then the log lives in memory only.
  dataService_.registerFileChangeNotifier(
      [this](const std::string& path) { metadataService_.handleFileSizeChangeNotification(path); });
  if (configuration_.metawatchEnabled) {
    auto guard = metadataService_.addPostRegisterRoutine(
        [this](Socket& socket, QarVersion) { setupMetadataChangeSubscription(socket); });
    guard.enable();
    guards_.push_back(std::move(guard));
  }
  try {
    services_.masterClient().initializeSession();
  } catch (...) {
    shutdown();
    throw;
  }
}

QarClient::~QarClient() { shutdown(); }

void QarClient::setShutdownStepHookForTesting(std::function<void(const char*)> hook) {
  shutdownStepHook_ = std::move(hook);
}

void QarClient::shutdown() {
  // Each step is guarded on its own: a failing step must not keep the master session open, whose
  // connection may not be destroyed while it is.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"benchmark", [] {}},  // the benchmark service's slot; nothing runs there yet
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

uint8_t QarClient::accessByte(int openFlags) { throw Exception("QarClient::accessByte: not yet"); }

void QarClient::unpackAttributes(const QarFileAttributes& attributes, struct stat& out) const { throw Exception("QarClient::unpackAttributes: not yet"); }
uint32_t QarClient::opendir(const std::string& path) { throw Exception("QarClient::opendir: not yet"); }
void QarClient::readdir(void* buffer, FillDirFunction fill, const std::string& path) { throw Exception("QarClient::readdir: not yet"); }
void QarClient::access(const std::string& path, int mask) { throw Exception("QarClient::access: not yet"); }
void QarClient::getattr(const std::string& path, struct stat* out) { throw Exception("QarClient::getattr: not yet"); }
void QarClient::chmod(const std::string& path, mode_t mode) { throw Exception("QarClient::chmod: not yet"); }
void QarClient::chown(const std::string& path, uid_t uid, gid_t gid) { throw Exception("QarClient::chown: not yet"); }
void QarClient::utimens(const std::string& path, const struct timespec times[2]) { throw Exception("QarClient::utimens: not yet"); }
void QarClient::statfs(const std::string& path, struct statvfs* out) { throw Exception("QarClient::statfs: not yet"); }
void QarClient::mkdir(const std::string& path, mode_t mode, mode_t umask) { throw Exception("QarClient::mkdir: not yet"); }
void QarClient::readlink(const std::string& path, char* buffer, size_t size) { throw Exception("QarClient::readlink: not yet"); }
void QarClient::symlink(const std::string& target, const std::string& linkPath) { throw Exception("QarClient::symlink: not yet"); }
void QarClient::link(const std::string& existingPath, const std::string& newPath) { throw Exception("QarClient::link: not yet"); }
void QarClient::mknod(const std::string& path, mode_t mode, mode_t umask, dev_t device) { throw Exception("QarClient::mknod: not yet"); }
void QarClient::unlink(const std::string& path) { throw Exception("QarClient::unlink: not yet"); }
void QarClient::rmdir(const std::string& path) { throw Exception("QarClient::rmdir: not yet"); }
void QarClient::rename(const std::string& oldPath, const std::string& newPath) { throw Exception("QarClient::rename: not yet"); }
SharingInfo QarClient::sharingInfo(const std::string& path, uint8_t access) const { throw Exception("QarClient::sharingInfo: not yet"); }
uint64_t QarClient::create(const std::string& path, mode_t mode, mode_t umask, int openFlags) { throw Exception("QarClient::create: not yet"); }
QarClient::OpenResult QarClient::open(const std::string& path, int openFlags) { throw Exception("QarClient::open: not yet"); }
void QarClient::release(uint64_t descriptor) { throw Exception("QarClient::release: not yet"); }
uint64_t QarClient::read(uint64_t descriptor, char* buffer, size_t size, off_t offset) { throw Exception("QarClient::read: not yet"); }
uint32_t QarClient::write(const std::string& path, uint64_t descriptor, const char* data, size_t size, off_t offset) { throw Exception("QarClient::write: not yet"); }
void QarClient::ftruncate(const std::string& path, uint64_t descriptor, off_t length) { throw Exception("QarClient::ftruncate: not yet"); }
void QarClient::truncate(const std::string& path, off_t length) { throw Exception("QarClient::truncate: not yet"); }
void QarClient::flush(const std::string& path, uint64_t descriptor) { throw Exception("QarClient::flush: not yet"); }
void QarClient::fsync(uint64_t descriptor) { throw Exception("QarClient::fsync: not yet"); }
void QarClient::exchangeData(const std::string& path1, const std::string& path2) { throw Exception("QarClient::exchangeData: not yet"); }
void QarClient::flock(uint64_t descriptor, int operation) { throw Exception("QarClient::flock: not yet"); }
void QarClient::lock(uint64_t descriptor, uint64_t owner, int command, struct flock* lock) { throw Exception("QarClient::lock: not yet"); }
size_t QarClient::getxattr(const std::string& path, const std::string& name, char* buffer, size_t size) { throw Exception("QarClient::getxattr: not yet"); }
size_t QarClient::listxattr(const std::string& path, char* buffer, size_t size) { throw Exception("QarClient::listxattr: not yet"); }
void QarClient::setxattr(const std::string& path, const std::string& name, const char* value, size_t size, int flags) { throw Exception("QarClient::setxattr: not yet"); }
void QarClient::removexattr(const std::string& path, const std::string& name) { throw Exception("QarClient::removexattr: not yet"); }

}  // namespace qar
