/*
 * Turns path-based file system calls into requests to the master by node id and afterwards brings
 * the local caches into line with the answer. A typical operation opens a replay log entry,
 * resolves the path or its parent through MetadataLookups, asks the MasterClient, and then
 * refreshes or drops the affected entries. A failed request drops the entries that may have
 * supplied an outdated id and passes the error on. Operations that refresh entries take the cache
 * generations before the request and hand them back with the answer. The one cache owned here maps
 * a link's node id to its target, under its own mutex.
 */
#include "metadata/metadata_namespace.h"

#include "metadata/logged_operation.h"
#include "metadata/metadata_service_statistics.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/timeout.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

// Applies from the third attempt on. A creation is tried, retried at once, and then tried again
// after this pause each time until it is done, refused for good or out of time.
constexpr std::chrono::seconds kMknodRetryPause{2};

}  // namespace

MetadataNamespace::MetadataNamespace(const MetadataServiceOptions& options, MetadataLookups& lookups,
                                     DataServiceInterface& dataService, MasterClient& masterClient,
                                     ReplayLog& replayLog, Clock& clock)
    : options_(options),
      lookups_(lookups),
      dataService_(dataService),
      masterClient_(masterClient),
      replayLog_(replayLog),
      clock_(clock),
      retryWarnings_(LogRateLimiter::kDefaultInterval, clock),
      symlinkCache_(options.symlinkCacheTimeout, clock) {}

void MetadataNamespace::cleanup() {
  // readlink uses the same map from other threads, so expired targets may only be erased under its
  // lock.
  MutexLock lock(symlinkMutex_);
  symlinkCache_.removeExpiredItems();
}

// Shared by symlink and mkdir. link, mknod and rename word their own warnings for the same status.
void MetadataNamespace::logCreationLimit(const char* what, const std::string& path) const {
  QAR_LOG_WARNING << "Failed to create " << what << " " << path
                  << " because the parent directory has reached the maximum allowed number of chilren.";
}

// The lookup finds the node and the master judges the mask. A refusal arrives as an exception, so
// returning at all means access was granted, and the value returned is simply what the lookup
// found.
QarLookupResult MetadataNamespace::access(const Caller& caller, const std::string& path, uint8_t mask) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "access", "path", path, "mask", mask);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const QarLookupResult result = lookups_.lookupPath(caller, pfl);
    try {
      masterClient_.access(caller, result.inode, mask);
    } catch (const QarError& error) {
      // The node id may have come from a stale cache entry.
      lookups_.invalidateOnMissing(error, pfl);
      // The original error goes on to the caller. Dropping the entry only makes a later call
      // resolve the path anew; this call is not repeated.
      throw;
    }
    return result;
  });
}

// Changes a node found by path and then puts the master's answer in the caches for that path.
// Entries under other names of the same node are dropped rather than refreshed, because only this
// path is known here.
QarFileAttributes MetadataNamespace::setattr(const Caller& caller, const std::string& path, uint8_t setMask,
                                             uint16_t newMode, uint32_t newUid, uint32_t newGid, uint32_t newAtime,
                                             uint32_t newMtime, SugidClearMode sugidClearMode) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "setattr", "path", path, "setMask", setMask, "newMode",
                                                 newMode, "newUid", newUid, "newGid", newGid, "newAtime", newAtime,
                                                 "newMtime", newMtime, "sugidClearMode", sugidClearMode);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const QarLookupResult node = lookups_.lookupPath(caller, pfl);
    // The generations and the length bounds are both taken before the request, so that they
    // describe the state the answer has to be measured against. Taking them afterwards would hide
    // what changed while the master was working.
    const MetadataLookups::CacheGenerations generations = lookups_.getCacheGenerations();
    const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
    QarFileAttributes attributes;
    try {
      attributes =
          setattrAtMaster(caller, node.inode, setMask, newMode, newUid, newGid, newAtime, newMtime, sugidClearMode);
    } catch (const QarError& error) {
      lookups_.invalidateOnMissing(error, pfl);
      throw;
    }
    QarLookupResult updated(node.inode, attributes, node.name);
    // The master's length can lag behind data this client has not finished writing. Without the
    // lower bound the cached entry could show the file shorter than what has been written here.
    MetadataLookups::applyLengthLowerBound(updated.attributes, updated.inode, bounds);
    lookups_.updateCaches(caller, pfl, std::move(updated), generations, true);
    // Hard links share one node. If /a and /b name the same file, a change made through /a leaves
    // the entry of /b outdated. The path passed as second argument is the one just refreshed, so
    // it is spared.
    lookups_.invalidateOtherNames(node.inode, pfl.cacheCase());
    // A change of mode, owner or group drops the cached ACL, while a call that sets only times
    // leaves it alone. With ACL caching off there is nothing to drop.
    if ((setMask & (cltoma::setattr::setMask::kMode | cltoma::setattr::setMask::kUid |
                    cltoma::setattr::setMask::kGid)) != 0 &&
        options_.cacheAcls) {
      // An ACL's mode bits follow the file mode.
      lookups_.aclCache().dropEntry(pfl.cacheCase());
    }
    return attributes;
  });
}

