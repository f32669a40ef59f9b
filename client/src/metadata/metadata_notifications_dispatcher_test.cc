#include "metadata/metadata_notifications_dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using Notification = MetadataNotificationsDispatcher::Notification;
using test_deadline::finishesInTime;
using test_deadline::kPatience;

constexpr std::chrono::milliseconds kRepeatDelay{1200};

Notification change(uint32_t inode, std::string dirPath, uint16_t events = 0x01) {
  Notification n;
  n.inode = inode;
  n.dirPath = dirPath;
  n.changedPath = dirPath.empty() ? "" : dirPath + "/entry" + std::to_string(inode);
  n.events = events;
  n.flags = inode * 0x10001;  // carried unchanged
  return n;
}

// What the handler received, with the clock reading of each call.
struct Handed {
  Notification notification;
  Clock::TimePoint at;
  bool operator==(const Handed&) const = default;
};

void PrintTo(const Handed& handed, std::ostream* out) {
  *out << "{inode " << handed.notification.inode << " dir '" << handed.notification.dirPath << "' at "
       << handed.at.time_since_epoch().count() << "ns}";
}

// A handler that records what it is given and lets the test wait for it. A notification of
// kGateInode blocks the handler until the gate is opened.
class Recorder {
 public:
  static constexpr uint32_t kGateInode = 99;

  explicit Recorder(const Clock& clock) : clock_(clock) {}

  MetadataNotificationsDispatcher::Handler handler() {
    return [this](const Notification& n) { record(n); };
  }

  void record(const Notification& n) {
    std::unique_lock<std::mutex> lock(mutex_);
    handed_.push_back({n, clock_.now()});
    changed_.notify_all();
    if (n.inode == kGateInode) {
      changed_.wait_for(lock, kPatience, [&] { return open_; });
    }
  }

  void openGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Whether at least `count` calls arrived within the patience limit.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return handed_.size() >= count; });
  }

  std::vector<Handed> handed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
  }

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handed> handed_;
  bool open_ = false;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { start(kRepeatDelay); }

  void start(std::chrono::microseconds repeatDelay) {
    dispatcher_.reset();
    dispatcher_ = std::make_unique<MetadataNotificationsDispatcher>(repeatDelay, clock_);
    dispatcher_->setHandler(recorder_.handler());
    t0_ = clock_.now();
  }

  // Enqueues and waits until the thread handed on `total` notifications and waits again.
  void enqueueAndWait(Notification n, size_t total) {
    dispatcher_->enqueue(std::move(n));
    ASSERT_TRUE(recorder_.waitFor(total));
    ASSERT_TRUE(clock_.waitForPending(1));
  }

  // Advances the clock and waits until the thread waits again, having handed on what fell due.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    ASSERT_TRUE(clock_.waitForPending(1));
  }

  ManualClock clock_;
  Recorder recorder_{clock_};
  std::unique_ptr<MetadataNotificationsDispatcher> dispatcher_;
  Clock::TimePoint t0_;
};

TEST_F(DispatcherTest, OnlyTheNewestNotificationOfADirectoryIsRepeated) {
  const Notification first = change(1, "/d");
  const Notification second = change(2, "/d", 0x02);
  enqueueAndWait(first, 1);
  advance(100ms);
  enqueueAndWait(second, 2);
  advance(kRepeatDelay - 1ns);
  EXPECT_EQ(2u, recorder_.handed().size());  // the first one's repeat (due at 1200 ms) is gone
  advance(1ns);
  ASSERT_TRUE(recorder_.waitFor(3));
  advance(1h);
  EXPECT_EQ((std::vector<Handed>{{first, t0_}, {second, t0_ + 100ms}, {second, t0_ + 100ms + kRepeatDelay}}),
            recorder_.handed());
  EXPECT_EQ(0u, dispatcher_->queuedCount());
}

TEST_F(DispatcherTest, EveryDirectoryGetsItsOwnRepeatInEnqueueOrder) {
  const Notification a = change(1, "/d1"), b = change(2, "/d2"), c = change(3, "");
  dispatcher_->enqueue(a);
  dispatcher_->enqueue(b);
  enqueueAndWait(c, 3);
  advance(kRepeatDelay);
  ASSERT_TRUE(recorder_.waitFor(5));
  advance(1h);
  EXPECT_EQ((std::vector<Handed>{{a, t0_}, {b, t0_}, {c, t0_}, {a, t0_ + kRepeatDelay}, {b, t0_ + kRepeatDelay}}),
            recorder_.handed());
}

