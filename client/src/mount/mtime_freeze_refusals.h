// The users for whom the master refused to freeze a file's modification time at a stat.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// Per file, the users whose stat between a write and the close could not have the master freeze
// the file's modification time (no write permission): their later stats ask no more, however often
// the file is written meanwhile (each write would make the next stat ask again, and a refused
// freeze still has the buffered data written back first). A freeze of the file that succeeds forgets
// its refusals, and so must a change of its mode, owner or ACL (which may grant the permission) and
// the removal of one of its names (the inode may come back as another file's); a table grown past
// kMostKept forgets them all at once. Every stat of a regular file with data to write back asks;
// with nothing refused that costs one atomic load.
//
// Any thread may call any member; one mutex guards the table. Nothing throws but std::bad_alloc.
class MtimeFreezeRefusals {
 public:
  static constexpr size_t kMostKept = 4096;

  MtimeFreezeRefusals() = default;
  MtimeFreezeRefusals(const MtimeFreezeRefusals&) = delete;
  MtimeFreezeRefusals& operator=(const MtimeFreezeRefusals&) = delete;

  bool refused(uint32_t inode, uint32_t uid) const EXCLUDES(mutex_);
  void noteRefused(uint32_t inode, uint32_t uid) EXCLUDES(mutex_);
  // A freeze of the file's time succeeded, or the file changed as above.
  void forget(uint32_t inode) EXCLUDES(mutex_);
  // Nothing is refused: a change need not look for the inode it forgets.
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  mutable Mutex mutex_;
  std::set<std::pair<uint32_t, uint32_t>> refused_ GUARDED_BY(mutex_);
  std::atomic<size_t> size_{0};
};

}  // namespace qar
