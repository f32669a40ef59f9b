// Directory listings, symbolic links, and the operations that create, move and remove names.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "metadata/metadata_service.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/timeout.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

// Lists directories, reads links, and creates, moves and removes names by sending inode-based
// requests through masterClient_, then brings the local caches into line with the outcome. A name
// operation splits its path, looks up the parent, sends the request, and afterwards refreshes or
// drops the cached entries of the name and its parent. New nodes end in finishCreation, names
// given by symlink or link in finishNameMadeFromExisting, and the three removals share removeName.
// Cache generations are captured before a request so that its answer can be refused if the caches
// changed meanwhile. completeListingsMutex_ guards the recorded listings, the listings still on
// their way and the directories made here.
const std::string kAppleDoublePrefix = "._";
constexpr std::chrono::seconds kMknodRetryPause{2};

bool isDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

void MetadataService::logCreationLimit(const char* what, const std::string& path) const {
  QAR_LOG_WARNING << "Failed to create " << what << " " << path
                  << " because the parent directory has reached the maximum allowed number of chilren.";
}

std::vector<QarDirEntry> MetadataService::readDir(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("readDir", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    return listDirectory(pfl, lookupPath(pfl).inode);
  });
}

// Returns the listing and, when complete listings are on, also records the full set of names. The
// fetch runs without completeListingsMutex_, so other threads can create names meanwhile; the
// count taken at the start lets recordCompleteListing notice that. The registration made at the
// start has to be closed on failure as well as on success.
std::vector<QarDirEntry> MetadataService::listDirectory(PathForLookup& pfl, uint32_t inode) {
  const CacheGenerations generations = getCacheGenerations();
  // The null pointer tells fetchListing not to collect names, since nothing would record them.
  if (!completeListingsOn()) return fetchListing(pfl, inode, generations, nullptr);
  // From here until the listing is recorded, a name made here in the directory outdates it: the
  // master may have listed before making it, and its own entry here may run out before the listing.
  const uint64_t outdatesAtStart = startListingOnItsWay(pfl.cacheCase());
  std::unordered_set<std::string> names;
  Clock::TimePoint askedAt;
  std::vector<QarDirEntry> entries;
  try {
    // The listing tells what the directory held when it was asked for, not when it came.
    askedAt = clock_.now();
    entries = fetchListing(pfl, inode, generations, &names);
  } catch (...) {
    // A failed fetch must still end the registration, or the directory would go on counting as
    // having a listing on its way. The exception then reaches the caller unchanged, and no names
    // are recorded.
    std::lock_guard<std::mutex> lock(completeListingsMutex_);
    endListingOnItsWayLocked(pfl.cacheCase());
    throw;
  }
  recordCompleteListing(pfl.cacheCase(), std::move(names), generations, outdatesAtStart, askedAt);
  return entries;
}

