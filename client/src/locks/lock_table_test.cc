#include "locks/lock_table.h"

#include <gtest/gtest.h>

#include <map>

namespace qar {
namespace {

// Who looks again when a request goes that never waited: against an unlock, which wakes every
// pending request and lets pending shared ones stop yielding.
TEST(BsdLocksTest, AWithdrawnRequestWakesOnlyThoseItKeptBack) {
  struct Case {
    const char* name;
    FileLockMode withdrawn;
    std::map<uint64_t, bool> woken;  // by descriptor
  };
  const Case cases[] = {
      {"a shared request kept nobody back", FileLockMode::kShared, {{11, false}, {12, false}, {13, false}}},
      {"an exclusive one kept the pending shared ones back", FileLockMode::kExclusive, {{11, false}, {12, true}, {13, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BsdLocks bsd;
    bsd.locks[11].status = LockStatus::kAcquired;
    bsd.locks[11].mode = FileLockMode::kShared;
    bsd.locks[12].mode = FileLockMode::kShared;     // pending, yielding to exclusive ones
    bsd.locks[13].mode = FileLockMode::kExclusive;  // pending
    for (auto& [descriptor, lock] : bsd.locks) lock.wakeUp = false;
    bsd.withdrawn(c.withdrawn);
    for (const auto& [descriptor, woken] : c.woken) EXPECT_EQ(bsd.locks.at(descriptor).wakeUp, woken) << descriptor;
    // It was never granted: nobody stops yielding.
    EXPECT_TRUE(bsd.locks.at(12).yieldToExclusive);
  }
}

}  // namespace
}  // namespace qar
