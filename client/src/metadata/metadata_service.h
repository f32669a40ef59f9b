// Every path-based metadata operation of the client, answered from caches that stay coherent with
// local changes and with the master's change notifications.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/option_defaults.h"
#include "config/configuration.h"
#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "master/master_client.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_cache.h"
#include "metadata/metadata_notifications_dispatcher.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_namespace.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/element_eraser_guard.h"
#include "qar_common/periodic_operation_thread.h"
#include "qar_common/transient_map.h"
#include "transport/socket.h"

namespace qar {

// The counters of the metadata service, registered with UsageStats before main.
struct MetadataServiceStatistics {
  UsageStats::Counter& fileAttributesCacheHits;
  UsageStats::Counter& fileAttributesCacheMisses;
  UsageStats::Counter& fileAttributesCacheNegativeHits;
  UsageStats::Counter& fileAttributesCacheNegativeMisses;
  UsageStats::Counter& aclCacheHits;
  UsageStats::Counter& aclCacheMisses;
  UsageStats::Counter& xattrCacheHits;
  UsageStats::Counter& xattrCacheMisses;
  UsageStats::Counter& xattrCacheNegativeHits;
  UsageStats::Counter& xattrCacheNegativeMisses;
  UsageStats::Counter& symlinkCacheHits;
  UsageStats::Counter& symlinkCacheMisses;
  UsageStats::Counter& metawatchCreate;
  UsageStats::Counter& metawatchDelete;
  UsageStats::Counter& metawatchPermChange;
  UsageStats::Counter& metawatchLengthChange;
  UsageStats::Counter& metawatchMoveFrom;
  UsageStats::Counter& metawatchMoveTo;
  UsageStats::Counter& metawatchMetafileChange;
  UsageStats::Counter& metawatchTotal;

  // The names, in the order of the fields above.
  static const char* const kNames[20];
};

// One event bit of a change notification with its letter in the metadata-change log.
struct StringifiedMetawatchEventFlag {
  uint16_t bit;
  const char* letters;
};
// The seven event bits in their order: C, D, P, L, MF, MT, W.
extern const StringifiedMetawatchEventFlag kStringifiedMetawatchEventFlags[7];

// The metadata service: path lookup and attributes, namespace operations, extended attributes and
// ACLs, volume statistics, and the master's metadata-change notifications.
//
// Owns four path-keyed caches (lookups with negative entries, access ACLs, volume statistics,
// extended attributes; the lookup cache also knows the names it holds of each node, so that a change
// through one name, or one the master reports of a node, reaches all of them), the symlink-target cache, the recorded change subscriptions, the
// "Metadata cache cleanup" thread and the notification dispatcher with its thread. It holds
// references to the data service seam, the master client, the replay log, the metadata-change log,
// and the clock, all of which must outlive it; it keeps a copy of its options.
//
// Threads: every public operation may be called from any thread, many at once (the FUSE workers, the
// master proxy's workers). The master session's reading thread runs the 4558 handler and the
// post-registration routine; the cleanup thread runs cleanupCaches; the dispatcher's thread runs the
// consumer installed with setMetadataChangeHandler. No lock of this object is held while the master
// is asked, and no two of its locks are held together, except that the complete listings' mutex is
// held across calls into the lookup cache (which calls nothing back). The destructor must not run on
// any of those threads.
//
// Throws QarError with a master's status (also for negative cache hits and local refusals),
// MasterConnectionException when no master session can be had for a lookup, and the other members of
// the Exception family that MasterClient throws.
class MetadataService {
 public:
  using Notification = MetadataNotificationsDispatcher::Notification;

  // A lookup-cache value: status 0 with the node found, or the status of a failed lookup (a negative
  // entry). The default is the value of a tombstone made for an absent key.
  struct LookupCacheEntry {
    static std::string className() { return "LookupCacheEntry"; }
    // Found entries are indexed by their node, so that a change reaches every name of it.
    uint32_t nodeId() const { return status == kOk ? result.inode : 0; }
    QarStatus status = kIoError;
    QarLookupResult result;
  };

