#include "metadata/metadata_xattrs.h"

#include "master/master_exceptions.h"
#include "metadata/logged_operation.h"
#include "metadata/metadata_service_statistics.h"

namespace qar {

namespace {

constexpr const char* kRootPath = "/";

// Resolves the path and runs `call` with the node id. A node that turns out to be missing, in the
// lookup or at the master, takes the path's cached data with it before the error goes on.
}  // namespace

MetadataXattrs::MetadataXattrs(const MetadataServiceOptions& options, MetadataLookups& lookups,
                               MasterClient& masterClient, ReplayLog& replayLog)
    : options_(options),
      lookups_(lookups),
      xattrCache_(lookups.xattrCache()),
      aclCache_(lookups.aclCache()),
      masterClient_(masterClient),
      replayLog_(replayLog) {}

template <typename Call>
auto MetadataXattrs::callOnNode(const Caller& caller, PathForLookup& pfl, Call&& call) {
  try {
    return call(lookups_.lookupPath(caller, pfl).inode);
  } catch (const QarError& error) {
    if (error.status() == kNoSuchFileOrDirectory) lookups_.invalidateCaches(pfl);
    throw;
  }
}

std::string MetadataXattrs::getXattrCachePath(PathForLookup& pfl, const std::string& name) {
  // The NUL keeps every attribute key of a node below the node's own key (its marker), so that a
  // tombstoned marker refuses late puts of the node's attributes. The name keeps its case: "X" and
  // "x" are two attributes even where paths are looked up without case.
  std::string key = pfl.cacheCase();
  key.push_back('\0');
  key += name;
  return key;
}

bool MetadataXattrs::lookupXattrInCaches(const Caller& caller, PathForLookup& pfl, const std::string& name,
                                         std::string& value) {
  if (options_.xattrCacheTimeout.count() == 0) return false;
  const std::string attributeKey = getXattrCachePath(pfl, name);
  XattrCacheEntry attribute;
  XattrCacheEntry marker;
  std::vector<bool> hits = xattrCache_.get({{attributeKey, &attribute}, {pfl.cacheCase(), &marker}});
  // Another user's answer may come from a path that user can search, or a file that user can read.
  hits[0] = hits[0] && attribute.owner.serves(caller);
  hits[1] = hits[1] && marker.owner.serves(caller);
  if (hits[0]) {
    if (attribute.status == kOk) {
      ++gMetadataServiceStatistics.xattrCacheHits;
      value = std::move(attribute.value);
      return true;
    }
    ++gMetadataServiceStatistics.xattrCacheNegativeHits;
    throw QarError(attribute.status);
  }
  if (hits[1]) {
    ++gMetadataServiceStatistics.xattrCacheNegativeHits;
    throw QarError(kAttributeNotFound);
  }
  return false;
}

std::string MetadataXattrs::getXattrValue(const Caller& caller, const std::string& path, const std::string& name) {
  PathForLookup pfl(path, options_.caseInsensitiveLookup);
  // Before anything else: a setxattr or an invalidation that lands while the master is asked must
  // win over the answer.
  const uint64_t generation = xattrCache_.generation();
  std::string value;
  if (lookupXattrInCaches(caller, pfl, name, value)) return value;
  const std::string key = getXattrCachePath(pfl, name);
  try {
    value = callOnNode(caller, pfl, [&](uint32_t inode) { return masterClient_.getxattr(caller, inode, name); });
  } catch (const QarError& error) {
    if (error.status() == kAttributeNotFound) {
      ++gMetadataServiceStatistics.xattrCacheNegativeMisses;
      xattrCache_.put(key, XattrCacheEntry{kAttributeNotFound, {}, CacheOwner::of(caller)}, options_.xattrCacheTimeout,
                      generation);
    }
    throw;
  }
  xattrCache_.put(key, XattrCacheEntry{kOk, value, CacheOwner::of(caller)}, options_.xattrCacheTimeout, generation);
  ++gMetadataServiceStatistics.xattrCacheMisses;
  return value;
}

uint32_t MetadataXattrs::xattrLength(const Caller& caller, const std::string& path, const std::string& name) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "xattrLength", "path", path, "attr", name);
  return logged(entry, [&] { return static_cast<uint32_t>(getXattrValue(caller, path, name).size()); });
}

std::string MetadataXattrs::getxattr(const Caller& caller, const std::string& path, const std::string& name) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "getxattr", "path", path, "attr", name);
  return logged(entry, [&] { return getXattrValue(caller, path, name); });
}

