// The POSIX-call object: what the FUSE callbacks call, turned into metadata and data service calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_file_map.h"
#include "data/data_service.h"
#include "diagnostics/oplog.h"
#include "master/master_connection.h"
#include "metadata/metadata_notifications_dispatcher.h"
#include "metadata/metadata_service.h"
#include "mount/directory_snapshots.h"
#include "mount/file_ends.h"
#include "mount/kernel_attribute_record.h"
#include "mount/settled_files.h"
#include "mount/kernel_cache_timeouts.h"
#include "mount/mtime_freeze_refusals.h"
#include "mount/qar_services.h"
#include "mount/unix_configuration.h"
#include "qar_common/caller.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/sharing_info.h"
#include "qar_common/element_eraser_guard.h"
#include "qar_common/log_rate_limiter.h"
#include "transport/socket.h"

namespace qar {

// Owns the FUSE operation log, one QarServices and the registration guards it keeps for its whole
// life (the metadata-change subscription routine). Construction opens the master session; the
// destructor shuts the services down in a fixed order, each step on its own so that one failing
// step does not leave the master session open.
//
// Paths given to the methods are normalised absolute paths of the volume; control-file paths are
// the callbacks' business and never reach these methods. Every method may be called from any FUSE
// worker thread, many at once; the object keeps no per-call state. Construction and destruction
// run while no callback runs.
//
// Failures are thrown: QarError with a master's or a local status (3 ENOENT, 4 EACCES, 6 EINVAL,
// 38 ENOATTR, 39 ENOTSUP, 40 ERANGE, ...), and the other members of the Exception family for local
// failures. The callbacks turn them into negative errno values.
class QarClient {
 public:
  // The extended attributes with a meaning of their own.
  static constexpr const char* kAccessAclAttribute = "system.posix_acl_access";
  static constexpr const char* kDefaultAclAttribute = "system.posix_acl_default";
  static constexpr const char* kFilePermissionsAttribute = "system.com.ostrel.permissions";
  static constexpr const char* kObjectStorageStubAttribute = "system.com.ostrel.objectstoragestub";
  static constexpr const char* kClientVersionAttribute = "system.com.ostrel.clientversion";
  static constexpr const char* kMasterProxyUnixSocketAttribute = "system.com.ostrel.masterproxyunixsocket";
  static constexpr const char* kMasterProxyIpAttribute = "system.com.ostrel.masterproxyip";
  static constexpr const char* kMasterProxyPortAttribute = "system.com.ostrel.masterproxyport";
  static constexpr const char* kMasterProxyChunkSizeAttribute = "system.com.ostrel.masterproxychunksize";
  static constexpr const char* kMasterProxyVersionAttribute = "system.com.ostrel.masterproxyversion";
  // Names other systems use, refused outright (status 39).
  static const std::array<std::string_view, 4> kUnsupportedAttributes;
  // Names that cannot be set or removed (status 4).
  static const std::array<std::string_view, 6> kReadOnlyExtendedAttributes;
  // A version-2 extended-attribute ACL without entries: setting an ACL to it deletes the ACL.
  static constexpr std::string_view kEmptyAclValue{"\x02\x00\x00\x00", 4};

  static constexpr uint64_t kOplogCapacity = 2 * 1024 * 1024;
  // Bits of the access byte given to DataService::open.
  static constexpr uint8_t kAccessRead = 0x01;
  static constexpr uint8_t kAccessWrite = 0x02;
  static constexpr uint8_t kAccessCreate = 0x04;
  static constexpr uint8_t kAccessSync = 0x20;

  // An open's result, and whether the kernel must read the descriptor past the length it keeps of
  // the file (direct I/O): another client changed the length since the kernel was told.
  struct OpenResult : DataService::OpenResult {
    bool directIo = false;
    // The kernel keeps other attributes of the file than the open found (a lookup answered from
    // the caches before another client's change): whoever can should make it drop them, or fstat
    // shows them for the kernel's time-out.
    bool kernelAttributesStale = false;
  };

