// Every path-based metadata operation of the client, answered from caches that stay coherent with
// local changes and with the master's change notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "master/master_client.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_cache.h"
#include "metadata/metadata_cache_entries.h"
#include "metadata/metadata_change_notifications.h"
#include "metadata/metadata_lookups.h"
#include "metadata/metadata_namespace.h"
#include "metadata/metadata_notifications_dispatcher.h"
#include "metadata/metadata_service_options.h"
#include "metadata/metadata_service_statistics.h"
#include "metadata/metadata_xattrs.h"
#include "metadata/path_for_lookup.h"
#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_namespace.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/element_eraser_guard.h"
#include "qar_common/periodic_operation_thread.h"
#include "transport/socket.h"

namespace qar {

// The metadata service: path lookup and attributes, namespace operations, extended attributes and
// ACLs, volume statistics, and the master's metadata-change notifications. The front its callers
// use; the work is done by its parts (the folder's README tells which does what): MetadataLookups
// (lookups and the path-keyed caches), MetadataNamespace, MetadataXattrs and
// MetadataChangeNotifications. Owns those parts, the volume-statistics cache and the "Metadata cache
// cleanup" thread; holds references to the data service seam, the master client, the replay log, the
// metadata-change log and the clock, all of which must outlive it; keeps a copy of its options.
//
// Threads: every public operation may be called from any thread, many at once (the FUSE workers, the
// master proxy's workers). The master session's reading thread runs the 4558 handler and the
// post-registration routine; the cleanup thread runs cleanupCaches; the dispatcher's thread runs the
// consumer installed with setMetadataChangeHandler. No lock of the service is held while the master
// is asked. The destructor must not run on any of those threads.
//
// Throws QarError with a master's status (also for negative cache hits and local refusals),
// MasterConnectionException when no master session can be had for a lookup, and the other members of
// the Exception family that MasterClient throws.
class MetadataService {
 public:
  using Notification = MetadataNotificationsDispatcher::Notification;
  using LookupCacheEntry = qar::LookupCacheEntry;
  using XattrCacheEntry = qar::XattrCacheEntry;
  using PathForLookup = qar::PathForLookup;
  using SplitPathForLookup = qar::SplitPathForLookup;
  using CacheGenerations = MetadataLookups::CacheGenerations;
  // What the caches and this client's unstored writes were just before an open was sent. Writes
  // stored while the open is on its way leave the bounds, yet the reply may predate them: the
  // bounds taken here still count for it.
  using StateBeforeOpen = MetadataLookups::StateBeforeOpen;
  // A routine run on every new master connection right after registration.
  using PostRegisterRoutine = MetadataChangeNotifications::PostRegisterRoutine;
  using Options = MetadataServiceOptions;

  // The process-wide counters.
  static MetadataServiceStatistics& statistics;

  // Starts the cleanup thread and the dispatcher, registers the post-registration routine that
  // re-sends the recorded subscriptions and the handler of packet 4558. The master session need not
  // exist yet. `clock` measures every lifetime and wait.
  MetadataService(DataServiceInterface& dataService, MasterClient& masterClient, ReplayLog& replayLog,
                  Oplog<char>& metadataChangesLog, const Options& options, Clock& clock = realClock());
  // Silences the 4558 handler first, then stops the dispatcher and the cleanup thread.
  ~MetadataService() = default;
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  // Unregisters the post-registration routines; harmless twice.
  void shutdown() { notifications_.shutdown(); }

