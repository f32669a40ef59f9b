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
  // The readers are released outside the lock: the last reference to one may be the queue's (or a
  // task's).
  RequestList dropped;
  std::list<std::function<void(std::chrono::microseconds)>> droppedTasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.splice(dropped.end(), requests_);
    droppedTasks.splice(droppedTasks.end(), tasks_);
    cursor_ = requests_.end();
  }
}

bool StripePrefetchService::runAside(std::function<void(std::chrono::microseconds)> task) {
  if (threads_.size() < 2) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  condition_.notify_one();
  return true;
}

void StripePrefetchService::runOneTask(std::unique_lock<std::mutex>& lock) {
  std::function<void(std::chrono::microseconds)> task = std::move(tasks_.front());
  tasks_.pop_front();
  // Whatever else waits gets a worker of its own meanwhile.
  if (!tasks_.empty() || cursor_ != requests_.end()) {
    condition_.notify_one();
  }
  lock.unlock();
  try {
    task(prefetchTime_);
  } catch (...) {
    QAR_LOG_ERROR << "Unexpected exception in a StripePrefetchService task: "
                  << exceptionMessage(std::current_exception());
  }
  // What the task holds (a reader, perhaps its last reference) goes without the service's lock.
  task = nullptr;
  lock.lock();
}

void StripePrefetchService::requestPrefetching(std::shared_ptr<FileReader> reader) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  while (cursor_ == requests_.end() && tasks_.empty()) {
    condition_.wait(lock);
    if (shutdown_) {
      return false;
    }
  }
  if (!tasks_.empty()) {
    runOneTask(lock);
    return true;
  }
  const RequestList::iterator entry = cursor_;
  cursor_ = getNextEntryToProcess(entry);
  if (cursor_ != requests_.end()) {
    condition_.notify_one();
  }
  entry->inProgress = true;
  std::shared_ptr<FileReader> reader = entry->reader;

  bool moreToFetch = false;
  bool failed = false;
  for (;;) {
    lock.unlock();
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
    // A task waiting here found no free worker: it runs between two steps rather than after them all.
    if (!tasks_.empty() && !shutdown_) {
      runOneTask(lock);
    }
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
