/*
 * Remembers refused inode and user pairs in an ordered set, with its size mirrored in an atomic so
 * that lookups on an empty table skip the mutex.
 */
#include "mount/mtime_freeze_refusals.h"

#include <limits>

namespace qar {

bool MtimeFreezeRefusals::refused(uint32_t inode, uint32_t uid) const {
  if (size_.load(std::memory_order_acquire) == 0) return false;
  MutexLock lock(mutex_);
  return refused_.count({inode, uid}) != 0;
}

void MtimeFreezeRefusals::noteRefused(uint32_t inode, uint32_t uid) {
  MutexLock lock(mutex_);
  // The check comes before the insertion, so the table never exceeds kMostKept.
  if (refused_.size() >= kMostKept) refused_.clear();
  refused_.emplace(inode, uid);
  size_.store(refused_.size(), std::memory_order_release);
}

void MtimeFreezeRefusals::forget(uint32_t inode) {
  if (size_.load(std::memory_order_acquire) == 0) return;
  MutexLock lock(mutex_);
  // Pairs sort by inode first, so the range from user 0 to the largest id covers every user of
  // this inode and no other.
  refused_.erase(refused_.lower_bound({inode, 0}),
                 refused_.upper_bound({inode, std::numeric_limits<uint32_t>::max()}));
  size_.store(refused_.size(), std::memory_order_release);
}

}  // namespace qar
