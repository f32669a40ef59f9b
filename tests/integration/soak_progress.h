// What the fault soak's workers and its fault driver tell each other: how many calls the workers
// have made (the driver paces its faults by them), whether they should stop, and the renewal of
// every file that the driver asks for after a chunkserver returns (each worker writes its files
// anew, so that their chunks get every copy again, whether or not the cluster restores the copy
// the server missed). Any thread; every wait has a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qar::mount_test {

class SoakProgress {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit SoakProgress(size_t workers) : renewed_(workers, 0) {}

  void operationDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++operations_;
    changed_.notify_all();
  }
  uint64_t operations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
  }
  // Waits until `target` calls are done, the deadline or the stop; true for the first.
  bool waitForOperations(uint64_t target, Time deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return operations_ >= target || stopped_; });
    return operations_ >= target;
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // The driver asks every worker to renew its files; the request's number.
  uint64_t requestRenewal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++renewal_;
  }
  // The renewal a worker still owes, or 0.
  uint64_t renewalDue(size_t worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    return renewed_[worker] < renewal_ ? renewal_ : 0;
  }
  void renewed(size_t worker, uint64_t renewal) {
    std::lock_guard<std::mutex> lock(mutex_);
    renewed_[worker] = renewal;
    changed_.notify_all();
  }
  // Waits until every worker has done renewal `renewal` (true), the deadline or the stop.
  bool waitForRenewal(uint64_t renewal, Time deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [&] {
      for (uint64_t r : renewed_) {
        if (r < renewal) return false;
      }
      return true;
    };
    changed_.wait_until(lock, deadline, [&] { return done() || stopped_; });
    return done();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t operations_ = 0;
  bool stopped_ = false;
  uint64_t renewal_ = 0;
  std::vector<uint64_t> renewed_;
};

}  // namespace qar::mount_test
