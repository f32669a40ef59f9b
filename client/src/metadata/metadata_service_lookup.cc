// Path lookup, the attribute operations built on it, and the cache updates and invalidations that
// every other operation uses.
#include "metadata/metadata_service.h"

#include "master/master_exceptions.h"
#include "qar_common/core/divided_path.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

const std::string& MetadataService::PathForLookup::cacheCase() {
  if (!caseInsensitive_) return path_;
  if (folded_.empty()) folded_ = foldCase(path_);
  return folded_;
}

MetadataService::SplitPathForLookup::SplitPathForLookup(const std::string& wholePath, bool caseInsensitive)
    : path(wholePath, caseInsensitive), parent(parentPath, caseInsensitive) {
  DividedPath divided = dividePath(wholePath);
  parentPath = std::move(divided.directory);
  name = std::move(divided.name);
}

MetadataService::CacheGenerations MetadataService::getCacheGenerations() const {
  CacheGenerations generations;
  generations.lookupCache = lookupCache_.generation();
  generations.xattrCache = xattrCache_.generation();
  generations.completeListings = completeListingsOutdated_.load();
  return generations;
}

void MetadataService::applyLengthLowerBound(QarFileAttributes& attributes, uint32_t inode,
                                            const DataServiceInterface::FileLengthLowerBounds& bounds) {
  for (const auto& [boundInode, length] : bounds) {
    if (boundInode == inode) {
      if (length > attributes.length) attributes.length = length;
      return;
    }
  }
}

void MetadataService::invalidateOnMissing(const QarError& error, PathForLookup& pfl) {
  if (error.status() == kNoSuchFileOrDirectory) invalidateCaches(pfl);
}

std::optional<QarStatus> MetadataService::lookupInCaches(PathForLookup& pfl, QarLookupResult& out) {
  if (options_.fileAttributesCacheTimeout.count() == 0 &&
      options_.negativeLookupCacheTimeout.count() == 0) {
    return std::nullopt;
  }
  LookupCacheEntry entry;
  if (!lookupCache_.get(pfl.cacheCase(), &entry)) return std::nullopt;
  if (entry.status == kOk) {
    ++statistics.fileAttributesCacheHits;
    out = std::move(entry.result);
    return kOk;
  }
  ++statistics.fileAttributesCacheNegativeHits;
  return entry.status;
}

bool MetadataService::lookupPathInCaches(PathForLookup& pfl, QarLookupResult& out) {
  const std::optional<QarStatus> cached = lookupInCaches(pfl, out);
  if (!cached) return false;
  if (*cached != kOk) throw QarError(*cached);
  return true;
}

bool MetadataService::completeListingsOn() const {
  // Case-folded keys would need folded names as well; they do without.
  return options_.fileAttributesCacheTimeout.count() > 0 && options_.negativeLookupCacheTimeout.count() > 0 &&
         !options_.caseInsensitiveLookup && options_.changeNotices;
}

void MetadataService::recordCompleteListing(const std::string& directoryKey, std::unordered_set<std::string> names,
                                            const CacheGenerations& generations, uint64_t outdatesAtStart,
                                            Clock::TimePoint askedAt) {
  std::lock_guard<std::mutex> lock(completeListingsMutex_);
  auto onItsWay = listingsOnTheirWay_.find(directoryKey);
  const bool madeHereMeanwhile = onItsWay != listingsOnTheirWay_.end() && onItsWay->second.outdates != outdatesAtStart;
  endListingOnItsWayLocked(directoryKey);
  // A notification handled while the listing was on its way may report a name the listing lacks, and
  // a name made here meanwhile may have been made after the master listed.
  if (madeHereMeanwhile || completeListingsOutdated_.load() != generations.completeListings) return;
  CompleteListing& listing = completeListings_[directoryKey];
  listing.names = std::move(names);
  listing.generation = generations.lookupCache;
  listing.validUntil = askedAt + options_.negativeLookupCacheTimeout;
  publishListingCounts();
}

uint64_t MetadataService::startListingOnItsWay(const std::string& directoryKey) {
  std::lock_guard<std::mutex> lock(completeListingsMutex_);
  ListingsOnTheirWay& onItsWay = listingsOnTheirWay_[directoryKey];
  ++onItsWay.count;
  return onItsWay.outdates;
}

void MetadataService::endListingOnItsWayLocked(const std::string& directoryKey) {
  auto it = listingsOnTheirWay_.find(directoryKey);
  if (it != listingsOnTheirWay_.end() && --it->second.count == 0) listingsOnTheirWay_.erase(it);
}

void MetadataService::outdateListingsOnTheirWayLocked(const std::string& directoryKey) {
  auto it = listingsOnTheirWay_.find(directoryKey);
  if (it != listingsOnTheirWay_.end()) ++it->second.outdates;
}