  // Builds the services (data service with POSIX lock semantics), starts copying the operation log
  // to `oplog-file` when one is given, adds the log's two control files, registers the file-size
  // notifier and, with `metawatch` on, the subscription routine, then opens the master session.
  // Throws what a service, the log's file or the session's initialisation throws (an `oplog-file`
  // on the mount itself is refused: "could not open file '<f>' for logging"), having destroyed what
  // it built. `kernel`: the time-outs the mount asks the kernel for (requestedKernelCacheTimeouts).
  QarClient(std::function<void()> fatalErrorHook, const QarServices::Options& options,
            const KernelCacheTimeouts& kernel);
  ~QarClient();
  QarClient(const QarClient&) = delete;
  QarClient& operator=(const QarClient&) = delete;

  // ---- Assembly. ----
  // Replaces the consumer of metadata-change notifications (kernel cache invalidation).
  void setMetadataChangeHandler(MetadataNotificationsDispatcher::Handler handler);
  // Run by the master session after every registration: asks for change notifications when the
  // master has them. A refusal by the master is logged (WARNING) and swallowed.
  void setupMetadataChangeSubscription(Socket& socket);

  Oplog<char>& oplog() { return oplog_; }
  const ControlFileMap& controlFiles() const { return services_.controlFiles(); }
  QarServices& services() { return services_; }
  MetadataService& metadataService() { return metadataService_; }
  DataService& dataService() { return dataService_; }
  const UnixConfiguration& configuration() const { return configuration_; }

  // ---- Attributes and namespace. ----
  // Fills `out` from the attribute pack (st_ino is left 0 for the caller to set).
  void unpackAttributes(const QarFileAttributes& attributes, struct stat& out) const;
  uint32_t opendir(const Caller& caller, const std::string& path);
  // A fresh listing of the directory at `path`, whose node is `inode`, for a handle to read: the
  // snapshot that the caller's other handles of it hold when the names have not changed.
  std::shared_ptr<const DirectorySnapshot> listDirectory(const Caller& caller, const std::string& path, uint32_t inode);
  void access(const Caller& caller, const std::string& path, int mask);
  // `caller` is the one whose refused mtime freezes are remembered.
  void getattr(const Caller& caller, const std::string& path, struct stat* out);
  // getattr with a name that is not there returned as kNoSuchFileOrDirectory instead of thrown (`out`
  // is then untouched); every other failure is thrown as by getattr.
  QarStatus findAttributes(const Caller& caller, const std::string& path, struct stat* out);
  // getattr of the file an open descriptor holds, known here as `path`: by its inode, whatever
  // another client made of the name since the open (a removed file stays while it is open).
  void fgetattr(const Caller& caller, const std::string& path, uint64_t descriptor, struct stat* out);
  void chmod(const Caller& caller, const std::string& path, mode_t mode);
  void chown(const Caller& caller, const std::string& path, uid_t uid, gid_t gid);
  void utimens(const Caller& caller, const std::string& path, const struct timespec times[2]);
  // The volume statistics in statvfs form.
  void statfs(const Caller& caller, const std::string& path, struct statvfs* out);
  void mkdir(const Caller& caller, const std::string& path, mode_t mode, mode_t umask);
  void readlink(const Caller& caller, const std::string& path, char* buffer, size_t size);
  void symlink(const Caller& caller, const std::string& target, const std::string& linkPath);
  void link(const Caller& caller, const std::string& existingPath, const std::string& newPath);
  void mknod(const Caller& caller, const std::string& path, mode_t mode, mode_t umask, dev_t device);
  void unlink(const Caller& caller, const std::string& path);
  void rmdir(const Caller& caller, const std::string& path);
  void rename(const Caller& caller, const std::string& oldPath, const std::string& newPath);

  // ---- Files, data and locks. ----
  // The access byte of open flags: read/write bits of the access mode, the sync bit.
  static uint8_t accessByte(int openFlags);
  // The sharing restrictions of an open of `path` with access byte `access`.
  SharingInfo sharingInfo(const std::string& path, uint8_t access) const;

