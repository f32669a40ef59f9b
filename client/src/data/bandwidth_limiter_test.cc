/*
 * Checks how the limiter turns its callers' demand into requests to its source, and who then
 * returns, sleeps or times out. The single-threaded tests pair a clock that jumps over sleeps with
 * a source that replays a script, so amounts asked, sleeps and outcomes can be compared exactly.
 * The queue tests run real threads on a ManualClock: callers are added one by one, and only then
 * is time advanced, the source released or the limiter disabled. Statistics are process-wide, so
 * each limiter gets a name of its own. The last tests drive the token bucket source, first
 * directly and then through a limiter.
 */
#include "data/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSecond = 1000000;  // microseconds
// As a count of microseconds this exceeds what nanoseconds can hold, so a grant carrying it
// exercises the limiter's saturating conversions.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A clock for one thread: a wait whose predicate does not hold jumps to its deadline at once and is
// recorded as a sleep, as is sleepFor. The test may set the time anywhere, backwards too.
class JumpingClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  void sleepFor(nanoseconds duration) override {
    sleeps_.push_back(duration);
    now_ += duration;
  }
  bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline,
                 const Predicate& predicate) override {
    // Tested before the jump, so a condition that already holds costs no time and leaves no entry
    // in sleeps_. The lock stays held throughout: with a single thread nobody else could change
    // the state meanwhile.
    if (predicate()) return true;
    if (deadline > now_) {
      sleeps_.push_back(deadline - now_);
      now_ = deadline;
    }
    return predicate();
  }
  void advance(nanoseconds d) { now_ += d; }
  void set(TimePoint t) { now_ = t; }
  const std::vector<nanoseconds>& sleeps() const { return sleeps_; }

 private:
  // An hour past the clock's zero, which leaves room for a test to set the time back.
  TimePoint now_{std::chrono::hours(1)};
  std::vector<nanoseconds> sleeps_;
};

// A script entry that makes request() throw an Exception with this text instead of returning a
// grant.
struct SourceFailure {
  std::string message;
};
using Scripted = std::variant<QosBandwidthGrant, SourceFailure>;

// Which caller thread is asking: set by QueuedCallers, -1 elsewhere.
thread_local int tCaller = -1;

// Hands out its script in order and records every amount asked; fails when the script runs out.
class ScriptedSource final : public BandwidthSource {
 public:
  explicit ScriptedSource(std::vector<Scripted> script) : script_(script.begin(), script.end()) {}

  QosBandwidthGrant request(const Caller& /*caller*/, uint64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the script is consulted, so a request that fails, or one more than the
    // script foresees, still shows up in asked().
    asked_.push_back(bytes);
    askers_.push_back(tCaller);
    if (script_.empty()) throw Exception("script ran out");
    // Copied out first, because pop_front() destroys the element.
    Scripted next = script_.front();
    script_.pop_front();
    if (auto* failure = std::get_if<SourceFailure>(&next)) throw Exception(failure->message);
    return std::get<QosBandwidthGrant>(next);
  }
  std::vector<uint64_t> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  std::vector<int> askers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return askers_;
  }

 private:
  // The limiter calls request() on the asking caller's thread without holding its own mutex, while
  // the test thread reads the records; mutable lets the const getters lock too.
  mutable std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<uint64_t> asked_;
  std::vector<int> askers_;
};

// The limiter uses `retryAfter` only when `granted` differs from the amount asked. An exact grant
// clears the retry time, so the default here matters only for short or excess grants.
QosBandwidthGrant grant(uint64_t granted, uint64_t validity = kSecond, uint64_t window = kSecond,
                        uint64_t retryAfter = kSecond) {
  return QosBandwidthGrant{0, granted, validity, window, retryAfter};
}

// Relies on registerCounter() handing back the counter already registered under that name, so this
// reads the one the limiter increments.
uint64_t counter(const std::string& name) { return UsageStats::getInstance().registerCounter(name).load(); }

