// What the kernel was last told of each file's length and modification time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mount/kernel_cache_timeouts.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// The length and modification time of each regular file as this mount last gave them to the kernel
// (every attribute answer of this FUSE library goes through getattr). The kernel keeps a file's
// length until it asks again, and reads through its cache only up to it, whatever a later open
// found: an open that finds another length must have the kernel read past its own (direct I/O),
// and one that finds other attributes must have it drop its pages. A write through this mount grows
// the kernel's length to the write's end as the kernel placed it, and makes the kernel's time and
// pages its own: only the length counts until the kernel is told again.
// This FUSE library gives the kernel one node per name, not per file: each name of a file (hard
// links) keeps what it was told under that name, however newer what another name was told since;
// and when another client puts another file under a name (a rename over it, an unlink and a
// create), the kernel's node of that name keeps the attributes of the file it named before, so an
// open of a file under a name last told of another file distrusts everything. A name this record
// lacks (renamed here) goes by what the file was last told under any name.
// Each table holds kMostKept files or names at most: past that the oldest answers go first, and
// until the kernel has surely asked again since the newest of them, an open of a file or name the
// tables lack is treated as one whose every attribute changed (a mount that stats millions of files
// keeps its memory, and pays with uncached opens while it outruns the tables).
//
// Any thread may call any member; one mutex guards the tables. Nothing throws but std::bad_alloc.
// The clock must outlive the record.
class KernelAttributeRecord {
 public:
  static constexpr size_t kMostKept = 65536;

  // The kernel keeps what it is told for the `kernel` time-outs the mount asks for.
  KernelAttributeRecord(const Clock& clock, const KernelCacheTimeouts& kernel);
  KernelAttributeRecord(const KernelAttributeRecord&) = delete;
  KernelAttributeRecord& operator=(const KernelAttributeRecord&) = delete;

  // The kernel is being given these attributes of the file, under the name `path`.
  void told(const std::string& path, uint32_t inode, uint64_t length, uint32_t mtime);
  // A descriptor of the inode was opened under `path`, or is released, through this mount.
  void opened(uint64_t descriptor, const std::string& path, uint32_t inode);
  void released(uint64_t descriptor);
  // The descriptor was opened through the kernel's node `node` (the node's id in the kernel's
  // requests), which lasts as long as the descriptor.
  void openedThrough(uint64_t descriptor, uint64_t node);
  // The kernel's nodes that may hold pages of `descriptor`'s file: those through which its
  // descriptors are open on this mount, each once, and the names of those opened through a node not
  // known here (`ownNodeKnown` tells whether `descriptor`'s own is).
  struct KernelCopies {
    std::vector<uint64_t> nodes;
    std::vector<std::string> namesWithoutNode;
    bool ownNodeKnown = false;
  };
  KernelCopies kernelCopiesOfOpenFile(uint64_t descriptor) const;
  // A descriptor open through the kernel's node `node`, if any. None while the kernel keeps names
  // longer than attributes: a stat of a name another client removed then asks by the node too, and
  // the name must be absent rather than show the file open through it.
  std::optional<uint64_t> descriptorOpenedThrough(uint64_t node) const;
  // The descriptor truncated the file: the kernel takes the length from the answer.
  void truncatedThrough(uint64_t descriptor);
  // The descriptor wrote where the kernel placed the bytes, up to `kernelEnd`: the kernel grows its
  // length to there (if it kept another length than the file's before, it still does).
  void writtenThrough(uint64_t descriptor, uint64_t kernelEnd);

  struct AtOpen {
    // The kernel was told other attributes: its pages of the file may be older than the file.
    bool pagesMayBeStale = false;
    // It was told another length and keeps it: reads through its cache would stop there.
    bool readsMayBeCut = false;
  };
  // What an open of `path` that found the file at `length` and `mtime` must do about the kernel's
  // caches.
  AtOpen atOpen(const std::string& path, uint32_t inode, uint64_t length, uint32_t mtime) const;

 private:
  struct Told {
    uint64_t length = 0;
    uint32_t mtime = 0;
    Clock::TimePoint at{};
    // This mount wrote through the kernel since: the length grew with the writes, and the time and
    // the pages are the kernel's own.
    bool written = false;
  };
  // What the kernel's node of a name keeps, and of which file.
  struct Named : Told {
    uint32_t inode = 0;
  };
  struct Opened {
    std::string path;
    uint32_t inode = 0;
    std::optional<uint64_t> node;
  };
  // The kernel asks again when a name's entry or a file's attributes time out (a second by
  // default): an answer twice as old as the longer of those, and at least a minute old, is long
  // replaced, or the kernel's pages went at an open since.
  static constexpr std::chrono::seconds kLeastRemembered{60};
  static std::chrono::nanoseconds rememberedFor(const KernelCacheTimeouts& kernel);

  static AtOpen compare(const Told& told, uint64_t length, uint32_t mtime);
  AtOpen atOpenLocked(uint32_t inode, uint64_t length, uint32_t mtime) const REQUIRES(mutex_);
  static void grow(Told& told, uint64_t kernelEnd, Clock::TimePoint now);
  bool mayHaveBeenDroppedLocked() const REQUIRES(mutex_);
  void pruneLocked(Clock::TimePoint now) REQUIRES(mutex_);
  // Drops the oldest answers of `table` until half the cap is left.
  template <typename Table>
  void evictOldestLocked(Table& table) REQUIRES(mutex_);

  const Clock* clock_;
  const std::chrono::nanoseconds remembered_;
  const bool namesOutlastAttributes_;
  mutable Mutex mutex_;
  // What each file was last told under any of its names.
  std::unordered_map<uint32_t, Told> told_ GUARDED_BY(mutex_);
  // The file, and its attributes, that the kernel's node of each name was last given.
  std::unordered_map<std::string, Named> names_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, Opened> descriptors_ GUARDED_BY(mutex_);
  size_t pruneAt_ GUARDED_BY(mutex_) = kFirstPrune;
  // When the newest answer the cap dropped was given; none while empty.
  std::optional<Clock::TimePoint> newestEvicted_ GUARDED_BY(mutex_);
  static constexpr size_t kFirstPrune = 4096;
};

}  // namespace qar
