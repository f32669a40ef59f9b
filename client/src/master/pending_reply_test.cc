#include "master/pending_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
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
  auto waiting = std::async(std::launch::async, [&] { return reply.waitOrRead(clock, deadline) == PendingReply::Wake::kFilled; });
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(699ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // Filled from another thread: the waiter returns without the time moving.
  auto filled = std::async(std::launch::async, [&] { return reply.waitOrRead(clock, clock.now() + 1h) == PendingReply::Wake::kFilled; });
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
      waiters.push_back(std::async(std::launch::async, [&] { return reply->waitOrRead(clock, clock.now() + 1h) == PendingReply::Wake::kFilled; }));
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

}  // namespace

}  // namespace qar