// Counters are never removed, so a limiter that reused a name would start from the counts of an
// earlier one. The running number keeps expected values absolute.
std::string uniqueName(const std::string& base) {
  static std::atomic<int> next{0};
  return base + std::to_string(next++);
}

struct Call {
  uint64_t bytes;
  milliseconds deadline;          // from the time of the call
  milliseconds advanceBefore{0};  // the clock moves this far before the call
};

struct LimiterCase {
  const char* name;
  std::vector<Scripted> script;
  std::vector<Call> calls;
  std::vector<uint64_t> asked;
  std::vector<std::string> outcomes;  // "" for a return, else the TimeoutException's text
  std::vector<nanoseconds> sleeps{};
  uint64_t failures = 0;  // "bandwidthRequests.failed" afterwards
  std::string warning{};  // a text the log must hold
};

class BandwidthLimiterCaseTest : public ::testing::TestWithParam<LimiterCase> {};

// Calls run one after another on this thread, so each finds an empty queue and either takes from a
// leftover grant at once or becomes the head. Queueing behind another caller needs the threaded
// tests below.
TEST_P(BandwidthLimiterCaseTest, AsksSleepsAndEndsAsScripted) {
  const LimiterCase& c = GetParam();
  JumpingClock clock;
  auto source = std::make_shared<ScriptedSource>(c.script);
  const std::string name = uniqueName("case");
  std::ostringstream log;
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kDebug, TimePrecision::kSeconds));
  BandwidthLimiter limiter(name, source, clock);
  std::vector<std::string> outcomes;
  for (const Call& call : c.calls) {
    clock.advance(call.advanceBefore);
    try {
      // The deadline is computed after the clock has moved by advanceBefore, so that advance uses
      // up none of the call's time.
      limiter.wait(Caller::client(), call.bytes, clock.now() + call.deadline);
      outcomes.push_back("");
    } catch (const TimeoutException& e) {
      outcomes.push_back(e.what());
    }
  }
  EXPECT_EQ(source->asked(), c.asked);
  EXPECT_EQ(outcomes, c.outcomes);
  // Moves made by advance() are not recorded, so these are the limiter's own sleeps, such as the
  // 500 ms until a retry time.
  EXPECT_EQ(clock.sleeps(), c.sleeps);
  EXPECT_EQ(counter("BandwidthLimiter." + name + ".bandwidthRequests.failed"), c.failures);
  EXPECT_NE(log.str().find(c.warning), std::string::npos) << log.str();
}

// The text for a caller that reached the head. One that times out while still queued gets the
// shorter text without "to be granted".
const std::string kGranted = "Reached timeout while waiting for bandwidth to be granted";

