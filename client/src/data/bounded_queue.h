// A queue of at most a fixed number of items between producers and consumers that wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "data/data_exceptions.h"
#include "qar_common/core/exceptions.h"

namespace qar {

// Items in arrival order, at most `capacity` of them. insert waits for room and extract for an item;
// once shutDown() is called every waiting and later insert throws QueueShuttingDownException, and so
// does extract when nothing is left to take.
//
// Owns its items. Any thread may call anything; one mutex guards the items and the shutting-down
// flag. Throws QueueShuttingDownException as said, and what T's moves throw.
template <class T>
class BoundedQueue {
 public:
  static constexpr const char* kShuttingDownMessage = "Queue is shutting down";

  explicit BoundedQueue(uint64_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  void insert(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!shuttingDown_) {
      if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
        itemArrived_.notify_one();
        changed_.notify_all();
        return;
      }
      ++waitingProducers_;
      changed_.notify_all();
      spaceFreed_.wait(lock);
      --waitingProducers_;
      changed_.notify_all();
    }
    throw QueueShuttingDownException(kShuttingDownMessage);
  }

  // The oldest item; waits while there is none. Items queued before shutDown() are still handed out.
  T extract() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        spaceFreed_.notify_one();
        changed_.notify_all();
        return item;
      }
      if (shuttingDown_) throw QueueShuttingDownException(kShuttingDownMessage);
      ++waitingConsumers_;
      changed_.notify_all();
      itemArrived_.wait(lock);
      --waitingConsumers_;
      changed_.notify_all();
    }
  }

  // Drops every queued item and wakes every waiting producer.
  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(items_);
      spaceFreed_.notify_all();
      changed_.notify_all();
    }
    // The items go outside the lock: their destructors may be anything.
  }

  // Every waiting and later insert, and every extract that finds nothing, throws.
  void shutDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
    spaceFreed_.notify_all();
    itemArrived_.notify_all();
  }

  uint64_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  uint64_t capacity() const { return capacity_; }
  // Threads waiting inside insert (for room) and extract (for an item); tests see waiters with these.
  uint64_t waitingProducers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingProducers_;
  }
  uint64_t waitingConsumers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingConsumers_;
  }
  // Wait until exactly `n` items are queued (threads wait inside insert, inside extract), at most
  // `limit` in real time (a guard against a hang, for tests); return whether that came. Any thread.
  bool waitForSize(uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return items_.size() == n; });
  }
  bool waitForWaitingProducers(uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waitingProducers_ == n; });
  }
  bool waitForWaitingConsumers(uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waitingConsumers_ == n; });
  }

 private:
  const uint64_t capacity_;
  std::deque<T> items_;
  mutable std::mutex mutex_;
  std::condition_variable spaceFreed_;
  std::condition_variable itemArrived_;
  mutable std::condition_variable changed_;  // notified at each change of the items or the waiters
  bool shuttingDown_ = false;
  uint64_t waitingProducers_ = 0;
  uint64_t waitingConsumers_ = 0;
};

}  // namespace qar
