#include "metadata/metadata_lookups.h"

#include <algorithm>
#include <set>
#include <utility>

#include "master/master_exceptions.h"
#include "qar_common/core/exceptions.h"
#include "metadata/metadata_service_statistics.h"
#include "qar_common/core/divided_path.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

namespace {

MetadataServiceStatistics& statistics = gMetadataServiceStatistics;

const std::string kAppleDoublePrefix = "._";
constexpr uint16_t kCreate = MetadataChangeEvents::kCreate;
constexpr uint16_t kDelete = MetadataChangeEvents::kDelete;
// Events that change what a lookup of the changed entry or of the directory answers.
constexpr uint16_t kNamespaceEvents =
    MetadataChangeEvents::kCreate | MetadataChangeEvents::kDelete | MetadataChangeEvents::kMoveFrom |
    MetadataChangeEvents::kMoveTo;
// Events after which a cached access ACL still holds.
constexpr uint16_t kAclKeepingEvents =
    MetadataChangeEvents::kCreate | MetadataChangeEvents::kLengthChange | MetadataChangeEvents::kMetafileChange;

bool isDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

MetadataLookups::MetadataLookups(const MetadataServiceOptions& options, DataServiceInterface& dataService,
                                 MasterClient& masterClient, Clock& clock)
    : options_(options),
      dataService_(dataService),
      masterClient_(masterClient),
      clock_(clock),
      lookupCache_(clock),
      aclCache_(clock),
      xattrCache_(clock),
      listings_(lookupCache_, options, clock),
      timedOutLookups_(options.requestTimeout) {}

MetadataLookups::CacheGenerations MetadataLookups::getCacheGenerations() const {
  CacheGenerations generations;
  generations.lookupCache = lookupCache_.generation();
  generations.xattrCache = xattrCache_.generation();
  generations.completeListings = listings_.outdated();
  return generations;
}

void MetadataLookups::applyLengthLowerBound(QarFileAttributes& attributes, uint32_t inode,
                                            const DataServiceInterface::FileLengthLowerBounds& bounds) {
  for (const auto& [boundInode, length] : bounds) {
    if (boundInode == inode) {
      if (length > attributes.length) attributes.length = length;
      return;
    }
  }
}

void MetadataLookups::invalidateOnMissing(const QarError& error, PathForLookup& pfl) {
  if (error.status() == kNoSuchFileOrDirectory) invalidateCaches(pfl);
}

std::optional<QarStatus> MetadataLookups::lookupInCaches(const Caller& caller, PathForLookup& pfl,
                                                         QarLookupResult& out) {
  if (options_.fileAttributesCacheTimeout.count() == 0 &&
      options_.negativeLookupCacheTimeout.count() == 0) {
    return std::nullopt;
  }
  LookupCacheEntry entry;
  if (!lookupCache_.get(pfl.cacheCase(), &entry) || !entry.serves(pfl.cacheCase(), caller)) return std::nullopt;
  if (entry.status == kOk) {
    ++statistics.fileAttributesCacheHits;
    out = std::move(entry.result);
    return kOk;
  }
  ++statistics.fileAttributesCacheNegativeHits;
  return entry.status;
}

bool MetadataLookups::lookupPathInCaches(PathForLookup& pfl, QarLookupResult& out) {
  const std::optional<QarStatus> cached = lookupInCaches(Caller::client(), pfl, out);
  if (!cached) return false;
  if (*cached != kOk) throw QarError(*cached);
  return true;
}

std::optional<QarLookupResult> MetadataLookups::cachedNode(const Caller& caller, PathForLookup& pfl) {
  QarLookupResult out;
  if (lookupInCaches(caller, pfl, out) != kOk) return std::nullopt;
  return out;
}

bool MetadataLookups::listDirectoryMadeHere(const Caller& caller, PathForLookup& pfl) {
  std::string directoryKey;
  if (!listings_.takeMadeHere(pfl.cacheCase(), directoryKey)) return false;
  PathForLookup directory(directoryKey, false);
  try {
    // Creations here drop the directory's attributes, not its node: the listing needs no more.
    listDirectory(caller, directory, resolveParent(caller, directory).inode);
  } catch (const QarError&) {
    // Not listable by this user, or gone: the name's own lookup answers.
    return false;
  }
  return true;
}

QarLookupResult MetadataLookups::lookupPath(const Caller& caller, PathForLookup& pfl) {
  QarLookupResult result;
  const QarStatus status = findPath(caller, pfl, result);
  if (status != kOk) throw QarError(status);
  return result;
}

QarStatus MetadataLookups::findPath(const Caller& caller, PathForLookup& pfl, QarLookupResult& out) {
  const CacheGenerations generations = getCacheGenerations();
  if (const std::optional<QarStatus> cached = lookupInCaches(caller, pfl, out)) return *cached;
  if (listings_.absent(pfl.cacheCase(), caller)) {
    ++statistics.fileAttributesCacheNegativeHits;
    return kNoSuchFileOrDirectory;
  }
  // The listing's caches answer now, or, when a change raced it, the name's own lookup; the mark
  // is gone, so this runs once.
  if (listDirectoryMadeHere(caller, pfl)) return findPath(caller, pfl, out);
  const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
  const QarStatus status = findAtMaster(caller, pfl, out);
  if (status != kOk) {
    ++statistics.fileAttributesCacheNegativeMisses;
    LookupCacheEntry negative;
    negative.status = status;
    negative.owner = CacheOwner::of(caller);
    lookupCache_.put(pfl.cacheCase(), std::move(negative), options_.negativeLookupCacheTimeout,
                     generations.lookupCache);
    return status;
  }
  applyLengthLowerBound(out.attributes, out.inode, bounds);
  if (options_.caseInsensitiveLookup && out.name.empty()) {
    out.name = dividePath(pfl.originalCase()).name;
  }
  updateCaches(caller, pfl, out, generations, false);
  ++statistics.fileAttributesCacheMisses;
  return kOk;
}

void MetadataLookups::offerLookup(const Caller& caller, PathForLookup& pfl, QarLookupResult result,
                                  const CacheGenerations& generations) {
  // The name as the caller wrote it, where the master leaves it out: what findPath keeps too.
  if (options_.caseInsensitiveLookup && result.name.empty()) result.name = dividePath(pfl.originalCase()).name;
  updateCaches(caller, pfl, std::move(result), generations, false);
}

QarLookupResult MetadataLookups::lookupNode(const Caller& caller, PathForLookup& pfl, uint32_t inode) {
  QarLookupResult out;
  if (lookupInCaches(caller, pfl, out) == kOk && out.inode == inode) return out;
  std::optional<QarLookupResult> asked = askNode(caller, inode);
  ++statistics.fileAttributesCacheMisses;
  if (asked) return std::move(*asked);
  // The name is then the best there is, as it was before the node was asked for.
  out = lookupPath(caller, pfl);
  // The name may have been given to another file meanwhile: its attributes are not the node's.
  if (out.inode != inode) throw QarError(kStaleFileHandle);
  return out;
}

std::optional<QarLookupResult> MetadataLookups::askNode(const Caller& caller, uint32_t inode) {
  const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
  // An empty path from the node resolves to the node: the master answers by the node, not by a
  // name another client may have taken away or given to another file.
  QarLookupResult out;
  try {
    out = masterClient_.lookupRelativePath(caller, inode, "", FollowSymlinksMode::kNever, CaseSensitivity::kCaseSensitive);
  } catch (const QarError& error) {
    // A master that resolves paths only from directories refuses the node of a file.
    if (error.status() != kNotADirectory && error.status() != kInvalidArgument) throw;
    return std::nullopt;
  }
  applyLengthLowerBound(out.attributes, out.inode, bounds);
  return out;
}

void MetadataLookups::failIfStillWithoutSession(const std::string& key, Clock::TimePoint now) {
  const std::optional<uint64_t> lastTry = timedOutLookups_.markOfTryWithoutSession(key, now);
  if (!lastTry) return;
  // A session had since, or had now, may answer: the call goes out as any other.
  if (masterClient_.markWithoutSession() != lastTry) return;
  ++statistics.lookupsFailedWithoutSession;
  throw MasterConnectionException("no connection to master server");
}

QarStatus MetadataLookups::findAtMaster(const Caller& caller, PathForLookup& pfl, QarLookupResult& out) {
  const TimedOutCalls::Allowance allowed = timedOutLookups_.allowance(pfl.cacheCase(), clock_.now());
  const Clock::TimePoint start = clock_.now();
  if (!allowed.whole) failIfStillWithoutSession(pfl.cacheCase(), start);
  try {
    // Only "No such file or directory" comes back, being the same answer for every caller: a refusal
    // depends on the caller's uid and gid (the key is the path alone), and a transient status would
    // turn into seconds of failures. Those go on as thrown.
    const QarStatus status = masterClient_.findAbsolutePath(caller, pfl.originalCase(), out, allowed.time);
    timedOutLookups_.noteAnswered(pfl.cacheCase());
    return status;
  } catch (const QarError&) {
    timedOutLookups_.noteAnswered(pfl.cacheCase());
    ++statistics.fileAttributesCacheNegativeMisses;
    throw;
  } catch (const Exception&) {
    const Clock::TimePoint end = clock_.now();
    if (end - start >= allowed.time) {
      ++statistics.lookupsTimedOut;
      timedOutLookups_.noteTimedOut(pfl.cacheCase(), allowed, end,
                                    allowed.whole ? std::nullopt : masterClient_.markWithoutSession());
    }
    throw;
  }
}

QarLookupResult MetadataLookups::resolveParent(const Caller& caller, PathForLookup& parent) {
  if (options_.fileAttributesCacheTimeout.count() > 0) {
    LookupCacheEntry entry;
    if (lookupCache_.getNode(parent.cacheCase(), &entry) && entry.status == kOk &&
        entry.serves(parent.cacheCase(), caller)) {
      ++statistics.fileAttributesCacheHits;
      return std::move(entry.result);
    }
  }
  return lookupPath(caller, parent);
}

std::vector<QarDirEntry> MetadataLookups::listDirectory(const Caller& caller, PathForLookup& pfl, uint32_t inode) {
  const CacheGenerations generations = getCacheGenerations();
  if (!listings_.on()) return fetchListing(caller, pfl, inode, generations, nullptr);
  // From here until the listing is recorded, a name made here in the directory outdates it: the
  // master may have listed before making it, and its own entry here may run out before the listing.
  const uint64_t outdatesAtStart = listings_.startListing(pfl.cacheCase());
  std::unordered_set<std::string> names;
  Clock::TimePoint askedAt;
  std::vector<QarDirEntry> entries;
  try {
    // The listing tells what the directory held when it was asked for, not when it came.
    askedAt = clock_.now();
    entries = fetchListing(caller, pfl, inode, generations, &names);
  } catch (...) {
    listings_.abandonListing(pfl.cacheCase());
    throw;
  }
  listings_.recordListing(pfl.cacheCase(), std::move(names), generations.lookupCache, generations.completeListings,
                          outdatesAtStart, askedAt, CacheOwner::of(caller));
  return entries;
}

std::vector<QarDirEntry> MetadataLookups::fetchListing(const Caller& caller, PathForLookup& pfl, uint32_t inode,
                                                       const CacheGenerations& generations,
                                                       std::unordered_set<std::string>* names) {
  const bool masterFollowsSessionFlags = masterClient_.masterVersion() >= kFirstVersionWithFollowSymlinksSessionFlags;
  const DataServiceInterface::FileLengthLowerBounds bounds = dataService_.getFileLengthLowerBounds();
  std::vector<QarDirEntry> entries;
  try {
    entries = masterClient_.readDir(caller, inode);
  } catch (const QarError& error) {
    invalidateOnMissing(error, pfl);
    throw;
  }
  prepareListedEntries(caller, entries, inode, masterFollowsSessionFlags, bounds, names);
  std::erase_if(entries, [](const QarDirEntry& e) { return e.attributes.type == 'X'; });
  if (options_.sortReaddir) {
    auto first = std::find_if(entries.begin(), entries.end(),
                              [](const QarDirEntry& e) { return !isDotOrDotDot(e.name); });
    std::stable_sort(first, entries.end(), [](const QarDirEntry& lhs, const QarDirEntry& rhs) {
      return static_cast<const std::string&>(lhs.name) < static_cast<const std::string&>(rhs.name);
    });
  }
  if (options_.fileAttributesCacheTimeout.count() > 0) cacheListedEntries(caller, pfl, entries, generations);
  return entries;
}

void MetadataLookups::prepareListedEntries(const Caller& caller, std::vector<QarDirEntry>& entries, uint32_t inode,
                                           bool masterFollowsSessionFlags,
                                           const DataServiceInterface::FileLengthLowerBounds& bounds,
                                           std::unordered_set<std::string>* names) {
  for (QarDirEntry& dirEntry : entries) {
    if (dirEntry.attributes.type == 'l' && !masterFollowsSessionFlags &&
        options_.clientSymlinks == FollowSymlinksMode::kNever) {
      // Such a master lists links as links; a client that does not show links shows their targets.
      try {
        const QarLookupResult target = masterClient_.lookupRelativePath(
            caller, inode, dirEntry.name, FollowSymlinksMode::kNever, CaseSensitivity::kCaseSensitive);
        dirEntry.inode = target.inode;
        dirEntry.attributes = target.attributes;
      } catch (const QarError&) {
        dirEntry.attributes.type = 'X';
      }
    }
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
}

void MetadataLookups::cacheListedEntries(const Caller& caller, PathForLookup& pfl,
                                         const std::vector<QarDirEntry>& entries, const CacheGenerations& generations) {
  const std::string prefix = (pfl.cacheCase() == "/" ? std::string() : pfl.cacheCase()) + "/";
  const bool caseInsensitive = options_.caseInsensitiveLookup;
  auto keyOf = [&](const std::string& name) { return caseInsensitive ? foldCase(prefix + name) : prefix + name; };
  for (const QarDirEntry& dirEntry : entries) {
    updateCaches(caller, keyOf(dirEntry.name),
                 QarLookupResult(dirEntry.inode, dirEntry.attributes, caseInsensitive ? dirEntry.name : ""),
                 generations, true);
  }
  if (!options_.autocacheAppleDouble) return;
  std::set<std::string> companions;
  for (const QarDirEntry& dirEntry : entries) {
    if (dirEntry.name.starts_with(kAppleDoublePrefix)) companions.insert(dirEntry.name.substr(2));
  }
  for (const QarDirEntry& dirEntry : entries) {
    if (dirEntry.name.starts_with(kAppleDoublePrefix) || companions.count(dirEntry.name) != 0) continue;
    LookupCacheEntry negative;
    negative.status = kNoSuchFileOrDirectory;
    negative.owner = CacheOwner::of(caller);
    lookupCache_.put(keyOf(kAppleDoublePrefix + dirEntry.name), std::move(negative),
                     options_.negativeLookupCacheTimeout, generations.lookupCache);
  }
}

void MetadataLookups::invalidateDirectoryKeepingNode(PathForLookup& directory) {
  invalidateDirectoryKeepingNode(directory, nullptr);
}

void MetadataLookups::invalidateDirectoryKeepingNode(PathForLookup& directory, CompleteListings::Rewrite* written) {
  if (options_.cachesLookups()) lookupCache_.dropValueKeepingNode(directory.cacheCase(), written);
  invalidateXattrsAndAcls(directory.cacheCase());
}

void MetadataLookups::nameCreated(const Caller& caller, SplitPathForLookup& split, const QarNodeInfo& node,
                                  const CacheGenerations& generations) {
  // The new node's attributes answer the stat that follows a creation. The offer replaces what the
  // path held (a negative entry) and is refused, the path dropped, when anything changed the path
  // or its parent's entry while the request was on its way; a drop of the path made before the
  // offer would refuse it always.
  listings_.nameJoins(split.parent.cacheCase(), split.name, [&](CompleteListings::Rewrite* parentWrite) {
    updateCaches(caller, split.path,
                 QarLookupResult(node.inode, node.attributes, options_.caseInsensitiveLookup ? split.name : ""),
                 generations, true);
    if (options_.cacheAcls) aclCache_.dropEntry(split.path.cacheCase());
    invalidateDirectoryKeepingNode(split.parent, parentWrite);
  });
}

void MetadataLookups::nameMadeFromExisting(SplitPathForLookup& split) {
  listings_.nameJoins(split.parent.cacheCase(), split.name, [&](CompleteListings::Rewrite* parentWrite) {
    invalidateDirectoryKeepingNode(split.parent, parentWrite);
    invalidateCaches(split.path);
  });
}

void MetadataLookups::invalidateOnExisting(const QarError& error, SplitPathForLookup& split) {
  if (error.status() != kFileExists) return;
  // Whatever said the name was free is stale: another client made it meanwhile.
  listings_.forget(split.parent.cacheCase());
  invalidateCaches(split.path);
}

void MetadataLookups::updateCaches(const Caller& caller, PathForLookup& pfl, QarLookupResult result,
                                   const CacheGenerations& generations, bool dropIfRefused) {
  updateCaches(caller, pfl.cacheCase(), std::move(result), generations, dropIfRefused);
}

void MetadataLookups::updateCaches(const Caller& caller, const std::string& lookupKey, QarLookupResult result,
                                   const CacheGenerations& generations, bool dropIfRefused) {
  const bool noXattrs = (result.attributes.flags & QarFileAttributes::kNoExtendedAttributesFlag) != 0;
  LookupCacheEntry entry;
  entry.status = kOk;
  entry.result = std::move(result);
  entry.owner = CacheOwner::of(caller);
  if (!lookupCache_.put(lookupKey, std::move(entry), options_.fileAttributesCacheTimeout,
                        generations.lookupCache) &&
      dropIfRefused) {
    lookupCache_.dropEntry(lookupKey);
  }
  if (noXattrs) {
    XattrCacheEntry marker;
    marker.status = kAttributeNotFound;
    marker.owner = CacheOwner::of(caller);
    xattrCache_.put(lookupKey, std::move(marker), options_.xattrCacheTimeout, generations.xattrCache);
  } else {
    xattrCache_.dropEntry(lookupKey);
  }
}

void MetadataLookups::invalidateCaches(PathForLookup& pfl) {
  // What changed through one name changed the node, and so every other name of it.
  std::vector<std::string> keys{pfl.cacheCase()};
  if (options_.cachesLookups()) lookupCache_.dropEntryAndNode(pfl.cacheCase(), &keys);
  invalidateXattrsAndAcls(keys);
}

void MetadataLookups::invalidateXattrsAndAcls(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) invalidateXattrsAndAcls(key);
}

void MetadataLookups::invalidateXattrsAndAcls(const std::string& key) {
  if (options_.xattrCacheTimeout.count() > 0) invalidateXattrCache(key);
  if (options_.cacheAcls) aclCache_.dropEntry(key);
}

void MetadataLookups::invalidateXattrCache(const std::string& key) {
  // A marker key that held anything already fenced off the node's attribute keys at its own
  // generation; only a node without one needs its attributes tombstoned one by one.
  if (xattrCache_.dropEntry(key)) return;
  std::string prefix = key;
  prefix.push_back('\0');
  xattrCache_.dropSubtree(prefix);
}

void MetadataLookups::invalidateOtherNames(uint32_t inode, const std::string& keptKey) {
  invalidateXattrsAndAcls(lookupCache_.dropNode(inode, keptKey));
}

void MetadataLookups::invalidateCaches(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  invalidateCaches(pfl);
}

void MetadataLookups::invalidateCachesSubtree(PathForLookup& pfl) {
  if (options_.cachesLookups()) {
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

void MetadataLookups::invalidateCachesSubtree(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  invalidateCachesSubtree(pfl);
}

MetadataLookups::StateBeforeOpen MetadataLookups::stateBeforeOpen() {
  StateBeforeOpen state;
  state.generations = getCacheGenerations();
  state.bounds = dataService_.getFileLengthLowerBounds();
  return state;
}

bool MetadataLookups::refreshAttributesAtOpen(const Caller& caller, const std::string& path,
                                              const QarLookupResult& cached, QarFileAttributes opened,
                                              const StateBeforeOpen& before) {
  // The open reply's mode carries bits of its own above the permissions; the cached type bits stay.
  constexpr uint16_t kPermissionBits = 07777;
  opened.mode = static_cast<uint16_t>((opened.mode & kPermissionBits) | (cached.attributes.mode & ~kPermissionBits));
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  // An access time moved by reads alone is not worth a cache write at every open.
  bool unchanged = sameApartFromAccessTime(opened, cached.attributes);
  if (!unchanged) {
    // Data this client had written and not yet stored when the open was sent counts, as at every
    // lookup.
    applyLengthLowerBound(opened, cached.inode, before.bounds);
    unchanged = sameApartFromAccessTime(opened, cached.attributes);
  }
  if (unchanged) {
    // The path's entry may be newer than those of the file's other names: its lookup may have
    // reached the master after the change (the entry had been dropped or never made) while another
    // name kept what it was told before, and what was read through that name is as old.
    if (!otherNamesDiffer(cached.inode, pfl.cacheCase(), opened)) return false;
    invalidateOtherNames(cached.inode, pfl.cacheCase());
    return true;
  }
  const bool dataChanged = opened.length != cached.attributes.length || opened.mtime != cached.attributes.mtime;
  if (options_.fileAttributesCacheTimeout.count() > 0) {
    updateCaches(caller, pfl, QarLookupResult(cached.inode, opened, cached.name), before.generations, true);
  }
  invalidateOtherNames(cached.inode, pfl.cacheCase());
  return dataChanged;
}

bool MetadataLookups::sameApartFromAccessTime(const QarFileAttributes& attributes, const QarFileAttributes& other) {
  QarFileAttributes comparable = attributes;
  comparable.atime = other.atime;
  return comparable == other;
}

bool MetadataLookups::otherNamesDiffer(uint32_t inode, const std::string& key, const QarFileAttributes& attributes) {
  for (const std::string& other : lookupCache_.keysOfNode(inode)) {
    LookupCacheEntry entry;
    if (other == key || !lookupCache_.get(other, &entry) || entry.status != kOk) continue;
    if (!sameApartFromAccessTime(attributes, entry.result.attributes)) return true;
  }
  return false;
}

void MetadataLookups::applyChangeNotice(uint32_t inode, uint16_t events, const std::string& changedPath,
                                        const std::string& dirPath) {
  // A name made elsewhere may drop nothing that a listing's answer is checked against (a creation
  // reported by the new entry's path, or by a node whose directory entry is a kept-node tombstone):
  // every complete listing goes, the master answers the next absent name.
  listings_.forgetAll();
  // Whatever the events asked for and whatever paths came with them, a change of a node changes
  // what every name of it answers.
  if (inode != 0) {
    const std::vector<std::string> keys = lookupCache_.dropNode(inode);
    if (options_.cacheAcls && (events & ~kAclKeepingEvents) != 0) {
      for (const std::string& key : keys) aclCache_.dropEntry(key);
    }
  }
  const bool caseInsensitive = options_.caseInsensitiveLookup;
  if (!changedPath.empty()) {
    PathForLookup pfl(changedPath, caseInsensitive);
    invalidateSubtreeOnNotice(events, pfl.cacheCase());
  } else if (!dirPath.empty()) {
    PathForLookup pfl(dirPath, caseInsensitive);
    if (options_.dropCacheSubtreeOnExternalChanges) {
      invalidateSubtreeOnNotice(events, pfl.cacheCase());
    } else {
      invalidateDirectoryOnNotice(events, pfl.cacheCase());
    }
  }
}

void MetadataLookups::invalidateSubtreeOnNotice(uint16_t events, const std::string& key) {
  if ((events & ~kCreate) != 0) {
    // A subtree drop leaves no tombstone where nothing was cached, and a listing of the parent on
    // its way meanwhile would then put the changed entry's old attributes: the key's own tombstone
    // refuses them.
    lookupCache_.dropEntry(key);
    lookupCache_.dropSubtree(key);
  } else if (events == kCreate) {
    // A creation makes only the "does not exist" answers below the path stale.
    lookupCache_.dropSubtreeWithFilter(
        key, [](const std::string&, const LookupCacheEntry& entry) { return entry.status != kOk; });
  }
  if (options_.cacheAcls && (events & ~kAclKeepingEvents) != 0) aclCache_.dropSubtree(key);
}

void MetadataLookups::invalidateDirectoryOnNotice(uint16_t events, const std::string& key) {
  if ((events & kNamespaceEvents) != 0) lookupCache_.dropEntry(key);
  if ((events & (kCreate | kDelete)) != 0) {
    const bool created = (events & kCreate) != 0;
    const bool deleted = (events & kDelete) != 0;
    // A direct child's key is the directory's key, a slash (none after the root's) and a name without
    // one; the scan runs under the cache's lock, so it allocates nothing.
    const bool root = key == "/";
    const size_t nameStart = root ? 1 : key.size() + 1;
    lookupCache_.dropSubtreeWithFilter(key, [&](const std::string& childKey, const LookupCacheEntry& entry) {
      if (childKey.size() <= nameStart || (!root && childKey[key.size()] != '/')) return false;
      if (childKey.find('/', nameStart) != std::string::npos) return false;
      return entry.status != kOk ? created : deleted;
    });
  }
}

bool MetadataLookups::dropNodeOf(const std::string& path) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  // The length is the node's, under every name.
  return lookupCache_.dropEntryAndNode(pfl.cacheCase());
}

void MetadataLookups::cleanup() {
  lookupCache_.cleanup();
  listings_.cleanup();
  xattrCache_.cleanup();
  if (options_.cacheAcls) aclCache_.cleanup();
}

}  // namespace qar