  uint64_t create(const Caller& caller, const std::string& path, mode_t mode, mode_t umask, int openFlags);
  OpenResult open(const Caller& caller, const std::string& path, int openFlags);
  void release(const Caller& caller, uint64_t descriptor);
  uint64_t read(const Caller& caller, uint64_t descriptor, char* buffer, size_t size, off_t offset);
  // Who sent a write: a caller through the descriptor, or the kernel storing pages of its own (a
  // shared mapping's), which leaves the length it keeps as it was.
  enum class WriteSource : uint8_t { kDescriptor,
                                     kKernelPages };
  // Writes at `offset`, or an append (O_APPEND as the descriptor has it now) at the end of its file as
  // this client last heard of it (FileEnds): there in `placedAt` when given.
  uint32_t write(const Caller& caller, const std::string& path, uint64_t descriptor, const char* data, size_t size,
                 off_t offset, WriteSource source = WriteSource::kDescriptor, bool appends = false,
                 uint64_t* placedAt = nullptr);
  void ftruncate(const Caller& caller, const std::string& path, uint64_t descriptor, off_t length);
  void truncate(const Caller& caller, const std::string& path, off_t length);
  void flush(const Caller& caller, const std::string& path, uint64_t descriptor);
  void fsync(const Caller& caller, uint64_t descriptor);
  void exchangeData(const Caller& caller, const std::string& path1, const std::string& path2);
  // A lock granted to the descriptor also brings what this client knows of the file at `path` up
  // to date with the master (one request): the end its appends go to, the cached attributes, and
  // the data cached for reading, which may predate what the lock's last holder stored. Before an
  // unlock, the file's buffered writes are stored for the next holder; the lock goes also when
  // storing them fails, and the failure is thrown then. An empty `path` (a file without a name)
  // skips the refresh. Both return whether a lock was granted and the data cached for reading
  // dropped: then whoever keeps a copy of the file's pages or attributes (the kernel) must drop it
  // as well. A file whose attributes have settled (SettledFiles) keeps what was read of it.
  bool flock(const Caller& caller, const std::string& path, uint64_t descriptor, int operation);
  // The kernel's node the descriptor was opened through, when the kernel's request told it.
  void openedThroughKernelNode(uint64_t descriptor, uint64_t node);
  // The kernel's nodes (else names) through which this mount has the descriptor's file open (the
  // descriptor's own among them): after a grant that dropped, the kernel's copy in each goes too.
  KernelAttributeRecord::KernelCopies kernelCopiesOfOpenFile(uint64_t descriptor) const;
  // A descriptor of this mount open through the kernel's node `node`, if any.
  std::optional<uint64_t> descriptorOpenedThroughKernelNode(uint64_t node) const;
  bool lock(const Caller& caller, const std::string& path, uint64_t descriptor, uint64_t owner, int command,
            struct flock* lock);

  // ---- Extended attributes. ----
  static bool isUnsupportedAttribute(std::string_view name);
  static bool isReadOnlyAttribute(std::string_view name);
  // The value's length; copies it into `buffer` when `size` is not 0.
  size_t getxattr(const Caller& caller, const std::string& path, const std::string& name, char* buffer, size_t size);
  // The length of the name list; copies it into `buffer` when `size` is not 0.
  size_t listxattr(const Caller& caller, const std::string& path, char* buffer, size_t size);
  void setxattr(const Caller& caller, const std::string& path, const std::string& name, const char* value, size_t size,
                int flags);
  void removexattr(const Caller& caller, const std::string& path, const std::string& name);

 private:
  // Tests set the shutdown step hook.
  friend class QarClientTestPeer;