// Asks the master for the entries and prepares them in an order that matters: links are replaced
// first, names are normalized, the names are collected, hidden entries are dropped, and only then
// is the result sorted and offered to the caches. The names parameter may be null; otherwise it
// receives the names before hidden entries are dropped.
std::vector<QarDirEntry> MetadataService::fetchListing(PathForLookup& pfl, uint32_t inode,
                                                       const CacheGenerations& generations,
                                                       std::unordered_set<std::string>* names) {
  const bool masterFollowsSessionFlags = masterClient_.masterVersion() >= kFirstVersionWithFollowSymlinksSessionFlags;
  // One set of bounds, read before the request goes out, is applied to all the entries below.
  const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
  std::vector<QarDirEntry> entries;
  try {
    entries = masterClient_.readDir(inode);
  } catch (const QarError& error) {
    invalidateOnMissing(error, pfl);
    throw;
  }
  for (QarDirEntry& dirEntry : entries) {
    if (dirEntry.attributes.type == 'l' && !masterFollowsSessionFlags &&
        options_.clientSymlinks == FollowSymlinksMode::kNever) {
      // Such a master lists links as links; a client that does not show links shows their targets.
      try {
        // This costs one extra request for each link. The lookup is case sensitive because the
        // name is spelled just as the master listed it.
        const QarLookupResult target = masterClient_.lookupRelativePath(
            inode, dirEntry.name, FollowSymlinksMode::kNever, CaseSensitivity::kCaseSensitive);
        dirEntry.inode = target.inode;
        dirEntry.attributes = target.attributes;
      } catch (const QarError&) {
        // A link whose lookup fails is only marked here. Its name still has to enter the collected
        // names, because it exists on the master; the erase_if further down then hides it from the
        // caller.
        dirEntry.attributes.type = 'X';
      }
    }
    // This comes after the link lookup, which needs the master's own spelling, and before the
    // names and cache keys are built, which must use the form that callers see.
    if (options_.decomposePaths) normalizeInPlace(dirEntry.name, Utf8NormalForm::kNfd);
    applyLengthLowerBound(dirEntry.attributes, dirEntry.inode, bounds);
  }
  // Every name the master listed, shown or not: a name left out of the listing would read as absent.
  if (names != nullptr) {
    names->reserve(entries.size());
    for (const QarDirEntry& dirEntry : entries) {
      if (!isDotOrDotDot(dirEntry.name)) names->insert(dirEntry.name);
    }
  }
  std::erase_if(entries, [](const QarDirEntry& e) { return e.attributes.type == 'X'; });
  if (options_.sortReaddir) {
    // Sorting starts at the first entry other than "." and "..", so these two keep their place
    // when they lead the listing. For example ".", "..", "b", "a" becomes ".", "..", "a", "b".
    auto first = std::find_if(entries.begin(), entries.end(),
                              [](const QarDirEntry& e) { return !isDotOrDotDot(e.name); });
    // Names compare as plain std::string values, byte by byte and without regard to locale, so "Z"
    // sorts before "a".
    std::stable_sort(first, entries.end(), [](const QarDirEntry& lhs, const QarDirEntry& rhs) {
      return static_cast<const std::string&>(lhs.name) < static_cast<const std::string&>(rhs.name);
    });
  }
  if (options_.fileAttributesCacheTimeout.count() > 0) {
    // The root is the one path that already ends in a slash, so it is emptied before the slash is
    // added. With the name "x", "/" gives the key "/x" and "/docs" gives "/docs/x"; without the
    // special case the root would give "//x", which would not match the key of a lookup.
    const std::string prefix = (pfl.cacheCase() == "/" ? std::string() : pfl.cacheCase()) + "/";
    const bool caseInsensitive = options_.caseInsensitiveLookup;
    auto keyOf = [&](const std::string& name) {
      // Folding covers the whole key, so different spellings of a name share one entry. The listed
      // spelling is kept in the QarLookupResult instead, which is why the name is passed there
      // only in case-insensitive mode.
      return caseInsensitive ? foldCase(prefix + name) : prefix + name;
    };
    for (const QarDirEntry& dirEntry : entries) {
      updateCaches(keyOf(dirEntry.name),
                   QarLookupResult(dirEntry.inode, dirEntry.attributes, caseInsensitive ? dirEntry.name : ""),
                   generations, true);
    }
    // The full listing shows which "._" companions are absent, so their absence can be cached
    // without asking. With "a.txt", "._a.txt" and "b.txt", companions holds "a.txt"; it and
    // "._a.txt" are skipped, and only "._b.txt" gets a negative entry.
    if (options_.autocacheAppleDouble) {
      std::set<std::string> companions;
      for (const QarDirEntry& dirEntry : entries) {
        // The 2 is the length of kAppleDoublePrefix, so the two must change together.
        if (dirEntry.name.starts_with(kAppleDoublePrefix)) companions.insert(dirEntry.name.substr(2));
      }
      for (const QarDirEntry& dirEntry : entries) {
        if (dirEntry.name.starts_with(kAppleDoublePrefix) || companions.count(dirEntry.name) != 0) continue;
        LookupCacheEntry negative;
        negative.status = kNoSuchFileOrDirectory;
        // The generation is the one captured before the request, so the cache can tell that this
        // absence was observed before a later change, such as a companion created while the
        // listing was on its way.
        lookupCache_.put(keyOf(kAppleDoublePrefix + dirEntry.name), std::move(negative),
                         options_.negativeLookupCacheTimeout, generations.lookupCache);
      }
    }
  }
  return entries;
}

