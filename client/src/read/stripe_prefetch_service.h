// The pool of background threads that read ahead for open files read from chunkservers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "qar_common/core/clock.h"
#include "qar_common/service_thread.h"
#include "read/file_reader.h"

namespace qar {

// Drives the read-ahead of the readers queued with requestPrefetching: its workers call a reader's
// doPrefetch again and again, one worker per reader at a time, round-robin over the queued readers,
// until the reader answers that nothing is left (and was not asked again meanwhile) or throws, which
// drops it silently. A newly queued reader goes to the front of the queue: it is reached when the
// rotation wraps around, or at once when nothing else was waiting. Idle workers sleep; one wakes for
// a new reader that finds nobody waiting, one more whenever a worker leaves a reader waiting.
//
// Each worker is a ServiceThread. After an unexpected failure of its own loop a worker logs it at
// ERROR and pauses kFailurePause (on the clock) without holding the service's lock, so that
// requestPrefetching, which every read calls, never waits for the pause; shutdown cuts the pause
// short.
//
// Owns its worker threads and the queue, which keeps its readers alive while they are queued; the
// clock must outlive the service. Any thread may call requestPrefetching; doPrefetch always runs
// without the service's lock, so readers may call requestPrefetching while holding their own locks.
// shutdown (and the destructor) must not run on a worker, and wait for the workers' current
// doPrefetch calls. The constructor throws std::system_error when a thread cannot start (the ones
// already started are stopped first); requestPrefetching throws only std::bad_alloc.
class StripePrefetchService {
 public:
  // One queued reader.
  struct ReaderRequestEntry {
    std::shared_ptr<FileReader> reader;
    // A worker is inside the reader's doPrefetch.
    bool inProgress = false;
    // requestPrefetching came while it was in progress.
    bool requestedAgain = false;
  };

  // How long a worker pauses after an unexpected failure of its loop.
  static constexpr std::chrono::seconds kFailurePause = ServiceThread::kDefaultFailurePause;

  // Starts `threadCount` workers (stripe-prefetch-threads; 0 queues readers and never drives them),
  // which give every doPrefetch call `prefetchTime` (cs-hard-read-timeout).
  StripePrefetchService(uint32_t threadCount, std::chrono::microseconds prefetchTime, Clock& clock = realClock());
  // Shuts down, then releases the queued readers. Never throws.
  ~StripePrefetchService();

  StripePrefetchService(const StripePrefetchService&) = delete;
  StripePrefetchService& operator=(const StripePrefetchService&) = delete;

  // Queues the reader, unless it is queued already; a reader whose doPrefetch is running is driven
  // once more after that call, whatever it answers.
  void requestPrefetching(std::shared_ptr<FileReader> reader);

  // Stops the workers: each finishes the doPrefetch call it is in, then all are joined. Queued readers
  // stay queued until destruction.
  void shutdown();

  // How many readers are queued (driven now or waiting).
  size_t queuedReaderCount() const;
  // Whether shutdown has begun.
  bool isShutDown() const;
  // Wait until exactly `n` readers are queued, or until shutdown has begun, at most `limit` in real
  // time (a guard against a hang, for tests); return whether that came. Any thread.
  bool waitForQueuedReaders(size_t n, std::chrono::milliseconds limit) const;
  bool waitForShutDown(std::chrono::milliseconds limit) const;

  // For tests: `hook` runs at the start of every pass of every worker's loop, with the service's lock
  // held; what it throws counts as an unexpected failure of the loop. An empty function removes it.
  void setLoopFaultHook(std::function<void()> hook);

 private:
  using RequestList = std::list<ReaderRequestEntry>;

  // With mutex_ held: the entry after `taken` (wrapping around) that no worker is driving, or end()
  // when the walk comes back to `taken`.
  RequestList::iterator getNextEntryToProcess(RequestList::iterator taken);
  // One pass of a worker's loop, taking the service's lock; false when the worker is to end.
  bool workerPass();
  // With `lock` held: one pass of the loop (one reader, driven again at once while it has more and no
  // other reader waits); false when the worker is to end.
  bool processNextEntry(std::unique_lock<std::mutex>& lock);

  const std::chrono::microseconds prefetchTime_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  // Notified when a reader is queued or dropped and when shutdown begins.
  mutable std::condition_variable observed_;
  // A list: a ServiceThread does not move.
  std::list<ServiceThread> threads_;
  bool shutdown_ = false;
  RequestList requests_;
  // The entry the next free worker takes; end() when none is waiting.
  RequestList::iterator cursor_ = requests_.end();
  std::function<void()> loopFaultHook_;
};

}  // namespace qar
