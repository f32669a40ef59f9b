#include "qar_common/periodic_operation_thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/timer.h"
#include "qar_common/operation_info.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

constexpr auto kLongPeriod = std::chrono::hours(1);
constexpr auto kPatience = std::chrono::seconds(20);  // only ever reached when a test fails

// Counts the runs of an operation and lets a test wait for a given count.
class RunCounter {
 public:
  void count() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++runs_;
    condition_.notify_all();
  }
  bool waitFor(int runs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, kPatience, [&] { return runs_ >= runs; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  int runs_ = 0;
};

TEST(PeriodicOperationThreadTest, RunsAtOnceThenEveryPeriod) {
  RunCounter counter;
  PeriodicOperationThread thread("test worker", 1ms, [&] { counter.count(); });
  EXPECT_TRUE(counter.waitFor(5));
}

TEST(PeriodicOperationThreadTest, WakeUpRunsTheOperationWithoutWaitingForThePeriod) {
  RunCounter counter;
  PeriodicOperationThread thread("test worker", kLongPeriod, [&] { counter.count(); });
  ASSERT_TRUE(counter.waitFor(1));
  thread.wakeUp();
  EXPECT_TRUE(counter.waitFor(2));
  thread.wakeUp();
  EXPECT_TRUE(counter.waitFor(3));
}

TEST(PeriodicOperationThreadTest, WakeUpDuringARunIsNotLost) {
  RunCounter counter;
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  PeriodicOperationThread thread("test worker", kLongPeriod, [&] {
    counter.count();
    std::lock_guard<std::mutex> pass(gate);  // the first run blocks here until the test opens it
  });
  ASSERT_TRUE(counter.waitFor(1));
  thread.wakeUp();
  closed.unlock();
  EXPECT_TRUE(counter.waitFor(2));
}

TEST(PeriodicOperationThreadTest, OperationMayWakeItsOwnThread) {
  RunCounter counter;
  PeriodicOperationThread thread;
  thread.start("self waking", kLongPeriod, [&] {
    counter.count();
    thread.wakeUp();
  });
  EXPECT_TRUE(counter.waitFor(3));
}

TEST(PeriodicOperationThreadTest, DestructionDuringALongPeriodReturnsPromptly) {
  RunCounter counter;
  Timer timer;
  {
    PeriodicOperationThread thread("test worker", kLongPeriod, [&] { counter.count(); });
    ASSERT_TRUE(counter.waitFor(1));
  }
  EXPECT_EQ(1, counter.runs());
  EXPECT_LT(timer.elapsedTime(), kPatience);
}

TEST(PeriodicOperationThreadTest, NeverStartedObjectIsDestroyedAtOnce) {
  PeriodicOperationThread thread;
  thread.wakeUp();
  thread.stop();
}

TEST(PeriodicOperationThreadTest, FailuresAreLoggedAndTheThreadCarriesOn) {
  auto log = std::make_shared<std::ostringstream>();
  RunCounter counter;
  {
    ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kDebug,
                                                           TimePrecision::kSeconds));
    PeriodicOperationThread thread;
    thread.setFailurePauseForTesting(1ms);
    thread.start("Metadata cache cleanup", kLongPeriod, [&] {
      counter.count();
      if (counter.runs() <= 3) {
        throw Exception("broken cache", static_cast<QarStatus>(6));
      }
      if (counter.runs() == 4) {
        throw std::runtime_error("plain failure");
      }
    });
    // No period wait after a failure: the fifth run comes straight after the fourth one failed.
    ASSERT_TRUE(counter.waitFor(5));
  }
  const std::string text = log->str();
  const std::string prefix =
      "[ERROR] Unexpected exception in thread 'Metadata cache cleanup' caught to prevent client "
      "termination: ";
  const std::string broken = prefix + Exception("broken cache", static_cast<QarStatus>(6)).what() + "\n";
  size_t count = 0;
  for (size_t at = text.find(broken); at != std::string::npos; at = text.find(broken, at + 1)) {
    ++count;
  }
  EXPECT_EQ(3u, count) << text;
  EXPECT_NE(std::string::npos, text.find(prefix + "plain failure\n")) << text;
}

TEST(PeriodicOperationThreadTest, StopEndsAThreadThatAlwaysFails) {
  RunCounter counter;
  PeriodicOperationThread thread;
  thread.setFailurePauseForTesting(kLongPeriod);  // only the stop request can end the pause
  {
    ScopedLogger quiet(std::make_unique<LevelAwareLogger>(static_cast<std::ostream*>(nullptr), LogSeverity::kCritical,
                                                          TimePrecision::kSeconds));
    thread.start("always failing", 1ms, [&] {
      counter.count();
      throw std::runtime_error("again");
    });
    ASSERT_TRUE(counter.waitFor(1));
    thread.stop();
  }
  EXPECT_EQ(1, counter.runs());
}

TEST(OperationInfoTest, EveryThreadHasItsOwnZeroFilledRecord) {
  gOperationInfo = {1000, 100, 4242, 3};
  OperationInfo seen{1, 1, 1, 1};
  std::thread([&] {
    seen = gOperationInfo;
    gOperationInfo.masterRequestCount = 9;
  }).join();
  EXPECT_EQ(0u, seen.uid);
  EXPECT_EQ(0u, seen.gid);
  EXPECT_EQ(0, seen.pid);
  EXPECT_EQ(0u, seen.masterRequestCount);
  EXPECT_EQ(1000u, gOperationInfo.uid);
  EXPECT_EQ(100u, gOperationInfo.gid);
  EXPECT_EQ(4242, gOperationInfo.pid);
  EXPECT_EQ(3u, gOperationInfo.masterRequestCount);
}

}  // namespace

}  // namespace qar