// Works from the node id alone, so no path is resolved and no lookup entry can have supplied a
// wrong id. For the same reason there is no path whose entry could be refreshed with the answer,
// and the cached names are only invalidated, once the master has accepted the change.
QarFileAttributes MetadataNamespace::setattrOfNode(const Caller& caller, uint32_t inode, uint8_t setMask,
                                                   uint16_t newMode, uint32_t newUid, uint32_t newGid,
                                                   uint32_t newAtime, uint32_t newMtime,
                                                   SugidClearMode sugidClearMode) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "setattr", "inode", inode, "setMask", setMask, "newMode",
                                                 newMode, "newUid", newUid, "newGid", newGid, "newAtime", newAtime,
                                                 "newMtime", newMtime, "sugidClearMode", sugidClearMode);
  return logged(entry, [&] {
    const QarFileAttributes attributes =
        setattrAtMaster(caller, inode, setMask, newMode, newUid, newGid, newAtime, newMtime, sugidClearMode);
    // Which of the names held here still name the node is not known: none is trusted.
    lookups_.invalidateOtherNames(inode, {});
    return attributes;
  });
}

// The common part of setattr and setattrOfNode. The order matters: write-back is kept from
// touching the time before the request, and the time is marked as given only after it succeeds. An
// exception from the master skips the mark and leaves through the caller, which does its own cache
// work.
QarFileAttributes MetadataNamespace::setattrAtMaster(const Caller& caller, uint32_t inode, uint8_t setMask,
                                                     uint16_t newMode, uint32_t newUid, uint32_t newGid,
                                                     uint32_t newAtime, uint32_t newMtime,
                                                     SugidClearMode sugidClearMode) {
  const auto mtimeBits =
      static_cast<uint8_t>(setMask & (cltoma::setattr::setMask::kMtimeNow | cltoma::setattr::setMask::kMtime));
  // True only when an explicit time is set and "now" is not. With kMtime alone the masked bits
  // equal kMtime and this holds; with kMtimeNow alone, or with both bits, they differ and it does
  // not. The test is an equality because a plain test of the kMtime bit would also accept both
  // together.
  const bool timeGiven = mtimeBits == cltoma::setattr::setMask::kMtime;
  // Either bit is enough here, "now" included, since both set a time that a later write-back could
  // overwrite. A call that touches neither leaves write-back's time updates as they were.
  if (mtimeBits != 0) {
    // Data still being written back must not move the time away from the value being set.
    dataService_.disableMtimeUpdatesOnWriteback(inode);
  }
  const QarFileAttributes attributes =
      masterClient_.setattr(caller, inode, setMask, newMode, newUid, newGid, newAtime, newMtime, sugidClearMode);
  if (timeGiven) {
    // Nor may a flush before the next write, unless the value is "now" (which wins over a given
    // time). Only once the master took the time: after a refusal the close's own update still
    // brings the time up to the data's.
    dataService_.markMtimeGiven(inode);
  }
  return attributes;
}