struct NoRepeatCase {
  const char* name;
  std::chrono::microseconds repeatDelay;
  std::string dirPath;
};

class DispatcherNoRepeatTest : public DispatcherTest, public ::testing::WithParamInterface<NoRepeatCase> {};

TEST_P(DispatcherNoRepeatTest, HandsOnOnce) {
  start(GetParam().repeatDelay);
  const Notification n = change(1, GetParam().dirPath);
  enqueueAndWait(n, 1);
  EXPECT_EQ(0u, dispatcher_->queuedCount());
  advance(1h);
  EXPECT_EQ((std::vector<Handed>{{n, t0_}}), recorder_.handed());
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatcherNoRepeatTest,
                         ::testing::Values(NoRepeatCase{"DelayZero", 0us, "/d"},
                                           NoRepeatCase{"NoDirectory", kRepeatDelay, ""}),
                         [](const ::testing::TestParamInfo<NoRepeatCase>& info) { return info.param.name; });

TEST_F(DispatcherTest, DueRepeatGoesBeforeLaterNotificationsAndEqualDueTimesKeepTheirOrder) {
  const Notification a = change(1, "/d");
  const Notification gate = change(Recorder::kGateInode, "");
  const Notification b = change(2, ""), c = change(3, "");
  enqueueAndWait(a, 1);
  advance(1000ms);
  dispatcher_->enqueue(gate);
  ASSERT_TRUE(recorder_.waitFor(2));  // the thread is held inside the handler
  clock_.advance(500ms);              // a's repeat falls due while the thread is busy
  dispatcher_->enqueue(b);
  dispatcher_->enqueue(c);
  recorder_.openGate();
  ASSERT_TRUE(recorder_.waitFor(5));
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_EQ((std::vector<Handed>{{a, t0_}, {gate, t0_ + 1000ms}, {a, t0_ + 1500ms}, {b, t0_ + 1500ms}, {c, t0_ + 1500ms}}),
            recorder_.handed());
}

// A burst that arrives while the thread hands on wakes nobody and is taken in one step; each
// notification is handed on once, in order, and each directory's newest is repeated.
TEST_F(DispatcherTest, ABurstWhileTheThreadIsBusyCostsNoWakeUpAndOneTake) {
  const Notification gate = change(Recorder::kGateInode, "");
  dispatcher_->enqueue(gate);
  ASSERT_TRUE(recorder_.waitFor(1));  // the thread is held inside the handler
  const uint64_t wakeUps = dispatcher_->wakeUpCount();
  const uint64_t takes = dispatcher_->takeCount();
  std::vector<Notification> burst;
  for (uint32_t inode = 1; inode <= 6; ++inode) {
    burst.push_back(change(inode, inode % 3 == 0 ? "" : "/d" + std::to_string(inode % 2), 0x01 | (inode & 0x02)));
    dispatcher_->enqueue(burst.back());
  }
  EXPECT_EQ(wakeUps, dispatcher_->wakeUpCount());
  recorder_.openGate();
  ASSERT_TRUE(recorder_.waitFor(1 + burst.size()));
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_EQ(takes + 1, dispatcher_->takeCount());
  EXPECT_EQ(wakeUps, dispatcher_->wakeUpCount());
  advance(kRepeatDelay);
  ASSERT_TRUE(recorder_.waitFor(3 + burst.size()));
  advance(1h);
  std::vector<Handed> expected{{gate, t0_}};
  for (const Notification& n : burst) expected.push_back({n, t0_});
  // The newest of /d1 is inode 5, of /d0 inode 4; repeats keep their enqueue order.
  expected.push_back({burst[3], t0_ + kRepeatDelay});
  expected.push_back({burst[4], t0_ + kRepeatDelay});
  EXPECT_EQ(expected, recorder_.handed());
}