// Demand example: the first case asks for 1 MiB, then for 2 MiB, because the first request is
// still inside the 1 s window. Leftover example: of 3 MiB granted, the first call takes 1 and the
// second takes 1 without asking; the third comes 2 s later, when the last 1 MiB has expired and
// both past requests have left the window, so it asks for just 1 MiB. A retry time beyond the
// deadline throws immediately, hence no sleep is expected in those cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandwidthLimiterCaseTest,
    ::testing::Values(
        LimiterCase{"PastRequestsCountTowardsTheNextDemand",
                    {grant(kMiB), grant(2 * kMiB)},
                    {{kMiB, seconds(5)}, {kMiB, seconds(5)}},
                    {kMiB, 2 * kMiB},
                    {"", ""}},
        LimiterCase{"ANothingGrantWithARetryPastTheDeadlineEndsTheWait",
                    {grant(0, kSecond, kSecond, 500000)},
                    {{kMiB, milliseconds(100)}},
                    {kMiB},
                    {kGranted}},
        LimiterCase{"ANothingGrantIsRetriedAfterItsRetryTime",
                    {grant(0, kSecond, kSecond, 500000), grant(kMiB)},
                    {{kMiB, seconds(2)}},
                    {kMiB, kMiB},
                    {""},
                    {milliseconds(500)}},
        LimiterCase{"AFailingSourceIsAskedAgainASecondLater",
                    {SourceFailure{"master gone"}, grant(kMiB)},
                    {{kMiB, seconds(5)}},
                    {kMiB, kMiB},
                    {""},
                    {seconds(1)},
                    1,
                    "[WARNING] Failed to request bandwidth: master gone; will retry"},
        LimiterCase{"ALeftoverGrantServesTheNextCallerUntilItsValidityEnds",
                    {grant(3 * kMiB, kSecond, kSecond, 0), grant(kMiB)},
                    {{kMiB, seconds(5)}, {kMiB, seconds(5)}, {kMiB, seconds(5), seconds(2)}},
                    {kMiB, kMiB},
                    {"", "", ""}},
        LimiterCase{"AZeroByteWaitAsksNothing", {}, {{0, seconds(1)}}, {}, {""}},
        LimiterCase{"AHugeValidityNeverEnds",
                    {grant(2 * kMiB, kMax, kSecond, 0)},
                    {{kMiB, seconds(5)}, {kMiB, seconds(5), std::chrono::hours(24 * 365)}},
                    {kMiB},
                    {"", ""}},
        LimiterCase{"AHugeRetryTimeEndsTheWaitAtOnce",
                    {grant(0, kSecond, kSecond, kMax)},
                    {{kMiB, seconds(10)}},
                    {kMiB},
                    {kGranted}},
        LimiterCase{"AHugeWindowKeepsEveryPastRequest",
                    {grant(kMiB, kSecond, kMax), grant(2 * kMiB)},
                    {{kMiB, seconds(5)}, {kMiB, seconds(5), std::chrono::hours(24 * 365)}},
                    {kMiB, 2 * kMiB},
                    {"", ""}}),
    [](const ::testing::TestParamInfo<LimiterCase>& info) { return std::string(info.param.name); });

TEST(BandwidthLimiterTest, GetInfoReportsThePastSecondAsThroughput) {
  JumpingClock clock;
  auto source = std::make_shared<ScriptedSource>(std::vector<Scripted>{grant(kMiB), grant(3 * kMiB)});
  BandwidthLimiter limiter(uniqueName("info"), source, clock);
  limiter.wait(Caller::client(), kMiB, clock.now() + seconds(1));
  clock.advance(milliseconds(400));
  // Asks for 3 MiB, its own 2 plus the 1 MiB from 400 ms ago, which the second scripted grant
  // matches exactly.
  limiter.wait(Caller::client(), 2 * kMiB, clock.now() + seconds(1));
  BandwidthLimiterInfo info = limiter.getInfo();
  EXPECT_EQ(info.requestsWaiting, 0u);
  EXPECT_EQ(info.bytesWaiting, 0u);
  EXPECT_EQ(info.pastRequestsBytes, 3 * kMiB);
  // The window is 1 s, so the rate equals the byte count.
  EXPECT_DOUBLE_EQ(info.throughput, 3.0 * kMiB);
  // At 1.1 s the cut-off is 0.1 s: the request made at 0 s drops out and the one made at 0.4 s
  // stays.
  clock.advance(milliseconds(700));  // the first request leaves the window
  info = limiter.getInfo();
  EXPECT_EQ(info.pastRequestsBytes, 2 * kMiB);
  EXPECT_DOUBLE_EQ(info.throughput, 2.0 * kMiB);
}

