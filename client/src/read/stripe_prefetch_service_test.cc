#include "read/stripe_prefetch_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "master/master_client.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using test_deadline::finishesInTime;
using test_deadline::kPatience;

// What a scripted reader's next doPrefetch call does.
enum class Step {
  kMore,  // returns true
  kDone,  // returns false
  kThrow,
  kHold,  // waits until the gate opens, then returns false
  kHoldThenMore,
};

// Held doPrefetch calls wait here until the test opens it (with a real-time limit, so that a service
// that never lets them go fails instead of hanging).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false when the gate stayed shut past the limit.
  bool passThrough() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    const bool opened = changed_.wait_for(lock, test_deadline::kPatience, [&] { return open_; });
    --held_;
    return opened;
  }
  // Waits until `count` calls are held at once.
  bool waitForHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_deadline::kPatience, [&] { return held_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0;
};

// A reader whose doPrefetch answers from a script (false once the script is used up) and records how
// it was called.
class ScriptedReader : public FileReader {
 public:
  ScriptedReader(MasterClient& master, std::deque<Step> script, Gate& gate, Clock& clock)
      : FileReader(master, "/scripted", 1, 1, clock), script_(std::move(script)), gate_(gate) {}

  ReadResult readData(uint64_t, uint64_t, uint64_t, uint8_t*, Timeout) override { return {0, true}; }
  FileReaderInfo getInfo() const override { return {}; }

  bool doPrefetch(const std::chrono::microseconds& maxTime) override {
    Step step = Step::kDone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      maxConcurrent_ = std::max(maxConcurrent_, ++running_);
      threads_.insert(std::this_thread::get_id());
      maxTimes_.insert(maxTime);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    if ((step == Step::kHold || step == Step::kHoldThenMore) && !gate_.passThrough()) {
      gaveUp_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      ++returned_;
    }
    if (step == Step::kThrow) {
      throw std::runtime_error("chunkservers went away");
    }
    return step == Step::kMore || step == Step::kHoldThenMore;
  }

  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int returned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
  }
  int maxConcurrent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxConcurrent_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::set<std::chrono::microseconds> maxTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxTimes_;
  }
  bool gaveUp() const { return gaveUp_; }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  Gate& gate_;
  int calls_ = 0;
  int returned_ = 0;
  int running_ = 0;
  int maxConcurrent_ = 0;
  std::set<std::thread::id> threads_;
  std::set<std::chrono::microseconds> maxTimes_;
  std::atomic<bool> gaveUp_{false};
};

constexpr std::chrono::microseconds kPrefetchTime{1'234'567};

// One service and its scripted readers.
struct Scenario {
  Scenario(uint32_t workers, const std::vector<std::deque<Step>>& scripts, Clock& clock)
      : service(std::make_unique<StripePrefetchService>(workers, kPrefetchTime, clock)) {
    for (const auto& script : scripts) {
      readers.push_back(std::make_shared<ScriptedReader>(master, script, gate, clock));
    }
  }

  void request(size_t reader) { service->requestPrefetching(readers[reader]); }
  // Waits until no reader is queued any more.
  bool waitUntilDrained() {
    return service->waitForQueuedReaders(0, kPatience);
  }

  MasterClient master{[] {}};
  Gate gate;
  std::vector<std::shared_ptr<ScriptedReader>> readers;
  std::unique_ptr<StripePrefetchService> service;
};

struct ServiceCase {
  std::string name;
  uint32_t workers;
  std::vector<std::deque<Step>> scripts;
  std::function<void(Scenario&)> drive;
  // doPrefetch calls per reader, in ascending order (which reader a worker reaches first is not fixed).
  std::vector<int> calls;
  // Distinct worker threads that ran doPrefetch.
  size_t threads;
};