// A thread that waits is woken once per enqueue that finds it waiting, and hands on at once.
TEST_F(DispatcherTest, AnEnqueueThatFindsTheThreadWaitingWakesItOnce) {
  ASSERT_TRUE(clock_.waitForPending(1));
  const Notification a = change(1, ""), b = change(2, "/d");
  enqueueAndWait(a, 1);
  EXPECT_EQ(1u, dispatcher_->wakeUpCount());
  EXPECT_EQ(1u, dispatcher_->takeCount());
  enqueueAndWait(b, 2);
  EXPECT_EQ(2u, dispatcher_->wakeUpCount());
  EXPECT_EQ(2u, dispatcher_->takeCount());
  // The repeat falls due on the clock, with no enqueue to wake the thread.
  advance(kRepeatDelay);
  ASSERT_TRUE(recorder_.waitFor(3));
  EXPECT_EQ(2u, dispatcher_->wakeUpCount());
  EXPECT_EQ((std::vector<Handed>{{a, t0_}, {b, t0_}, {b, t0_ + kRepeatDelay}}), recorder_.handed());
}

// A handler that replaces itself in the middle of a take hands the rest of the take to the new one.
TEST_F(DispatcherTest, AHandlerSetDuringATakeTakesTheRestOfIt) {
  Recorder second(clock_);
  dispatcher_->setHandler([&](const Notification& n) {
    recorder_.record(n);
    if (n.inode == 2) dispatcher_->setHandler(second.handler());
  });
  const Notification gate = change(Recorder::kGateInode, "");
  const Notification a = change(1, ""), b = change(2, ""), c = change(3, ""), d = change(4, "");
  dispatcher_->enqueue(gate);
  ASSERT_TRUE(recorder_.waitFor(1));
  for (const Notification& n : {a, b, c, d}) dispatcher_->enqueue(n);
  const uint64_t takes = dispatcher_->takeCount();
  recorder_.openGate();
  ASSERT_TRUE(second.waitFor(2));
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_EQ(takes + 1, dispatcher_->takeCount());
  EXPECT_EQ((std::vector<Handed>{{gate, t0_}, {a, t0_}, {b, t0_}}), recorder_.handed());
  EXPECT_EQ((std::vector<Handed>{{c, t0_}, {d, t0_}}), second.handed());
}

// A repeat that falls due behind other notifications is not taken along with them: a newer
// notification of its directory that comes while they are handed on still replaces it, so the
// outdated repeat is never handed on.
TEST_F(DispatcherTest, ARepeatDueBehindABusyTakeCanStillBeReplaced) {
  // Notifications of inodes 91 and 92 hold the handler until the test opens their gate.
  std::mutex mutex;
  std::condition_variable opened;
  std::map<uint32_t, bool> gates{{91, false}, {92, false}};
  dispatcher_->setHandler([&](const Notification& n) {
    recorder_.record(n);
    std::unique_lock<std::mutex> lock(mutex);
    if (gates.count(n.inode)) opened.wait_for(lock, kPatience, [&] { return gates[n.inode]; });
  });
  auto open = [&](uint32_t inode) {
    std::lock_guard<std::mutex> lock(mutex);
    gates[inode] = true;
    opened.notify_all();
  };
  const Notification a = change(1, "/d"), b = change(2, "/d");
  const Notification held1 = change(91, ""), held2 = change(92, "");
  enqueueAndWait(a, 1);
  advance(kRepeatDelay - 1ms);
  dispatcher_->enqueue(held1);
  ASSERT_TRUE(recorder_.waitFor(2));
  dispatcher_->enqueue(held2);
  // a's repeat falls due while held1 is handed on, behind held2.
  clock_.advance(1ms);
  open(91);
  ASSERT_TRUE(recorder_.waitFor(3));
  dispatcher_->enqueue(b);
  open(92);
  ASSERT_TRUE(recorder_.waitFor(4));
  ASSERT_TRUE(clock_.waitForPending(1));
  advance(kRepeatDelay);
  ASSERT_TRUE(recorder_.waitFor(5));
  advance(1h);
  const Clock::TimePoint t1 = t0_ + kRepeatDelay;
  EXPECT_EQ((std::vector<Handed>{{a, t0_}, {held1, t1 - 1ms}, {held2, t1}, {b, t1}, {b, t1 + kRepeatDelay}}),
            recorder_.handed());
}

