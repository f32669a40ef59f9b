// The values of the metadata service's lookup and extended-attribute caches.
#pragma once

#include <cstdint>
#include <string>

#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// A lookup-cache value: status 0 with the node found, or the status of a failed lookup (a negative
// entry). The default is the value of a tombstone made for an absent key.
struct LookupCacheEntry {
  static std::string className() { return "LookupCacheEntry"; }
  // Found entries are indexed by their node, so that a change reaches every name of it.
  uint32_t nodeId() const { return status == kOk ? result.inode : 0; }
  QarStatus status = kIoError;
  QarLookupResult result;
};

// An xattr-cache value: status 0 with the value, or the answer to give instead (in practice 38,
// "Attribute not found"). A lookup key alone holding {38, ""} marks a node without any extended
// attribute.
struct XattrCacheEntry {
  static std::string className() { return "XattrCacheEntry"; }
  QarStatus status = kIoError;
  std::string value;
};

}  // namespace qar
