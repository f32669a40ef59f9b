#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "qar_common/core/clock.h"
#include "qar_common/core/network_packet.h"

namespace qar {

// The reply to one request attempt, handed from the thread that reads it (or that gives up the
// link) to the caller that waits for it. Unlike a future, the wait goes through a Clock, so a
// test's ManualClock decides when a reply wait times out.
//
// Filled at most once: the first setValue or setException wins and later ones are ignored, so that
// a reply that arrives after its request was failed is absorbed. Any thread may call any member;
// a thread that fills it must keep it alive until the fill returns (shared ownership does), since
// the waiter is notified after the lock is released.
// Nothing throws except take(), which throws what the reply was failed with.
class PendingReply {
 public:
  void setValue(NetworkPacket packet);
  void setException(std::exception_ptr exception);

  // Waits until the reply is filled or `clock` reaches `deadline`; whether it was filled. On a
  // SteadyClock the wait sleeps on a futex word of its own rather than on the condition variable,
  // whose wake-up would take the mutex and release it with one more system call.
  bool waitUntil(Clock& clock, Clock::TimePoint deadline);
  bool ready() const;

  // The reply, moved out; rethrows the exception it was failed with. Call once, after it is ready.
  NetworkPacket take();

 private:
  void fill(std::optional<NetworkPacket> packet, std::exception_ptr exception);
  bool waitOnSteadyClock(const Clock& clock, Clock::TimePoint deadline);

  mutable std::mutex mutex_;
  std::condition_variable filled_;
  bool ready_ = false;
  std::optional<NetworkPacket> packet_;
  std::exception_ptr exception_;
  // 1 once ready_ is set (and the mutex released); the futex word of waitOnSteadyClock.
  std::atomic<uint32_t> filledWord_{0};
  // Threads in waitOnSteadyClock; a fill without any makes no system call.
  std::atomic<uint32_t> sleepers_{0};
};

}  // namespace qar
