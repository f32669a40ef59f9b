// The directory listings that open handles hold, shared between the handles of one user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mount/directory_snapshot.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// For each directory and user (uid and gid, as the metadata caches answer only the user a master's
// answer was given to), the listing that user's handles hold, if any still does. A handle that lists
// the directory afresh gets the snapshot already held when the fresh listing has the same entries, so
// that many handles of one folder cost one copy however long they are held; a listing that differs
// becomes the one later handles share, while the handles holding the older one keep it. Nothing here
// keeps a snapshot alive: the last handle that lets go frees it, and its slot is swept later.
//
// Owns the table of weak references. Any thread may call any member; one mutex guards the table and
// is not held while listings are compared. Throws nothing but std::bad_alloc.
class DirectorySnapshots {
 public:
  DirectorySnapshots() = default;
  DirectorySnapshots(const DirectorySnapshots&) = delete;
  DirectorySnapshots& operator=(const DirectorySnapshots&) = delete;

  // The snapshot to hold for a fresh listing `entries` of directory `inode` made for uid and gid.
  std::shared_ptr<const DirectorySnapshot> share(uint32_t inode, uint32_t uid, uint32_t gid,
                                                 std::vector<DirectorySnapshot::Entry> entries) EXCLUDES(mutex_);

  // Slots in the table, live or not yet swept.
  size_t slots() const EXCLUDES(mutex_);

 private:
  struct Key {
    uint32_t inode;
    uint32_t uid;
    uint32_t gid;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()((uint64_t{key.inode} << 32) ^ (uint64_t{key.uid} << 16) ^ key.gid);
    }
  };

  // Drops the slots whose snapshot is gone once the table has doubled since the last sweep, so that
  // the table stays within twice the snapshots held.
  void sweepLocked() REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::unordered_map<Key, std::weak_ptr<const DirectorySnapshot>, KeyHash> snapshots_ GUARDED_BY(mutex_);
  size_t sweepAt_ GUARDED_BY(mutex_) = kFirstSweep;
  static constexpr size_t kFirstSweep = 64;
};

}  // namespace qar