// Targets are cached by inode rather than by path, so several paths leading to the same link share
// one entry. symlinkMutex_ is released during the request; two threads may therefore both ask the
// master, and both then insert their result.
std::string MetadataService::readlink(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("readlink", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const QarLookupResult node = lookupPath(pfl);
    const bool cacheOn = options_.symlinkCacheTimeout.count() > 0;
    if (cacheOn) {
      std::lock_guard<std::mutex> lock(symlinkMutex_);
      // The check and the read happen under one lock, so the entry cannot be removed by another
      // holder of symlinkMutex_ in between.
      if (symlinkCache_.contains(node.inode)) {
        ++statistics.symlinkCacheHits;
        return symlinkCache_.entryAt(node.inode).value;
      }
    }
    std::string target;
    try {
      target = masterClient_.readlink(node.inode);
    } catch (const QarError& error) {
      if (error.status() == kNoSuchFileOrDirectory) {
        // The path led to an inode that no longer exists, so its lookup entry is dropped too. The
        // cached target is removed even though this call found none, because another thread may
        // have inserted one while the lock was free.
        invalidateCaches(pfl);
        if (cacheOn) {
          std::lock_guard<std::mutex> lock(symlinkMutex_);
          symlinkCache_.remove(node.inode);
        }
      }
      throw;
    }
    // The target is normalized before it is cached, so a hit and a miss return the same form.
    if (options_.decomposePaths) normalizeInPlace(target, Utf8NormalForm::kNfd);
    if (cacheOn) {
      std::lock_guard<std::mutex> lock(symlinkMutex_);
      // A miss is counted only after the master has answered, so a failed readlink counts neither
      // as a hit nor as a miss.
      ++statistics.symlinkCacheMisses;
      symlinkCache_.insert(node.inode, target);
    }
    return target;
  });
}

// The target is sent as text and is not looked up here, so this method does not require it to
// exist, unlike link, which needs the target's inode. When clientSymlinks is kNever the call is
// refused before any lookup or request.
QarNodeInfo MetadataService::symlink(const std::string& symlinkPath, const std::string& targetPath) {
  ReplayLogEntry entry = replayLog_.logOperation("symlink", "symlinkPath", symlinkPath, "targetPath", targetPath);
  return logged(entry, [&] {
    if (options_.clientSymlinks == FollowSymlinksMode::kNever) throw QarError(kOperationNotSupported);
    SplitPathForLookup split(symlinkPath, options_.caseInsensitiveLookup);
    const QarLookupResult parent = resolveParent(split.parent);
    QarNodeInfo node;
    try {
      node = masterClient_.symlink(parent.inode, split.name, targetPath);
    } catch (const QarError& error) {
      invalidateOnMissing(error, split.parent);
      if (error.status() == kIndexTooBig) logCreationLimit("symbolic link", symlinkPath);
      throw;
    }
    finishNameMadeFromExisting(split);
    return node;
  });
}

QarNodeInfo MetadataService::link(const std::string& linkPath, const std::string& targetPath) {
  ReplayLogEntry entry = replayLog_.logOperation("link", "linkPath", linkPath, "targetPath", targetPath);
  return logged(entry, [&] {
    SplitPathForLookup split(linkPath, options_.caseInsensitiveLookup);
    PathForLookup target(targetPath, options_.caseInsensitiveLookup);
    const QarLookupResult parent = resolveParent(split.parent);
    const QarLookupResult targetNode = lookupPath(target);
    QarNodeInfo node;
    try {
      node = masterClient_.link(parent.inode, split.name, targetNode.inode);
    } catch (const QarError& error) {
      // The status does not say whether the target or the parent has gone, so the cached entries
      // of both are dropped.
      if (error.status() == kNoSuchFileOrDirectory) {
        invalidateCaches(target);
        invalidateCaches(split.parent);
      }
      if (error.status() == kIndexTooBig) {
        QAR_LOG_WARNING << "Failed to create link " << targetPath
                        << " because the parent directory has reached the maximum allowed number of children.";
      }
      throw;
    }
    finishNameMadeFromExisting(split);
    // The target's link count changed.
    invalidateCaches(target);
    return node;
  });
}