  void shutdown();
  // The operation log's file copy (`oplog-file`) and its control files.
  void startOperationLog();
  // The values of the master proxy's names; status 38 when no proxy listens that way.
  size_t getMasterProxyAttribute(const std::string& name, char* buffer, size_t size);
  // Opens an existing inode; on status 3 the path's caches are dropped before the error passes.
  DataService::OpenResult openInode(const Caller& caller, uint32_t inode, const std::string& path, uint8_t access);
  // Takes `answered`, the master's attributes of the file `cached` names at `path`, asked for after
  // `before`, as an open's reply: the caches follow it. The attributes with this client's writes
  // not stored yet counted; in `changed` whether what was cached of the file's data may be older.
  QarFileAttributes takeMasterAnswer(const Caller& caller, const std::string& path, const QarLookupResult& cached,
                                     const QarFileAttributes& answered, const MetadataService::StateBeforeOpen& before,
                                     bool* changed);
  // After a lock of `descriptor` was granted: asks the master for the file at `path` (one request,
  // whatever the caches hold) and takes its answer as an open's, moves the descriptor's file end to
  // it and drops the file's data cached for reading unless the file has settled. Where the name no
  // longer leads to the descriptor's file, asks for the file by its node instead (a second request)
  // for its end. Returns whether it dropped the data. Throws nothing: the lock is held whatever
  // happens here, so a failure is logged (at most once per interval and cause) and drops the data.
  bool refreshAfterGrant(const Caller& caller, const std::string& path, uint64_t descriptor) noexcept;
  // The warning of a refresh that failed, at most once per interval and cause. Throws nothing.
  void warnOfFailedRefresh(const std::string& path, const std::string& cause) noexcept;
  // Gives back a descriptor of a call that failed after opening it; a failure of its own is dropped.
  void releaseAfterFailure(const Caller& caller, uint64_t descriptor) noexcept;
  // Sets the modification time of a file with data still to be stored to now, as its close's flush
  // would, and keeps the close from setting it again; false (logged) when the master refused, which
  // it is not asked again for the caller until the time waits no more (mtimeFreezeRefusals_).
  // `freezeMtime` does it, as freezeMtimeNow.
  bool freezeMtimeBeforeShowingIt(const Caller& caller, const std::string& path, uint32_t inode,
                                  const std::function<std::string(QarStatus*)>& freezeMtime);
  // The attribute answer of one file, known to the kernel as `path`, with its bookkeeping (what the
  // kernel was told, the ends of the file answered, the time frozen first when data of the file is
  // left to store): `find` asks for the attributes (again after a freeze), `freezeMtime` freezes
  // the time as freezeMtimeNow does. A status other than kOk from `find` is returned as it is.
  QarStatus answerAttributes(const Caller& caller, const std::string& path, struct stat* out,
                             const std::function<QarStatus(QarLookupResult&)>& find,
                             const std::function<std::string(QarStatus*)>& freezeMtime);
  // Runs `change` of the node at `path` (its mode, owner or ACL, or the removal of the name) and then
  // forgets the refused freezes of the node's time: the change may grant what was refused, or free
  // the inode for another file. Looks the node up first only when some freeze is refused.
  void changeEndingFreezeRefusals(const Caller& caller, const std::string& path, const std::function<void()>& change);
  // Sets the file's modification time to now at the master, which also keeps the write-back from
  // moving it; the failure's reason (": ..."), empty when it was set, and in `status` the master's
  // status when it refused. Throws nothing.
  std::string freezeMtimeNow(const Caller& caller, const std::string& path, QarStatus* status = nullptr);
  // The same for the node `inode` itself, whatever its names now.
  std::string freezeMtimeOfNodeNow(const Caller& caller, uint32_t inode, QarStatus* status);

  const UnixConfiguration& configuration_;
  Oplog<char> oplog_;
  QarServices services_;
  MetadataService& metadataService_;
  DataService& dataService_;
  KernelAttributeRecord kernelAttributes_;
  FileEnds fileEnds_;
  // Which granted files keep what was read of them.
  SettledFiles settledFiles_;
  MtimeFreezeRefusals mtimeFreezeRefusals_;
  LogRateLimiter grantRefreshWarnings_;
  DirectorySnapshots directorySnapshots_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> guards_;
  // Runs before each shutdown step with its name ("benchmark", "data", "metadata", "session"); an
  // exception it throws counts as that step's failure. Empty but in tests.
  std::function<void(const char*)> shutdownStepHook_;
};

}  // namespace qar