uint32_t MetadataXattrs::xattrListLength(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "xattrListLength", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    XattrCacheEntry marker;
    if (xattrCache_.get(pfl.cacheCase(), &marker) && marker.owner.serves(caller)) return uint32_t{0};
    return callOnNode(caller, pfl, [&](uint32_t inode) { return masterClient_.xattrListLength(caller, inode); });
  });
}

std::vector<std::string> MetadataXattrs::listxattr(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "listxattr", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    XattrCacheEntry marker;
    if (xattrCache_.get(pfl.cacheCase(), &marker) && marker.owner.serves(caller)) return std::vector<std::string>{};
    return callOnNode(caller, pfl, [&](uint32_t inode) { return masterClient_.listxattr(caller, inode); });
  });
}

void MetadataXattrs::setxattr(const Caller& caller, const std::string& path, const std::string& name,
                              const std::string& value, SetxattrMode mode) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "setxattr", "path", path, "attr", name, "data", value, "mode", mode);
  logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    uint32_t node = 0;
    callOnNode(caller, pfl, [&](uint32_t inode) {
      node = inode;
      masterClient_.setxattr(caller, inode, name, value, mode);
    });
    // The marker first: the node has an attribute now, and the tombstone also refuses late puts of
    // any of its attribute keys.
    xattrCache_.dropEntry(pfl.cacheCase());
    xattrCache_.dropEntry(getXattrCachePath(pfl, name));
    // The node's other names hold its old attributes and markers.
    lookups_.invalidateOtherNames(node, pfl.cacheCase());
  });
}

void MetadataXattrs::removexattr(const Caller& caller, const std::string& path, const std::string& name) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "removexattr", "path", path, "attr", name);
  logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    uint32_t node = 0;
    callOnNode(caller, pfl, [&](uint32_t inode) {
      node = inode;
      masterClient_.removexattr(caller, inode, name);
    });
    // A tombstone, not a negative entry: the next read asks the master, which may have been told
    // something else meanwhile.
    xattrCache_.dropEntry(getXattrCachePath(pfl, name));
    lookups_.invalidateOtherNames(node, pfl.cacheCase());
  });
}

void MetadataXattrs::setAcl(const Caller& caller, const std::string& path, AclType type,
                            const std::string& aclAsXattr) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "setAcl", "path", path, "type", type, "aclAsXattr", aclAsXattr);
  logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    callOnNode(caller, pfl, [&](uint32_t inode) { masterClient_.setAcl(caller, inode, type, aclAsXattr); });
    lookups_.invalidateCaches(pfl);
  });
}

void MetadataXattrs::deleteAcl(const Caller& caller, const std::string& path, AclType type) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "deleteAcl", "path", path, "type", type);
  logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    callOnNode(caller, pfl, [&](uint32_t inode) { masterClient_.deleteAcl(caller, inode, type); });
    lookups_.invalidateCaches(pfl);
  });
}

std::string MetadataXattrs::getAclXattr(const Caller& caller, const std::string& path, AclType type) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "getAclXattr", "path", path, "type", type);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    std::string value;
    try {
      // Resolved also when the cache will answer: a missing node must fail, and "/" must meet the
      // session's absence here.
      value = callOnNode(caller, pfl, [&](uint32_t inode) {
        // Default ACLs are read rarely (when a directory gets a new entry) and never cached.
        if (!options_.cacheAcls || type == AclType::kDefault) return masterClient_.getAclXattr(caller, inode, type);
        const uint64_t generation = aclCache_.generation();
        std::string acl;
        if (aclCache_.get(pfl.cacheCase(), &acl)) {
          ++gMetadataServiceStatistics.aclCacheHits;
          return acl;
        }
        ++gMetadataServiceStatistics.aclCacheMisses;
        acl = masterClient_.getAclXattr(caller, inode, type);
        aclCache_.put(pfl.cacheCase(), acl, options_.fileAttributesCacheTimeout, generation);
        return acl;
      });
    } catch (const MasterConnectionException&) {
      // The mount point must stay answerable while the client reconnects.
      if (path != kRootPath) throw;
      MutexLock lock(rootMutex_);
      return lastRootAcl_;
    }
    if (path == kRootPath) {
      MutexLock lock(rootMutex_);
      lastRootAcl_ = value;
    }
    return value;
  });
}

FilePermissions MetadataXattrs::getPermissions(const Caller& caller, const std::string& path) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "getPermissions", "path", path);
  return logged(entry, [&] {
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    return callOnNode(caller, pfl, [&](uint32_t inode) { return masterClient_.getPermissions(caller, inode); });
  });
}

}  // namespace qar
