// First-come first-served locks for any number of 64-bit keys (inode numbers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/pool.h"

namespace qar {

// Gives every 64-bit key a lock of its own without keeping a mutex per key: a key's lock state exists
// only while the key is held or waited for, and its descriptor is then recycled through a pool of up
// to kPreservedDescriptors. Holders of a key are served in the order in which they called lock().
//
// Owns the lock states of the keys in use and the idle descriptors. Any thread may lock and try_lock;
// only the holder may unlock. A thread holding a key may lock other keys; two keys are taken together
// only through std::lock over two Mutex handles (or std::scoped_lock), which never holds one while
// waiting for the other. Must not be destroyed while a key is held or waited for. Throws only
// std::bad_alloc (from lock and try_lock, when a key's state must be made).
class MutexPool {
 public:
  // The lock state of one key. Guarded by the pool's mutex.
  struct MutexDescriptor : public StatsCountable<MutexDescriptor> {
    static std::string className() { return "MutexDescriptor"; }

    int32_t waiters = 0;
    // The key is held when these differ; compared for equality only, so wrapping around is harmless.
    uint32_t nextTicket = 0;
    uint32_t nowServing = 0;
    // The waiters in ticket order, each with the condition it waits on (with the pool's mutex), so
    // that a key passed on wakes its next holder alone: thousands in line for one file (another
    // user's opens) would otherwise all wake, one after the other under the pool's mutex, at every
    // hand-over, and hold up every other key meanwhile. The entries live on the waiters' stacks, so
    // joining the line allocates nothing once the ticket is drawn: a ticket drawn but never put in
    // line would leave the key held for good. A ticket between nowServing and nextTicket that is not
    // in line belongs to a waiter that gave up, and is skipped.
    struct Waiter {
      uint32_t ticket = 0;
      std::condition_variable turn;
      Waiter* previous = nullptr;
      Waiter* next = nullptr;
    };
    Waiter* first = nullptr;
    Waiter* last = nullptr;
  };

  // A lockable handle for one key, usable with std::unique_lock, std::lock and std::scoped_lock.
  class Mutex {
   public:
    Mutex(MutexPool& pool, uint64_t key) : pool_(&pool), key_(key) {}
    void lock() { pool_->lock(key_); }
    bool try_lock() { return pool_->try_lock(key_); }
    bool try_lock_until(Clock& clock, Clock::TimePoint deadline) { return pool_->lockUntil(key_, clock, deadline); }
    void unlock() { pool_->unlock(key_); }

   private:
    MutexPool* pool_;
    uint64_t key_;
  };

  static constexpr uint32_t kPreservedDescriptors = 100;

  MutexPool();
  ~MutexPool();

  MutexPool(const MutexPool&) = delete;
  MutexPool& operator=(const MutexPool&) = delete;

  // Blocks until the calling thread holds the key.
  void lock(uint64_t key);
  // Waits in line like lock() until `deadline` on `clock`; a waiter still in line then leaves it
  // (the holders after it move up) and gets false.
  bool lockUntil(uint64_t key, Clock& clock, Clock::TimePoint deadline);
  // Takes the key if nobody holds it, without waiting for it.
  bool try_lock(uint64_t key);
  // Passes the key to the next waiter in line, or frees it when nobody waits.
  void unlock(uint64_t key);

  // The pool's own mutex without waiting for it: the returned lock owns it only when it was free.
  // While it is held no key can be taken, given or waited for, so a caller can act on "no key is in
  // use" without a race; it must not lock or unlock keys meanwhile.
  std::unique_lock<std::mutex> tryLockInternalMutex() { return std::unique_lock<std::mutex>(mutex_, std::try_to_lock); }
  // Whether any key is held or awaited. The caller holds the lock tryLockInternalMutex() gave.
  bool anyKeyHeldOrAwaited(const std::unique_lock<std::mutex>& internalLock) const;

  // Waits until exactly `count` threads wait in line for `key`, at most `limit` in real time (a
  // guard against a hang, for tests); returns whether they did. Any thread not holding the pool's
  // mutex.
  bool waitForWaiters(uint64_t key, int32_t count, std::chrono::milliseconds limit);

 private:
  friend class MutexPoolTest;

  MutexDescriptor& getMutexDescriptor(uint64_t key);
  // Waits in line with `ticket` until its turn or, with a deadline, until then; whether it got it.
  bool waitForTurn(MutexDescriptor& descriptor, uint32_t ticket, std::unique_lock<std::mutex>& lock, Clock* clock,
                   Clock::TimePoint deadline);

  std::mutex mutex_;
  std::condition_variable waitersChanged_;  // with mutex_: a thread joined or left a line
  std::map<uint64_t, std::unique_ptr<MutexDescriptor>> descriptors_;
  Pool<std::unique_ptr<MutexDescriptor>> descriptorPool_;
};

}  // namespace qar
