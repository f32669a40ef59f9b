// A std::mutex and its guard as the thread-safety analysis knows them (thread_annotations.h).
#pragma once

#include <mutex>

#include "qar_common/core/thread_annotations.h"

namespace qar {

// std::mutex, annotated as a lock so that members can be GUARDED_BY it. Owns the mutex; any thread
// may use it; never throws but std::system_error from lock().
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the mutex (std::mutex cannot check it).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // For std::condition_variable and std::unique_lock, which the analysis does not follow.
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard. Belongs to the thread that made it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex as std::unique_lock does, released and taken again in mid-scope, and lends the
// std::unique_lock to the waits of Clock and std::condition_variable, which the analysis does not
// follow: a wait returns with the mutex held, as it was called. Belongs to the thread that made it;
// throws std::system_error from lock() only.
class SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  UniqueMutexLock(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex) : lock_(mutex.native(), std::defer_lock) {}
  ~UniqueMutexLock() RELEASE() = default;
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qar