void MetadataService::publishListingCounts() {
  completeListingsCount_.store(completeListings_.size(), std::memory_order_release);
  directoriesMadeHereCount_.store(directoriesMadeHere_.size(), std::memory_order_release);
}

void MetadataService::forgetDirectoriesMadeHere(const std::string& key) {
  if (directoriesMadeHereCount_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(completeListingsMutex_);
  std::erase_if(directoriesMadeHere_, [&](const auto& made) {
    const std::string& directory = made.first;
    return directory.starts_with(key) &&
           (directory.size() == key.size() || key == "/" || directory[key.size()] == '/');
  });
  publishListingCounts();
}

bool MetadataService::absentByCompleteListing(PathForLookup& pfl) {
  if (!completeListingsOn() || completeListingsCount_.load(std::memory_order_acquire) == 0) return false;
  const DividedPath divided = dividePath(pfl.cacheCase());
  if (divided.name.empty()) return false;
  std::lock_guard<std::mutex> lock(completeListingsMutex_);
  auto it = completeListings_.find(divided.directory);
  if (it == completeListings_.end()) return false;
  const CompleteListing& listing = it->second;
  const Clock::TimePoint now = clock_.now();
  if (now < listing.validUntil && listing.names.count(divided.name) != 0) return false;
  // The negative entry lives no longer than the listing's knowledge, and is refused, the listing then
  // forgotten, when the name was written after the listing, or the directory or an ancestor was
  // dropped or found naming another node since. A lookup that refreshed the directory's attributes
  // (the kernel asks again once its entry time-out passed) tells nothing of its names.
  LookupCacheEntry negative;
  negative.status = kNoSuchFileOrDirectory;
  if (now >= listing.validUntil ||
      !lookupCache_.putUnlessAncestorsRenamed(pfl.cacheCase(), std::move(negative),
                                              std::chrono::ceil<std::chrono::microseconds>(listing.validUntil - now),
                                              listing.generation)) {
    completeListings_.erase(it);
    publishListingCounts();
    return false;
  }
  return true;
}

bool MetadataService::listDirectoryMadeHere(PathForLookup& pfl) {
  if (!completeListingsOn() || directoriesMadeHereCount_.load(std::memory_order_acquire) == 0) return false;
  DividedPath divided = dividePath(pfl.cacheCase());
  if (divided.name.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(completeListingsMutex_);
    auto it = directoriesMadeHere_.find(divided.directory);
    if (it == directoriesMadeHere_.end()) return false;
    const bool recent = clock_.now() < it->second;
    // Once only: should the listing go stale, later names are looked up one by one.
    directoriesMadeHere_.erase(it);
    publishListingCounts();
    if (!recent) return false;
  }
  PathForLookup directory(divided.directory, false);
  try {
    // Creations here drop the directory's attributes, not its node: the listing needs no more.
    listDirectory(directory, resolveParent(directory).inode);
  } catch (const QarError&) {
    // Not listable by this user, or gone: the name's own lookup answers.
    return false;
  }
  return true;
}

QarLookupResult MetadataService::lookupPath(PathForLookup& pfl) {
  QarLookupResult result;
  const QarStatus status = findPath(pfl, result);
  if (status != kOk) throw QarError(status);
  return result;
}

QarStatus MetadataService::findPath(PathForLookup& pfl, QarLookupResult& out) {
  const CacheGenerations generations = getCacheGenerations();
  if (const std::optional<QarStatus> cached = lookupInCaches(pfl, out)) return *cached;
  if (absentByCompleteListing(pfl)) {
    ++statistics.fileAttributesCacheNegativeHits;
    return kNoSuchFileOrDirectory;
  }
  // The listing's caches answer now, or, when a change raced it, the name's own lookup; the mark
  // is gone, so this runs once.
  if (listDirectoryMadeHere(pfl)) return findPath(pfl, out);
  const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
  QarStatus status = kOk;
  try {
    // Only "No such file or directory" comes back, being the same answer for every caller: a refusal
    // depends on the caller's uid and gid (the key is the path alone), and a transient status would
    // turn into seconds of failures. Those go on as thrown.
    status = masterClient_.findAbsolutePath(pfl.originalCase(), out);
  } catch (const QarError&) {
    ++statistics.fileAttributesCacheNegativeMisses;
    throw;
  }
  if (status != kOk) {
    ++statistics.fileAttributesCacheNegativeMisses;
    LookupCacheEntry negative;
    negative.status = status;
    lookupCache_.put(pfl.cacheCase(), std::move(negative), options_.negativeLookupCacheTimeout,
                     generations.lookupCache);
    return status;
  }
  applyLengthLowerBound(out.attributes, out.inode, bounds);
  if (options_.caseInsensitiveLookup && out.name.empty()) {
    out.name = dividePath(pfl.originalCase()).name;
  }
  updateCaches(pfl, out, generations, false);
  ++statistics.fileAttributesCacheMisses;
  return kOk;
}

QarLookupResult MetadataService::resolveParent(PathForLookup& parent) {
  if (options_.fileAttributesCacheTimeout.count() > 0) {
    LookupCacheEntry entry;
    if (lookupCache_.getNode(parent.cacheCase(), &entry) && entry.status == kOk) {
      ++statistics.fileAttributesCacheHits;
      return std::move(entry.result);
    }
  }
  return lookupPath(parent);
}

void MetadataService::invalidateDirectoryKeepingNode(PathForLookup& directory,
                                                     MetadataCache<LookupCacheEntry>::Rewrite* written) {
  if (options_.fileAttributesCacheTimeout.count() > 0 || options_.negativeLookupCacheTimeout.count() > 0) {
    lookupCache_.dropValueKeepingNode(directory.cacheCase(), written);
  }
  invalidateXattrsAndAcls(directory.cacheCase());
}

void MetadataService::updateCaches(PathForLookup& pfl, QarLookupResult result, const CacheGenerations& generations,
                                   bool dropIfRefused) {
  updateCaches(pfl.cacheCase(), std::move(result), generations, dropIfRefused);
}

void MetadataService::updateCaches(const std::string& lookupKey, QarLookupResult result,
                                   const CacheGenerations& generations, bool dropIfRefused) {
  const bool noXattrs = (result.attributes.flags & QarFileAttributes::kNoExtendedAttributesFlag) != 0;
  LookupCacheEntry entry;
  entry.status = kOk;
  entry.result = std::move(result);
  if (!lookupCache_.put(lookupKey, std::move(entry), options_.fileAttributesCacheTimeout,
                        generations.lookupCache) &&
      dropIfRefused) {
    lookupCache_.dropEntry(lookupKey);
  }
  if (noXattrs) {
    XattrCacheEntry marker;
    marker.status = kAttributeNotFound;
    xattrCache_.put(lookupKey, std::move(marker), options_.xattrCacheTimeout, generations.xattrCache);
  } else {
    xattrCache_.dropEntry(lookupKey);
  }
}

void MetadataService::invalidateCaches(PathForLookup& pfl) {
  // What changed through one name changed the node, and so every other name of it.
  std::vector<std::string> keys{pfl.cacheCase()};
  if (options_.fileAttributesCacheTimeout.count() > 0 || options_.negativeLookupCacheTimeout.count() > 0) {
    lookupCache_.dropEntryAndNode(pfl.cacheCase(), &keys);
  }
  invalidateXattrsAndAcls(keys);
}

void MetadataService::invalidateXattrsAndAcls(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) invalidateXattrsAndAcls(key);
}

