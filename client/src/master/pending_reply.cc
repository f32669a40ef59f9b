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
  raiseWord(kFilledBit);
  filled_.notify_all();
}

void PendingReply::raiseWord(uint32_t bits) {
  // The read-modify-write and the load below pair with those of the sleepers (all sequentially
  // consistent): either the raiser sees the sleeper, or the sleeper sees the bit set.
  filledWord_.fetch_or(bits);
  if (sleepers_.load() > 0) {
    futexWakeAll(filledWord_);
  }
}

void PendingReply::sleepOnWord(const Clock& clock, Clock::TimePoint deadline) {
  if (filledWord_.load() != 0) {
    return;
  }
  sleepers_.fetch_add(1);
  while (filledWord_.load() == 0) {
    if (clock.now() >= deadline || !futexWaitUntil(filledWord_, 0, deadline)) {
      break;
    }
  }
  sleepers_.fetch_sub(1);
}

bool PendingReply::offerReading() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mayRead_ || ready_ || gaveUp_ || readingOffered_) {
      return false;
    }
    readingOffered_ = true;
    // Set under the mutex, as waitOrRead clears it under the mutex: a bit set after the waiter took
    // the offer would keep the word raised and its next sleep from sleeping.
    filledWord_.fetch_or(kOfferBit);
  }
  return true;
}

void PendingReply::wakeForReading() {
  if (sleepers_.load() > 0) {
    futexWakeAll(filledWord_);
  }
  filled_.notify_all();
}

PendingReply::Wake PendingReply::waitOrRead(Clock& clock, Clock::TimePoint deadline) {
  const bool steady = dynamic_cast<SteadyClock*>(&clock) != nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (readingOffered_) {
      readingOffered_ = false;
      filledWord_.fetch_and(~kOfferBit);
      return Wake::kReadingOffered;
    }
    if (ready_) {
      return Wake::kFilled;
    }
    if (clock.now() >= deadline) {
      gaveUp_ = true;
      return Wake::kTimedOut;
    }
    if (steady) {
      lock.unlock();
      sleepOnWord(clock, deadline);
      lock.lock();
    } else {
      clock.waitUntil(filled_, lock, deadline, [this] { return ready_ || readingOffered_; });
    }
  }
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
