#include "read/wake_after_unlock_mutex.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace qar {

namespace {

// The waits below run on the real clock, which wakes a waiter only when notified or at its deadline:
// a wake-up that is lost leaves the waiter asleep beyond the test's patience, and the test fails
// instead of passing on a clock that looks again now and then. The deadline is no longer than that
// needs: a lost wake-up is also lost to release() below, and the failed test ends at the deadline.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kWaiterDeadline = 2 * kPatience;

// Something a waiter waits for, with a promise kept when the waiter first finds it missing. The
// predicate runs under the mutex, and the waiter releases the mutex only by waiting: whoever takes
// the mutex after the promise is kept finds the waiter waiting.
struct Awaited {
  bool ready = false;
  std::promise<void> checked;
  bool reported = false;

  Clock::Predicate predicate() {
    return [this] {
      if (!ready && !reported) {
        reported = true;
        checked.set_value();
      }
      return ready;
    };
  }
};

bool inTime(std::future<void>& future) { return future.wait_for(kPatience) == std::future_status::ready; }

// Leaves no waiter behind on a failed assertion: the test wakes it under the mutex.
void release(WakeAfterUnlockMutex& mutex, Awaited& awaited) {
  WakeAfterUnlockMutex::Lock lock(mutex);
  awaited.ready = true;
  lock.wakeWaitersOnUnlock();
}

TEST(WakeAfterUnlockMutexTest, AWakeUpOwedIsPaidWhenTheMutexIsReleased) {
  struct Case {
    std::string name;
    // Releases a lock that owes a wake-up.
    void (*release)(WakeAfterUnlockMutex::Lock*);
  };
  const Case cases[] = {
      {"unlock", [](WakeAfterUnlockMutex::Lock* lock) { lock->unlock(); }},
      {"destructor", [](WakeAfterUnlockMutex::Lock* lock) { delete lock; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeAfterUnlockMutex mutex;
    Awaited awaited;
    std::future<void> checked = awaited.checked.get_future();
    std::future<bool> waiter = std::async(std::launch::async, [&] {
      WakeAfterUnlockMutex::Lock lock(mutex);
      return lock.waitUntil(realClock(), realClock().now() + kWaiterDeadline, awaited.predicate());
    });
    ASSERT_TRUE(inTime(checked));
    auto* lock = new WakeAfterUnlockMutex::Lock(mutex);
    awaited.ready = true;
    lock->wakeWaitersOnUnlock();
    // Still held: the waiter cannot have returned.
    EXPECT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    c.release(lock);
    if (c.name == "unlock") delete lock;
    const bool woken = waiter.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the waiter was not woken";
    if (!woken) release(mutex, awaited);
    EXPECT_TRUE(waiter.get());
  }
}

// A holder that owes a wake-up and then waits itself releases the mutex inside its wait, not through
// unlock: what it owes must be paid before, or the first waiter sleeps while the second waits for it.
TEST(WakeAfterUnlockMutexTest, AHolderThatWaitsPaysWhatItOwesFirst) {
  WakeAfterUnlockMutex mutex;
  Awaited first;
  Awaited second;
  std::future<void> checked = first.checked.get_future();
  std::future<bool> firstWaiter = std::async(std::launch::async, [&] {
    WakeAfterUnlockMutex::Lock lock(mutex);
    const bool got = lock.waitUntil(realClock(), realClock().now() + kWaiterDeadline, first.predicate());
    // What the second waits for, handed over once the first is woken.
    second.ready = true;
    lock.wakeWaitersOnUnlock();
    return got;
  });
  ASSERT_TRUE(inTime(checked));
  std::future<bool> secondWaiter = std::async(std::launch::async, [&] {
    WakeAfterUnlockMutex::Lock lock(mutex);
    first.ready = true;
    lock.wakeWaitersOnUnlock();
    return lock.waitUntil(realClock(), realClock().now() + kWaiterDeadline, second.predicate());
  });
  const bool woken = secondWaiter.wait_for(kPatience) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the wake-up owed to the first waiter was not paid before the second waited";
  if (!woken) {
    release(mutex, first);
    release(mutex, second);
  }
  EXPECT_TRUE(firstWaiter.get());
  EXPECT_TRUE(secondWaiter.get());
}

TEST(WakeAfterUnlockMutexTest, ALockTriedWhileTheMutexIsHeldOwnsNothingAndReleasesNothing) {
  WakeAfterUnlockMutex mutex;
  WakeAfterUnlockMutex::Lock held(mutex);
  held.wakeWaitersOnUnlock();  // nobody waits: nothing is owed
  // Tries the mutex from a thread that does not hold it; the tried lock is gone on return.
  const auto triedElsewhere = [&] {
    return std::async(std::launch::async, [&] {
      WakeAfterUnlockMutex::Lock tried(mutex, std::try_to_lock);
      return tried.owns_lock();
    }).get();
  };
  EXPECT_FALSE(triedElsewhere());
  EXPECT_FALSE(triedElsewhere()) << "a failed try released the mutex when its lock went";
  held.unlock();
  EXPECT_FALSE(held.owns_lock());
  WakeAfterUnlockMutex::Lock again(mutex, std::try_to_lock);
  EXPECT_TRUE(again.owns_lock());
}

}  // namespace

}  // namespace qar