TEST(BandwidthLimiterTest, ManyPastRequestsLeaveTheWindowOldestFirst) {
  JumpingClock clock;
  // Valid for 100 s and far larger than the total taken, so only the first wait reaches the source
  // and the rest exercise the record of past requests.
  auto source = std::make_shared<ScriptedSource>(std::vector<Scripted>{grant(uint64_t{1} << 40, 100 * kSecond)});
  BandwidthLimiter limiter(uniqueName("window"), source, clock);
  for (int i = 0; i < 40; ++i) limiter.wait(Caller::client(), 1000, clock.now() + seconds(1));
  EXPECT_EQ(limiter.getInfo().pastRequestsBytes, 40000u);
  clock.advance(milliseconds(600));
  // With these there are 65 entries. The ring starts at 16 and doubles at the 17th, 33rd and 65th,
  // so the sums also check that growing keeps entries and their order.
  for (int i = 0; i < 25; ++i) limiter.wait(Caller::client(), 10, clock.now() + seconds(1));
  EXPECT_EQ(limiter.getInfo().pastRequestsBytes, 40250u);
  clock.advance(milliseconds(600));
  // Now at 1.2 s with a cut-off of 0.2 s: the 40 requests of 1000 bytes leave and the 25 of 10
  // bytes, made at 0.6 s, remain.
  EXPECT_EQ(limiter.getInfo().pastRequestsBytes, 250u);
  for (int i = 0; i < 50; ++i) limiter.wait(Caller::client(), 1, clock.now() + seconds(1));
  EXPECT_EQ(limiter.getInfo().pastRequestsBytes, 300u);
  EXPECT_EQ(source->asked(), std::vector<uint64_t>{1000});
}

TEST(BandwidthLimiterTest, StatisticsAreNamedAfterTheLimiter) {
  JumpingClock clock;
  auto source = std::make_shared<ScriptedSource>(
      std::vector<Scripted>{grant(kMiB / 2, kSecond, kSecond, 200000), grant(kMiB)});
  // The second request asks the head's whole size again, so a grant of it satisfies.
  const std::string name = uniqueName("stats");
  BandwidthLimiter limiter(name, source, clock);
  // The head takes the half MiB from the first grant and sleeps 200 ms, which counts as throttled.
  // It then asks again and needs only half of the second grant.
  limiter.wait(Caller::client(), kMiB, clock.now() + seconds(1));
  const std::string prefix = "BandwidthLimiter." + name + ".";
  EXPECT_EQ(counter(prefix + "bandwidthRequests.total"), 2u);
  EXPECT_EQ(counter(prefix + "bandwidthRequests.satisfied"), 1u);
  EXPECT_EQ(counter(prefix + "bandwidthRequests.not-satisfied"), 1u);
  EXPECT_EQ(counter(prefix + "bandwidthRequests.failed"), 0u);
  EXPECT_EQ(counter(prefix + "throttled"), 1u);
  const auto watches = WatchStats::getInstance().getMap();
  EXPECT_TRUE(watches.count("BandwidthLimiter." + name + ".requests.queued"));
  EXPECT_TRUE(watches.count("BandwidthLimiter." + name + ".requests.sleeping"));
}

// Threads that wait on one limiter, started one at a time so that their arrival order is known.
class QueuedCallers {
 public:
  QueuedCallers(BandwidthLimiter& limiter, ManualClock& clock) : limiter_(limiter), clock_(clock) {}
  // Joins even when a failed ASSERT leaves the test early, since destroying a joinable std::thread
  // terminates the process. Declare this object after the limiter and the clock, so that it is
  // destroyed before them.
  ~QueuedCallers() { join(); }