std::vector<QarDirEntry> MetadataNamespace::readDir(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "readDir", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    return lookups_.listDirectory(caller, pfl, lookups_.lookupPath(caller, pfl).inode);
  });
}

// Answers from the target cache when it can and otherwise asks the master. The path is resolved
// first even on a hit, because the cache is keyed by node id; two names of one link therefore
// share an entry.
std::string MetadataNamespace::readlink(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "readlink", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const QarLookupResult node = lookups_.lookupPath(caller, pfl);
    // A timeout of zero or less turns the cache off: the map is neither read nor filled, its lock
    // is not taken, and neither the hit nor the miss counter moves.
    const bool cacheOn = options_.symlinkCacheTimeout.count() > 0;
    if (cacheOn) {
      // The lock ends with this block, before the master is asked, so a slow request does not hold
      // up other readers. Two callers may therefore miss on the same node together; both ask and
      // both store the answer.
      MutexLock lock(symlinkMutex_);
      if (symlinkCache_.contains(node.inode)) {
        ++gMetadataServiceStatistics.symlinkCacheHits;
        // The string is copied out before the lock is released, so the result does not depend on
        // the entry staying in the map.
        return symlinkCache_.entryAt(node.inode).value;
      }
    }
    std::string target;
    try {
      target = masterClient_.readlink(node.inode);
    } catch (const QarError& error) {
      // Only a missing node discredits what is cached. Other errors, such as a failed connection,
      // say nothing about the link, so the entries stay.
      if (error.status() == kNoSuchFileOrDirectory) {
        lookups_.invalidateCaches(pfl);
        if (cacheOn) {
          // This call found no entry, but another caller may have stored one for the same node in
          // the meantime, hence the removal.
          MutexLock lock(symlinkMutex_);
          symlinkCache_.remove(node.inode);
        }
      }
      throw;
    }
    // Done before the insertion, so the cache holds the converted form and a hit needs no
    // conversion. Moved below the insertion, it would make the first call and later hits return
    // different spellings of one target.
    if (options_.decomposePaths) normalizeInPlace(target, Utf8NormalForm::kNfd);
    if (cacheOn) {
      MutexLock lock(symlinkMutex_);
      // Counted only after the master has answered, so a failed request is neither a hit nor a
      // miss. The increment sits under the lock, as the one for hits does.
      ++gMetadataServiceStatistics.symlinkCacheMisses;
      symlinkCache_.insert(node.inode, target);
    }
    return target;
  });
}

QarNodeInfo MetadataNamespace::symlink(const Caller& caller, const std::string& symlinkPath,
                                       const std::string& targetPath) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "symlink", "symlinkPath", symlinkPath, "targetPath", targetPath);
  return logged(entry, [&] {
    // Refused before any lookup or request, so neither the caches nor the master see the call. The
    // replay log entry is already open by then.
    if (options_.clientSymlinks == FollowSymlinksMode::kNever) throw QarError(kOperationNotSupported);
    SplitPathForLookup split(symlinkPath, options_.caseInsensitiveLookup);
    const QarLookupResult parent = lookups_.resolveParent(caller, split.parent);
    QarNodeInfo node;
    try {
      // The target is passed on as given and is not resolved, so a link may point at something
      // that does not exist.
      node = masterClient_.symlink(caller, parent.inode, split.name, targetPath);
    } catch (const QarError& error) {
      lookups_.invalidateOnMissing(error, split.parent);
      if (error.status() == kIndexTooBig) logCreationLimit("symbolic link", symlinkPath);
      throw;
    }
    // symlink and link report the new name this way, without passing the node; mkdir and mknod
    // hand the node over through nameCreated.
    lookups_.nameMadeFromExisting(split);
    return node;
  });
}

