// The threads that fetch the object-store readers' ranges ahead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/service_thread.h"

namespace qar {

// A bounded set of threads ("S3 fetch worker") shared by every object-store reader of one client:
// a job waits in line until one of them is free, so that however many readers send ranges ahead,
// the client runs at most maxThreads fetches at once. Threads are started as jobs need them, the
// first with the first job, and stay until the set is destroyed.
//
// Owns its threads and the jobs in line. Any thread may submit and withdraw; a job runs on a worker
// without any lock of the set held and must not throw (what it throws is logged at ERROR). The
// destructor withdraws the jobs still in line, waits for those running and joins the threads; an
// owner must have withdrawn its jobs and seen its running ones end before it goes. submit throws
// std::system_error when no thread can be started and none runs.
class S3FetchWorkers {
 public:
  struct Options {
    uint32_t maxThreads = 8;
  };

  using Job = std::function<void()>;

  S3FetchWorkers(Options options, Clock& clock);
  ~S3FetchWorkers();

  S3FetchWorkers(const S3FetchWorkers&) = delete;
  S3FetchWorkers& operator=(const S3FetchWorkers&) = delete;

  // Puts `job` in line for `owner`.
  void submit(const void* owner, Job job);
  // Takes `owner`'s jobs out of line (they are destroyed, not run) and returns how many there were.
  size_t withdraw(const void* owner);

  // The threads started.
  size_t threads() const;

 private:
  struct Queued {
    const void* owner;
    Job job;
  };
  // One pass of a worker: waits for a job or the end and runs the job.
  bool work();

  const Options options_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Queued> queue_;
  uint32_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<ServiceThread>> threads_;
};

}  // namespace qar