  // The lookup, xattr and ACL caches' key of a path: the path itself, or its case-folded form when
  // lookups are case-insensitive. Holds a reference to the caller's path, which must outlive it.
  class PathForLookup {
   public:
    PathForLookup(const std::string& path, bool caseInsensitive)
        : path_(path), caseInsensitive_(caseInsensitive) {}
    // A temporary would be gone before the key is used.
    PathForLookup(std::string&&, bool) = delete;

    // The lookup key; folded once, on first use.
    const std::string& cacheCase();
    const std::string& originalCase() const { return path_; }
    // Compares the requested paths, not the keys.
    bool operator==(const PathForLookup& other) const { return path_ == other.path_; }

   private:
    const std::string& path_;
    std::string folded_;
    bool caseInsensitive_;
  };

  // A path split into its parent and last component, for operations that give the master the
  // parent's node id and a bare name. Refers to itself: neither copied nor moved.
  struct SplitPathForLookup {
    SplitPathForLookup(const std::string& wholePath, bool caseInsensitive);
    SplitPathForLookup(std::string&&, bool) = delete;
    SplitPathForLookup(const SplitPathForLookup&) = delete;
    SplitPathForLookup& operator=(const SplitPathForLookup&) = delete;

    PathForLookup path;
    std::string parentPath;
    PathForLookup parent;
    std::string name;
  };

  // The lookup and xattr caches' generations, captured before the master is asked.
  struct CacheGenerations {
    uint64_t lookupCache = 0;
    uint64_t xattrCache = 0;
    // How many times a listing on its way may have become incomplete (see completeListingsOutdated_).
    uint64_t completeListings = 0;
  };

  // ---- Extended attributes, ACLs and permissions: the xattr-cache value. ----
  // Status 0 with the value, or the answer to give instead (in practice 38, "Attribute not found").
  // A lookup key alone holding {38, ""} marks a node without any extended attribute.
  struct XattrCacheEntry {
    static std::string className() { return "XattrCacheEntry"; }
    QarStatus status = kIoError;
    std::string value;
  };

  // A routine run on every new master connection right after registration.
  using PostRegisterRoutine = std::function<void(Socket&, QarVersion)>;

  // The process-wide counters.
  static MetadataServiceStatistics statistics;

  // What the service is set up with. Zero lifetimes cache nothing of their kind.
  struct Options {
    std::chrono::microseconds fileAttributesCacheTimeout = option_defaults::kFileAttributesCacheTimeout.duration();
    std::chrono::microseconds negativeLookupCacheTimeout = option_defaults::kNegativeLookupCacheTimeout.duration();
    std::chrono::microseconds symlinkCacheTimeout = option_defaults::kSymlinkCacheTimeout.duration();
    std::chrono::microseconds statfsCacheTimeout = option_defaults::kStatfsCacheTimeout.duration();
    std::chrono::microseconds xattrCacheTimeout = option_defaults::kXattrCacheTimeout.duration();
    bool cacheAcls = option_defaults::kCacheAcls.yes();
    // Cache the absence of AppleDouble ("._") files without asking the master.
    bool autocacheAppleDouble = option_defaults::kAutocacheAppleDouble.yes();
    // A change notification drops the cached subtree below the changed directory too.
    bool dropCacheSubtreeOnExternalChanges = option_defaults::kDropCacheSubtreeOnExternalChanges.yes();
    // How long the dispatcher waits before it repeats a notification to a busy consumer.
    std::chrono::microseconds metawatchRepeatDelay = option_defaults::kMetawatchRepeatDelay.duration();
    // The bound of the operations that wait for the master on their own.
    std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
    FollowSymlinksMode clientSymlinks = FollowSymlinksMode::kServerDefault;
    bool caseInsensitiveLookup = option_defaults::kCaseInsensitiveLookup.yes();
    // Names go to the kernel in decomposed UTF-8.
    bool decomposePaths = option_defaults::kDecomposePaths.yes();
    bool showQuota = option_defaults::kShowQuota.yes();
    bool showProjectQuota = option_defaults::kShowProjectQuota.yes();
    bool sortReaddir = option_defaults::kSortReaddir.yes();
    // The master's change notices come (`metawatch`): only they tell of names made elsewhere in a
    // directory this client listed, so without them a listing answers no absent name.
    bool changeNotices = option_defaults::kMetawatch.yes();
  };

