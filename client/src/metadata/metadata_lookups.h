// Path lookups and the path-keyed caches that answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "master/master_client.h"
#include "metadata/complete_listings.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_cache.h"
#include "metadata/metadata_cache_entries.h"
#include "metadata/metadata_service_options.h"
#include "metadata/path_for_lookup.h"
#include "metadata/timed_out_lookups.h"
#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/master_messages_namespace.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// Path lookup and the caches of the metadata service that stay coherent with local changes: the
// lookup cache (attributes and negative entries, every name of a node known), the access-ACL and
// extended-attribute caches keyed by the same paths, and the complete listings of directories. Every
// other part of the service reads and invalidates those caches through this class.
//
// A lookup the caches cannot answer asks the master within the request time-out, or within 200 ms
// when one of the same path ran out of time within the last second (TimedOutLookups), or not at all
// when that short try found no session and none has been had since.
//
// Owns the three caches, the listings and the paths whose lookup just timed out; holds references to
// the options, the data service seam, the master client and the clock, which must outlive it. Any thread may call any method, many at
// once; no lock of this object is held while the master is asked.
//
// Throws QarError with a master's status (also for negative cache hits), MasterConnectionException
// when no master session can be had, and the other members of the Exception family that MasterClient
// throws.
class MetadataLookups {
 public:
  // The lookup and xattr caches' generations, captured before the master is asked.
  struct CacheGenerations {
    uint64_t lookupCache = 0;
    uint64_t xattrCache = 0;
    // How many times a listing on its way may have become incomplete (CompleteListings::outdated).
    uint64_t completeListings = 0;
  };
  // What the caches and this client's unstored writes were just before an open was sent.
  struct StateBeforeOpen {
    CacheGenerations generations;
    DataServiceInterface::FileLengthLowerBounds bounds;
  };

  MetadataLookups(const MetadataServiceOptions& options, DataServiceInterface& dataService,
                  MasterClient& masterClient, Clock& clock);
  MetadataLookups(const MetadataLookups&) = delete;
  MetadataLookups& operator=(const MetadataLookups&) = delete;

  // ---- Lookups (MetadataService's header says what each answers). ----
  CacheGenerations getCacheGenerations() const;
  QarLookupResult lookupPath(const Caller& caller, PathForLookup& pfl);
  QarStatus findPath(const Caller& caller, PathForLookup& pfl, QarLookupResult& out);
  // The node `inode` itself, whatever names it has now (none, for a file removed while open): what
  // the lookup cache holds for `pfl` when that still names the node to `caller`, else the master's
  // answer for the node, which no name's cache entry takes; a master that will not resolve the node
  // (ENOTDIR or EINVAL for a file) gets the name's lookup instead, or ESTALE (kStaleFileHandle) when
  // the name now names another node. Throws as lookupPath.
  QarLookupResult lookupNode(const Caller& caller, PathForLookup& pfl, uint32_t inode);
  // The master's answer for the node `inode` itself, its length raised by this client's unstored
  // writes; nothing from a master that will not resolve a file's node (ENOTDIR or EINVAL). No
  // cache takes it. Throws as the master client.
  std::optional<QarLookupResult> askNode(const Caller& caller, uint32_t inode);
  // What the caches answer for the path, whichever user's request put it.
  bool lookupPathInCaches(PathForLookup& pfl, QarLookupResult& out);
  // What the lookup cache answers `caller` for the path without asking the master: the node, or
  // nothing on a miss or a negative entry.
  std::optional<QarLookupResult> cachedNode(const Caller& caller, PathForLookup& pfl);
  // The node a directory path names, for a request that sends only its node id: a cached lookup,
  // the node of an entry that a change inside the directory made stale (see
  // invalidateDirectoryKeepingNode), or the master's answer.
  QarLookupResult resolveParent(const Caller& caller, PathForLookup& parent);
  // The master's listing of the directory `pfl` names, whose node is `inode`, and what it brings
  // into the caches and the complete listings.
  std::vector<QarDirEntry> listDirectory(const Caller& caller, PathForLookup& pfl, uint32_t inode);
  StateBeforeOpen stateBeforeOpen();
  static void applyLengthLowerBound(QarFileAttributes& attributes, uint32_t inode,
                                    const DataServiceInterface::FileLengthLowerBounds& bounds);
  bool refreshAttributesAtOpen(const Caller& caller, const std::string& path, const QarLookupResult& cached, QarFileAttributes opened,
                               const StateBeforeOpen& before);

