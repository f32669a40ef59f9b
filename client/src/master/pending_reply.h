#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/core/network_packet.h"

namespace qar {

class PendingReply;

// One futex word shared by the replies of a link, so that a thread handing many replies out at
// once wakes all their waiters with one system call instead of one each: a waiter sleeps on the
// shared word with the bit of its slot (FUTEX_WAIT_BITSET), and the waker raises the word and wakes
// the bits of the replies it filled (FUTEX_WAKE_BITSET), all of them in one call. Waiters whose slots
// share a bit wake for each other's replies as well, look at their own and sleep again.
//
// Must outlive every reply made with it. Any thread may call any member; nothing throws.
class ReplyWakeGroup {
 public:
  static constexpr uint32_t kSlots = 32;

  ReplyWakeGroup() = default;
  // `beforeSleep` runs on a waiter's thread each time it is about to sleep on the word, once it
  // counts as a sleeper (a fill from then on makes the system call): tests learn from it that a
  // waiter sleeps, instead of looking for it. It must not throw.
  explicit ReplyWakeGroup(std::function<void()> beforeSleep) : beforeSleep_(std::move(beforeSleep)) {}
  ReplyWakeGroup(const ReplyWakeGroup&) = delete;
  ReplyWakeGroup& operator=(const ReplyWakeGroup&) = delete;

  // The slot of the calling thread: the one fewest living threads hold when it first asks, given
  // back when the thread ends (FUSE's workers come and go), so that live callers share a bit only
  // when more than kSlots of them ask.
  static uint32_t slotOfThisThread();

  // The wake-up system calls made so far.
  uint64_t wakeCalls() const { return wakeCalls_.load(std::memory_order_relaxed); }

 private:
  friend class PendingReply;
  friend class ReplyWakeBatch;

  // Raises the word (so that a waiter about to sleep does not) and wakes the sleepers of `bits`.
  void raiseAndWake(uint32_t bits);

  // Changed by every raise; waiters sleep while it keeps the value they read before they looked at
  // their own reply.
  std::atomic<uint32_t> word_{0};
  std::atomic<uint64_t> wakeCalls_{0};
  const std::function<void()> beforeSleep_;
};

// The replies one thread fills in a row, woken together when it is done: replies of one
// ReplyWakeGroup in one system call, others one by one. The filler keeps every reply alive until
// wake() returns (or the batch is destroyed, which wakes what is left). One thread; nothing throws
// but std::bad_alloc.
class ReplyWakeBatch {
 public:
  ReplyWakeBatch() = default;
  ~ReplyWakeBatch() { wake(); }
  ReplyWakeBatch(const ReplyWakeBatch&) = delete;
  ReplyWakeBatch& operator=(const ReplyWakeBatch&) = delete;

  void wake();

 private:
  friend class PendingReply;

  // Filled replies whose waiters are still to be woken; the vector keeps its capacity.
  std::vector<PendingReply*> filled_;
};

// The reply to one request attempt, handed from the thread that reads it (or that gives up the
// link) to the caller that waits for it. Unlike a future, the wait goes through a Clock, so a
// test's ManualClock decides when a reply wait times out.
//
// Filled at most once: the first setValue or setException wins and later ones are ignored, so that
// a reply that arrives after its request was failed is absorbed.
//
// A waiter made with `mayRead` may also be offered the reading of its link by the caller that reads
// it now and is done with it (see offerReading and waitOrRead), so that a link shared by many callers
// passes from one waiting caller to the next instead of through the dispatcher's thread. Any thread
// may call any member; a thread that fills it must keep it alive until the fill returns (shared
// ownership does), since the waiter is notified after the lock is released.
// Nothing throws except take(), which throws what the reply was failed with.
class PendingReply {
 public:
  // How waitOrRead ended.
  enum class Wake : uint8_t {
    kFilled = 0,
    kTimedOut = 1,
    // The caller now reads the link; it must hand reading on or give it back before it waits again.
    kReadingOffered = 2,
  };

  PendingReply() = default;
  explicit PendingReply(bool mayRead) : mayRead_(mayRead) {}
  // The waiter sleeps on `group`'s word with the bit of `slot` (see ReplyWakeGroup).
  PendingReply(bool mayRead, ReplyWakeGroup& group, uint32_t slot)
      : mayRead_(mayRead), group_(&group), bit_(uint32_t{1} << (slot % ReplyWakeGroup::kSlots)) {}

  void setValue(NetworkPacket packet);
  void setException(std::exception_ptr exception);
  // Fills the reply as setValue does, and leaves waking its waiter to `batch`.
  void setValue(NetworkPacket packet, ReplyWakeBatch& batch);

  bool ready() const;

  // Offers the reading of the link to the caller waiting here; whether it took it, which it does only
  // when it was made with `mayRead`, is not filled and has not given up at its deadline. An offer
  // taken is found by the waiter's next waitOrRead; wakeForReading() wakes a waiter asleep in one
  // (kept apart, so that the offer can be made under a lock that the system call need not hold).
  bool offerReading();
  void wakeForReading();
  // Waits until the reply is filled or `clock` reaches `deadline`, and also for an offer of
  // reading, which wins over a reply that came too. On a SteadyClock the wait sleeps on a futex word
  // (its own, or its group's with its bit) rather than on the condition variable, whose wake-up would
  // take the mutex and release it with one more system call. Once it returned kTimedOut the caller
  // has given up: later offers are refused, so that reading never passes to a caller that no longer
  // reads.
  Wake waitOrRead(Clock& clock, Clock::TimePoint deadline);

  // The reply, moved out; rethrows the exception it was failed with. Call once, after it is ready.
  NetworkPacket take();

 private:
  friend class ReplyWakeBatch;

  // Whether this fill won; the waiter is not woken yet.
  bool fillQuietly(std::optional<NetworkPacket> packet, std::exception_ptr exception);
  void fill(std::optional<NetworkPacket> packet, std::exception_ptr exception);
  // Sleeps while filledWord_ is 0, at most until `deadline` on the steady clock.
  void sleepOnWord(const Clock& clock, Clock::TimePoint deadline);
  // Wakes the sleepers of filledWord_, raised before; mutex_ not held.
  void wakeSleepers();

  static constexpr uint32_t kFilledBit = 1;
  static constexpr uint32_t kOfferBit = 2;

  mutable std::mutex mutex_;
  std::condition_variable filled_;
  bool ready_ = false;
  std::optional<NetworkPacket> packet_;
  std::exception_ptr exception_;
  const bool mayRead_ = false;
  // Guarded by mutex_.
  bool readingOffered_ = false;
  bool gaveUp_ = false;
  // Null: the waiter sleeps on filledWord_ itself.
  ReplyWakeGroup* const group_ = nullptr;
  const uint32_t bit_ = 0;
  // kFilledBit once ready_ is set (raised after the mutex is released), kOfferBit while an offer
  // waits (set and cleared under the mutex); without a group, the futex word of the steady clock's
  // waits.
  std::atomic<uint32_t> filledWord_{0};
  // Threads asleep in sleepOnWord; a fill or an offer without any makes no system call.
  std::atomic<uint32_t> sleepers_{0};
};

}  // namespace qar
