/*
 * Makes case-folded cache keys on demand and splits a path into parent and name.
 */
#include "metadata/path_for_lookup.h"

#include "qar_common/core/divided_path.h"
#include "qar_common/utf8_normalizer.h"

namespace qar {

const std::string& PathForLookup::cacheCase() {
  if (!caseInsensitive_) return path_;
  if (folded_.empty()) folded_ = foldCase(path_);
  return folded_;
}

SplitPathForLookup::SplitPathForLookup(const std::string& wholePath, bool caseInsensitive)
    : path(wholePath, caseInsensitive), parent(parentPath, caseInsensitive) {
  DividedPath divided = dividePath(wholePath);
  // parent was bound to this string while it was empty; holding a reference, it sees the directory
  // set here.
  parentPath = std::move(divided.directory);
  name = std::move(divided.name);
}

}  // namespace qar