  // ---- Cache updates after a change. ----
  // `caller` is whom the master gave `result` to: only that user and root get it from the caches
  // (CacheOwner).
  void updateCaches(const Caller& caller, PathForLookup& pfl, QarLookupResult result,
                    const CacheGenerations& generations, bool dropIfRefused);
  // The master's answer for the path, asked outside findPath, cached as findPath caches its own.
  void offerLookup(const Caller& caller, PathForLookup& pfl, QarLookupResult result,
                   const CacheGenerations& generations);
  void updateCaches(const Caller& caller, const std::string& lookupKey, QarLookupResult result,
                    const CacheGenerations& generations, bool dropIfRefused);
  void invalidateCaches(PathForLookup& pfl);
  void invalidateCaches(const std::string& path);
  void invalidateCachesSubtree(PathForLookup& pfl);
  void invalidateCachesSubtree(const std::string& path);
  // Drops what a change of the node makes stale under its other names: their lookup entries (the
  // node is refused until then, see MetadataCache::dropNode), and their xattr and ACL entries.
  void invalidateOtherNames(uint32_t inode, const std::string& keptKey);
  // The xattr and ACL entries of a key whose node changed.
  void invalidateXattrsAndAcls(const std::string& key);
  // After `error`: its status 3 drops what `pfl` held.
  void invalidateOnMissing(const QarError& error, PathForLookup& pfl);
  // A creation refused because the name exists: what showed it absent is dropped.
  void invalidateOnExisting(const QarError& error, SplitPathForLookup& split);
  // A name was added to or removed from the directory: its attributes (times, link count) are stale,
  // the node its path names is not.
  void invalidateDirectoryKeepingNode(PathForLookup& directory);
  // A creation came back with `node`: the offer of the new node (`generations` taken after the
  // parent was resolved), the parent's invalidations, and the name joining the parent's listing.
  void nameCreated(const Caller& caller, SplitPathForLookup& split, const QarNodeInfo& node, const CacheGenerations& generations);
  // The same for a name whose node the reply does not describe as a lookup would (a symbolic link, a
  // hard link): the name's entry is dropped instead of offered.
  void nameMadeFromExisting(SplitPathForLookup& split);
  // mkdir made the directory here (see CompleteListings::takeMadeHere).
  void directoryMadeHere(const std::string& key) { listings_.markMadeHere(key); }
  // Whether the master takes the root's change subscription (see CompleteListings).
  void setChangeNoticesSubscribed(bool subscribed) { listings_.setNoticesSubscribed(subscribed); }
  // The directory holds a name its listing lacks (a move or a snapshot into it).
  void forgetCompleteListing(const std::string& directoryKey) { listings_.forget(directoryKey); }
  // The directory `key` and those below it are gone from there.
  void forgetDirectoriesMadeHere(const std::string& key) { listings_.forgetMadeHereBelow(key); }
  // A change notification of the master that does not ask to keep the caches: `inode` (0 for none)
  // changed, at `changedPath` or else in `dirPath` (either may be empty).
  void applyChangeNotice(uint32_t inode, uint16_t events, const std::string& changedPath,
                         const std::string& dirPath);
  // The length of the node `path` names changed: true when the caches held the path.
  bool dropNodeOf(const std::string& path);
  // Erases what expired.
  void cleanup();

  // The extended-attribute operations read and fill these themselves.
  MetadataCache<XattrCacheEntry>& xattrCache() { return xattrCache_; }
  MetadataCache<std::string>& aclCache() { return aclCache_; }

 private:
  // What the lookup cache says of the path to `caller`: nothing (a miss, also for an entry put for
  // another user), kOk with the node in `out`, or the status of a negative entry; counted as a hit or
  // a negative hit.
  std::optional<QarStatus> lookupInCaches(const Caller& caller, PathForLookup& pfl, QarLookupResult& out);
  void invalidateXattrsAndAcls(const std::vector<std::string>& keys);
  // A node without a marker needs its attributes tombstoned one by one.
  void invalidateXattrCache(const std::string& key);
  void invalidateDirectoryKeepingNode(PathForLookup& directory, CompleteListings::Rewrite* written);
  // listDirectory's request and cache updates, with every name the master listed into `names` when
  // not null.
  std::vector<QarDirEntry> fetchListing(const Caller& caller, PathForLookup& pfl, uint32_t inode,
                                        const CacheGenerations& generations, std::unordered_set<std::string>* names);
  // fetchListing's entries as the kernel is to see them: links of a master that does not follow the
  // session's flags resolved where links are not shown, names decomposed, lengths raised to `bounds`
  // (taken before the request: the reply may predate a write stored meanwhile); every name listed
  // into `names` when not null.
  void prepareListedEntries(const Caller& caller, std::vector<QarDirEntry>& entries, uint32_t inode,
                            bool masterFollowsSessionFlags, const DataServiceInterface::FileLengthLowerBounds& bounds,
                            std::unordered_set<std::string>* names);
  void cacheListedEntries(const Caller& caller, PathForLookup& pfl, const std::vector<QarDirEntry>& entries,
                          const CacheGenerations& generations);
  // The master's answer for the path, within what TimedOutLookups allows it.
  QarStatus findAtMaster(const Caller& caller, PathForLookup& pfl, QarLookupResult& out);
  // In a run of short tries of `key`: throws MasterConnectionException, as a call does once the
  // master has been lost for long, when the last short try ran out of time without a session and
  // none has been had since. The next caller in the kernel's line would wait for it in vain.
  void failIfStillWithoutSession(const std::string& key, Clock::TimePoint now);
  // For a lookup the caches cannot answer: lists the path's directory when this client made it within
  // the negative-lookup lifetime and has not listed it since. True when the listing came.
  bool listDirectoryMadeHere(const Caller& caller, PathForLookup& pfl);
  // Whether `attributes` equal `other` but for the access time.
  static bool sameApartFromAccessTime(const QarFileAttributes& attributes, const QarFileAttributes& other);
  // Whether a cached name of `inode` other than `key` holds other attributes than `attributes`.
  bool otherNamesDiffer(uint32_t inode, const std::string& key, const QarFileAttributes& attributes);
  void invalidateSubtreeOnNotice(uint16_t events, const std::string& key);
  void invalidateDirectoryOnNotice(uint16_t events, const std::string& key);

  const MetadataServiceOptions& options_;
  DataServiceInterface& dataService_;
  MasterClient& masterClient_;
  Clock& clock_;
  MetadataCache<LookupCacheEntry> lookupCache_;
  MetadataCache<std::string> aclCache_;
  MetadataCache<XattrCacheEntry> xattrCache_;
  CompleteListings listings_;
  TimedOutLookups timedOutLookups_;
};

}  // namespace qar
