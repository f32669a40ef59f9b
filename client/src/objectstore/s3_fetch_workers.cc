/*
 * Runs queued jobs on a set of threads that grows with demand up to a limit. submit queues a job
 * and may start a thread, and each worker repeats work() to take the oldest job. One mutex guards
 * the queue, the idle count, the stop flag and the thread list.
 */
#include "objectstore/s3_fetch_workers.h"

#include <utility>

namespace qar {

S3FetchWorkers::S3FetchWorkers(Options options, Clock& clock) : options_(options), clock_(clock) {}

S3FetchWorkers::~S3FetchWorkers() {
  std::vector<std::unique_ptr<ServiceThread>> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Moved out so that stopping happens without the mutex, which workers need in order to wake
    // and see stopping_.
    threads.swap(threads_);
  }
  queued_.notify_all();
  for (auto& thread : threads) thread->stop();
}

void S3FetchWorkers::submit(const void* owner, Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({owner, std::move(job)});
  // The queue already counts the new job: with one idle worker and two jobs waiting, 1 < 2 starts
  // another thread.
  if (idle_ < queue_.size() && threads_.size() < options_.maxThreads) {
    auto thread = std::make_unique<ServiceThread>(clock_);
    thread->start("S3 fetch worker", [this] { return work(); });
    threads_.push_back(std::move(thread));
  }
  queued_.notify_one();
}

size_t S3FetchWorkers::withdraw(const void* owner) {
  std::deque<Queued> withdrawn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->owner == owner) {
        withdrawn.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The jobs go without the lock: what they hold may go back to a pool that takes its own.
  return withdrawn.size();
}

size_t S3FetchWorkers::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

bool S3FetchWorkers::work() {
  Job job;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Stopping is checked before the queue, so no further job is taken.
    if (stopping_) return false;
    job = std::move(queue_.front().job);
    queue_.pop_front();
  }
  job();
  return true;
}

}  // namespace qar