QarNodeInfo MetadataNamespace::link(const Caller& caller, const std::string& linkPath, const std::string& targetPath) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "link", "linkPath", linkPath, "targetPath", targetPath);
  return logged(entry, [&] {
    SplitPathForLookup split(linkPath, options_.caseInsensitiveLookup);
    PathForLookup target(targetPath, options_.caseInsensitiveLookup);
    const QarLookupResult parent = lookups_.resolveParent(caller, split.parent);
    // Both ends are resolved before the request: the parent that receives the name and the node
    // that the name will stand for.
    const QarLookupResult targetNode = lookups_.lookupPath(caller, target);
    QarNodeInfo node;
    try {
      node = masterClient_.link(caller, parent.inode, split.name, targetNode.inode);
    } catch (const QarError& error) {
      // The request carries two node ids and the status does not tell which one is gone, so the
      // entries of both are dropped.
      if (error.status() == kNoSuchFileOrDirectory) {
        lookups_.invalidateCaches(target);
        lookups_.invalidateCaches(split.parent);
      }
      if (error.status() == kIndexTooBig) {
        QAR_LOG_WARNING << "Failed to create link " << targetPath
                        << " because the parent directory has reached the maximum allowed number of children.";
      }
      throw;
    }
    lookups_.nameMadeFromExisting(split);
    // The target's link count changed.
    lookups_.invalidateCaches(target);
    return node;
  });
}

// Asks the master once; unlike mknod it has no retry loop, so a recoverable error also goes
// straight to the caller.
QarNodeInfo MetadataNamespace::mkdir(const Caller& caller, const std::string& path, uint16_t mode, uint16_t umask,
                                     bool copySetGid) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "mkdir", "path", path, "mode", mode, "umask", umask, "copySetGid", copySetGid);
  return logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    const QarLookupResult parent = lookups_.resolveParent(caller, split.parent);
    // After the parent's lookup, which may itself write the parent's entry.
    const MetadataLookups::CacheGenerations generations = lookups_.getCacheGenerations();
    QarNodeInfo node;
    try {
      node = masterClient_.mkdir(caller, parent.inode, split.name, mode, umask, copySetGid);
    } catch (const QarError& error) {
      lookups_.invalidateOnMissing(error, split.parent);
      // An "already exists" answer can contradict the caches too, for instance when another client
      // made the name, so the name is handled here as well as the parent.
      lookups_.invalidateOnExisting(error, split);
      if (error.status() == kIndexTooBig) logCreationLimit("directory", path);
      throw;
    }
    lookups_.nameCreated(caller, split, node, generations);
    // Notes the directory as made by this client. rename and the removals that cover a whole
    // subtree take the note back, so a new way of removing or moving directories has to do the
    // same.
    lookups_.directoryMadeHere(split.path.cacheCase());
    return node;
  });
}

