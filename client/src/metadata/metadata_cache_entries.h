// The values of the metadata service's lookup and extended-attribute caches.
#pragma once

#include <cstdint>
#include <string>

#include "qar_common/caller.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// Whom the master gave a cached answer to. It checked that caller's right to search every directory
// on the path (and to read the node), which another user may lack: the answer is served from the
// caches to the same uid and gid, and to root, and anyone else asks the master. The default, root,
// marks an answer that no user's request brought.
struct CacheOwner {
  static CacheOwner of(const Caller& caller) { return CacheOwner{caller.uid, caller.gid}; }
  bool serves(const Caller& caller) const { return caller.uid == 0 || (caller.uid == uid && caller.gid == gid); }
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// A lookup-cache value: status 0 with the node found, or the status of a failed lookup (a negative
// entry). The default is the value of a tombstone made for an absent key.
struct LookupCacheEntry {
  static std::string className() { return "LookupCacheEntry"; }
  // Found entries are indexed by their node, so that a change reaches every name of it.
  uint32_t nodeId() const { return status == kOk ? result.inode : 0; }
  QarStatus status = kIoError;
  QarLookupResult result;
  CacheOwner owner;

  // Whether the entry at `key` may answer `caller` from the caches. Looking up the root searches no
  // directory, so its answer serves everyone; else every user's stat of the mount's root would ask
  // the master and take the entry from the user before him.
  bool serves(const std::string& key, const Caller& caller) const { return key == "/" || owner.serves(caller); }
};

// An xattr-cache value: status 0 with the value, or the answer to give instead (in practice 38,
// "Attribute not found"). A lookup key alone holding {38, ""} marks a node without any extended
// attribute.
struct XattrCacheEntry {
  static std::string className() { return "XattrCacheEntry"; }
  QarStatus status = kIoError;
  std::string value;
  CacheOwner owner;
};

}  // namespace qar
