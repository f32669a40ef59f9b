/*
 * Exercises the loop's passes, pauses, stops and failure handling on a manual clock, so that
 * pauses of seconds need no real waiting. Passes record their runs in a RunLog; where a pause
 * matters, the test waits until the loop is pending on the clock before it advances the clock,
 * wakes the thread or stops it, since an earlier advance would shift the moment the pause is
 * counted from. What a pass captures is declared before the thread or is the thread itself, so it
 * outlives the loop.
 */
#include "qar_common/service_thread.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/run_log_test_util.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using test_deadline::finishesInTime;

// Differs from the default failure pause of one second, so a test that passes it as the failure
// pause can tell that the caller's value is used.
constexpr auto kPause = std::chrono::seconds(10);

// A logger that drops everything, for tests whose failures are expected and not looked at.
std::unique_ptr<AbstractLevelAwareLogger> quietLogger() {
  return std::make_unique<LevelAwareLogger>(static_cast<std::ostream*>(nullptr), LogSeverity::kCritical,
                                            TimePrecision::kSeconds);
}

TEST(ServiceThreadTest, RunsPassesUntilOneAnswersThatTheWorkIsDone) {
  ManualClock clock;
  RunLog log(clock);
  ServiceThread thread(clock);
  EXPECT_FALSE(thread.joinable());
  // record returns 1 to 5 in turn; the fifth answer is 5 < 5, which is false, so the loop ends
  // after exactly five runs.
  thread.start("counting", [&] { return log.record() < 5; });
  EXPECT_TRUE(thread.joinable());
  ASSERT_TRUE(finishesInTime([&] { thread.join(); }));
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(thread.stopRequested());  // it ended on its own
  EXPECT_EQ(5u, log.times().size());
}

TEST(ServiceThreadTest, PauseLastsItsDurationOnTheClockAndAWakeUpCutsItShort) {
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  RunLog log(clock);
  ServiceThread thread(clock);
  thread.start("pausing", [&] {
    log.record();
    return thread.pauseFor(kPause);
  });
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(kPause - 1ns);
  ASSERT_TRUE(clock.waitForPending(1));  // a nanosecond short: still pausing
  EXPECT_EQ(1u, log.times().size());
  clock.advance(1ns);
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_TRUE(clock.waitForPending(1));
  // The clock stands still from here on, so only the wake-up can bring the third run, and its
  // recorded time equals the second's.
  thread.wakeUp();
  ASSERT_TRUE(log.waitFor(3));
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ((std::vector<Clock::TimePoint>{start, start + kPause, start + kPause}), log.times());
}

TEST(ServiceThreadTest, AWakeUpBeforeThePauseIsNotLostAndIsConsumedByIt) {
  ManualClock clock;
  RunLog log(clock);
  ServiceThread thread(clock);
  thread.start("woken early", [&] {
    if (log.record() == 1) {
      thread.wakeUp();  // arrives while the pass runs
    }
    return thread.pauseFor(kPause);
  });
  // Nothing advances the clock, so a second run shows that the first pause found the early wake-up
  // already set and returned at once.
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_TRUE(clock.waitForPending(1));  // the second pause waits: the wake-up was used up
  EXPECT_EQ(2u, log.times().size());
}

// Whichever pause the loop is in, on a clock that never moves, a stop ends it at once.
TEST(ServiceThreadTest, StopCutsEveryPauseShort) {
  struct Case {
    const char* name;
    bool failing;
  };
  for (const Case& c : {Case{"in the pass's pause", false}, Case{"in the failure pause", true}}) {
    SCOPED_TRACE(c.name);
    ScopedLogger quiet(quietLogger());
    ManualClock clock;
    RunLog log(clock);
    ServiceThread thread(clock);
    thread.start(
        c.name, [&] {
          log.record();
          if (c.failing) {
            throw std::runtime_error("again");
          }
          return thread.pauseFor(kPause);
        },
        kPause);
    ASSERT_TRUE(clock.waitForPending(1));
    // With the clock standing still, neither pause can run out; stop can finish its join only if
    // the request itself ends the wait.
    ASSERT_TRUE(finishesInTime([&] { thread.stop(); }));
    EXPECT_TRUE(thread.stopRequested());
    EXPECT_FALSE(thread.joinable());
    // Still one run: the failure path sets its answer to go on, but the stop flag is read after
    // the pause and wins.
    EXPECT_EQ(1u, log.times().size());
  }
}