void MetadataService::invalidateXattrsAndAcls(const std::string& key) {
  if (options_.xattrCacheTimeout.count() > 0) invalidateXattrCache(key);
  if (options_.cacheAcls) aclCache_.dropEntry(key);
}

void MetadataService::invalidateOtherNames(uint32_t inode, const std::string& keptKey) {
  invalidateXattrsAndAcls(lookupCache_.dropNode(inode, keptKey));
}

void MetadataService::invalidateCaches(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  invalidateCaches(pfl);
}

void MetadataService::invalidateCachesSubtree(PathForLookup& pfl) {
  if (options_.fileAttributesCacheTimeout.count() > 0 || options_.negativeLookupCacheTimeout.count() > 0) {
    // The node at the top may have other names (a file's hard links); those below are left to the
    // subtree drop, as directories have one name.
    std::vector<std::string> others;
    lookupCache_.dropEntryAndNode(pfl.cacheCase(), &others);
    invalidateXattrsAndAcls(others);
    lookupCache_.dropSubtree(pfl.cacheCase());
  }
  if (options_.xattrCacheTimeout.count() > 0) xattrCache_.dropSubtree(pfl.cacheCase());
  if (options_.cacheAcls) aclCache_.dropSubtree(pfl.cacheCase());
}

void MetadataService::invalidateCachesSubtree(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  invalidateCachesSubtree(pfl);
}

QarLookupResult MetadataService::getattr(const std::string& path) {
  QarLookupResult result;
  const QarStatus status = findAttributes(path, result);
  if (status != kOk) throw QarError(status);
  return result;
}