TEST_F(DispatcherTest, AThrowingHandlerIsLoggedAndLaterNotificationsStillGo) {
  auto log = std::make_shared<std::ostringstream>();
  dispatcher_.reset();
  {
    ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kDebug, TimePrecision::kSeconds));
    MetadataNotificationsDispatcher dispatcher(0us, clock_);
    dispatcher.setHandler([&](const Notification& n) {
      recorder_.record(n);
      if (n.inode == 2) {
        throw Exception("kernel said no", static_cast<QarStatus>(6));
      }
      if (n.inode == 3) {
        throw std::runtime_error("plain failure");
      }
    });
    for (uint32_t inode = 1; inode <= 4; ++inode) {
      dispatcher.enqueue(change(inode, ""));
    }
    ASSERT_TRUE(recorder_.waitFor(4));
    ASSERT_TRUE(clock_.waitForPending(1));
  }
  std::vector<uint32_t> inodes;
  for (const Handed& h : recorder_.handed()) {
    inodes.push_back(h.notification.inode);
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), inodes);
  const std::string prefix = "[WARNING] Could not handle metadata change notification: ";
  const std::string text = log->str();
  EXPECT_NE(std::string::npos,
            text.find(prefix + Exception("kernel said no", static_cast<QarStatus>(6)).what() + "\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find(prefix + "plain failure\n")) << text;
}

TEST_F(DispatcherTest, DestructionWhileWaitingForARepeatEndsAtOnceAndDropsIt) {
  enqueueAndWait(change(1, "/d"), 1);
  EXPECT_EQ(1u, dispatcher_->queuedCount());
  ASSERT_TRUE(finishesInTime([&] { dispatcher_.reset(); }));  // the clock never moves
  clock_.advance(1h);
  EXPECT_EQ(1u, recorder_.handed().size());
}

TEST_F(DispatcherTest, DestructionWhileIdleEndsAtOnce) {
  ASSERT_TRUE(clock_.waitForPending(1));
  ASSERT_TRUE(finishesInTime([&] { dispatcher_.reset(); }));
  EXPECT_TRUE(recorder_.handed().empty());
}

TEST_F(DispatcherTest, NotificationsDueWithoutAHandlerAreDroppedAndANewHandlerTakesTheNextOne) {
  dispatcher_.reset();
  dispatcher_ = std::make_unique<MetadataNotificationsDispatcher>(kRepeatDelay, clock_);
  const Notification a = change(1, "/d"), b = change(2, "");
  dispatcher_->enqueue(a);
  // Only the repeat is left once the notification itself has been dropped.
  ASSERT_TRUE(dispatcher_->waitForQueuedCount(1, kPatience));
  ASSERT_TRUE(clock_.waitForPending(1));
  dispatcher_->setHandler(recorder_.handler());
  advance(kRepeatDelay);
  ASSERT_TRUE(recorder_.waitFor(1));
  Recorder second(clock_);
  dispatcher_->setHandler(second.handler());
  dispatcher_->enqueue(b);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ((std::vector<Handed>{{a, t0_ + kRepeatDelay}}), recorder_.handed());
  EXPECT_EQ((std::vector<Handed>{{b, t0_ + kRepeatDelay}}), second.handed());
}

// A clock whose reading fails once, on the call after the next one.
class ClockFailingOnce final : public Clock {
 public:
  explicit ClockFailingOnce(ManualClock& inner) : inner_(inner) {}

  void armForSecondReading() { countdown_ = 1; }

  TimePoint now() const override {
    if (countdown_.fetch_sub(1) == 0) {
      throw std::runtime_error("clock broke");
    }
    return inner_.now();
  }
  void sleepFor(std::chrono::nanoseconds duration) override { inner_.sleepFor(duration); }
  bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const Predicate& predicate) override {
    if (deadline != TimePoint::max()) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++boundedWaits_;
      boundedWaitBegun_.notify_all();
    }
    return inner_.waitUntil(condition, lock, deadline, predicate);
  }

  // Waits (in real time, with the tests' patience) until a wait with a deadline has begun.
  bool waitForBoundedWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return boundedWaitBegun_.wait_for(lock, test_deadline::kPatience, [&] { return boundedWaits_ > 0; });
  }

 private:
  ManualClock& inner_;
  mutable std::atomic<int> countdown_{-1};
  std::mutex mutex_;
  std::condition_variable boundedWaitBegun_;
  int boundedWaits_ = 0;
};

