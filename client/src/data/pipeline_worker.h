// One thread that takes items from a bounded queue and hands each to a handler, in arrival order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "data/bounded_queue.h"
#include "data/data_exceptions.h"

namespace qar {

template <class T, class R>
class PipelineWorker;

// The thread starts in the constructor and runs until shutdown() or destruction: it takes the oldest
// queued item and runs the handler on it, one item at a time. The handler must not throw (an
// exception leaving it ends the process, as any from a thread's top); items still queued when the
// worker stops are destroyed with it, never handled.
//
// Owns its queue and thread. insert, clear and shutdown may be called from any thread but the
// worker's own (shutdown there would join itself). insert throws QueueShuttingDownException once
// shutdown began; the constructor throws std::system_error when no thread can be started.
template <class T>
class PipelineWorker<T, void> {
 public:
  using Handler = std::function<void(T)>;

  PipelineWorker(uint64_t capacity, Handler handler)
      : queue_(capacity), handler_(std::move(handler)), thread_([this] { run(); }) {}
  PipelineWorker(const PipelineWorker&) = delete;
  PipelineWorker& operator=(const PipelineWorker&) = delete;
  ~PipelineWorker() { shutdown(); }

  // Queues an item; waits while the queue is full.
  void insert(T item) { queue_.insert(std::move(item)); }
  // Drops the queued items; the one being handled goes on.
  void clear() { queue_.clear(); }
  // Drops the queued items and returns once the item being handled, if any, is done and the thread
  // has ended. Only the first call does anything.
  void shutdown() {
    queue_.clear();
    stop();
  }

  uint64_t queuedItems() const { return queue_.size(); }
  // Waits until exactly `n` items are queued, at most `limit` in real time (for tests); any thread.
  bool waitForQueuedItems(uint64_t n, std::chrono::milliseconds limit) const { return queue_.waitForSize(n, limit); }

 private:
  void run() {
    try {
      while (true) handler_(queue_.extract());
    } catch (const QueueShuttingDownException&) {
      // The normal end.
    }
  }
  void stop() {
    if (stopping_.exchange(true)) return;
    queue_.shutDown();
    thread_.join();
  }

  BoundedQueue<T> queue_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qar
