/*
 * Settles owed wake-ups through a flag that is taken and cleared under the mutex, and a waiter
 * count that leaves it unset when nobody waits.
 */
#include "read/wake_after_unlock_mutex.h"

#include <utility>

#include "qar_common/core/massert.h"

namespace qar {

void WakeAfterUnlockMutex::Lock::unlock() {
  // Taken before the release, since afterwards another thread may change the flag.
  const bool owed = std::exchange(mutex_.wakeOwed_, false);
  lock_.unlock();
  if (owed) mutex_.condition_.notify_all();
}

void WakeAfterUnlockMutex::Lock::wakeWaitersOnUnlock() {
  massert(lock_.owns_lock());
  if (mutex_.waiters_ != 0) mutex_.wakeOwed_ = true;
}

bool WakeAfterUnlockMutex::Lock::waitUntil(Clock& clock, Clock::TimePoint deadline,
                                           const Clock::Predicate& predicate) {
  massert(lock_.owns_lock());
  if (std::exchange(mutex_.wakeOwed_, false)) mutex_.condition_.notify_all();
  ++mutex_.waiters_;
  // A destructor counts the waiter out even when the predicate throws.
  struct Leave {
    uint32_t& waiters;
    ~Leave() { --waiters; }
  } leave{mutex_.waiters_};
  return clock.waitUntil(mutex_.condition_, lock_, deadline, predicate);
}

}  // namespace qar
