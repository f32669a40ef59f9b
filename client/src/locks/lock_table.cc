#include "locks/lock_table.h"

#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.BsdLock"});

}  // namespace

void BsdLocks::unlocked(FileLockMode mode) {
  for (auto& [descriptor, lock] : locks) {
    if (lock.status != LockStatus::kPending) continue;
    lock.wakeUp = true;
    if (mode == FileLockMode::kExclusive && lock.mode == FileLockMode::kShared) lock.yieldToExclusive = false;
  }
  condition.notify_all();
}

void BsdLocks::withdrawn(FileLockMode mode) {
  if (mode != FileLockMode::kExclusive) return;
  bool woken = false;
  for (auto& [descriptor, lock] : locks) {
    if (lock.status != LockStatus::kPending || lock.mode != FileLockMode::kShared) continue;
    lock.wakeUp = true;
    woken = true;
  }
  if (woken) condition.notify_all();
}

}  // namespace qar
