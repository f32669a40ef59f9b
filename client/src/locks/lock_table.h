// The lock table: what the lock service keeps per inode about the locks held or waited for through
// this client, and the rows the locks control file shows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "locks/range_locks.h"
#include "qar_common/core/locked_range.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/stats_countable.h"

namespace qar {

// Whether a lock is held or still waited for.
enum class LockStatus : uint32_t {
  kPending = 0,
  kAcquired = 1,
};

// One lock this client holds or waits for, as the locks control file shows it. A whole-file lock
// has start and end 0; acquiredTime is zero while the lock is pending.
struct LocksSpecialFileEntry {
  uint32_t inode = 0;
  std::string path;
  FileLockMode mode = FileLockMode::kExclusive;
  uint64_t start = 0;
  uint64_t end = 0;
  int64_t pid = 0;
  LockStatus status = LockStatus::kPending;
  LockTime requestedTime;
  LockTime acquiredTime;

  bool operator==(const LocksSpecialFileEntry&) const = default;
};

// One descriptor's whole-file lock, held or waited for.
struct BsdLock : public StatsCountable<BsdLock> {
  static std::string className() { return "BsdLock"; }

  FileLockMode mode = FileLockMode::kExclusive;
  int64_t pid = 0;
  LockStatus status = LockStatus::kPending;
  LockTime requestedTime;
  LockTime acquiredTime;  // zero until acquired
  bool wakeUp = true;     // the request should look again
  // A pending shared request gives way to pending exclusive ones until an exclusive lock goes.
  bool yieldToExclusive = true;
};

// An inode's whole-file locks through this client: at most one per descriptor. Guarded by the
// lock service's table mutex, which `condition` is used with.
struct BsdLocks {
  // Wakes every pending request; after an exclusive lock goes, pending shared requests stop
  // yielding to pending exclusive ones.
  void unlocked(FileLockMode mode);
  // Wakes the pending requests that `request`, withdrawn before it ever waited, kept back: for an
  // exclusive one the pending shared ones that yield to exclusive ones; for a shared one that no
  // longer yielded (it was pending when an exclusive lock went) the pending exclusive ones, which
  // wait behind it in arrival order; for a shared one that still yielded, none. Unlike unlocked, it
  // wakes nobody else, so that a flood of refused requests does not make every waiter look again at
  // each. `request` may still be in `locks`: it is not among those it kept back.
  void withdrawn(const BsdLock& request);

  std::condition_variable condition;
  // Set while this inode's whole-file lock is being changed at the master (with the mutex
  // released): nobody else changes `locks` meanwhile.
  bool masterUpdateInProgress = false;
  std::map<uint64_t, BsdLock> locks;
};

// A range-lock request that waits, in arrival order.
struct PendingRangeLock {
  LockableRange range;
  LockTime requestedTime;
  bool wakeUp = true;         // the request should look again
  bool askingMaster = false;  // its attempt is with the master: a mandatory one counts against I/O
};

// An inode's range locks through this client. Guarded by the lock service's table mutex, which
// `condition` is used with.
struct RangeLocks {
  explicit RangeLocks(LockSemantics semantics) : acquired(semantics) {}

  std::condition_variable condition;
  // Set while this inode's set of range locks is being sent to the master (with the mutex
  // released): nobody else changes `acquired` meanwhile, and the master gets the sets in order.
  bool masterUpdateInProgress = false;
  LockedFileRanges acquired;
  std::list<PendingRangeLock> pendingLocks;
};

// Every lock of one inode open through this client, from its first open until the data service
// forgets the inode. Neither copied nor moved: waiters keep references to its condition variables.
struct InodeLocks {
  InodeLocks(bool lockingWithMaster, LockSemantics semantics)
      : lockingWithMaster(lockingWithMaster), ranges(semantics) {}
  InodeLocks(const InodeLocks&) = delete;
  InodeLocks& operator=(const InodeLocks&) = delete;

  // Whether the master the inode was opened at keeps file locks (a master too old for them leaves
  // the arbitration to this client alone).
  const bool lockingWithMaster;
  BsdLocks bsd;
  RangeLocks ranges;
  // The mandatory locks of every session on the inode as the master last reported them.
  LockMap remoteMandatoryLocks;
};

}  // namespace qar
