#include "master/pending_reply.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

}  // namespace

}  // namespace qar