// The caller must capture generations after resolving the parent and before sending the request.
// Captured earlier, they could be outdated by the parent's own lookup; captured later, they would
// hide a change made while the request was running.
QarNodeInfo MetadataService::finishCreation(SplitPathForLookup& split, const QarNodeInfo& node,
                                            const CacheGenerations& generations) {
  // Held from the offer to the listings' update, so that no answer from the parent's listing falls
  // between the new name's entry and the name joining the listing.
  const bool listings = completeListingsOn();
  // The lock is created unlocked so that the mutex is touched only when listings are on. Once
  // taken, it is held until the method returns, which addNameToListingLocked relies on.
  std::unique_lock<std::mutex> listingsLock(completeListingsMutex_, std::defer_lock);
  if (listings) listingsLock.lock();
  // The new node's attributes answer the stat that follows a creation. The offer replaces what the
  // path held (a negative entry) and is refused, the path dropped, when anything changed the path
  // or its parent's entry while the request was on its way; a drop of the path made before the
  // offer would refuse it always.
  if (listings) outdateListingsOnTheirWayLocked(split.parent.cacheCase());
  updateCaches(split.path,
               QarLookupResult(node.inode, node.attributes, options_.caseInsensitiveLookup ? split.name : ""),
               generations, true);
  // An ACL cached for a former holder of this path must not be applied to the new node.
  if (options_.cacheAcls) aclCache_.dropEntry(split.path.cacheCase());
  MetadataCache<LookupCacheEntry>::Rewrite parentWrite;
  // The parent's entry is rewritten only after the offer above, which is refused once that entry
  // has changed. The rewrite also reports the state of the entry beforehand, and
  // addNameToListingLocked uses this to judge the listing.
  invalidateDirectoryKeepingNode(split.parent, listings ? &parentWrite : nullptr);
  if (listings) addNameToListingLocked(split, parentWrite);
  return node;
}

// The caller must hold completeListingsMutex_ and have filled parentWrite from the rewrite of this
// same parent. A parent without a recorded listing needs no work.
void MetadataService::addNameToListingLocked(SplitPathForLookup& split,
                                             const MetadataCache<LookupCacheEntry>::Rewrite& parentWrite) {
  // The parent's listing stays complete with the new name only when nothing dropped the parent's
  // entry, or made it name another node, since the listing was taken; a lookup that refreshed the
  // same directory's attributes meanwhile, or a name made in it, changed none of its other names.
  auto parentListing = completeListings_.find(split.parent.cacheCase());
  if (parentListing == completeListings_.end()) return;
  // For a listing of generation 12, a namesBefore of 10 or 12 means the names have not changed
  // since it was taken, and the new name is added. A value of 13, or no value at all, means the
  // listing may lack other names, so it is erased.
  if (parentWrite.namesBefore && *parentWrite.namesBefore <= parentListing->second.generation) {
    parentListing->second.names.insert(split.name);
  } else {
    completeListings_.erase(parentListing);
    publishListingCounts();
  }
}

// Unlike finishCreation this offers no attributes and so needs no generations. It drops the new
// name's path, which removes an earlier negative entry and leaves the next lookup to fetch the
// node.
void MetadataService::finishNameMadeFromExisting(SplitPathForLookup& split) {
  // As a creation: no answer from the parent's listing falls between the name's drop and the name
  // joining the listing.
  const bool listings = completeListingsOn();
  std::unique_lock<std::mutex> listingsLock(completeListingsMutex_, std::defer_lock);
  if (listings) listingsLock.lock();
  if (listings) outdateListingsOnTheirWayLocked(split.parent.cacheCase());
  MetadataCache<LookupCacheEntry>::Rewrite parentWrite;
  invalidateDirectoryKeepingNode(split.parent, listings ? &parentWrite : nullptr);
  invalidateCaches(split.path);
  if (listings) addNameToListingLocked(split, parentWrite);
}

// Takes completeListingsMutex_ itself, and std::mutex is not recursive, so it must not be called
// while that lock is held. Erasing a directory that has no recorded listing does nothing.
void MetadataService::forgetCompleteListing(const std::string& directoryKey) {
  // Not skipped when no listing is recorded: one on its way must learn of the name as well.
  if (!completeListingsOn()) return;
  std::lock_guard<std::mutex> lock(completeListingsMutex_);
  outdateListingsOnTheirWayLocked(directoryKey);
  completeListings_.erase(directoryKey);
  publishListingCounts();
}

// Acts only on kFileExists and does not throw by itself; the callers rethrow the error afterwards.
void MetadataService::invalidateOnExisting(const QarError& error, SplitPathForLookup& split) {
  if (error.status() != kFileExists) return;
  // Whatever said the name was free is stale: another client made it meanwhile.
  forgetCompleteListing(split.parent.cacheCase());
  invalidateCaches(split.path);
}

