#pragma once

// Real-time limits for tests whose only possible failure is a hang (test code only).

#include <chrono>
#include <future>
#include <memory>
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

// Whether `condition` held within `limit`, for states that signal nobody when they change: looks again
// and again, yielding in between.
template <typename Condition>
bool becomesTrueInTime(Condition&& condition, std::chrono::seconds limit = kPatience) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace test_deadline

}  // namespace qar