TEST_F(DispatcherTest, AFailureOfTheLoopIsLoggedAndTheThreadCarriesOnAfterAPause) {
  auto log = std::make_shared<std::ostringstream>();
  dispatcher_.reset();
  ClockFailingOnce failing(clock_);
  {
    ScopedLogger logger(std::make_unique<LevelAwareLogger>(log.get(), LogSeverity::kDebug, TimePrecision::kSeconds));
    MetadataNotificationsDispatcher dispatcher(kRepeatDelay, failing);
    dispatcher.setHandler(recorder_.handler());
    ASSERT_TRUE(clock_.waitForPending(1));
    const Notification n = change(1, "");
    failing.armForSecondReading();  // the enqueue reads the clock first, then the thread fails
    dispatcher.enqueue(n);
    // Nothing queued has a repeat: the first wait with a deadline is the pause after the failure.
    ASSERT_TRUE(failing.waitForBoundedWait());
    ASSERT_TRUE(clock_.waitForPending(1));
    clock_.advance(MetadataNotificationsDispatcher::kFailurePause - 1ns);
    ASSERT_TRUE(clock_.waitForPending(1));
    EXPECT_TRUE(recorder_.handed().empty());
    clock_.advance(1ns);
    ASSERT_TRUE(recorder_.waitFor(1));
    ASSERT_TRUE(clock_.waitForPending(1));
    EXPECT_EQ((std::vector<Handed>{{n, t0_ + MetadataNotificationsDispatcher::kFailurePause}}), recorder_.handed());
  }
  // The pause is a wait that destruction ends, not a sleep.
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_NE(std::string::npos,
            log->str().find("[ERROR] Unexpected exception in MetadataNotificationsDispatcher: clock broke\n"))
      << log->str();
}

// Producers enqueue while the handler is replaced and the dispatcher finally destroyed with repeats
// pending, on the real clock. Each notification is handed on once, in its producer's order, plus at
// most one repeat.
TEST(DispatcherRaceTest, ConcurrentProducersHandlerChangesAndDestruction) {
  constexpr uint32_t kProducers = 3;
  constexpr uint32_t kPerProducer = 400;
  std::mutex mutex;
  std::condition_variable allSeen;
  std::map<uint32_t, int> calls;
  std::vector<uint32_t> lastOfProducer(kProducers, 0);
  bool ordered = true;
  auto handler = [&](const Notification& n) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t producer = n.inode / 100000;
    const uint32_t sequence = n.inode % 100000;
    if (++calls[n.inode] == 1) {
      ordered = ordered && sequence > lastOfProducer[producer];
      lastOfProducer[producer] = sequence;
    }
    if (calls.size() == kProducers * kPerProducer) {
      allSeen.notify_all();
    }
  };
  {
    MetadataNotificationsDispatcher dispatcher(1ms);
    dispatcher.setHandler(handler);
    // Swaps the handler as often as the producers enqueue, racing with them and the thread.
    std::thread swapper([&] {
      for (uint32_t i = 0; i < kProducers * kPerProducer; ++i) {
        dispatcher.setHandler(handler);
      }
    });
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (uint32_t i = 1; i <= kPerProducer; ++i) {
          dispatcher.enqueue(change(p * 100000 + i, i % 3 == 0 ? "" : "/dir" + std::to_string(i % 5)));
        }
      });
    }
    for (std::thread& producer : producers) {
      producer.join();
    }
    std::unique_lock<std::mutex> lock(mutex);
    const bool seen = allSeen.wait_for(lock, kPatience, [&] { return calls.size() == kProducers * kPerProducer; });
    lock.unlock();
    swapper.join();
    ASSERT_TRUE(seen);
  }
  EXPECT_TRUE(ordered);
  for (const auto& [inode, count] : calls) {
    EXPECT_LE(count, 2) << inode;
  }
}

}  // namespace

}  // namespace qar