TEST(StripePrefetchServiceTest, SchedulingCases) {
  const std::vector<ServiceCase> cases = {
      {"a reader asked again while its doPrefetch runs is driven once more although it answered false",
       1,
       {{Step::kHold, Step::kDone}},
       [](Scenario& s) {
         s.request(0);
         ASSERT_TRUE(s.gate.waitForHeld(1));
         s.request(0);
         s.request(0);
         EXPECT_EQ(1u, s.service->queuedReaderCount());
         s.gate.open();
         ASSERT_TRUE(s.waitUntilDrained());
       },
       {2},
       1},
      {"a reader asked again while it waits in the queue is not queued twice",
       1,
       {{Step::kHold}, {Step::kDone, Step::kDone}},
       [](Scenario& s) {
         s.request(0);
         ASSERT_TRUE(s.gate.waitForHeld(1));  // the only worker is busy
         s.request(1);
         s.request(1);
         EXPECT_EQ(2u, s.service->queuedReaderCount());
         s.gate.open();
         ASSERT_TRUE(s.waitUntilDrained());
       },
       {1, 1},
       1},
      {"a reader that keeps answering true is driven by one worker while the others sleep",
       5,
       {{Step::kMore, Step::kMore, Step::kMore, Step::kMore, Step::kMore, Step::kMore, Step::kMore, Step::kMore,
         Step::kMore, Step::kMore, Step::kMore, Step::kMore, Step::kDone}},
       [](Scenario& s) {
         s.request(0);
         ASSERT_TRUE(s.waitUntilDrained());
       },
       {13},
       1},
      {"two readers and five workers: both are driven at once, by two workers",
       5,
       {{Step::kHold}, {Step::kHold}},
       [](Scenario& s) {
         s.request(0);
         s.request(1);
         ASSERT_TRUE(s.gate.waitForHeld(2));
         s.gate.open();
         ASSERT_TRUE(s.waitUntilDrained());
       },
       {1, 1},
       2},
      {"a reader whose doPrefetch throws leaves the queue silently and can be queued again",
       1,
       {{Step::kThrow}},
       [](Scenario& s) {
         s.request(0);
         ASSERT_TRUE(s.waitUntilDrained());
         EXPECT_EQ(1, s.readers[0]->calls());
         s.request(0);
         ASSERT_TRUE(s.waitUntilDrained());
       },
       {2},
       1},
      {"without workers readers are queued, never driven, and released at destruction",
       0,
       {{Step::kMore}, {Step::kMore}},
       [](Scenario& s) {
         s.request(0);
         s.request(1);
         s.request(0);
         EXPECT_EQ(2u, s.service->queuedReaderCount());
         EXPECT_EQ(2, s.readers[0].use_count());
       },
       {0, 0},
       0},
      {"shutdown lets three running calls finish, joins, and keeps the queue until destruction",
       3,
       {{Step::kHoldThenMore}, {Step::kHoldThenMore}, {Step::kHoldThenMore}, {Step::kHoldThenMore}},
       [](Scenario& s) {
         for (size_t i = 0; i < s.readers.size(); ++i) {
           s.request(i);
         }
         ASSERT_TRUE(s.gate.waitForHeld(3));
         auto stopped = std::async(std::launch::async, [&] { s.service->shutdown(); });
         // The running calls end only once the workers are told to stop, so none starts another.
         ASSERT_TRUE(s.service->waitForShutDown(kPatience));
         s.gate.open();
         ASSERT_TRUE(test_deadline::isReadyInTime(stopped));
         int returned = 0;
         for (const auto& reader : s.readers) {
           returned += reader->returned();
           EXPECT_EQ(2, reader.use_count());
         }
         EXPECT_EQ(3, returned);
         EXPECT_EQ(4u, s.service->queuedReaderCount());
       },
       {0, 1, 1, 1},
       3},
  };

  ManualClock clock;
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    std::vector<std::shared_ptr<ScriptedReader>> readers;
    std::set<std::thread::id> threads;
    {
      ScopedLogger logger(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kDebug, TimePrecision::kSeconds));
      Scenario scenario(c.workers, c.scripts, clock);
      c.drive(scenario);
      scenario.service.reset();
      readers = scenario.readers;
    }
    std::vector<int> calls;
    for (const auto& reader : readers) {
      calls.push_back(reader->calls());
      EXPECT_LE(reader->maxConcurrent(), 1) << "one worker per reader at a time";
      EXPECT_FALSE(reader->gaveUp());
      if (reader->calls() > 0) {
        EXPECT_EQ(std::set<std::chrono::microseconds>{kPrefetchTime}, reader->maxTimes());
      }
      // Only the test holds the reader once the service is gone.
      EXPECT_EQ(1, reader.use_count());
      threads.merge(reader->threads());
    }
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.threads, threads.size());
    EXPECT_EQ("", log.str());
  }
}