// Creates a node that is not a directory and keeps trying while the master reports recoverable
// errors. The parent is resolved once, before the loop, and its id serves each attempt.
QarNodeInfo MetadataNamespace::mknod(const Caller& caller, const std::string& path, uint16_t mode, uint16_t umask,
                                     QarFileType type, uint32_t rdev) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "mknod", "path", path, "mode", mode, "umask", umask, "type", type, "rdev", rdev);
  return logged(entry, [&] {
    // Directories have their own request, made by mkdir, so this type is refused before any
    // lookup.
    if (type == QarFileType::kDirectory) throw QarError(kInvalidArgument);
    // Started before the parent is resolved, so the time spent on that lookup counts towards the
    // limit.
    const Timeout timeout(options_.requestTimeout, clock_);
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    const QarLookupResult parent = lookups_.resolveParent(caller, split.parent);
    // After the parent's lookup, which may itself write the parent's entry.
    const MetadataLookups::CacheGenerations generations = lookups_.getCacheGenerations();
    // The status reported if time runs out before the master has given any. After a failed attempt
    // it holds that attempt's recoverable status instead.
    QarStatus lastStatus = kIoError;
    QarNodeInfo node;
    // Leaves in one of three ways: break on success, a rethrow on a permanent error, or the
    // timeout exception. With two recoverable failures, attempt 1 fails, attempt 2 follows at once
    // and fails, and attempt 3 runs after two seconds.
    for (uint32_t attempt = 1;; ++attempt) {
      // Thrown outside the try block below, so it is not taken for an answer of the master, and no
      // cache entry is dropped. The limit is tested between attempts; it does not interrupt a
      // request under way.
      if (timeout.expired()) throw Exception("timeout while trying to create file " + path, lastStatus);
      if (attempt >= 3) clock_.sleepFor(kMknodRetryPause);
      try {
        node = masterClient_.mknod(caller, parent.inode, split.name, mode, umask, type, rdev);
        break;
      } catch (const QarError& error) {
        // A recoverable error says nothing about the parent or the name, so the caches stay
        // untouched and the same request is sent again. Permanent errors fall through to the
        // invalidation below.
        if (MasterClient::isErrorRecoverable(error.status())) {
          retryWarnings_.warn("Failed to create file " + path + ", will retry (attempt " + std::to_string(attempt) +
                              "): " + errorString(error.status()));
          lastStatus = error.status();
          continue;
        }
        if (error.status() == kIndexTooBig) {
          QAR_LOG_WARNING << "Failed to create file " << path
                          << " because the parent directory has reached the maximum allowed number of children.";
        }
        lookups_.invalidateOnMissing(error, split.parent);
        lookups_.invalidateOnExisting(error, split);
        throw;
      }
    }
    lookups_.nameCreated(caller, split, node, generations);
    return node;
  });
}

// Moves a name, then repairs the caches in a fixed order: the parents first, then the subtrees of
// both names, and last the entry of the target. The steps that follow the request run only if the
// master accepted the move.
void MetadataNamespace::rename(const Caller& caller, const std::string& source, const std::string& target) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "rename", "source", source, "target", target);
  logged(entry, [&] {
    const bool caseInsensitive = options_.caseInsensitiveLookup;
    const MetadataLookups::CacheGenerations generations = lookups_.getCacheGenerations();
    SplitPathForLookup sourceSplit(source, caseInsensitive);
    SplitPathForLookup targetSplit(target, caseInsensitive);
    const QarLookupResult sourceParent = lookups_.lookupPath(caller, sourceSplit.parent);
    // Compares the parent paths as text. For /d/a to /d/b both are the same, which saves a second
    // lookup and, further down, a second update of one and the same entry.
    const bool sameParent = targetSplit.parentPath == sourceSplit.parentPath;
    const QarLookupResult targetParent = sameParent ? sourceParent : lookups_.lookupPath(caller, targetSplit.parent);
    QarFileAttributes sourceParentAttributes;
    QarFileAttributes targetParentAttributes;
    bool haveParentAttributes = false;
    QarNodeInfo moved;
    try {
      moved = masterClient_.rename(caller, sourceParent.inode, sourceSplit.name, targetParent.inode, targetSplit.name,
                                   sourceParentAttributes, targetParentAttributes, haveParentAttributes);
    } catch (const QarError& error) {
      if (error.status() == kNoSuchFileOrDirectory) {
        lookups_.invalidateCaches(sourceSplit.path);
        lookups_.invalidateCaches(targetSplit.parent);
      }
      if (error.status() == kIndexTooBig) {
        QAR_LOG_WARNING << "Failed to move " << source << " into " << targetSplit.parentPath
                        << " because the parent directory has reached the maximum allowed number of chilren.";
      }
      throw;
    }
    // When the master sent the parents' new attributes, their entries are refreshed in place.
    // Otherwise the entries are dropped, because the move changed both directories and the old
    // attributes no longer hold.
    if (haveParentAttributes) {
      lookups_.updateCaches(caller, sourceSplit.parent,
                            QarLookupResult(sourceParent.inode, sourceParentAttributes, sourceParent.name), generations,
                            true);
      if (!sameParent) {
        lookups_.updateCaches(caller, targetSplit.parent,
                              QarLookupResult(targetParent.inode, targetParentAttributes, targetParent.name),
                              generations, true);
      }
    } else {
      lookups_.invalidateCaches(sourceSplit.parent);
      if (!sameParent) lookups_.invalidateCaches(targetSplit.parent);
    }
    // Moving a directory changes the path of everything below it. After /a/d becomes /b/d, an
    // entry for /a/d/f names nothing, and one for /b/d/f may belong to what the target was before.
    lookups_.invalidateCachesSubtree(sourceSplit.path);
    lookups_.invalidateCachesSubtree(targetSplit.path);
    lookups_.forgetDirectoriesMadeHere(sourceSplit.path.cacheCase());
    lookups_.forgetDirectoriesMadeHere(targetSplit.path.cacheCase());
    // The target's parent holds a name its listing lacks. A refresh of the parent's attributes
    // above leaves its names to the listing, and the target's own entry, which would refuse the
    // listing's answer for the name, may expire before the listing does.
    lookups_.forgetCompleteListing(targetSplit.parent.cacheCase());
    // Has to follow the drop of the target's subtree, which would otherwise take this fresh entry
    // with it. The attributes are those the master returned with the move, so the next lookup of
    // the target need not ask again.
    lookups_.updateCaches(caller, targetSplit.path,
                          QarLookupResult(moved.inode, moved.attributes, caseInsensitive ? targetSplit.name : ""),
                          generations, true);
    // The moved node's change time is new under its other names too.
    lookups_.invalidateOtherNames(moved.inode, targetSplit.path.cacheCase());
  });
}