QarNodeInfo MetadataService::mkdir(const std::string& path, uint16_t mode, uint16_t umask, bool copySetGid) {
  ReplayLogEntry entry =
      replayLog_.logOperation("mkdir", "path", path, "mode", mode, "umask", umask, "copySetGid", copySetGid);
  return logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    const QarLookupResult parent = resolveParent(split.parent);
    // After the parent's lookup, which may itself write the parent's entry.
    const CacheGenerations generations = getCacheGenerations();
    QarNodeInfo node;
    try {
      node = masterClient_.mkdir(parent.inode, split.name, mode, umask, copySetGid);
    } catch (const QarError& error) {
      invalidateOnMissing(error, split.parent);
      invalidateOnExisting(error, split);
      if (error.status() == kIndexTooBig) logCreationLimit("directory", path);
      throw;
    }
    finishCreation(split, node, generations);
    if (completeListingsOn()) {
      // finishCreation has already released this mutex when it returned. Taking it before that
      // call would make the thread lock it twice. The entry is given a time limit: with a negative
      // timeout of 5 seconds, a directory made at second 100 is noted until second 105, and making
      // the same path again replaces that time.
      std::lock_guard<std::mutex> lock(completeListingsMutex_);
      directoriesMadeHere_[split.path.cacheCase()] = clock_.now() + options_.negativeLookupCacheTimeout;
      publishListingCounts();
    }
    return node;
  });
}

// Directories are refused, since mkdir is the call for them. Recoverable errors are retried until
// the request timeout runs out, with the same parent inode and generations, so a cache change
// during an earlier attempt still counts against the final offer.
QarNodeInfo MetadataService::mknod(const std::string& path, uint16_t mode, uint16_t umask, QarFileType type,
                                   uint32_t rdev) {
  ReplayLogEntry entry =
      replayLog_.logOperation("mknod", "path", path, "mode", mode, "umask", umask, "type", type, "rdev", rdev);
  return logged(entry, [&] {
    if (type == QarFileType::kDirectory) throw QarError(kInvalidArgument);
    // The clock starts before the parent is resolved, so a slow lookup leaves less time for the
    // attempts.
    const Timeout timeout(options_.requestTimeout, clock_);
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    const QarLookupResult parent = resolveParent(split.parent);
    // After the parent's lookup, which may itself write the parent's entry.
    const CacheGenerations generations = getCacheGenerations();
    // Reported if the time runs out before any attempt has failed, for instance during the
    // parent's lookup.
    QarStatus lastStatus = kIoError;
    QarNodeInfo node;
    for (uint32_t attempt = 1;; ++attempt) {
      // The second attempt follows the first at once; from the third on, each waits 2 seconds. If
      // requests fail instantly, attempts start at about 0, 0, 2 and 4 seconds. Expiry is checked
      // before the pause, so a last request can still start up to 2 seconds after the limit.
      if (timeout.expired()) throw Exception("timeout while trying to create file " + path, lastStatus);
      if (attempt >= 3) clock_.sleepFor(kMknodRetryPause);
      try {
        node = masterClient_.mknod(parent.inode, split.name, mode, umask, type, rdev);
        break;
      } catch (const QarError& error) {
        if (MasterClient::isErrorRecoverable(error.status())) {
          QAR_LOG_WARNING << "Failed to create file " << path << ", will retry (attempt " << attempt
                          << "): " << errorString(error.status());
          lastStatus = error.status();
          continue;
        }
        if (error.status() == kIndexTooBig) {
          QAR_LOG_WARNING << "Failed to create file " << path
                          << " because the parent directory has reached the maximum allowed number of children.";
        }
        invalidateOnMissing(error, split.parent);
        invalidateOnExisting(error, split);
        throw;
      }
    }
    return finishCreation(split, node, generations);
  });
}

