#include "mount/directory_snapshots.h"

#include <algorithm>
#include <utility>

namespace qar {

std::shared_ptr<const DirectorySnapshot> DirectorySnapshots::share(uint32_t inode, uint32_t uid, uint32_t gid,
                                                                   std::vector<DirectorySnapshot::Entry> entries) {
  const Key key{inode, uid, gid};
  std::shared_ptr<const DirectorySnapshot> held;
  {
    MutexLock lock(mutex_);
    auto it = snapshots_.find(key);
    if (it != snapshots_.end()) held = it->second.lock();
  }
  if (held && held->entries() == entries) return held;
  // Not make_shared: its one allocation would keep the listing's memory until the table's weak
  // reference goes, long after the last handle.
  std::shared_ptr<const DirectorySnapshot> fresh(new DirectorySnapshot(std::move(entries)));
  MutexLock lock(mutex_);
  auto [it, inserted] = snapshots_.try_emplace(key, fresh);
  if (!inserted) {
    // Another handle may have put an equal listing meanwhile; the newer one serves from now on either way.
    it->second = fresh;
  } else {
    sweepLocked();
  }
  return fresh;
}

size_t DirectorySnapshots::slots() const {
  MutexLock lock(mutex_);
  return snapshots_.size();
}

void DirectorySnapshots::sweepLocked() {
  if (snapshots_.size() < sweepAt_) return;
  std::erase_if(snapshots_, [](const auto& slot) { return slot.second.expired(); });
  sweepAt_ = std::max(kFirstSweep, 2 * snapshots_.size());
}

}  // namespace qar