TEST(ServiceThreadTest, AStopRequestedDuringAPassEndsTheLoopAfterIt) {
  ManualClock clock;
  RunLog log(clock);
  ServiceThread thread(clock);
  thread.start("stopping itself", [&] {
    log.record();
    thread.requestStop();
    // Asks for another pass, so that nothing but the stop request can end the loop.
    return true;
  });
  ASSERT_TRUE(finishesInTime([&] { thread.join(); }));
  EXPECT_EQ(1u, log.times().size());
  EXPECT_EQ(0u, clock.sleeps().size());
}

TEST(ServiceThreadTest, AFailureIsLoggedWithTheThreadsNameAndFollowedByTheFailurePause) {
  auto text = std::make_shared<std::ostringstream>();
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  RunLog log(clock);
  {
    // Declared before the thread and so destroyed after it: the loop is joined while its logger is
    // still in place, and the text is read below once nothing writes to it.
    ScopedLogger logger(
        std::make_unique<LevelAwareLogger>(text.get(), LogSeverity::kDebug, TimePrecision::kSeconds));
    ServiceThread thread(clock);
    thread.start("Metadata cache cleanup", [&] {
      // The first pass fails with the project's own exception and the second with a standard one,
      // to cover both kinds of message; the third ends the loop.
      const size_t pass = log.record();
      if (pass == 1) {
        throw Exception("broken cache", static_cast<QarStatus>(6));
      }
      if (pass == 2) {
        throw std::runtime_error("plain failure");
      }
      return false;
    });
    EXPECT_EQ("Metadata cache cleanup", thread.name());
    // Each round sends a wake-up into the failure pause, stops one nanosecond short of its end to
    // see that no new run came, then releases the next pass. Two rounds of one second put the
    // three runs at 0, 1 and 2 seconds.
    for (size_t failure = 1; failure <= 2; ++failure) {
      ASSERT_TRUE(clock.waitForPending(1));
      thread.wakeUp();  // does not cut the failure pause short
      clock.advance(ServiceThread::kDefaultFailurePause - 1ns);
      ASSERT_TRUE(clock.waitForPending(1));
      EXPECT_EQ(failure, log.times().size());
      clock.advance(1ns);
    }
    ASSERT_TRUE(finishesInTime([&] { thread.join(); }));
  }
  const auto pause = ServiceThread::kDefaultFailurePause;
  EXPECT_EQ((std::vector<Clock::TimePoint>{start, start + pause, start + 2 * pause}), log.times());
  const std::string prefix =
      "[ERROR] Unexpected exception in thread 'Metadata cache cleanup' caught to prevent client termination: ";
  // The expected text comes from an equal exception's what(), so the test does not depend on how
  // the status is worded.
  EXPECT_NE(std::string::npos,
            text->str().find(prefix + Exception("broken cache", static_cast<QarStatus>(6)).what() + "\n"))
      << text->str();
  EXPECT_NE(std::string::npos, text->str().find(prefix + "plain failure\n")) << text->str();
}

TEST(ServiceThreadTest, AnOwnReportReplacesTheLogLineAndTheFailurePauseIsTheOwners) {
  auto text = std::make_shared<std::ostringstream>();
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  RunLog log(clock);
  std::vector<std::string> reports;
  {
    ScopedLogger logger(
        std::make_unique<LevelAwareLogger>(text.get(), LogSeverity::kDebug, TimePrecision::kSeconds));
    ServiceThread thread(clock);
    thread.start(
        "reporting", [&] {
          if (log.record() == 1) {
            throw std::runtime_error("first");
          }
          return false; },
        kPause, [&](std::exception_ptr failure) {
          reports.push_back(exceptionMessage(failure));
          // This throw must neither end the loop nor skip the pause: the second run is still
          // expected, exactly kPause after the first.
          throw std::runtime_error("a report that fails is dropped"); });
    ASSERT_TRUE(clock.waitForPending(1));
    clock.advance(kPause);
    ASSERT_TRUE(finishesInTime([&] { thread.join(); }));
  }
  // The loop's thread filled this vector without a lock; reading it is sound because that thread
  // has been joined.
  EXPECT_EQ((std::vector<std::string>{"first"}), reports);
  EXPECT_EQ((std::vector<Clock::TimePoint>{start, start + kPause}), log.times());
  EXPECT_EQ("", text->str());
}

TEST(ServiceThreadTest, NeverStartedObjectIsStoppedAndDestroyedAtOnce) {
  ManualClock clock;
  auto thread = std::make_unique<ServiceThread>(clock);
  // With no thread to join, stop and join return at once, and wakeUp merely sets a flag that start
  // would clear.
  ASSERT_TRUE(finishesInTime([&] {
    thread->wakeUp();
    thread->stop();
    thread->join();
    thread.reset();
  }));
  EXPECT_EQ(0u, clock.sleeps().size());
}

}  // namespace

}  // namespace qar
