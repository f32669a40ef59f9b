#include "master/pending_reply.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>

namespace qar {

namespace {

// Sleeps while `word` holds `expected`, at most until the steady-clock time `deadline`; returns
// false once the deadline has passed. Spurious returns are the caller's to absorb.
bool futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, Clock::TimePoint deadline,
                    uint32_t bits = FUTEX_BITSET_MATCH_ANY) {
  const auto sinceEpoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
  const long result = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                                &until, nullptr, bits);
  return !(result == -1 && errno == ETIMEDOUT);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void futexWakeBits(std::atomic<uint32_t>& word, uint32_t bits) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, bits);
}

}  // namespace

namespace {

// Constant-initialised, so a thread ending after the statics' destruction still finds them.
std::mutex slotHoldersMutex;
std::array<uint32_t, ReplyWakeGroup::kSlots> slotHolders{};

// A thread's hold on a slot, for as long as the thread lives.
class SlotHold {
 public:
  SlotHold() {
    std::lock_guard<std::mutex> lock(slotHoldersMutex);
    slot_ = static_cast<uint32_t>(std::min_element(slotHolders.begin(), slotHolders.end()) - slotHolders.begin());
    ++slotHolders[slot_];
  }
  ~SlotHold() {
    std::lock_guard<std::mutex> lock(slotHoldersMutex);
    --slotHolders[slot_];
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  uint32_t slot() const { return slot_; }

 private:
  uint32_t slot_ = 0;
};

}  // namespace

uint32_t ReplyWakeGroup::slotOfThisThread() {
  thread_local const SlotHold hold;
  return hold.slot();
}

void ReplyWakeGroup::raiseAndWake(uint32_t bits) {
  word_.fetch_add(1);
  wakeCalls_.fetch_add(1, std::memory_order_relaxed);
  futexWakeBits(word_, bits);
}

void ReplyWakeBatch::wake() {
  // The replies of one group share one call; the rest (other groups, none) are woken one by one.
  ReplyWakeGroup* group = nullptr;
  uint32_t bits = 0;
  for (PendingReply* reply : filled_) {
    if (reply->group_ != nullptr && (group == nullptr || group == reply->group_)) {
      group = reply->group_;
      // Read after the reply's word was raised; see wakeSleepers().
      if (reply->sleepers_.load() > 0) {
        bits |= reply->bit_;
      }
    } else {
      reply->wakeSleepers();
    }
  }
  if (bits != 0) {
    group->raiseAndWake(bits);
  }
  filled_.clear();
}

void PendingReply::setValue(NetworkPacket packet) { fill(std::move(packet), nullptr); }

void PendingReply::setException(std::exception_ptr exception) { fill(std::nullopt, std::move(exception)); }

void PendingReply::setValue(NetworkPacket packet, ReplyWakeBatch& batch) {
  if (!fillQuietly(std::move(packet), nullptr)) {
    return;
  }
  try {
    batch.filled_.push_back(this);
  } catch (...) {
    // Left out of the batch, the waiter would sleep until its deadline.
    wakeSleepers();
    throw;
  }
}

bool PendingReply::fillQuietly(std::optional<NetworkPacket> packet, std::exception_ptr exception) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_) {
      return false;
    }
    packet_ = std::move(packet);
    exception_ = std::move(exception);
    ready_ = true;
  }
  // After the unlock: a waiter woken under the lock would only block again on the mutex.
  filledWord_.fetch_or(kFilledBit);
  // A waiter on a condition variable looks at ready_ under the mutex; without one this makes no
  // system call.
  filled_.notify_all();
  return true;
}

void PendingReply::fill(std::optional<NetworkPacket> packet, std::exception_ptr exception) {
  if (fillQuietly(std::move(packet), std::move(exception))) {
    wakeSleepers();
  }
}

void PendingReply::wakeSleepers() {
  // The raise of filledWord_ before, the load of sleepers_ here and, with a group, the raise of its
  // word in between pair with the sleeper's steps (all sequentially consistent): either the raiser
  // sees the sleeper, or the sleeper sees the bit set, or its sleep finds the word changed.
  if (group_ != nullptr) {
    if (sleepers_.load() > 0) {
      group_->raiseAndWake(bit_);
    }
    return;
  }
  if (sleepers_.load() > 0) {
    futexWakeAll(filledWord_);
  }
}

void PendingReply::sleepOnWord(const Clock& clock, Clock::TimePoint deadline) {
  if (filledWord_.load() != 0) {
    return;
  }
  sleepers_.fetch_add(1);
  if (group_ == nullptr) {
    while (filledWord_.load() == 0) {
      if (clock.now() >= deadline || !futexWaitUntil(filledWord_, 0, deadline)) {
        break;
      }
    }
  } else {
    while (true) {
      // Read before the reply is looked at: a raise after the look changes it, and the sleep
      // below then returns at once.
      const uint32_t seen = group_->word_.load();
      if (filledWord_.load() != 0) {
        break;
      }
      if (group_->beforeSleep_) {
        group_->beforeSleep_();
      }
      if (clock.now() >= deadline || !futexWaitUntil(group_->word_, seen, deadline, bit_)) {
        break;
      }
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
  wakeSleepers();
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