// The frame shared by unlink, rmdir and removeNode, which differ only in the request they pass in.
// The request runs once, before this method returns, so it may capture the caller's locals by
// reference. It reports the parent's new attributes through its two output arguments.
void MetadataNamespace::removeName(const Caller& caller, SplitPathForLookup& split, bool wholeSubtree,
                                   const RemoveRequest& remove) {
  const QarLookupResult parent = lookups_.resolveParent(caller, split.parent);
  const MetadataLookups::CacheGenerations generations = lookups_.getCacheGenerations();
  QarFileAttributes parentAttributes;
  // Stays false unless the request sets it, so a request that brings no attributes leads to
  // invalidation below instead of caching default values.
  bool haveParentAttributes = false;
  try {
    remove(parent.inode, parentAttributes, haveParentAttributes);
  } catch (const QarError& error) {
    lookups_.invalidateOnMissing(error, split.path);
    throw;
  }
  if (haveParentAttributes) {
    lookups_.updateCaches(caller, split.parent, QarLookupResult(parent.inode, parentAttributes, parent.name), generations,
                          true);
  } else {
    lookups_.invalidateDirectoryKeepingNode(split.parent);
  }
  // Set by rmdir and removeNode, whose name may be a directory with cached entries beneath it.
  // unlink passes false and drops the one name only.
  if (wholeSubtree) {
    lookups_.invalidateCachesSubtree(split.path);
    lookups_.forgetDirectoriesMadeHere(split.path.cacheCase());
  } else {
    lookups_.invalidateCaches(split.path);
  }
}

// Asks the master directly rather than the lookup caches, so the choice between directory and file
// removal does not rest on an old entry. Upper and lower case are treated as the configured path
// lookup treats them.
QarLookupResult MetadataNamespace::lookupNameToRemove(const Caller& caller, uint32_t parentInode,
                                                      const std::string& name) {
  return masterClient_.lookupRelativePath(
      caller, parentInode, name, FollowSymlinksMode::kAlways,
      options_.caseInsensitiveLookup ? CaseSensitivity::kCaseInsensitive : CaseSensitivity::kCaseSensitive);
}

void MetadataNamespace::unlink(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "unlink", "path", path);
  logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    removeName(caller, split, false, [&](uint32_t parent, QarFileAttributes& attributes, bool& haveAttributes) {
      masterClient_.unlink(caller, parent, split.name, attributes, haveAttributes);
    });
  });
}

