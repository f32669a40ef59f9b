#pragma once

// A gate that holds the first thread to reach it until the test opens it (test code only).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qar {

// Holds the first thread that calls pass() until open(), so that a test can keep a server thread
// or a writer inside one step while others pile up behind it; later calls pass at once. Both waits
// have a deadline: a test that never opens the gate, or whose gate is never reached, fails instead
// of hanging. Any thread may call any member; throws nothing.
class OneShotGate {
 public:
  explicit OneShotGate(std::chrono::seconds holdLimit = std::chrono::seconds(30)) : holdLimit_(holdLimit) {}

  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (passed_) {
      return;
    }
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, holdLimit_, [&] { return open_; });
    passed_ = true;
  }

  // Whether a thread reached the gate within `limit`.
  bool waitUntilEntered(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_; });
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::chrono::seconds holdLimit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  bool passed_ = false;
};

}  // namespace qar
