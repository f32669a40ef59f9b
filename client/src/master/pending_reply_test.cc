#include "master/pending_reply.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

NetworkPacket packetOf(size_t size) { return NetworkPacket(std::vector<uint8_t>(size, 0)); }

TEST(PendingReplyTest, TheFirstFillWins) {
  PendingReply answered;
  answered.setValue(packetOf(9));
  answered.setException(std::make_exception_ptr(Exception("link lost")));
  answered.setValue(packetOf(12));
  ASSERT_TRUE(answered.ready());
  EXPECT_EQ(answered.take().size(), 9u);

  PendingReply failed;
  failed.setException(std::make_exception_ptr(Exception("link lost")));
  failed.setValue(packetOf(9));
  try {
    failed.take();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "link lost");
  }
}

TEST(PendingReplyTest, AWaitEndsAtItsDeadlineOnTheClockOrWhenFilled) {
  ManualClock clock;
  PendingReply reply;
  const Clock::TimePoint deadline = clock.now() + 700ms;
  auto waiting = std::async(std::launch::async,
                            [&] { return reply.waitOrRead(clock, deadline) == PendingReply::Wake::kFilled; });
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(699ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // Filled from another thread: the waiter returns without the time moving.
  auto filled = std::async(std::launch::async,
                           [&] { return reply.waitOrRead(clock, clock.now() + 1h) == PendingReply::Wake::kFilled; });
  ASSERT_TRUE(clock.waitForBlocked(1));
  reply.setValue(packetOf(8));
  ASSERT_EQ(filled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(filled.get());
  EXPECT_EQ(reply.take().size(), 8u);
}

// The steady clock's wait sleeps on a futex word of its own: it must see a fill that comes before
// it, during it, from several threads at once, and it must end at a deadline already passed.
TEST(PendingReplyTest, OnTheSteadyClockAWaitSeesEveryFillAndAPassedDeadline) {
  Clock& clock = realClock();
  PendingReply unfilled;
  EXPECT_EQ(unfilled.waitOrRead(clock, clock.now() - 1ms), PendingReply::Wake::kTimedOut);
  EXPECT_FALSE(unfilled.ready());

  PendingReply early;
  early.setValue(packetOf(10));
  EXPECT_EQ(early.waitOrRead(clock, clock.now() - 1ms), PendingReply::Wake::kFilled);
  EXPECT_EQ(early.take().size(), 10u);

  // Many rounds of a waiter racing its filler, each with a deadline far enough not to matter.
  for (int round = 0; round < 200; ++round) {
    auto reply = std::make_shared<PendingReply>();
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] {
        return reply->waitOrRead(clock, clock.now() + 1h) == PendingReply::Wake::kFilled;
      }));
    }
    std::thread filler([reply, round] {
      if (round % 2 == 0) {
        reply->setValue(packetOf(11));
      } else {
        reply->setException(std::make_exception_ptr(Exception("link lost")));
      }
    });
    for (auto& waiter : waiters) {
      ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(waiter.get());
    }
    filler.join();
    if (round % 2 == 0) {
      EXPECT_EQ(reply->take().size(), 11u);
    } else {
      EXPECT_THROW(reply->take(), Exception);
    }
  }
}