QarStatus MetadataService::findAttributes(const std::string& path, QarLookupResult& out) {
  ReplayLogEntry entry = replayLog_.logOperation("getattr", "path", path);
  return loggedStatus(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    QarStatus status;
    try {
      status = findPath(pfl, out);
    } catch (const MasterConnectionException&) {
      if (path != "/") throw;
      // The mount point stays answerable while the client reconnects.
      std::lock_guard<std::mutex> lock(rootMutex_);
      if (lastRootResult_.inode == 0) throw;
      out = lastRootResult_;
      return kOk;
    }
    if (status == kOk && path == "/") {
      std::lock_guard<std::mutex> lock(rootMutex_);
      lastRootResult_ = out;
    }
    return status;
  });
}

QarLookupResult MetadataService::access(const std::string& path, uint8_t mask) {
  ReplayLogEntry entry = replayLog_.logOperation("access", "path", path, "mask", mask);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const QarLookupResult result = lookupPath(pfl);
    try {
      masterClient_.access(result.inode, mask);
    } catch (const QarError& error) {
      // The node id may have come from a stale cache entry.
      invalidateOnMissing(error, pfl);
      throw;
    }
    return result;
  });
}

QarFileAttributes MetadataService::setattr(const std::string& path, uint8_t setMask, uint16_t newMode,
                                           uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                                           SugidClearMode sugidClearMode) {
  ReplayLogEntry entry =
      replayLog_.logOperation("setattr", "path", path, "setMask", setMask, "newMode", newMode, "newUid", newUid,
                              "newGid", newGid, "newAtime", newAtime, "newMtime", newMtime, "sugidClearMode",
                              sugidClearMode);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    const QarLookupResult node = lookupPath(pfl);
    const auto mtimeBits =
        static_cast<uint8_t>(setMask & (cltoma::setattr::setMask::kMtimeNow | cltoma::setattr::setMask::kMtime));
    const bool timeGiven = mtimeBits == cltoma::setattr::setMask::kMtime;
    if (mtimeBits != 0) {
      // Data still being written back must not move the time away from the value being set.
      dataService_.disableMtimeUpdatesOnWriteback(node.inode);
    }
    const CacheGenerations generations = getCacheGenerations();
    const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
    QarFileAttributes attributes;
    try {
      attributes = masterClient_.setattr(node.inode, setMask, newMode, newUid, newGid, newAtime, newMtime,
                                         sugidClearMode);
    } catch (const QarError& error) {
      invalidateOnMissing(error, pfl);
      throw;
    }
    if (timeGiven) {
      // Nor may a flush before the next write, unless the value is "now" (which wins over a given
      // time). Only once the master took the time: after a refusal the close's own update still
      // brings the time up to the data's.
      dataService_.markMtimeGiven(node.inode);
    }
    QarLookupResult updated(node.inode, attributes, node.name);
    applyLengthLowerBound(updated.attributes, updated.inode, bounds);
    updateCaches(pfl, std::move(updated), generations, true);
    invalidateOtherNames(node.inode, pfl.cacheCase());
    if ((setMask & (cltoma::setattr::setMask::kMode | cltoma::setattr::setMask::kUid |
                    cltoma::setattr::setMask::kGid)) != 0 &&
        options_.cacheAcls) {
      // An ACL's mode bits follow the file mode.
      aclCache_.dropEntry(pfl.cacheCase());
    }
    return attributes;
  });
}

MetadataService::StateBeforeOpen MetadataService::stateBeforeOpen() {
  StateBeforeOpen state;
  state.generations = getCacheGenerations();
  state.bounds = dataService_.getFileLengthLowerBounds();
  return state;
}

bool MetadataService::refreshAttributesAtOpen(const std::string& path, const QarLookupResult& cached,
                                              QarFileAttributes opened, const StateBeforeOpen& before) {
  // The open reply's mode carries bits of its own above the permissions; the cached type bits stay.
  constexpr uint16_t kPermissionBits = 07777;
  opened.mode = static_cast<uint16_t>((opened.mode & kPermissionBits) | (cached.attributes.mode & ~kPermissionBits));
  // An access time moved by reads alone is not worth a cache write at every open.
  auto sameApartFromAccessTime = [&](const QarFileAttributes& attributes) {
    QarFileAttributes comparable = attributes;
    comparable.atime = cached.attributes.atime;
    return comparable == cached.attributes;
  };
  if (sameApartFromAccessTime(opened)) return false;
  // Data this client had written and not yet stored when the open was sent counts, as at every
  // lookup.
  applyLengthLowerBound(opened, cached.inode, before.bounds);
  if (sameApartFromAccessTime(opened)) return false;
  const bool dataChanged = opened.length != cached.attributes.length || opened.mtime != cached.attributes.mtime;
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  if (options_.fileAttributesCacheTimeout.count() > 0) {
    updateCaches(pfl, QarLookupResult(cached.inode, opened, cached.name), before.generations, true);
  }
  invalidateOtherNames(cached.inode, pfl.cacheCase());
  return dataChanged;
}

}  // namespace qar