// Moves a name and repairs the cache entries of up to two parents, of both paths and of what lay
// below them. A failed request leaves the caches alone unless the status is
// kNoSuchFileOrDirectory.
void MetadataService::rename(const std::string& source, const std::string& target) {
  ReplayLogEntry entry = replayLog_.logOperation("rename", "source", source, "target", target);
  logged(entry, [&] {
    const bool caseInsensitive = options_.caseInsensitiveLookup;
    const CacheGenerations generations = getCacheGenerations();
    SplitPathForLookup sourceSplit(source, caseInsensitive);
    SplitPathForLookup targetSplit(target, caseInsensitive);
    const QarLookupResult sourceParent = lookupPath(sourceSplit.parent);
    // Parents are compared as text. Moving "/a/x" to "/a/y" takes one parent lookup and one
    // refresh, while "/a/x" to "/b/x" takes two of each.
    const bool sameParent = targetSplit.parentPath == sourceSplit.parentPath;
    const QarLookupResult targetParent = sameParent ? sourceParent : lookupPath(targetSplit.parent);
    QarFileAttributes sourceParentAttributes;
    QarFileAttributes targetParentAttributes;
    bool haveParentAttributes = false;
    QarNodeInfo moved;
    try {
      moved = masterClient_.rename(sourceParent.inode, sourceSplit.name, targetParent.inode, targetSplit.name,
                                   sourceParentAttributes, targetParentAttributes, haveParentAttributes);
    } catch (const QarError& error) {
      // Either the source name or the target's directory may be what is missing, so both are
      // dropped.
      if (error.status() == kNoSuchFileOrDirectory) {
        invalidateCaches(sourceSplit.path);
        invalidateCaches(targetSplit.parent);
      }
      if (error.status() == kIndexTooBig) {
        QAR_LOG_WARNING << "Failed to move " << source << " into " << targetSplit.parentPath
                        << " because the parent directory has reached the maximum allowed number of chilren.";
      }
      throw;
    }
    // Attributes returned with the answer let the parents be refreshed without another request.
    // Otherwise their entries are dropped, because the move has made the cached attributes
    // outdated.
    if (haveParentAttributes) {
      updateCaches(sourceSplit.parent, QarLookupResult(sourceParent.inode, sourceParentAttributes, sourceParent.name),
                   generations, true);
      if (!sameParent) {
        updateCaches(targetSplit.parent,
                     QarLookupResult(targetParent.inode, targetParentAttributes, targetParent.name), generations,
                     true);
      }
    } else {
      invalidateCaches(sourceSplit.parent);
      if (!sameParent) invalidateCaches(targetSplit.parent);
    }
    // Cached paths are full strings, so moving the directory "/a/x" leaves entries such as
    // "/a/x/f" pointing to a place that no longer exists. The target's subtree goes too, as it may
    // describe something the move replaced. The notes on directories made here are keyed by path
    // and are cleared for the same reason.
    invalidateCachesSubtree(sourceSplit.path);
    invalidateCachesSubtree(targetSplit.path);
    forgetDirectoriesMadeHere(sourceSplit.path.cacheCase());
    forgetDirectoriesMadeHere(targetSplit.path.cacheCase());
    // The target's parent holds a name its listing lacks. A refresh of the parent's attributes
    // above leaves its names to the listing, and the target's own entry, which would refuse the
    // listing's answer for the name, may expire before the listing does.
    forgetCompleteListing(targetSplit.parent.cacheCase());
    updateCaches(targetSplit.path,
                 QarLookupResult(moved.inode, moved.attributes, caseInsensitive ? targetSplit.name : ""),
                 generations, true);
    // The moved node's change time is new under its other names too.
    invalidateOtherNames(moved.inode, targetSplit.path.cacheCase());
  });
}

// Does the work common to unlink, rmdir and removeNode, while the callback sends the actual
// request. The callback may fill in the parent's attributes and must then set the flag; if the
// flag stays false, the parent's cached attributes are not refreshed from the answer. A QarError
// from the callback passes through the handling here before it reaches the caller.
void MetadataService::removeName(SplitPathForLookup& split, bool wholeSubtree, const RemoveRequest& remove) {
  const QarLookupResult parent = resolveParent(split.parent);
  const CacheGenerations generations = getCacheGenerations();
  QarFileAttributes parentAttributes;
  bool haveParentAttributes = false;
  try {
    remove(parent.inode, parentAttributes, haveParentAttributes);
  } catch (const QarError& error) {
    invalidateOnMissing(error, split.path);
    throw;
  }
  if (haveParentAttributes) {
    updateCaches(split.parent, QarLookupResult(parent.inode, parentAttributes, parent.name), generations, true);
  } else {
    invalidateDirectoryKeepingNode(split.parent);
  }
  // A removed directory may have cached paths below it, which a later directory of the same name
  // must not inherit. unlink passes false because only the path itself is concerned.
  if (wholeSubtree) {
    invalidateCachesSubtree(split.path);
    forgetDirectoriesMadeHere(split.path.cacheCase());
  } else {
    invalidateCaches(split.path);
  }
}