// Reading the link is offered only to a waiter that may read and still waits: one made without
// `mayRead`, one already filled, one that gave up at its deadline and one holding an offer not yet
// taken all refuse it. An offer wins over a reply that came too, and once taken the wait goes on for
// the reply, so that the caller that read can still get it.
TEST(PendingReplyTest, ReadingIsOfferedOnlyToAWaiterThatStillWaits) {
  ManualClock clock;
  const Clock::TimePoint deadline = clock.now() + 500ms;
  struct Case {
    const char* name;
    bool mayRead;
    std::function<void(PendingReply&)> before;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"waiting", true, [](PendingReply&) {}, true},
      {"may not read", false, [](PendingReply&) {}, false},
      {"filled", true, [](PendingReply& r) { r.setValue(packetOf(9)); }, false},
      {"failed", true, [](PendingReply& r) { r.setException(std::make_exception_ptr(Exception("lost"))); }, false},
      {"offer pending", true, [](PendingReply& r) { ASSERT_TRUE(r.offerReading()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingReply reply(c.mayRead);
    c.before(reply);
    EXPECT_EQ(reply.offerReading(), c.taken);
  }

  // Given up at the deadline: later offers are refused.
  PendingReply late(true);
  auto waiting = std::async(std::launch::async, [&] { return late.waitOrRead(clock, deadline); });
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(500ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), PendingReply::Wake::kTimedOut);
  EXPECT_FALSE(late.offerReading());

  // Offered and then filled before the waiter looked: the offer first, then the reply.
  PendingReply both(true);
  ASSERT_TRUE(both.offerReading());
  both.setValue(packetOf(13));
  EXPECT_EQ(both.waitOrRead(clock, deadline), PendingReply::Wake::kReadingOffered);
  EXPECT_EQ(both.waitOrRead(clock, deadline), PendingReply::Wake::kFilled);
  EXPECT_EQ(both.take().size(), 13u);
}

// An offer wakes a waiter asleep on either clock, once per offer: after it took the offer it sleeps
// again until the reply.
TEST(PendingReplyTest, AnOfferWakesTheWaiterOnceOnEitherClock) {
  ManualClock manual;
  Clock* clocks[] = {&manual, &realClock()};
  for (Clock* clock : clocks) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(round);
      auto reply = std::make_shared<PendingReply>(true);
      // Far beyond any wake-up here, and near enough that a failed assertion does not hold the test
      // for long on the real clock, whose waiter the future then waits for.
      const Clock::TimePoint deadline = clock->now() + 60s;
      auto first = std::async(std::launch::async, [&] { return reply->waitOrRead(*clock, deadline); });
      if (clock == &manual) {
        ASSERT_TRUE(manual.waitForBlocked(1));
      }
      ASSERT_TRUE(reply->offerReading());
      reply->wakeForReading();
      ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(first.get(), PendingReply::Wake::kReadingOffered);
      auto second = std::async(std::launch::async, [&] { return reply->waitOrRead(*clock, deadline); });
      if (clock == &manual) {
        ASSERT_TRUE(manual.waitForBlocked(1));
        EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
      }
      std::thread filler([reply] { reply->setValue(packetOf(14)); });
      ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(second.get(), PendingReply::Wake::kFilled);
      filler.join();
      EXPECT_EQ(reply->take().size(), 14u);
    }
  }
}


// Counts the waiters of a ReplyWakeGroup that are about to sleep, so that a test can wait until
// they all sleep (or are past the point where a fill must wake them with a system call).
class SleepCount {
 public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Replies of one group filled in one batch wake all their sleeping waiters with one system call,
// each waiter with its own reply; filled one by one, each needs a call of its own. A waiter whose
// slot shares a bit with another's is woken by the other's fill too, and sleeps on until its own.
TEST(PendingReplyTest, RepliesFilledTogetherWakeTheirWaitersWithOneCall) {
  constexpr int kWaiters = 8;
  struct Case {
    const char* name;
    bool batched;
    uint64_t calls;
  };
  for (const Case& c : {Case{"batched", true, 1}, Case{"one by one", false, kWaiters}}) {
    SCOPED_TRACE(c.name);
    SleepCount sleeping;
    ReplyWakeGroup group(sleeping.hook());
    std::vector<std::shared_ptr<PendingReply>> replies;
    std::vector<std::future<size_t>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      replies.push_back(std::make_shared<PendingReply>(true, group, i));
      waiters.push_back(std::async(std::launch::async, [&clock = realClock(), reply = replies.back()] {
        if (reply->waitOrRead(clock, clock.now() + 60s) != PendingReply::Wake::kFilled) return size_t{0};
        return reply->take().size();
      }));
    }
    ASSERT_TRUE(sleeping.waitFor(kWaiters));
    ReplyWakeBatch batch;
    for (int i = 0; i < kWaiters; ++i) {
      if (c.batched) {
        replies[i]->setValue(packetOf(100 + i), batch);
      } else {
        replies[i]->setValue(packetOf(100 + i));
      }
    }
    batch.wake();
    for (int i = 0; i < kWaiters; ++i) {
      ASSERT_EQ(waiters[i].wait_for(10s), std::future_status::ready);
      EXPECT_EQ(waiters[i].get(), 100u + i);
    }
    EXPECT_EQ(group.wakeCalls(), c.calls);
  }

