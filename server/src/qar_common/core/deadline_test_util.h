#pragma once

// Real-time limits for tests whose only possible failure is a hang (test code only).

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qar {

namespace test_deadline {

// Generous: reached only when something is stuck, never by a slow machine.
constexpr std::chrono::seconds kPatience{30};

// Whether `future` became ready within `limit`. When it did not, the future is moved away and leaked
// (destroying the future of std::async would join its stuck thread), so that the caller can fail the
// test with ASSERT_TRUE instead of hanging; `future` is then invalid.
template <typename T>
bool isReadyInTime(std::future<T>& future, std::chrono::seconds limit = kPatience) {
  if (future.wait_for(limit) == std::future_status::ready) {
    return true;
  }
  static_cast<void>(new std::future<T>(std::move(future)));
  return false;
}

// Runs `work` on a thread of its own and tells whether it returned within `limit` (see isReadyInTime
// for what happens to a stuck thread). An exception of `work` is passed on.
template <typename Work>
bool finishesInTime(Work&& work, std::chrono::seconds limit = kPatience) {
  auto done = std::async(std::launch::async, std::forward<Work>(work));
  if (!isReadyInTime(done, limit)) {
    return false;
  }
  done.get();
  return true;
}

// A count raised by callbacks on other threads, which a test waits on.
class EventCount {
 public:
  void add() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
  }
  // Whether the count reached `n` within `limit`.
  template <typename Rep, typename Period>
  bool waitForAtLeast(int n, std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  bool waitForAtLeast(int n) const { return waitForAtLeast(n, kPatience); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

}  // namespace test_deadline

}  // namespace qar
