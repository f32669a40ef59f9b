#include "locks/lock_table.h"

#include <gtest/gtest.h>

#include <map>

namespace qar {
namespace {

// Who looks again when a request goes that never waited: those it kept back, by its mode and, for a
// shared one, whether it still yielded to exclusive ones. Against an unlock, which wakes every
// pending request and lets pending shared ones stop yielding.
TEST(BsdLocksTest, AWithdrawnRequestWakesOnlyThoseItKeptBack) {
  struct Case {
    const char* name;
    FileLockMode mode;
    bool yielding;                   // the withdrawn request's yieldToExclusive
    std::map<uint64_t, bool> woken;  // by descriptor
  };
  const Case cases[] = {
      {"a shared request that yielded kept nobody back", FileLockMode::kShared, true, {{11, false}, {12, false}, {13, false}, {14, false}}},
      {"a shared one that no longer yielded kept the pending exclusive ones back", FileLockMode::kShared, false, {{11, false}, {12, false}, {13, true}, {14, false}}},
      {"an exclusive one kept back the pending shared ones that yield", FileLockMode::kExclusive, true, {{11, false}, {12, true}, {13, false}, {14, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BsdLocks bsd;
    bsd.locks[11].status = LockStatus::kAcquired;
    bsd.locks[11].mode = FileLockMode::kShared;
    bsd.locks[12].mode = FileLockMode::kShared;     // pending, yielding to exclusive ones
    bsd.locks[13].mode = FileLockMode::kExclusive;  // pending
    bsd.locks[14].mode = FileLockMode::kShared;     // pending since before an exclusive lock went
    bsd.locks[14].yieldToExclusive = false;
    for (auto& [descriptor, lock] : bsd.locks) lock.wakeUp = false;
    BsdLock request;
    request.mode = c.mode;
    request.yieldToExclusive = c.yielding;
    bsd.withdrawn(request);
    for (const auto& [descriptor, woken] : c.woken) EXPECT_EQ(bsd.locks.at(descriptor).wakeUp, woken) << descriptor;
    // It was never granted: nobody stops yielding.
    EXPECT_TRUE(bsd.locks.at(12).yieldToExclusive);
  }
}

}  // namespace
}  // namespace qar