// After an unexpected failure of its loop a worker pauses on the clock, and a read that queues its
// reader meanwhile does not wait for the pause.
TEST(StripePrefetchServiceTest, AWorkerPausingAfterAFailureDoesNotHoldUpRequests) {
  ManualClock clock;
  MasterClient master{[] {}};
  Gate gate;
  auto first = std::make_shared<ScriptedReader>(master, std::deque<Step>{Step::kDone}, gate, clock);
  auto second = std::make_shared<ScriptedReader>(master, std::deque<Step>{Step::kDone}, gate, clock);
  std::ostringstream log;
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kDebug, TimePrecision::kSeconds));
  StripePrefetchService service(1, kPrefetchTime, clock);

  std::atomic<bool> armed{true};
  service.setLoopFaultHook([&] {
    if (armed.exchange(false)) {
      throw std::runtime_error("injected loop failure");
    }
  });
  // The worker fails at its next pass: at once, or after driving the first reader.
  service.requestPrefetching(first);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_FALSE(armed);

  ASSERT_TRUE(finishesInTime([&] { service.requestPrefetching(second); }, 10s));
  EXPECT_EQ(0, second->calls());
  clock.advance(StripePrefetchService::kFailurePause - 1ns);
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(0, second->calls());
  clock.advance(1ns);
  ASSERT_TRUE(service.waitForQueuedReaders(0, kPatience));
  EXPECT_EQ(1, first->calls());
  EXPECT_EQ(1, second->calls());
  // The pause is a wait that a shutdown ends, not a sleep.
  EXPECT_TRUE(clock.sleeps().empty());
  service.shutdown();
  EXPECT_NE(std::string::npos,
            log.str().find("[ERROR] Unexpected exception in StripePrefetchService worker thread: injected loop failure\n"))
      << log.str();
}

// A shutdown does not wait for the workers' pauses after a failure: on a clock that never moves it
// still returns.
TEST(StripePrefetchServiceTest, ShutdownCutsTheFailurePausesShort) {
  ManualClock clock;
  MasterClient master{[] {}};
  Gate gate;
  std::ostringstream log;
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kDebug, TimePrecision::kSeconds));
  StripePrefetchService service(2, kPrefetchTime, clock);
  std::atomic<int> failures{0};
  service.setLoopFaultHook([&] {
    ++failures;
    throw std::runtime_error("injected loop failure");
  });
  // The hook runs at the start of a pass: a worker that was already waiting for readers fails after
  // driving one. Either way both end up in their failure pause, where the clock holds them.
  service.requestPrefetching(std::make_shared<ScriptedReader>(master, std::deque<Step>{Step::kDone}, gate, clock));
  service.requestPrefetching(std::make_shared<ScriptedReader>(master, std::deque<Step>{Step::kDone}, gate, clock));
  ASSERT_TRUE(clock.waitForPending(2));
  ASSERT_TRUE(finishesInTime([&] { service.shutdown(); }, 10s));
  EXPECT_TRUE(service.isShutDown());
  EXPECT_EQ(2, failures.load());
  EXPECT_NE(std::string::npos,
            log.str().find("[ERROR] Unexpected exception in StripePrefetchService worker thread: injected loop failure\n"))
      << log.str();
}

// Readers queued from many threads while their reads race the workers: every request is followed by
// at least one doPrefetch call that started after it, and nothing is lost or driven twice at once.
TEST(StripePrefetchServiceTest, ConcurrentRequestsAreNeverLost) {
  constexpr int kReaders = 6;
  constexpr int kRequestsPerThread = 300;
  MasterClient master{[] {}};
  Gate gate;
  gate.open();
  std::vector<std::shared_ptr<ScriptedReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_shared<ScriptedReader>(
        master, std::deque<Step>(50, i % 2 == 0 ? Step::kMore : Step::kDone), gate, realClock()));
  }
  StripePrefetchService service(5, kPrefetchTime);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        service.requestPrefetching(readers[(t + i) % kReaders]);
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  // Each request was either new (and is driven) or found its reader queued; the last request of every
  // reader is followed by a call that began after it, so the queue drains only once all are served.
  const std::vector<int> before = [&] {
    std::vector<int> calls;
    for (const auto& reader : readers) {
      calls.push_back(reader->calls());
    }
    return calls;
  }();
  for (const auto& reader : readers) {
    service.requestPrefetching(reader);
  }
  ASSERT_TRUE(service.waitForQueuedReaders(0, kPatience));
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_GT(readers[i]->calls(), before[i]) << i;
    EXPECT_EQ(1, readers[i]->maxConcurrent()) << i;
  }
}

}  // namespace

}  // namespace qar