  // Slots 3 and 3 + kSlots share a bit: the first fill wakes both, the second waiter sleeps again.
  SleepCount sleeping;
  ReplyWakeGroup group(sleeping.hook());
  auto first = std::make_shared<PendingReply>(true, group, 3);
  auto second = std::make_shared<PendingReply>(true, group, 3 + ReplyWakeGroup::kSlots);
  auto waitFor = [&clock = realClock()](std::shared_ptr<PendingReply> reply) {
    return std::async(std::launch::async, [&clock, reply] { return reply->waitOrRead(clock, clock.now() + 60s); });
  };
  auto firstWaiter = waitFor(first);
  auto secondWaiter = waitFor(second);
  ASSERT_TRUE(sleeping.waitFor(2));
  first->setValue(packetOf(21));
  ASSERT_EQ(firstWaiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(firstWaiter.get(), PendingReply::Wake::kFilled);
  // Asleep again (a third look at sleeping), not returned without its reply.
  ASSERT_TRUE(sleeping.waitFor(3));
  EXPECT_EQ(secondWaiter.wait_for(0s), std::future_status::timeout);
  second->setValue(packetOf(22));
  ASSERT_EQ(secondWaiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(secondWaiter.get(), PendingReply::Wake::kFilled);
  EXPECT_EQ(second->take().size(), 22u);
}

// Many waiters of one group, more than its bits, race fillers that fill in batches of varying size
// and offer reading on the way: every waiter gets its own reply, exactly once, and a waiter whose
// deadline passed gives up although others around it are woken.
TEST(PendingReplyTest, GroupedWaitersRacingBatchedFillsEachGetTheirOwnReply) {
  constexpr int kWaiters = 48;
  ReplyWakeGroup group;
  Clock& clock = realClock();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<PendingReply>> replies;
    std::vector<std::future<size_t>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      replies.push_back(std::make_shared<PendingReply>(true, group, i));
      waiters.push_back(std::async(std::launch::async, [&clock, reply = replies.back()] {
        while (true) {
          const PendingReply::Wake wake = reply->waitOrRead(clock, clock.now() + 60s);
          if (wake == PendingReply::Wake::kFilled) return reply->take().size();
          if (wake == PendingReply::Wake::kTimedOut) return size_t{0};
        }
      }));
    }
    auto given = std::make_shared<PendingReply>(true, group, 5);
    EXPECT_EQ(given->waitOrRead(clock, clock.now() - 1ms), PendingReply::Wake::kTimedOut);
    std::thread filler([&] {
      ReplyWakeBatch batch;
      for (int i = 0; i < kWaiters; ++i) {
        if (i % 7 == 3 && replies[i]->offerReading()) replies[i]->wakeForReading();
        replies[i]->setValue(packetOf(1000 + i), batch);
        if (i % (round % 5 + 1) == 0) batch.wake();
      }
      // Given up: absorbed, nobody to wake.
      given->setValue(packetOf(1), batch);
    });
    for (int i = 0; i < kWaiters; ++i) {
      // Not ASSERT: the filler must still be joined.
      if (waiters[i].wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "waiter " << i << " was not woken";
        break;
      }
      EXPECT_EQ(waiters[i].get(), 1000u + i);
    }
    filler.join();
    EXPECT_EQ(given->take().size(), 1u);
  }
}

// Threads that ask one after another, each ending before the next starts, find the same slot free:
// a slot handed out for good would give every kSlots-th of FUSE's short-lived workers a bit shared
// with a living caller.
TEST(ReplyWakeGroupTest, AThreadThatEndsGivesItsSlotBack) {
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 2 * ReplyWakeGroup::kSlots; ++i) {
    std::thread asker([&slots] { slots.push_back(ReplyWakeGroup::slotOfThisThread()); });
    asker.join();
  }
  for (uint32_t i = 1; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i], slots[0]) << i;
  }
}

}  // namespace

}  // namespace qar
