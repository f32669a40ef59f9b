/*
 * Extends or restarts a run by comparing each read's offset with the end of the previous one.
 */
#include "data/recent_reads.h"

namespace qar {

RecentReads::Noted RecentReads::note(uint64_t offset, uint64_t size) {
  MutexLock lock(mutex_);
  Noted noted;
  noted.first = !anyRead_;
  anyRead_ = true;
  if (offset != nextOffset_) {
    sizes_.clear();
  } else if (sizes_.size() >= kRequestsToRemember) {
    sizes_.erase(sizes_.begin());
  }
  sizes_.push_back(size);
  nextOffset_ = offset + size;
  // Copied under the lock, so the caller needs none.
  noted.sizes = sizes_;
  return noted;
}

}  // namespace qar
