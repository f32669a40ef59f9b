/*
 * Keeps one list of byte-range locks and applies one of two rule sets to it. lockRange does not
 * check for conflicts itself, so findConflictingLock or hasConflictingLock has to be asked first.
 * Under POSIX it passes the request through combineRangeLocks, which keeps one owner's entries
 * from overlapping; under Windows it just appends. Unlocks trim, split or erase entries in place,
 * and toSerializableRanges turns what is left into the set to send.
 */
#include "locks/range_locks.h"

#include <iterator>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"

namespace qar {

LockTime LockTime::fromTimePoint(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  // The floor keeps microseconds within 0 to 999,999 even before the epoch: -1 microsecond becomes
  // -1 second and 999,999 microseconds, where truncation would give 0 and -1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return LockTime{seconds.count(), static_cast<int32_t>((sinceEpoch - seconds).count())};
}

LockedFileRanges::LockedFileRanges(LockSemantics semantics, WallClock wallClock)
    : semantics_(semantics), wallClock_(std::move(wallClock)) {
  if (!wallClock_) {
    wallClock_ = [] { return std::chrono::system_clock::now(); };
  }
}

void LockedFileRanges::requirePosix() const { massert(semantics_ == LockSemantics::kPosix); }

bool LockedFileRanges::conflicts(const RangeLockEntry& entry, const LockableRange& request) const {
  const LockableRange& held = entry.range;
  if (!held.overlaps(request)) {
    return false;
  }
  if (semantics_ == LockSemantics::kPosix) {
    // One owner never conflicts with itself, whatever descriptors its locks came through.
    return held.owner != request.owner &&
           (held.mode == FileLockMode::kExclusive || request.mode == FileLockMode::kExclusive);
  }
  // An exclusive request may overlap nothing, not even its own locks; a shared one only shared
  // locks and exclusive ones of its own descriptor and owner.
  if (request.mode == FileLockMode::kExclusive) {
    return true;
  }
  return held.mode == FileLockMode::kExclusive &&
         (held.descriptor != request.descriptor || held.owner != request.owner);
}

const RangeLockEntry* LockedFileRanges::findConflictingLock(const LockableRange& request) const {
  for (const RangeLockEntry& entry : locks_) {
    if (conflicts(entry, request)) {
      return &entry;
    }
  }
  return nullptr;
}

bool LockedFileRanges::hasConflictingLock(const LockableRange& request) const {
  return findConflictingLock(request) != nullptr;
}

// The range is taken by value because combineRangeLocks widens it in place. The appended entry
// carries the new request's descriptor and times, even where it absorbed older entries.
void LockedFileRanges::lockRange(LockableRange range, LockTime requestedTime) {
  if (semantics_ == LockSemantics::kPosix) {
    combineRangeLocks(range);
  }
  locks_.push_back(RangeLockEntry{range, requestedTime, LockTime::fromTimePoint(wallClock_())});
}

void LockedFileRanges::combineRangeLocks(LockableRange& request) {
  requirePosix();
  for (auto it = locks_.begin(); it != locks_.end();) {
    LockableRange& held = it->range;
    if (held.owner != request.owner) {
      ++it;
      continue;
    }
    // Full cover is tested before the modes are compared, because a covered entry goes whatever
    // its mode.
    if (request.start <= held.start && held.end <= request.end) {
      it = locks_.erase(it);
      continue;
    }
    if (held.mode == request.mode) {
      // Touching ranges of one mode merge too; the widened request meets later entries, so one
      // that bridges two of them swallows both.
      if (request.start <= held.end && held.start <= request.end) {
        // With [10,20) and [30,40) held, a request for [15,35) grows to [10,35) at the first entry
        // and to [10,40) at the second.
        request.start = std::min(request.start, held.start);
        request.end = std::max(request.end, held.end);
        it = locks_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    if (held.start < request.start && request.end < held.end) {
      // The copy is made before held.end shrinks, or the tail would lose the old end. Held [0,100)
      // around [40,60) becomes [0,40) and [60,100), both with the old times.
      RangeLockEntry tail = *it;
      tail.range.start = request.end;
      held.end = request.start;
      // The tail cannot meet the request again; step over it.
      it = std::next(locks_.insert(std::next(it), std::move(tail)));
      continue;
    }
    // One-sided overlaps are trimmed: against a request [40,60), held [0,50) now ends at 40 and
    // held [50,100) starts at 60. Ranges that only touch fail both tests.
    if (held.start < request.start && request.start < held.end) {
      held.end = request.start;
    } else if (request.start <= held.start && held.start < request.end && request.end < held.end) {
      held.start = request.end;
    }
    ++it;
  }
}

bool LockedFileRanges::unlockRange(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end) {
  if (semantics_ == LockSemantics::kPosix) {
    return unlockRangePosix(start, end, owner);
  }
  return unlockRangeWindows(start, end, descriptor, owner);
}

bool LockedFileRanges::unlockRangePosix(uint64_t start, uint64_t end, uint64_t owner) {
  requirePosix();
  bool touched = false;
  for (auto it = locks_.begin(); it != locks_.end();) {
    LockableRange& held = it->range;
    if (held.owner != owner || !rangesOverlap(held.start, held.end, start, end)) {
      ++it;
      continue;
    }
    touched = true;
    if (held.start < start && end < held.end) {
      RangeLockEntry tail = *it;
      tail.range.start = end;
      held.end = start;
      it = std::next(locks_.insert(std::next(it), std::move(tail)));
    } else if (held.start < start) {
      held.end = start;
      ++it;
    } else if (end < held.end) {
      held.start = end;
      ++it;
    } else {
      it = locks_.erase(it);
    }
  }
  return touched;
}

bool LockedFileRanges::unlockRangeWindows(uint64_t start, uint64_t end, uint64_t descriptor, uint64_t owner) {
  for (auto it = locks_.begin(); it != locks_.end(); ++it) {
    const LockableRange& held = it->range;
    // The mode is not compared. Of two identical locks one call removes only the first, so each
    // needs its own unlock.
    if (held.descriptor == descriptor && held.owner == owner && held.start == start && held.end == end) {
      locks_.erase(it);
      return true;
    }
  }
  throw QarError(QarStatus::kNoSuchLock);
}

bool LockedFileRanges::unlockAllForDescriptor(uint64_t descriptor) {
  // A POSIX merge keeps only the latest descriptor: [0,10) from descriptor 1 merged with [10,20)
  // from descriptor 2 goes when 2 is dropped, not when 1 is.
  return std::erase_if(locks_, [descriptor](const RangeLockEntry& entry) {
           return entry.range.descriptor == descriptor;
         }) > 0;
}

std::vector<LockedRange> LockedFileRanges::toSerializableRanges() const {
  std::vector<LockedRange> ranges;
  ranges.reserve(locks_.size());
  for (const RangeLockEntry& entry : locks_) {
    const LockableRange& r = entry.range;
    ranges.emplace_back(r.start, r.end, r.mode, semantics_, r.mandatory);
  }
  return ranges;
}

}  // namespace qar
