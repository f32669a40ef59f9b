#include "master/pending_reply.h"

#include <gtest/gtest.h>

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
  auto waiting = std::async(std::launch::async, [&] { return reply.waitUntil(clock, deadline); });
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(699ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // Filled from another thread: the waiter returns without the time moving.
  auto filled = std::async(std::launch::async, [&] { return reply.waitUntil(clock, clock.now() + 1h); });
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
  EXPECT_FALSE(unfilled.waitUntil(clock, clock.now() - 1ms));
  EXPECT_FALSE(unfilled.ready());

  PendingReply early;
  early.setValue(packetOf(10));
  EXPECT_TRUE(early.waitUntil(clock, clock.now() - 1ms));
  EXPECT_EQ(early.take().size(), 10u);

  // Many rounds of a waiter racing its filler, each with a deadline far enough not to matter.
  for (int round = 0; round < 200; ++round) {
    auto reply = std::make_shared<PendingReply>();
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] { return reply->waitUntil(clock, clock.now() + 1h); }));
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

}  // namespace

}  // namespace qar