// Asks the master instead of the caches, because the type decides whether the name is treated as a
// directory, and a cached type could belong to a node that has since been replaced.
QarLookupResult MetadataService::lookupNameToRemove(uint32_t parentInode, const std::string& name) {
  return masterClient_.lookupRelativePath(parentInode, name, FollowSymlinksMode::kAlways,
                                          options_.caseInsensitiveLookup ? CaseSensitivity::kCaseInsensitive
                                                                         : CaseSensitivity::kCaseSensitive);
}

void MetadataService::unlink(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("unlink", "path", path);
  logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    removeName(split, false, [&](uint32_t parent, QarFileAttributes& attributes, bool& haveAttributes) {
      masterClient_.unlink(parent, split.name, attributes, haveAttributes);
    });
  });
}

void MetadataService::rmdir(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("rmdir", "path", path);
  logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    removeName(split, true, [&](uint32_t parent, QarFileAttributes& attributes, bool& haveAttributes) {
      try {
        masterClient_.rmdir(parent, split.name, attributes, haveAttributes);
      } catch (const QarError& error) {
        if (error.status() != kNotADirectory) throw;
        // A symbolic link to a directory looks like one to the kernel; removing it removes the link.
        const QarLookupResult node = masterClient_.lookupRelativePath(parent, split.name, FollowSymlinksMode::kAlways,
                                                                      CaseSensitivity::kCaseSensitive);
        // The bare throw passes on the original kNotADirectory, so calling rmdir on a regular file
        // fails and leaves the file in place. If the lookup itself fails, its own error is
        // reported instead.
        if (node.attributes.type != 'l') throw;
        masterClient_.unlink(parent, split.name, attributes, haveAttributes);
      }
    });
  });
}

void MetadataService::removeNode(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("removeNode", "path", path);
  logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    removeName(split, true, [&](uint32_t parent, QarFileAttributes& attributes, bool& haveAttributes) {
      // The lookup runs inside the callback so that removeName handles its failure like that of
      // the removal. Only type 'd' goes to rmdir; other types, links included, are unlinked.
      if (lookupNameToRemove(parent, split.name).attributes.type == 'd') {
        masterClient_.rmdir(parent, split.name, attributes, haveAttributes);
      } else {
        masterClient_.unlink(parent, split.name, attributes, haveAttributes);
      }
    });
  });
}

// Asks the master whether a removal would be allowed, without carrying it out. A refusal returned
// as a status gives false, whereas a missing name is reported as an exception.
bool MetadataService::canRemoveNode(const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation("canRemoveNode", "path", path);
  return logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    const QarLookupResult parent = lookupPath(split.parent);
    QarStatus status = kOk;
    try {
      status = lookupNameToRemove(parent.inode, split.name).attributes.type == 'd'
                   ? masterClient_.canRmdir(parent.inode, split.name)
                   : masterClient_.canUnlink(parent.inode, split.name);
      // The check can report a missing name as a returned status, while the lookup throws. Turning
      // the status into an exception sends both through the same cache handling below.
      if (status == kNoSuchFileOrDirectory) throw QarError(status);
    } catch (const QarError& error) {
      invalidateOnMissing(error, split.path);
      throw;
    }
    return status == kOk;
  });
}

// The source is looked up on the master by its absolute path, bypassing the local caches, while
// the destination's parent goes through lookupPath. The caches are changed only after the request
// has succeeded.
void MetadataService::makeSnapshot(const std::string& destination, const std::string& source, bool overwrite) {
  SplitPathForLookup split(destination, options_.caseInsensitiveLookup);
  const QarLookupResult parent = lookupPath(split.parent);
  const QarLookupResult sourceNode = masterClient_.lookupAbsolutePath(source, FollowSymlinksMode::kAlways);
  masterClient_.makeSnapshot(parent.inode, split.name, sourceNode.inode, overwrite);
  // With overwrite an earlier tree may have stood at the destination, so cached entries below it
  // are dropped along with its own.
  invalidateCachesSubtree(split.path);
  invalidateCaches(split.parent);
  // As after a move: the parent's listing lacks the new name, and the name's own dropped entry,
  // which would refuse the listing's answer, may expire before the listing does.
  forgetCompleteListing(split.parent.cacheCase());
}

void MetadataService::makeObjectStorageStub(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  const QarLookupResult node = lookupPath(pfl);
  masterClient_.makeObjectStorageStub(node.inode, 0);
  // Dropped after the request, so that attributes cached before the change no longer answer for
  // this path. If the request throws, the entry stays as it was.
  invalidateCaches(pfl);
}

}  // namespace qar
