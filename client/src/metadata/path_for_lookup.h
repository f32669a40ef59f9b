// The cache keys of a path: as asked for, or case-folded where lookups ignore case.
#pragma once

#include <string>

namespace qar {

// The lookup, xattr and ACL caches' key of a path: the path itself, or its case-folded form when
// lookups are case-insensitive. Holds a reference to the caller's path, which must outlive it. Belongs
// to the thread that made it; throws nothing but std::bad_alloc.
class PathForLookup {
 public:
  PathForLookup(const std::string& path, bool caseInsensitive) : path_(path), caseInsensitive_(caseInsensitive) {}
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

}  // namespace qar
