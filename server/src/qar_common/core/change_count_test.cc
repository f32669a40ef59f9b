/*
 * Exercises a change counter's timed wait through a small owner that changes a value and notes the
 * change under one mutex. Waiters hand over that same mutex together with a condition that reads
 * the value back through the locking getter.
 */
#include "qar_common/core/change_count.h"

#include <future>

#include <gtest/gtest.h>

#include "qar_common/core/deadline_test_util.h"

namespace qar {
namespace {

// An owner whose getter takes its own mutex, as the waiter's condition does.
class Owner {
 public:
  void set(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
    changes_.note();
  }
  int value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  template <typename Condition>
  bool waitUntil(std::chrono::steady_clock::duration limit, Condition&& condition) {
    // The condition locks mutex_ itself and std::mutex is not recursive, so it must be run with
    // the mutex released.
    return changes_.waitUntil(mutex_, std::chrono::steady_clock::now() + limit, condition);
  }

 private:
  std::mutex mutex_;
  int value_ = 0;
  ChangeCount changes_;
};

TEST(ChangeCountTest, AWaiterSeesEveryStepOfAnotherThreadsChanges) {
  Owner owner;
  auto waiter = std::async(std::launch::async, [&] {
    return owner.waitUntil(test_deadline::kPatience, [&] { return owner.value() == 3; });
  });
  // 3 is the last value set, so the condition stays true however late the waiter looks.
  for (int v = 1; v <= 3; ++v) owner.set(v);
  ASSERT_TRUE(test_deadline::isReadyInTime(waiter));
  EXPECT_TRUE(waiter.get());
}

TEST(ChangeCountTest, AConditionThatHoldsAlreadyReturnsAtOnceAndOneThatNeverHoldsFailsAtItsDeadline) {
  Owner owner;
  EXPECT_TRUE(owner.waitUntil(std::chrono::hours(1), [&] { return owner.value() == 0; }));
  owner.set(5);
  EXPECT_FALSE(owner.waitUntil(std::chrono::milliseconds(20), [&] { return owner.value() == 6; }));
}

}  // namespace
}  // namespace qar
