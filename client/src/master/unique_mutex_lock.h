#pragma once

#include <mutex>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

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
