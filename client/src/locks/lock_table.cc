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

void BsdLocks::withdrawn(const BsdLock& request) {
  bool woken = false;
  for (auto& [descriptor, lock] : locks) {
    if (lock.status != LockStatus::kPending) continue;
    // The lock service's conflict rule, from the side of the requests that met this one.
    const bool keptBack = request.mode == FileLockMode::kExclusive
                              ? lock.mode == FileLockMode::kShared && lock.yieldToExclusive
                              : lock.mode == FileLockMode::kExclusive && !request.yieldToExclusive;
    if (!keptBack) continue;
    lock.wakeUp = true;
    woken = true;
  }
  if (woken) condition.notify_all();
}

}  // namespace qar