void MetadataNamespace::rmdir(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "rmdir", "path", path);
  logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    removeName(caller, split, true, [&](uint32_t parent, QarFileAttributes& attributes, bool& haveAttributes) {
      try {
        masterClient_.rmdir(caller, parent, split.name, attributes, haveAttributes);
      } catch (const QarError& error) {
        // Anything but "not a directory" is final. The two rethrows in this handler pass on the
        // master's original rmdir error, though an error from the lookup in between replaces it.
        if (error.status() != kNotADirectory) throw;
        // A symbolic link to a directory looks like one to the kernel; removing it removes the link.
        const QarLookupResult node = masterClient_.lookupRelativePath(
            caller, parent, split.name, FollowSymlinksMode::kAlways, CaseSensitivity::kCaseSensitive);
        if (node.attributes.type != 'l') throw;
        masterClient_.unlink(caller, parent, split.name, attributes, haveAttributes);
      }
    });
  });
}

// Removes a name whatever its type: the node is looked up first and the matching request is
// chosen, since the master has separate ones for directories and other nodes.
void MetadataNamespace::removeNode(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "removeNode", "path", path);
  logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    removeName(caller, split, true, [&](uint32_t parent, QarFileAttributes& attributes, bool& haveAttributes) {
      if (lookupNameToRemove(caller, parent, split.name).attributes.type == 'd') {
        masterClient_.rmdir(caller, parent, split.name, attributes, haveAttributes);
      } else {
        masterClient_.unlink(caller, parent, split.name, attributes, haveAttributes);
      }
    });
  });
}

// Asks the master whether a removal would be allowed, without removing anything. A refusal is
// returned as false, while a name that does not exist is an exception, so callers can tell the two
// apart.
bool MetadataNamespace::canRemoveNode(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "canRemoveNode", "path", path);
  return logged(entry, [&] {
    SplitPathForLookup split(path, options_.caseInsensitiveLookup);
    const QarLookupResult parent = lookups_.lookupPath(caller, split.parent);
    QarStatus status = kOk;
    try {
      status = lookupNameToRemove(caller, parent.inode, split.name).attributes.type == 'd'
                   ? masterClient_.canRmdir(caller, parent.inode, split.name)
                   : masterClient_.canUnlink(caller, parent.inode, split.name);
      // The check returns its status rather than throwing it. Turning "missing" into an exception
      // here sends it through the handler below, just like a failure of the lookup.
      if (status == kNoSuchFileOrDirectory) throw QarError(status);
    } catch (const QarError& error) {
      lookups_.invalidateOnMissing(error, split.path);
      throw;
    }
    return status == kOk;
  });
}

void MetadataNamespace::makeSnapshot(const Caller& caller, const std::string& destination, const std::string& source,
                                     bool overwrite) {
  SplitPathForLookup split(destination, options_.caseInsensitiveLookup);
  const QarLookupResult parent = lookups_.lookupPath(caller, split.parent);
  // The source is resolved by the master itself, while the destination's parent goes through the
  // lookups and may come from a cache.
  const QarLookupResult sourceNode = masterClient_.lookupAbsolutePath(caller, source, FollowSymlinksMode::kAlways);
  masterClient_.makeSnapshot(caller, parent.inode, split.name, sourceNode.inode, overwrite);
  // Everything cached at or below the destination describes what was there before the snapshot,
  // which matters above all when an existing tree is overwritten. The parent's entry is dropped
  // next because the directory has changed as well.
  lookups_.invalidateCachesSubtree(split.path);
  lookups_.invalidateCaches(split.parent);
  // As after a move: the parent's listing lacks the new name, and the name's own dropped entry,
  // which would refuse the listing's answer, may expire before the listing does.
  lookups_.forgetCompleteListing(split.parent.cacheCase());
}

void MetadataNamespace::makeObjectStorageStub(const Caller& caller, const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  const QarLookupResult node = lookups_.lookupPath(caller, pfl);
  masterClient_.makeObjectStorageStub(caller, node.inode, 0);
  // What is cached for the path was read before the request, so it is dropped once the master has
  // accepted the change. A failed request throws earlier and leaves the entry in place.
  lookups_.invalidateCaches(pfl);
}

}  // namespace qar
