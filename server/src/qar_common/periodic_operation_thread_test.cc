/*
 * Tests the periodic worker on a manual clock, whose time moves only when a test or an operation
 * advances it. In most tests the operation stamps its runs in a RunLog, and the test thread waits
 * for a run or for the worker to be pending on the clock before it goes on; without that handshake
 * the two threads would race. The clock and any log are declared ahead of the worker, so the
 * worker is joined before they are destroyed.
 */
#include "qar_common/periodic_operation_thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/run_log_test_util.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

// Differs from the one-second failure pause, so the recorded times show which of the two waits the
// worker took.
constexpr auto kPeriod = std::chrono::seconds(10);
using test_deadline::finishesInTime;

TEST(PeriodicOperationThreadTest, RunsAtOnceThenExactlyOncePerPeriod) {
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  RunLog log(clock);
  PeriodicOperationThread thread(
      "test worker", kPeriod, [&] { log.record(); }, clock);
  ASSERT_TRUE(clock.waitForPending(1));
  // Each pass splits one period into all but a nanosecond and the last nanosecond, so a run that
  // comes early shows up in the count. In pass 1 the count must still be 1 at 10s - 1ns; the
  // second run comes at 10s.
  for (int period = 1; period <= 3; ++period) {
    clock.advance(kPeriod - 1ns);
    ASSERT_TRUE(clock.waitForPending(1));  // a nanosecond short: still waiting
    EXPECT_EQ(static_cast<size_t>(period), log.runs());
    clock.advance(1ns);
    ASSERT_TRUE(clock.waitForPending(1));  // ran, and waits for the next period
  }
  EXPECT_EQ((std::vector<Clock::TimePoint>{start, start + kPeriod, start + 2 * kPeriod, start + 3 * kPeriod}),
            log.times());
}

// The first run starts at 0s and moves the clock to 3s, so the next is due at 13s, not at 10s. The
// test steps to 13s - 1ns, sees one run, then adds the last nanosecond.
TEST(PeriodicOperationThreadTest, ThePeriodCountsFromTheEndOfARun) {
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  RunLog log(clock);
  PeriodicOperationThread thread(
      "slow worker", kPeriod, [&] {
        log.record();
        clock.advance(3s);  // each run takes three seconds
      },
      clock);
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(kPeriod - 1ns);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(1u, log.runs());
  clock.advance(1ns);
  ASSERT_TRUE(clock.waitForPending(1));
  // The second run stamps 13s before it advances the clock itself, so its own three seconds don't
  // show here.
  EXPECT_EQ((std::vector<Clock::TimePoint>{start, start + 3s + kPeriod}), log.times());
}

TEST(PeriodicOperationThreadTest, WakeUpRunsTheOperationWithoutWaitingForThePeriod) {
  ManualClock clock;
  RunLog log(clock);
  PeriodicOperationThread thread(
      "test worker", kPeriod, [&] { log.record(); }, clock);
  // Waiting for each run before the next wake-up ties every wake-up to a run of its own.
  ASSERT_TRUE(log.waitFor(1));
  thread.wakeUp();
  ASSERT_TRUE(log.waitFor(2));
  thread.wakeUp();
  ASSERT_TRUE(log.waitFor(3));
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(3u, log.runs());
  EXPECT_EQ(std::vector<Clock::TimePoint>(3, clock.now()), log.times());  // no time passed at all
}

TEST(PeriodicOperationThreadTest, WakeUpDuringARunIsNotLost) {
  ManualClock clock;
  RunLog log(clock);
  std::mutex gate;
  // Locked before the worker exists, so the first run cannot get past the gate early.
  std::unique_lock<std::mutex> closed(gate);
  PeriodicOperationThread thread(
      "test worker", kPeriod, [&] {
        log.record();
        std::lock_guard<std::mutex> pass(gate);  // the first run blocks here until the test opens it
      },
      clock);
  ASSERT_TRUE(log.waitFor(1));
  // The run is recorded but cannot have returned, since the gate is still closed: the wake-up
  // surely falls inside it. The clock never moves, so a second run can only come from this
  // wake-up.
  thread.wakeUp();
  closed.unlock();
  ASSERT_TRUE(log.waitFor(2));
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(2u, log.runs());
}

TEST(PeriodicOperationThreadTest, OperationMayWakeItsOwnThread) {
  ManualClock clock;
  RunLog log(clock);
  // Built without a thread and started separately, because the operation uses the object itself,
  // which must be fully constructed before the worker can run.
  PeriodicOperationThread thread(clock);
  thread.start("self waking", kPeriod, [&] {
    log.record();
    // Runs 1 and 2 each request another run; run 3 does not, which ends the chain without any time
    // passing.
    if (log.runs() < 3) {
      thread.wakeUp();
    }
  });
  ASSERT_TRUE(clock.waitForPending(1));  // the third run did not wake it: back to the period
  EXPECT_EQ(3u, log.runs());
}

