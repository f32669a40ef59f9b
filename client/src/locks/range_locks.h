// The client's own book of the byte-range locks its processes hold on one file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "qar_common/core/locked_range.h"

namespace qar {

// A wall-clock moment as the lock listings show it: seconds and microseconds since the epoch.
struct LockTime {
  int64_t seconds = 0;
  int32_t microseconds = 0;

  static LockTime fromTimePoint(std::chrono::system_clock::time_point time);
  bool operator==(const LockTime&) const = default;
};

// Whether [start1, end1) and [start2, end2) share a byte. Ranges that only touch do not, and a
// range with start >= end (one received as it came, never one built here) shares none, so nothing
// here ever computes end - start.
inline bool rangesOverlap(uint64_t start1, uint64_t end1, uint64_t start2, uint64_t end2) {
  return std::max(start1, start2) < std::min(end1, end2);
}

// One lock or lock request as the data service builds it from a caller's request: [start, end),
// end = kLockedRangeEndOfFile for a lock to the end of the file.
struct LockableRange {
  uint64_t descriptor = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  FileLockMode mode = FileLockMode::kExclusive;
  uint64_t owner = 0;  // the front end's lock owner
  int64_t pid = 0;
  MandatoryMode mandatory = MandatoryMode::kAdvisory;

  bool overlaps(const LockableRange& other) const { return rangesOverlap(start, end, other.start, other.end); }
  bool operator==(const LockableRange&) const = default;
};

// One lock held in the table.
struct RangeLockEntry {
  LockableRange range;
  LockTime requestedTime;  // given by the caller
  LockTime acquiredTime;   // read by the table when the entry went in

  bool operator==(const RangeLockEntry&) const = default;
};

// The range locks held through this client on one inode, under one of two semantics fixed at
// construction:
// - POSIX (fcntl): locks belong to an owner; a new lock merges with the owner's touching or
//   overlapping locks of its mode and cuts into those of the other mode; an unlock removes a range
//   from every lock of the owner, splitting where it must.
// - Windows: locks belong to a descriptor and an owner, never merge, and go only by naming exactly
//   the range that was locked.
// The list keeps insertion order (a split's second half right after its first): that order is the
// order of every listing and of the set sent to the master, which always receives the whole set.
//
// Every entry has start < end; the callers refuse other requests before they reach the table, and
// toSerializableRanges stops the program on one that did.
//
// No lock of its own: every call is made with the data service's descriptor mutex held, and readers
// of locks() hold it for as long as they use the view. Throws QarError 46 ("No such lock") for a
// Windows unlock of a range not held exactly as named; a POSIX-only call on a Windows table is a
// programming error that stops the program.
class LockedFileRanges {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using Entries = std::list<RangeLockEntry>;

  // `wallClock` stamps the acquired time of new entries; std::chrono::system_clock::now when empty.
  explicit LockedFileRanges(LockSemantics semantics, WallClock wallClock = {});

  LockSemantics semantics() const { return semantics_; }

  bool hasConflictingLock(const LockableRange& request) const;
  // The first entry, in list order, that conflicts with the request; nullptr when none does. The
  // pointer lives until the table next changes.
  const RangeLockEntry* findConflictingLock(const LockableRange& request) const;

  // Records a granted lock: under POSIX after combineRangeLocks on it, appended with the (possibly
  // widened) range, `requestedTime` and the current time as acquired time.
  void lockRange(LockableRange range, LockTime requestedTime);

  // POSIX only: removes the request's owner's entries that it covers, widens it over touching or
  // overlapping entries of its mode (removing them), and cuts entries of the other mode around it.
  // Other owners' entries stay as they are.
  void combineRangeLocks(LockableRange& request);

  // POSIX: unlockRangePosix(start, end, owner). Windows: unlockRangeWindows. Returns whether
  // anything changed.
  bool unlockRange(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  // Removes [start, end) from every entry of the owner, whatever its descriptor or mode; true if an
  // entry overlapped.
  bool unlockRangePosix(uint64_t start, uint64_t end, uint64_t owner);
  // Removes the first entry whose descriptor, owner, start and end equal the arguments; throws
  // QarError 46 and changes nothing when there is none.
  bool unlockRangeWindows(uint64_t start, uint64_t end, uint64_t descriptor, uint64_t owner);
  // Removes every entry made through the descriptor, whatever its owner; true if any went.
  bool unlockAllForDescriptor(uint64_t descriptor);
  void unlockAll() { locks_.clear(); }

  // One LockedRange per entry, in list order: what the master is sent.
  std::vector<LockedRange> toSerializableRanges() const;
  const Entries& locks() const { return locks_; }
  bool empty() const { return locks_.empty(); }

 private:
  bool conflicts(const RangeLockEntry& entry, const LockableRange& request) const;
  void requirePosix() const;

  LockSemantics semantics_;
  WallClock wallClock_;
  Entries locks_;
};

}  // namespace qar