  // Starts a caller and returns once it (and every earlier one that blocks in the clock) blocks in
  // the clock; one that blocks elsewhere (`inClock` false) is not waited for.
  bool add(uint64_t bytes, milliseconds deadline, bool inClock = true) {
    const size_t index = threads_.size();
    // Fixed on the test's thread, so a slow thread start cannot shift the deadline.
    const Clock::TimePoint at = clock_.now() + deadline;
    threads_.emplace_back([this, index, bytes, at] {
      // Set inside the new thread because the variable is thread_local. The source runs on the
      // same thread and records it as the asker.
      tCaller = static_cast<int>(index);
      std::string outcome;
      try {
        limiter_.wait(Caller::client(), bytes, at);
      } catch (const TimeoutException& e) {
        outcome = e.what();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Entries appear in the order the threads get here, which scheduling may make differ from
      // the order they were served in. Compare after sorting, or by index.
      finished_.push_back({index, outcome});
      done_.notify_all();
    });
    if (!inClock) return true;
    // The expected number of blocked callers only grows, so add all callers before letting any of
    // them leave the clock.
    return clock_.waitForBlocked(++inClock_);
  }
  // Joins the callers; those still waiting after a real-time limit fail the test and are let go by
  // disabling the limiter, so that a fault cannot hang the test.
  void join() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_.wait_for(lock, seconds(30), [&] { return finished_.size() == threads_.size(); })) {
        ADD_FAILURE() << "callers still waiting: " << threads_.size() - finished_.size();
        // Callers let go by disable() need this mutex to record their outcome, so it must not be
        // held while they are released and joined.
        lock.unlock();
        limiter_.disable();
      }
    }
    for (std::thread& t : threads_) {
      // A second call, such as the destructor's after an explicit join(), finds nothing left to
      // join.
      if (t.joinable()) t.join();
    }
  }
  // Waits (in real time, at most 30 s) until `count` callers have finished; false when they did not.
  bool waitForFinished(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, seconds(30), [&] { return finished_.size() >= count; });
  }
  std::vector<std::pair<size_t, std::string>> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  BandwidthLimiter& limiter_;
  ManualClock& clock_;
  std::vector<std::thread> threads_;
  size_t inClock_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::pair<size_t, std::string>> finished_;
};

TEST(BandwidthLimiterTest, AQueuedCallerPastItsDeadlineLeavesNoDemand) {
  ManualClock clock;
  // The head gets nothing and sleeps a minute before it may ask again.
  auto source = std::make_shared<ScriptedSource>(std::vector<Scripted>{grant(0, kSecond, kSecond, 60 * kSecond)});
  BandwidthLimiter limiter(uniqueName("queued"), source, clock);
  QueuedCallers callers(limiter, clock);
  // The deadline lies beyond the 60 s retry time. Otherwise the head would throw at once instead
  // of sleeping and holding the queue.
  ASSERT_TRUE(callers.add(kMiB, milliseconds(120000)));
  ASSERT_TRUE(callers.add(2 * kMiB, milliseconds(1000)));
  EXPECT_EQ(limiter.getInfo().bytesWaiting, 3 * kMiB);
  clock.advance(seconds(1));
  ASSERT_TRUE(clock.waitForPending(1));  // only the head still sleeps
  ASSERT_TRUE(callers.waitForFinished(1));
  ASSERT_EQ(callers.finished().size(), 1u);
  EXPECT_EQ(callers.finished()[0], (std::pair<size_t, std::string>{1, "Reached timeout while waiting for bandwidth"}));
  // The timed-out caller took its 2 MiB back out of the demand, leaving the head's 1 MiB.
  EXPECT_EQ(limiter.getInfo().bytesWaiting, kMiB);
  EXPECT_EQ(limiter.getInfo().requestsWaiting, 1u);
  limiter.disable();
  callers.join();
  // The head asked before the second caller came.
  EXPECT_EQ(source->asked(), std::vector<uint64_t>{kMiB});
}