  // Starts the cleanup thread and the dispatcher, registers the post-registration routine that
  // re-sends the recorded subscriptions and the handler of packet 4558. The master session need not
  // exist yet. `clock` measures every lifetime and wait.
  MetadataService(DataServiceInterface& dataService, MasterClient& masterClient, ReplayLog& replayLog,
                  Oplog<char>& metadataChangesLog, const Options& options, Clock& clock = realClock());
  // Silences the 4558 handler first, then stops the dispatcher and the cleanup thread.
  ~MetadataService();
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  // Unregisters the post-registration routines; harmless twice.
  void shutdown();

  // ---- Lookup and attributes. ----
  CacheGenerations getCacheGenerations() const;
  QarLookupResult lookupPath(PathForLookup& pfl);
  // lookupPath with a negative result answered instead of thrown: kOk with the node in `out`, or,
  // with `out` left as it was, the status of a negative entry of the caches as it was stored, or
  // kNoSuchFileOrDirectory when the master (or a complete listing of the directory) says the name is
  // not there, counted and cached as lookupPath's failure would be. The kernel looks a name up before
  // every creation, and most such names are absent: an exception per request would cost more than
  // the rest of a cached answer. Every other failure (any other status of the master, a reply that
  // cannot be decoded, a lost link) is thrown as by lookupPath.
  QarStatus findPath(PathForLookup& pfl, QarLookupResult& out);
  bool lookupPathInCaches(PathForLookup& pfl, QarLookupResult& out);
  void updateCaches(PathForLookup& pfl, QarLookupResult result, const CacheGenerations& generations,
                    bool dropIfRefused);
  void updateCaches(const std::string& lookupKey, QarLookupResult result, const CacheGenerations& generations,
                    bool dropIfRefused);
  void invalidateCaches(PathForLookup& pfl);
  void invalidateCaches(const std::string& path);
  void invalidateCachesSubtree(PathForLookup& pfl);
  void invalidateCachesSubtree(const std::string& path);
  // What the caches and this client's unstored writes were just before an open was sent. Writes
  // stored while the open is on its way leave the bounds, yet the reply may predate them: the
  // bounds taken here still count for it.
  struct StateBeforeOpen {
    CacheGenerations generations;
    DataServiceInterface::FileLengthLowerBounds bounds;
  };
  StateBeforeOpen stateBeforeOpen();
  // Raises the length to the first lower bound of the node, when larger: every length this client
  // answers counts its own writes not stored yet.
  static void applyLengthLowerBound(QarFileAttributes& attributes, uint32_t inode,
                                    const DataServiceInterface::FileLengthLowerBounds& bounds);
  // An open of `path` went by `cached` (what getattr answered) and the master's open reply carried
  // `opened`, newer than anything the caches held at `before`. When they differ, the node's cached
  // attributes follow the reply under every name it has here. True when the length or the
  // modification time differed: data cached before the open may be stale.
  bool refreshAttributesAtOpen(const std::string& path, const QarLookupResult& cached, QarFileAttributes opened,
                               const StateBeforeOpen& before);
  QarVersion masterVersion() const;

  QarLookupResult getattr(const std::string& path);
  // getattr with a negative result returned as its status, as findPath does; the replay log, the
  // statistics and the caches see what getattr's failure would give them.
  QarStatus findAttributes(const std::string& path, QarLookupResult& out);
  QarLookupResult access(const std::string& path, uint8_t mask);
  QarFileAttributes setattr(const std::string& path, uint8_t setMask, uint16_t newMode, uint32_t newUid,
                            uint32_t newGid, uint32_t newAtime, uint32_t newMtime, SugidClearMode sugidClearMode);

  // ---- Namespace. ----
  std::vector<QarDirEntry> readDir(const std::string& path);
  std::string readlink(const std::string& path);
  QarNodeInfo symlink(const std::string& symlinkPath, const std::string& targetPath);
  QarNodeInfo link(const std::string& linkPath, const std::string& targetPath);
  QarNodeInfo mknod(const std::string& path, uint16_t mode, uint16_t umask, QarFileType type, uint32_t rdev);
  QarNodeInfo mkdir(const std::string& path, uint16_t mode, uint16_t umask, bool copySetGid);
  void rename(const std::string& source, const std::string& target);
  void unlink(const std::string& path);
  void rmdir(const std::string& path);
  void removeNode(const std::string& path);
  bool canRemoveNode(const std::string& path);
  void makeSnapshot(const std::string& destination, const std::string& source, bool overwrite);
  void makeObjectStorageStub(const std::string& path);

