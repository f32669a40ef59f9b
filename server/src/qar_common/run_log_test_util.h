#pragma once

// A record of the runs of a background operation, for the tests of the threads that run it (test code
// only).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {

// Records the clock reading of every run and lets a test wait (with the tests' patience) for a given
// count. Any thread may call any member.
class RunLog {
 public:
  explicit RunLog(const Clock& clock) : clock_(clock) {}

  // Returns how many runs there were, this one included.
  size_t record() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(clock_.now());
    condition_.notify_all();
    return times_.size();
  }
  bool waitFor(size_t runs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, test_deadline::kPatience, [&] { return times_.size() >= runs; });
  }
  size_t runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::vector<Clock::TimePoint> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Clock::TimePoint> times_;
};

}  // namespace qar