  // ---- Lookup and attributes. ----
  CacheGenerations getCacheGenerations() const { return lookups_.getCacheGenerations(); }
  QarLookupResult lookupPath(const Caller& caller, PathForLookup& pfl) { return lookups_.lookupPath(caller, pfl); }
  // lookupPath with a negative result answered instead of thrown: kOk with the node in `out`, or,
  // with `out` left as it was, the status of a negative entry of the caches as it was stored, or
  // kNoSuchFileOrDirectory when the master (or a complete listing of the directory) says the name is
  // not there, counted and cached as lookupPath's failure would be. The kernel looks a name up before
  // every creation, and most such names are absent: an exception per request would cost more than
  // the rest of a cached answer. Every other failure (any other status of the master, a reply that
  // cannot be decoded, a lost link) is thrown as by lookupPath.
  QarStatus findPath(const Caller& caller, PathForLookup& pfl, QarLookupResult& out) {
    return lookups_.findPath(caller, pfl, out);
  }
  bool lookupPathInCaches(PathForLookup& pfl, QarLookupResult& out) { return lookups_.lookupPathInCaches(pfl, out); }
  // What the caches answer `caller` for `path` without asking the master: the node, or nothing on a
  // miss or a negative entry.
  std::optional<QarLookupResult> cachedLookup(const Caller& caller, const std::string& path);
  // The master's answer for `path` to `caller`, asked outside the caches' own lookups, kept as theirs
  // would be unless the caches changed since `generations`.
  void offerLookup(const Caller& caller, const std::string& path, QarLookupResult result,
                   const CacheGenerations& generations);
  void updateCaches(const Caller& caller, PathForLookup& pfl, QarLookupResult result, const CacheGenerations& generations,
                    bool dropIfRefused) {
    lookups_.updateCaches(caller, pfl, std::move(result), generations, dropIfRefused);
  }
  void updateCaches(const Caller& caller, const std::string& lookupKey, QarLookupResult result, const CacheGenerations& generations,
                    bool dropIfRefused) {
    lookups_.updateCaches(caller, lookupKey, std::move(result), generations, dropIfRefused);
  }
  void invalidateCaches(PathForLookup& pfl) { lookups_.invalidateCaches(pfl); }
  void invalidateCaches(const std::string& path) { lookups_.invalidateCaches(path); }
  void invalidateCachesSubtree(PathForLookup& pfl) { lookups_.invalidateCachesSubtree(pfl); }
  void invalidateCachesSubtree(const std::string& path) { lookups_.invalidateCachesSubtree(path); }
  StateBeforeOpen stateBeforeOpen() { return lookups_.stateBeforeOpen(); }
  // Raises the length to the first lower bound of the node, when larger: every length this client
  // answers counts its own writes not stored yet.
  static void applyLengthLowerBound(QarFileAttributes& attributes, uint32_t inode,
                                    const DataServiceInterface::FileLengthLowerBounds& bounds) {
    MetadataLookups::applyLengthLowerBound(attributes, inode, bounds);
  }
  // An open of `path` went by `cached` (what getattr answered) and the master's open reply carried
  // `opened`, newer than anything the caches held at `before`. When they differ, or another name of
  // the node holds other attributes here, the node's cached attributes follow the reply under every
  // name. True when the length or the modification time differed, or another name held other
  // attributes: data cached before the open may be stale.
  bool refreshAttributesAtOpen(const Caller& caller, const std::string& path, const QarLookupResult& cached, QarFileAttributes opened,
                               const StateBeforeOpen& before) {
    return lookups_.refreshAttributesAtOpen(caller, path, cached, opened, before);
  }
  QarVersion masterVersion() const { return masterClient_.masterVersion(); }

  QarLookupResult getattr(const Caller& caller, const std::string& path);
  // getattr with a negative result returned as its status, as findPath does; the replay log, the
  // statistics and the caches see what getattr's failure would give them.
  QarStatus findAttributes(const Caller& caller, const std::string& path, QarLookupResult& out) EXCLUDES(rootMutex_);
  // The attributes of the node `inode`, an open file that `path` named when last heard of here: by
  // the node, not by the name, which another client may have removed or given to another file
  // since (MetadataLookups::lookupNode). The replay log sees a getattr of the node.
  QarLookupResult getattrOfNode(const Caller& caller, const std::string& path, uint32_t inode);
  // The master's answer for the node alone (MetadataLookups::askNode), for a caller that has just
  // found that no name it knows leads there; nothing where the master will not resolve a file's node.
  std::optional<QarLookupResult> askNode(const Caller& caller, uint32_t inode) {
    return lookups_.askNode(caller, inode);
  }
  QarLookupResult access(const Caller& caller, const std::string& path, uint8_t mask) {
    return namespace_.access(caller, path, mask);
  }
  QarFileAttributes setattr(const Caller& caller, const std::string& path, uint8_t setMask, uint16_t newMode,
                            uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                            SugidClearMode sugidClearMode) {
    return namespace_.setattr(caller, path, setMask, newMode, newUid, newGid, newAtime, newMtime, sugidClearMode);
  }
  // setattr of the node itself, whatever its names now (MetadataNamespace::setattrOfNode).
  QarFileAttributes setattrOfNode(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode,
                                  uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                                  SugidClearMode sugidClearMode) {
    return namespace_.setattrOfNode(caller, inode, setMask, newMode, newUid, newGid, newAtime, newMtime,
                                    sugidClearMode);
  }