  // ---- Volume statistics and pass-throughs. ----
  QarVolumeStats getStatistics(const std::string& path);
  uint32_t currentSessionId() const;
  void cleanupCaches();

  // ==== Extended attributes, ACLs and permissions (implemented in metadata_service_xattrs.cc). ====
  uint32_t xattrLength(const std::string& path, const std::string& name);
  std::string getxattr(const std::string& path, const std::string& name);
  uint32_t xattrListLength(const std::string& path);
  std::vector<std::string> listxattr(const std::string& path);
  void setxattr(const std::string& path, const std::string& name, const std::string& value, SetxattrMode mode);
  void removexattr(const std::string& path, const std::string& name);
  void setAcl(const std::string& path, AclType type, const std::string& aclAsXattr);
  std::string getAclXattr(const std::string& path, AclType type);
  void deleteAcl(const std::string& path, AclType type);
  FilePermissions getPermissions(const std::string& path);
  // ==== End of extended attributes, ACLs and permissions. ====

  // ---- Metadata-change notifications. ----
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags);
  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags);
  void unsubscribeFromChanges(uint32_t inode);
  void regainChangeSubscriptions(Socket& socket);
  ElementEraserGuard<MasterConnection::RoutineList> addPostRegisterRoutine(PostRegisterRoutine routine);
  void setMetadataChangeHandler(MetadataNotificationsDispatcher::Handler handler);
  void handleMetadataChangeNotification(Notification notification);
  bool handleFileSizeChangeNotification(const std::string& path);

  // The letters of the set event bits, in table order, without separators.
  static std::string stringifyEvents(uint16_t events);
  // A notification of an unknown version is reported once per process; tests start afresh.
  static void resetUnknownVersionWarningForTesting();

 private:
  struct ChangeSubscription {
    uint16_t events = 0;
    uint16_t flags = 0;
  };

  // Runs `body` for a logged operation: OK on a normal return, the status of a QarError leaving it
  // (rethrown), nothing for any other exception (the entry then records EXCEPTION).
  template <typename Body>
  static auto logged(ReplayLogEntry& entry, Body&& body) -> decltype(body()) {
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        entry.resultOk();
      } else {
        auto result = body();
        entry.resultOk();
        return result;
      }
    } catch (const QarError& error) {
      entry.resultErr(error);
      throw;
    }
  }

  // As logged, for a body that returns a status instead of throwing it: a returned status other
  // than kOk is recorded as a thrown one would be.
  template <typename Body>
  static QarStatus loggedStatus(ReplayLogEntry& entry, Body&& body) {
    try {
      const QarStatus status = body();
      if (status == kOk) {
        entry.resultOk();
      } else {
        entry.resultErr(QarError(status));
      }
      return status;
    } catch (const QarError& error) {
      entry.resultErr(error);
      throw;
    }
  }

  // What the lookup cache says of the path: nothing (a miss), kOk with the node in `out`, or the
  // status of a negative entry; counted as a hit or a negative hit.
  std::optional<QarStatus> lookupInCaches(PathForLookup& pfl, QarLookupResult& out);

  // Drops what a change of the node makes stale under its other names: their lookup entries (the
  // node is refused until then, see MetadataCache::dropNode), and their xattr and ACL entries.
  void invalidateOtherNames(uint32_t inode, const std::string& keptKey);
  // The xattr and ACL entries of keys whose node changed.
  void invalidateXattrsAndAcls(const std::vector<std::string>& keys);
  // The same for one key, without a list made for it (every creation and removal drops its parent's).
  void invalidateXattrsAndAcls(const std::string& key);
  // Rethrows the current QarError after invalidating `pfl` when its status is 3.
  void invalidateOnMissing(const QarError& error, PathForLookup& pfl);
  // A creation refused because the name exists: what showed it absent is dropped.
  void invalidateOnExisting(const QarError& error, SplitPathForLookup& split);

  // The node a directory path names, for a request that sends only its node id: a cached lookup,
  // the node of an entry that a change inside the directory made stale (see
  // invalidateDirectoryKeepingNode), or the master's answer.
  QarLookupResult resolveParent(PathForLookup& parent);
  // A name was added to or removed from the directory: its attributes (times, link count) are stale,
  // the node its path names is not.
  void invalidateDirectoryKeepingNode(PathForLookup& directory,
                                      MetadataCache<LookupCacheEntry>::Rewrite* written = nullptr);
  // Creation bodies shared by mkdir and mknod: the offer of the new node, whose generations must be
  // taken after its parent was resolved, and the invalidations. The parent's complete listing, if
  // any, gains the name.
  QarNodeInfo finishCreation(SplitPathForLookup& split, const QarNodeInfo& node, const CacheGenerations& generations);
  // The same for a name whose node the reply does not describe as a lookup would (a symbolic link, a
  // hard link): the name's entry is dropped instead of offered.
  void finishNameMadeFromExisting(SplitPathForLookup& split);
  // The parent's complete listing, if any, gains the name made, unless the parent's entry was dropped
  // or made to name another node since the listing was taken (`parentWrite`: the drop of the
  // parent's attributes that the creation made); it is forgotten then. completeListingsMutex_ held.
  void addNameToListingLocked(SplitPathForLookup& split, const MetadataCache<LookupCacheEntry>::Rewrite& parentWrite);

  // ---- Complete listings: every name the master listed in a directory, and those this client made
  // in it since. A name outside them is absent, and is answered so without the master, for no longer
  // than a negative lookup entry put when the listing was asked for would live, and only while
  // nothing wrote the name's entry, dropped the directory's or an ancestor's, or found one of them
  // naming another node, since `generation` (the lookup cache's putUnlessAncestorsRenamed decides;
  // a lookup refreshing the directory's attributes leaves the listing whole). Only the master's listing starts one: a directory this client
  // made may hold names made elsewhere that no lookup here has ever asked about, and no cache may
  // answer for those before the change notice comes. So a directory made here is listed at the
  // master by the first lookup of a name it does not know, instead of that name's lookup: one
  // request either way, after which the names that follow (a program filling the directory it just
  // made) are answered here.
  struct CompleteListing {
    std::unordered_set<std::string> names;
    uint64_t generation = 0;
    Clock::TimePoint validUntil{};
  };
  bool completeListingsOn() const;
  // Forgets the complete listing of the directory with that lookup key, if there is one.
  void forgetCompleteListing(const std::string& directoryKey);
  // True when the listing of the path's directory shows the name absent; a negative entry then
  // holds the answer. A listing found stale is forgotten.
  bool absentByCompleteListing(PathForLookup& pfl);
  // Recorded unless a listing on its way may have become incomplete since `generations` were taken
  // (a change notice) or since startListingOnItsWay returned `outdatesAtStart` (a name made here in
  // the directory); it answers until the negative-lookup lifetime has passed since `askedAt`. Ends
  // the listing's stay in listingsOnTheirWay_ either way.
  void recordCompleteListing(const std::string& directoryKey, std::unordered_set<std::string> names,
                             const CacheGenerations& generations, uint64_t outdatesAtStart,
                             Clock::TimePoint askedAt);
  // A listing of the directory `directoryKey` is asked for, or has come or failed: while it is on
  // its way, a name this client adds to the directory outdates it. Returns how many times listings
  // of the directory on their way were outdated so far, for recordCompleteListing.
  uint64_t startListingOnItsWay(const std::string& directoryKey);
  void endListingOnItsWayLocked(const std::string& directoryKey);
  // A name joins the directory `directoryKey` here: a listing of it on its way may have been made
  // without the name, and is not to be recorded. Listings of other directories stay good.
  // completeListingsMutex_ held.
  void outdateListingsOnTheirWayLocked(const std::string& directoryKey);
  // The master's listing of the directory `pfl` names, whose node is `inode`, and what it brings into
  // the caches (readDir without its log entry and its lookup).
  std::vector<QarDirEntry> listDirectory(PathForLookup& pfl, uint32_t inode);
  // listDirectory's request and cache updates, with every name the master listed into `names` when
  // not null.
  std::vector<QarDirEntry> fetchListing(PathForLookup& pfl, uint32_t inode, const CacheGenerations& generations,
                                        std::unordered_set<std::string>* names);
  // For a lookup the caches cannot answer: lists the path's directory when this client made it within
  // the negative-lookup lifetime and has not listed it since. True when the listing came; the
  // directory's mark is gone either way.
  bool listDirectoryMadeHere(PathForLookup& pfl);
  // The directory `key` names and those below it are gone from there (removed, or moved away or
  // over): their marks of directories made here go, so that a directory made there later, here or
  // elsewhere, is not taken for one this client made and listed whole for a name.
  void forgetDirectoriesMadeHere(const std::string& key);
  // Publishes the sizes of the listings and of the marks to the lookups' lock-free check; called with
  // completeListingsMutex_ held after every change of either.
  void publishListingCounts();
  // A removal of the name `split` names: resolves the parent, runs `remove` (parent's node id, out
  // parent attributes, out whether they came) and updates the caches of the parent and of the name
  // (with everything below it when `wholeSubtree`).
  using RemoveRequest = std::function<void(uint32_t, QarFileAttributes&, bool&)>;
  void removeName(SplitPathForLookup& split, bool wholeSubtree, const RemoveRequest& remove);
  // The node that removeNode and canRemoveNode act on.
  QarLookupResult lookupNameToRemove(uint32_t parentInode, const std::string& name);
  void logCreationLimit(const char* what, const std::string& path) const;

  // Notification helpers.
  void handleMetadataChangedPacket(const NetworkPacket& packet);
  void invalidateSubtreeOnNotification(uint16_t events, const std::string& key);
  void invalidateDirectoryOnNotification(uint16_t events, const std::string& key);

  // ---- Extended attributes, ACLs and permissions: internal operations. ----
  std::string getXattrValue(const std::string& path, const std::string& name);
  bool lookupXattrInCaches(PathForLookup& pfl, const std::string& name, std::string& value);
  std::string getXattrCachePath(PathForLookup& pfl, const std::string& name);
  void invalidateXattrCache(const std::string& key);
  // ---- End. ----

  const Options options_;
  Clock& clock_;
  DataServiceInterface& dataService_;
  MasterClient& masterClient_;
  ReplayLog& replayLog_;
  MetadataCache<LookupCacheEntry> lookupCache_;
  std::map<uint32_t, ChangeSubscription> changeSubscriptions_;
  std::mutex changeSubscriptionsMutex_;
  MetadataCache<std::string> aclCache_;
  MetadataCache<QarVolumeStats> statfsCache_;
  MetadataCache<XattrCacheEntry> xattrCache_;
  TransientMap<uint32_t, std::string> symlinkCache_;
  std::mutex symlinkMutex_;
  // Keyed by the directory's lookup key. Before the threads that use them, which end first.
  std::unordered_map<std::string, CompleteListing> completeListings_;
  // Directories mkdir made here and not yet listed, by lookup key, until when a first listing is
  // worth its cost (a directory filled meanwhile by others could be long). Under
  // completeListingsMutex_.
  std::unordered_map<std::string, Clock::TimePoint> directoriesMadeHere_;
  // The listings of one directory asked for and not yet come or failed: how many, and how many times
  // a name made here in the directory outdated them. The entry lives while one is on its way.
  struct ListingsOnTheirWay {
    size_t count = 0;
    uint64_t outdates = 0;
  };
  // By lookup key. Under completeListingsMutex_.
  std::unordered_map<std::string, ListingsOnTheirWay> listingsOnTheirWay_;
  std::mutex completeListingsMutex_;
  // Advanced by every change notice (of any directory): a listing on its way may lack a name it
  // reports, and a listing asked for before is not recorded. Advanced under completeListingsMutex_.
  std::atomic<uint64_t> completeListingsOutdated_{0};
  // The sizes of completeListings_ and directoriesMadeHere_, written under completeListingsMutex_ and
  // read without it: a lookup missing the caches takes the mutex only when either holds something. A
  // stale zero costs at most the master request that the listing or the mark would have answered.
  std::atomic<size_t> completeListingsCount_{0};
  std::atomic<size_t> directoriesMadeHereCount_{0};
  PeriodicOperationThread cleanupThread_;
  MetadataNotificationsDispatcher dispatcher_;
  Oplog<char>& metadataChangesLog_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> postRegisterRoutines_;
  QarLookupResult lastRootResult_;
  std::string lastRootAcl_;
  std::mutex rootMutex_;
};

}  // namespace qar
