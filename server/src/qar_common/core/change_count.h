#pragma once

// Waiting for a condition over state that only its owner's locking getters can read.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qar {

// Counts the changes of some state that its owner guards with its own mutex, and announces each on a
// condition variable, so that a caller can wait for a condition that it checks through the owner's
// getters (which take that mutex themselves). Cheap for the owner: a count and a notification with
// nobody waiting, mostly.
//
// The owner calls note() with its mutex held wherever the state changes; waitUntil is called by any
// other thread without that mutex. Nothing throws but what the condition throws.
class ChangeCount {
 public:
  void note() {
    ++count_;
    changed_.notify_all();
  }

  // Whether `condition` held before `giveUp` (real time). `condition` runs without `mutex`, at once
  // and again after each note(); a note() between two looks is never missed.
  template <typename Condition>
  bool waitUntil(std::mutex& mutex, std::chrono::steady_clock::time_point giveUp, Condition&& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const uint64_t seen = count_;
      lock.unlock();
      if (condition()) return true;
      lock.lock();
      if (!changed_.wait_until(lock, giveUp, [&] { return count_ != seen; })) {
        lock.unlock();
        return condition();
      }
    }
  }

 private:
  uint64_t count_ = 0;  // guarded by the owner's mutex
  std::condition_variable changed_;
};

}  // namespace qar