  // ---- Namespace. ----
  std::vector<QarDirEntry> readDir(const Caller& caller, const std::string& path) {
    return namespace_.readDir(caller, path);
  }
  std::string readlink(const Caller& caller, const std::string& path) { return namespace_.readlink(caller, path); }
  QarNodeInfo symlink(const Caller& caller, const std::string& symlinkPath, const std::string& targetPath) {
    return namespace_.symlink(caller, symlinkPath, targetPath);
  }
  QarNodeInfo link(const Caller& caller, const std::string& linkPath, const std::string& targetPath) {
    return namespace_.link(caller, linkPath, targetPath);
  }
  QarNodeInfo mknod(const Caller& caller, const std::string& path, uint16_t mode, uint16_t umask, QarFileType type,
                    uint32_t rdev) {
    return namespace_.mknod(caller, path, mode, umask, type, rdev);
  }
  QarNodeInfo mkdir(const Caller& caller, const std::string& path, uint16_t mode, uint16_t umask, bool copySetGid) {
    return namespace_.mkdir(caller, path, mode, umask, copySetGid);
  }
  void rename(const Caller& caller, const std::string& source, const std::string& target) {
    namespace_.rename(caller, source, target);
  }
  void unlink(const Caller& caller, const std::string& path) { namespace_.unlink(caller, path); }
  void rmdir(const Caller& caller, const std::string& path) { namespace_.rmdir(caller, path); }
  void removeNode(const Caller& caller, const std::string& path) { namespace_.removeNode(caller, path); }
  bool canRemoveNode(const Caller& caller, const std::string& path) { return namespace_.canRemoveNode(caller, path); }
  void makeSnapshot(const Caller& caller, const std::string& destination, const std::string& source, bool overwrite) {
    namespace_.makeSnapshot(caller, destination, source, overwrite);
  }
  void makeObjectStorageStub(const Caller& caller, const std::string& path) {
    namespace_.makeObjectStorageStub(caller, path);
  }

  // ---- Volume statistics and pass-throughs. ----
  QarVolumeStats getStatistics(const Caller& caller, const std::string& path);
  uint32_t currentSessionId() const { return masterClient_.currentSessionId(); }
  void cleanupCaches();

  // ---- Extended attributes, ACLs and permissions. ----
  uint32_t xattrLength(const Caller& caller, const std::string& path, const std::string& name) {
    return xattrs_.xattrLength(caller, path, name);
  }
  std::string getxattr(const Caller& caller, const std::string& path, const std::string& name) {
    return xattrs_.getxattr(caller, path, name);
  }
  uint32_t xattrListLength(const Caller& caller, const std::string& path) {
    return xattrs_.xattrListLength(caller, path);
  }
  std::vector<std::string> listxattr(const Caller& caller, const std::string& path) {
    return xattrs_.listxattr(caller, path);
  }
  void setxattr(const Caller& caller, const std::string& path, const std::string& name, const std::string& value,
                SetxattrMode mode) {
    xattrs_.setxattr(caller, path, name, value, mode);
  }
  void removexattr(const Caller& caller, const std::string& path, const std::string& name) {
    xattrs_.removexattr(caller, path, name);
  }
  void setAcl(const Caller& caller, const std::string& path, AclType type, const std::string& aclAsXattr) {
    xattrs_.setAcl(caller, path, type, aclAsXattr);
  }
  std::string getAclXattr(const Caller& caller, const std::string& path, AclType type) {
    return xattrs_.getAclXattr(caller, path, type);
  }
  void deleteAcl(const Caller& caller, const std::string& path, AclType type) { xattrs_.deleteAcl(caller, path, type); }
  FilePermissions getPermissions(const Caller& caller, const std::string& path) {
    return xattrs_.getPermissions(caller, path);
  }

  // ---- Metadata-change notifications. ----
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags) {
    notifications_.subscribeInRoot(socket, events, flags);
  }
  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags) {
    notifications_.subscribe(inode, events, flags);
  }
  void unsubscribeFromChanges(uint32_t inode) { notifications_.unsubscribe(inode); }
  void regainChangeSubscriptions(Socket& socket) { notifications_.regainSubscriptions(socket); }
  ElementEraserGuard<MasterConnection::RoutineList> addPostRegisterRoutine(PostRegisterRoutine routine) {
    return notifications_.addPostRegisterRoutine(std::move(routine));
  }
  void setMetadataChangeHandler(MetadataNotificationsDispatcher::Handler handler) {
    notifications_.setHandler(std::move(handler));
  }
  void handleMetadataChangeNotification(Notification notification) {
    notifications_.handle(std::move(notification));
  }
  bool handleFileSizeChangeNotification(const std::string& path) { return lookups_.dropNodeOf(path); }

  // The letters of the set event bits, in table order, without separators.
  static std::string stringifyEvents(uint16_t events) { return MetadataChangeNotifications::stringifyEvents(events); }

 private:
  // Declared in the order they are built: each part uses only those above it, and the threads (the
  // cleanup thread, then the notifications' handler and dispatcher) end before anything they use.
  const Options options_;
  MasterClient& masterClient_;
  ReplayLog& replayLog_;
  MetadataLookups lookups_;
  MetadataNamespace namespace_;
  MetadataXattrs xattrs_;
  MetadataCache<QarVolumeStats> statfsCache_;
  Mutex rootMutex_;
  // The last attributes the master gave of "/", which answer while the client reconnects.
  QarLookupResult lastRootResult_ GUARDED_BY(rootMutex_);
  PeriodicOperationThread cleanupThread_;
  MetadataChangeNotifications notifications_;
};

}  // namespace qar
