// A mutex with one condition variable whose waiters are woken after the mutex is released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "qar_common/core/clock.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// A holder that changes what the waiters wait for calls Lock::wakeWaitersOnUnlock(); the waiters are
// notified once the mutex is released (by Lock::unlock or the Lock's destructor), not while it is
// held, so that a woken waiter does not at once go back to sleep on the mutex its waker still holds
// (a notification under the mutex costs the waiter a second sleep and wake-up). A wake-up owed while
// nobody waits costs nothing. A holder about to wait itself pays what it owes first, under the mutex:
// its own wait releases it at once.
//
// No lost wake-up: the owed flag is set and read only with the mutex held, and a waiter checks its
// predicate under the mutex and is among the condition's waiters before the mutex can be taken by the
// thread that then changes what it waits for; the notification that thread makes after releasing the
// mutex reaches it.
//
// Owns the mutex and the condition variable. Any thread may use it; a Lock belongs to the thread that
// made it. Nothing here throws but std::system_error from the mutex and what a wait's predicate
// throws. The object must outlive its Locks.
//
// For the thread-safety analysis the mutex is a lock and a Lock holds it from its construction to its
// end: the analysis does not follow Lock::unlock and Lock::lock within that span (a holder that
// releases the mutex for a while is the one to reason about what it touches meanwhile). A Lock made
// with std::try_to_lock holds it for the analysis too: its maker checks owns_lock() before anything.
class CAPABILITY("mutex") WakeAfterUnlockMutex {
 public:
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(WakeAfterUnlockMutex& mutex) ACQUIRE(mutex) : mutex_(mutex), lock_(mutex.mutex_) {}
    Lock(WakeAfterUnlockMutex& mutex, std::try_to_lock_t) ACQUIRE(mutex)
        : mutex_(mutex), lock_(mutex.mutex_, std::try_to_lock) {}
    // Releases the mutex (when held) and pays what is owed.
    ~Lock() RELEASE() {
      if (lock_.owns_lock()) unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() { lock_.lock(); }
    // Releases the mutex, then notifies the waiters if a wake-up is owed.
    void unlock();
    bool owns_lock() const { return lock_.owns_lock(); }

    // With the mutex held: the waiters are to be woken when it is released.
    void wakeWaitersOnUnlock();

    // With the mutex held on entry and on return: waits on `clock` until `predicate` holds or the
    // deadline; returns the predicate's last value (Clock::waitUntil).
    bool waitUntil(Clock& clock, Clock::TimePoint deadline, const Clock::Predicate& predicate);

   private:
    WakeAfterUnlockMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
  };

  WakeAfterUnlockMutex() = default;
  WakeAfterUnlockMutex(const WakeAfterUnlockMutex&) = delete;
  WakeAfterUnlockMutex& operator=(const WakeAfterUnlockMutex&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  // Both under mutex_.
  uint32_t waiters_ = 0;
  bool wakeOwed_ = false;
};

}  // namespace qar