TEST(PeriodicOperationThreadTest, DestructionDuringAPeriodEndsTheWait) {
  ManualClock clock;  // never advanced: only the stop request can end the wait
  RunLog log(clock);
  auto thread = std::make_unique<PeriodicOperationThread>(
      "test worker", kPeriod, [&] { log.record(); }, clock);
  ASSERT_TRUE(clock.waitForPending(1));
  // The heap object lets the destructor, which joins the worker, run inside the time-limited call.
  ASSERT_TRUE(finishesInTime([&] { thread.reset(); }));
  EXPECT_EQ(1u, log.runs());
}

TEST(PeriodicOperationThreadTest, NeverStartedObjectIsDestroyedAtOnce) {
  ManualClock clock;
  auto thread = std::make_unique<PeriodicOperationThread>(clock);
  // With no thread, waking and stopping must both be harmless, and the destructor then stops a
  // second time.
  ASSERT_TRUE(finishesInTime([&] {
    thread->wakeUp();
    thread->stop();
    thread.reset();
  }));
  EXPECT_EQ(0u, clock.sleeps().size());
}

// Runs 1 to 3 throw the project's exception, run 4 a standard one, and run 5 succeeds. With the
// one-second pause they fall at 0s, 1s, 2s, 3s and 4s; had the ten-second period been used after a
// failure, they would be ten seconds apart.
TEST(PeriodicOperationThreadTest, FailuresAreLoggedAndTheNextRunComesAfterTheFailurePause) {
  auto log = std::make_shared<std::ostringstream>();
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  RunLog runs(clock);
  {
    // Declared before the thread, so the worker is joined while the logger still exists. The text
    // is read only after this block, when nothing writes to it any more.
    ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kDebug,
                                                           TimePrecision::kSeconds));
    PeriodicOperationThread thread(clock);
    thread.start("Metadata cache cleanup", kPeriod, [&] {
      runs.record();
      if (runs.runs() <= 3) {
        throw Exception("broken cache", static_cast<QarStatus>(6));
      }
      if (runs.runs() == 4) {
        throw std::runtime_error("plain failure");
      }
    });
    // After a failure the thread pauses for the failure pause, not for the period.
    for (int failure = 1; failure <= 4; ++failure) {
      ASSERT_TRUE(clock.waitForPending(1));
      clock.advance(PeriodicOperationThread::kFailurePause - 1ns);
      ASSERT_TRUE(clock.waitForPending(1));
      EXPECT_EQ(static_cast<size_t>(failure), runs.runs());
      clock.advance(1ns);
    }
    // The last advance only releases the fifth run; this waits until it has really happened.
    ASSERT_TRUE(runs.waitFor(5));
    ASSERT_TRUE(clock.waitForPending(1));  // the fifth run succeeded: back to the period
  }
  const auto pause = PeriodicOperationThread::kFailurePause;
  EXPECT_EQ((std::vector<Clock::TimePoint>{start, start + pause, start + 2 * pause, start + 3 * pause,
                                           start + 4 * pause}),
            runs.times());
  const std::string text = log->str();
  const std::string prefix =
      "[ERROR] Unexpected exception in thread 'Metadata cache cleanup' caught to prevent client "
      "termination: ";
  // Built from what() of an equal exception, so the test does not fix how that class formats its
  // message.
  const std::string broken = prefix + Exception("broken cache", static_cast<QarStatus>(6)).what() + "\n";
  size_t count = 0;
  // Resuming one character past each match finds the next line, so the three equal failures are
  // counted singly.
  for (size_t at = text.find(broken); at != std::string::npos; at = text.find(broken, at + 1)) {
    ++count;
  }
  EXPECT_EQ(3u, count) << text;
  EXPECT_NE(std::string::npos, text.find(prefix + "plain failure\n")) << text;
}

TEST(PeriodicOperationThreadTest, StopEndsTheFailurePause) {
  ManualClock clock;  // never advanced: only the stop request can end the pause
  RunLog log(clock);
  PeriodicOperationThread thread(clock);
  ScopedLogger quiet(std::make_unique<LevelAwareLogger>(static_cast<std::ostream*>(nullptr), LogSeverity::kCritical,
                                                        TimePrecision::kSeconds));
  // The period is far shorter than the failure pause, and with the clock standing still, the
  // worker stays in the pause that follows its first run.
  thread.start("always failing", 1ns, [&] {
    log.record();
    throw std::runtime_error("again");
  });
  ASSERT_TRUE(clock.waitForPending(1));
  ASSERT_TRUE(finishesInTime([&] { thread.stop(); }));
  EXPECT_EQ(1u, log.runs());
}

}  // namespace

}  // namespace qar
