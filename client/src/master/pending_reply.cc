#include "master/pending_reply.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace qar {

namespace {

// Sleeps while `word` holds `expected`, at most until the steady-clock time `deadline`; returns
// false once the deadline has passed. Spurious returns are the caller's to absorb.
bool futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, Clock::TimePoint deadline) {
  const auto sinceEpoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
  const long result = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                                &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(result == -1 && errno == ETIMEDOUT);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void PendingReply::setValue(NetworkPacket packet) { fill(std::move(packet), nullptr); }

void PendingReply::setException(std::exception_ptr exception) { fill(std::nullopt, std::move(exception)); }

void PendingReply::fill(std::optional<NetworkPacket> packet, std::exception_ptr exception) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) {
      return;
    }
    packet_ = std::move(packet);
    exception_ = std::move(exception);
    ready_ = true;
  }
  // After the unlock: a waiter woken under the lock would only block again on the mutex.
  // The store and the load below pair with those of waitOnSteadyClock (both sequentially
  // consistent): either the filler sees the sleeper, or the sleeper sees the word set.
  filledWord_.store(1);
  if (sleepers_.load() > 0) {
    futexWakeAll(filledWord_);
  }
  filled_.notify_all();
}

bool PendingReply::waitUntil(Clock& clock, Clock::TimePoint deadline) {
  if (dynamic_cast<SteadyClock*>(&clock) != nullptr) {
    return waitOnSteadyClock(clock, deadline);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  return clock.waitUntil(filled_, lock, deadline, [this] { return ready_; });
}

bool PendingReply::waitOnSteadyClock(const Clock& clock, Clock::TimePoint deadline) {
  if (filledWord_.load() != 0) {
    return true;
  }
  sleepers_.fetch_add(1);
  while (filledWord_.load() == 0) {
    if (clock.now() >= deadline || !futexWaitUntil(filledWord_, 0, deadline)) {
      break;
    }
  }
  sleepers_.fetch_sub(1);
  return filledWord_.load() != 0;
}

bool PendingReply::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

NetworkPacket PendingReply::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exception_) {
    std::rethrow_exception(exception_);
  }
  NetworkPacket packet = std::move(*packet_);
  packet_.reset();
  return packet;
}

}  // namespace qar