// The order of the hand-over itself is what SixteenThreadsAreServedInArrivalOrder shows.
TEST(BandwidthLimiterTest, DisableReleasesEveryWaiterWithoutTimePassing) {
  ManualClock clock;
  auto source = std::make_shared<ScriptedSource>(std::vector<Scripted>{grant(0, kSecond, kSecond, 60 * kSecond)});
  BandwidthLimiter limiter(uniqueName("disable"), source, clock);
  QueuedCallers callers(limiter, clock);
  // Only caller 0 asks the source and sleeps until the retry time; the other three wait behind it.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(callers.add(kMiB, milliseconds(120000)));
  limiter.disable();
  callers.join();
  std::vector<std::pair<size_t, std::string>> finished = callers.finished();
  std::sort(finished.begin(), finished.end());
  const std::vector<std::pair<size_t, std::string>> expected{{0, ""}, {1, ""}, {2, ""}, {3, ""}};
  EXPECT_EQ(finished, expected);
  limiter.wait(Caller::client(), kMiB, clock.now());  // a later caller passes without asking, even at its deadline
  EXPECT_EQ(source->asked().size(), 1u);
}

// A source whose calls block until the test lets them return, each with a grant of nothing.
class BlockingSource final : public BandwidthSource {
 public:
  QosBandwidthGrant request(const Caller&, uint64_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so waitForEntered() and release() can run meanwhile. released_
    // stays true, so a later call would return at once, and the time limit keeps a failed test
    // from hanging.
    changed_.wait_for(lock, seconds(30), [&] { return released_; });
    return grant(0, kSecond, kSecond, kSecond);
  }
  bool waitForEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(30), [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(BandwidthLimiterTest, AfterDisableTheWaitersLeaveBehindAHeadThatIsAskingTheSource) {
  ManualClock clock;
  auto source = std::make_shared<BlockingSource>();
  BandwidthLimiter limiter(uniqueName("disableasking"), source, clock);
  QueuedCallers callers(limiter, clock);
  // This caller blocks in the source rather than in the clock, so add() must not wait for it
  // there. waitForEntered() makes sure instead that it is the head before the others arrive.
  ASSERT_TRUE(callers.add(kMiB, milliseconds(60000), /*inClock=*/false));
  ASSERT_TRUE(source->waitForEntered());
  ASSERT_TRUE(callers.add(kMiB, milliseconds(60000)));
  ASSERT_TRUE(callers.add(kMiB, milliseconds(60000)));
  limiter.disable();
  // Nobody overtakes the head: both still wait behind it until its call returns.
  EXPECT_EQ(limiter.getInfo().requestsWaiting, 3u);
  // The call returns nothing, but the head finds the limiter disabled, stops asking and, on
  // leaving, serves both followers.
  source->release();
  ASSERT_TRUE(callers.waitForFinished(3));
  std::vector<std::pair<size_t, std::string>> finished = callers.finished();
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::pair<size_t, std::string>>{{0, ""}, {1, ""}, {2, ""}}));
  EXPECT_EQ(limiter.getInfo().requestsWaiting, 0u);
}

TEST(BandwidthLimiterTest, SixteenThreadsAreServedInArrivalOrder) {
  ManualClock clock;
  constexpr int kThreads = 16;
  // The first caller is refused until all have queued; then every grant covers one caller, and as
  // it is short of the demand with no retry time, each new head asks once for its own bytes.
  std::vector<Scripted> script{grant(0, kSecond, kSecond, kSecond)};
  for (int i = 0; i < kThreads; ++i) script.push_back(grant(kMiB, kSecond, kSecond, 0));
  auto source = std::make_shared<ScriptedSource>(script);
  BandwidthLimiter limiter(uniqueName("fifo"), source, clock);
  QueuedCallers callers(limiter, clock);
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(callers.add(kMiB, milliseconds(60000)));
  clock.advance(seconds(1));
  callers.join();
  // Caller 0 asks twice, first when refused and again after its 1 s sleep; after that each caller
  // asks once as it becomes head.
  std::vector<int> expected{0};
  for (int i = 0; i < kThreads; ++i) expected.push_back(i);
  EXPECT_EQ(source->askers(), expected);
  for (const auto& [index, outcome] : callers.finished()) EXPECT_EQ(outcome, "") << index;
  // The second request reports the demand of the whole queue, 16 callers of 1 MiB each, although
  // its grant covers just one.
  EXPECT_EQ(source->asked().at(1), kThreads * kMiB);
}

