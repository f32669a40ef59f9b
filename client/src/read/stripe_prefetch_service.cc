#include "read/stripe_prefetch_service.h"

#include <exception>
#include <utility>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

void reportWorkerFailure(const std::exception_ptr& failure) {
  QAR_LOG_ERROR << "Unexpected exception in StripePrefetchService worker thread: " << exceptionMessage(failure);
}

}  // namespace

StripePrefetchService::StripePrefetchService(uint32_t threadCount, std::chrono::microseconds prefetchTime,
                                             Clock& clock)
    : prefetchTime_(prefetchTime), clock_(clock) {
  try {
    for (uint32_t i = 0; i < threadCount; ++i) {
      threads_.emplace_back(clock_).start(
          "StripePrefetchService worker", [this] { return workerPass(); },
          kFailurePause, reportWorkerFailure);
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

StripePrefetchService::~StripePrefetchService() {
  try {
    shutdown();
  } catch (...) {
    QAR_LOG_ERROR << "Could not stop the stripe prefetch workers: " << exceptionMessage(std::current_exception());
  }
  // The readers are released outside the lock: the last reference to one may be the queue's.
  RequestList dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.splice(dropped.end(), requests_);
    cursor_ = requests_.end();
  }
}

void StripePrefetchService::requestPrefetching(std::shared_ptr<FileReader> reader) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (ReaderRequestEntry& entry : requests_) {
    if (entry.reader == reader) {
      if (entry.inProgress) {
        entry.requestedAgain = true;
      }
      return;
    }
  }
  requests_.push_front(ReaderRequestEntry{std::move(reader)});
  observed_.notify_all();
  if (cursor_ == requests_.end()) {
    cursor_ = requests_.begin();
    // Notified after the lock is released, so that the worker woken does not wait for it at once. The
    // service outlives every call (its owner's promise), and a worker that takes the entry before the
    // notification comes only makes it find nothing waiting and sleep again.
    lock.unlock();
    condition_.notify_one();
  }
}

void StripePrefetchService::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    condition_.notify_all();
    observed_.notify_all();
  }
  // All are told first, so that none waits in its failure pause while another is joined.
  for (ServiceThread& thread : threads_) {
    thread.requestStop();
  }
  for (ServiceThread& thread : threads_) {
    thread.join();
  }
}

size_t StripePrefetchService::queuedReaderCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool StripePrefetchService::isShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_;
}

bool StripePrefetchService::waitForQueuedReaders(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return observed_.wait_for(lock, limit, [&] { return requests_.size() == n; });
}

bool StripePrefetchService::waitForShutDown(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return observed_.wait_for(lock, limit, [&] { return shutdown_; });
}

void StripePrefetchService::setLoopFaultHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  loopFaultHook_ = std::move(hook);
}

StripePrefetchService::RequestList::iterator StripePrefetchService::getNextEntryToProcess(
    RequestList::iterator taken) {
  RequestList::iterator next = taken;
  do {
    ++next;
    if (next == requests_.end()) {
      next = requests_.begin();
    }
  } while (next != taken && next->inProgress);
  return next == taken ? requests_.end() : next;
}

// What fails here is logged by the worker's report and followed by its failure pause, taken without
// the lock: every read queues its reader here.
bool StripePrefetchService::workerPass() {
  std::unique_lock<std::mutex> lock(mutex_);
  return processNextEntry(lock);
}

bool StripePrefetchService::processNextEntry(std::unique_lock<std::mutex>& lock) {
  if (loopFaultHook_) {
    loopFaultHook_();
  }
  if (shutdown_) {
    return false;
  }
  while (cursor_ == requests_.end()) {
    condition_.wait(lock);
    if (shutdown_) {
      return false;
    }
  }
  const RequestList::iterator entry = cursor_;
  cursor_ = getNextEntryToProcess(entry);
  // Another worker is woken for the reader waiting next, after the lock is released below.
  bool wakeAnother = cursor_ != requests_.end();
  entry->inProgress = true;
  std::shared_ptr<FileReader> reader = entry->reader;

  bool moreToFetch = false;
  bool failed = false;
  for (;;) {
    lock.unlock();
    if (std::exchange(wakeAnother, false)) {
      condition_.notify_one();
    }
    try {
      moreToFetch = reader->doPrefetch(prefetchTime_);
    } catch (...) {
      // The reader has dropped what failed; it is queued again by its next read.
      failed = true;
    }
    lock.lock();
    if (failed || !(moreToFetch || entry->requestedAgain)) {
      break;
    }
    entry->requestedAgain = false;
    if (cursor_ == requests_.end() && !shutdown_) {
      // Nobody else waits: this worker goes on with the reader at once, and the entry stays in
      // progress, so no other worker (one just started, or woken for nothing) takes it meanwhile.
      continue;
    }
    entry->inProgress = false;
    if (cursor_ == requests_.end()) {
      cursor_ = entry;
    }
    return true;
  }
  entry->inProgress = false;
  // No cursor points at an entry in progress: the walk skips them and new entries are new.
  massert(cursor_ != entry);
  requests_.erase(entry);
  observed_.notify_all();
  // The last reference may be ours; the reader is not destroyed under the service's lock.
  lock.unlock();
  reader.reset();
  lock.lock();
  return true;
}

}  // namespace qar