TEST(BandwidthLimiterTest, ALeavingHeadServesTheWaitersItsLeftoverCovers) {
  ManualClock clock;
  auto source = std::make_shared<ScriptedSource>(
      std::vector<Scripted>{grant(0, kSecond, kSecond, kSecond), grant(4 * kMiB, 10 * kSecond, kSecond, 0),
                            grant(6 * kMiB, 10 * kSecond)});
  BandwidthLimiter limiter(uniqueName("leftover"), source, clock);
  QueuedCallers callers(limiter, clock);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(callers.add(kMiB, milliseconds(60000)));
  ASSERT_TRUE(callers.add(2 * kMiB, milliseconds(60000)));  // more than the leftover: it asks
  clock.advance(seconds(1));
  callers.join();
  // Caller 0 takes 1 MiB of the 4 granted and on leaving hands the other 3 to callers 1 to 3, who
  // therefore never ask. Caller 4 finds nothing left and asks for itself.
  EXPECT_EQ(source->askers(), (std::vector<int>{0, 0, 4}));
  // The first request came before anyone else had queued. The second covers 4 callers of 1 MiB and
  // one of 2; the third is the 4 MiB just served plus caller 4's own 2.
  EXPECT_EQ(source->asked(), (std::vector<uint64_t>{kMiB, 6 * kMiB, 6 * kMiB}));
  for (const auto& [index, outcome] : callers.finished()) EXPECT_EQ(outcome, "") << index;
  EXPECT_EQ(callers.finished().size(), 5u);
  const BandwidthLimiterInfo info = limiter.getInfo();
  EXPECT_EQ(info.requestsWaiting, 0u);
  EXPECT_EQ(info.pastRequestsBytes, 6 * kMiB);
}

TEST(TokenBucketBandwidthSourceTest, RoundsHalvesAwayFromZero) {
  JumpingClock clock;
  TokenBucketBandwidthSource source(clock, /*rate=*/1, /*budgetCeil=*/100, /*initialBudget=*/0);
  const struct {
    milliseconds advance;
    uint64_t granted;
  } steps[] = {{milliseconds(2500), 3}, {milliseconds(500), 1}, {milliseconds(400), 0}, {milliseconds(1600), 2}};
  for (const auto& step : steps) {
    clock.advance(step.advance);
    // Asks for more than the bucket holds, so the partial grant is whatever has accrued.
    EXPECT_EQ(source.request(Caller::client(), 100), (QosBandwidthGrant{0, step.granted, kSecond, kSecond, kSecond}))
        << step.advance.count();
  }
}

TEST(TokenBucketBandwidthSourceTest, ABackwardClockIsASourceFailure) {
  JumpingClock clock;
  auto source = std::make_shared<TokenBucketBandwidthSource>(clock, 1000, 1000, 0);
  const std::string name = uniqueName("backward");
  std::ostringstream log;
  ScopedLogger logger(std::make_unique<LevelAwareLogger>(&log, LogSeverity::kDebug, TimePrecision::kSeconds));
  BandwidthLimiter limiter(name, source, clock);
  const Clock::TimePoint start = clock.now();
  // Must come after the source is built, since the bucket takes its starting time from the clock
  // then.
  clock.set(start - seconds(1));
  // Refused while the clock is behind the bucket, granted once it has caught up and refilled.
  limiter.wait(Caller::client(), 500, start + seconds(3));
  EXPECT_EQ(counter("BandwidthLimiter." + name + ".bandwidthRequests.failed"), 1u);
  EXPECT_EQ(counter("BandwidthLimiter." + name + ".bandwidthRequests.satisfied"), 1u);
  EXPECT_NE(log.str().find("Failed to request bandwidth: TokenBucket clock is not steady!; will retry"),
            std::string::npos)
      << log.str();
}

}  // namespace
}  // namespace qar
