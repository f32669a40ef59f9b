#include "metadata/timed_out_lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/deadline_test_util.h"

namespace qar {

class TimedOutLookupsTestPeer {
 public:
  explicit TimedOutLookupsTestPeer(TimedOutLookups& lookups) : lookups_(lookups) {}
  Mutex& mutex() { return lookups_.mutex_; }

 private:
  TimedOutLookups& lookups_;
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kTimeout{5};

// Each path keeps a run of its own, a path whose run is over is forgotten, and an answer ends a run.
TEST(TimedOutLookupsTest, KeepsARunPerPathAndForgetsPathsWhoseRunIsOver) {
  const Clock::TimePoint t = Clock::TimePoint() + seconds(100);
  TimedOutLookups lookups(kTimeout);
  const TimedOutCalls::Allowance first = lookups.allowance("/a", t);
  EXPECT_EQ(first.time, kTimeout);
  lookups.noteTimedOut("/a", first, t + kTimeout);
  EXPECT_EQ(lookups.allowance("/a", t + kTimeout).time, TimedOutCalls::kProbe);
  EXPECT_EQ(lookups.allowance("/b", t + kTimeout).time, kTimeout);
  EXPECT_EQ(lookups.allowance("/A", t + kTimeout).time, kTimeout);  // the key is the path as given

  // "/b" times out 2 s later: the run of "/a" is over by then, and "/a" goes from the table.
  lookups.noteTimedOut("/b", TimedOutCalls::Allowance{kTimeout, true}, t + kTimeout + seconds(2));
  EXPECT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups.allowance("/a", t + kTimeout + seconds(2)).time, kTimeout);

  lookups.noteAnswered("/b");
  EXPECT_EQ(lookups.size(), 0u);
  EXPECT_EQ(lookups.allowance("/b", t + kTimeout + seconds(2)).time, kTimeout);
}

// With nothing recorded, a lookup's calls pass by the mutex: they return while another thread holds
// it.
TEST(TimedOutLookupsTest, WithNothingRecordedTheCallsTakeNoLock) {
  const Clock::TimePoint t = Clock::TimePoint() + seconds(100);
  TimedOutLookups lookups(kTimeout);
  lookups.noteTimedOut("/a", TimedOutCalls::Allowance{kTimeout, true}, t);
  lookups.noteAnswered("/a");  // recorded and forgotten: the table is empty again
  std::future<TimedOutCalls::Allowance> allowed;
  {
    MutexLock held(TimedOutLookupsTestPeer(lookups).mutex());
    allowed = std::async(std::launch::async, [&] {
      lookups.noteAnswered("/b");
      return lookups.allowance("/b", t);
    });
    ASSERT_TRUE(test_deadline::isReadyInTime(allowed)) << "the calls waited for the mutex";
  }
  EXPECT_EQ(allowed.get().time, kTimeout);
}

// The fast path sees every time-out recorded, however the table got empty before: by an answer or
// by a lookup that found the run over.
TEST(TimedOutLookupsTest, ATimeOutRecordedAfterTheTableEmptiedIsSeen) {
  const Clock::TimePoint t = Clock::TimePoint() + seconds(100);
  const TimedOutCalls::Allowance whole{kTimeout, true};
  struct Case {
    const char* name;
    // Empties the table of "/a", recorded at t, by t + 2 s.
    void (*empty)(TimedOutLookups& lookups, Clock::TimePoint t);
  } cases[] = {
      {"an answer", [](TimedOutLookups& l, Clock::TimePoint) { l.noteAnswered("/a"); }},
      {"a lookup after the run",
       [](TimedOutLookups& l, Clock::TimePoint at) { EXPECT_TRUE(l.allowance("/a", at + seconds(2)).whole); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedOutLookups lookups(kTimeout);
    EXPECT_TRUE(lookups.allowance("/a", t).whole);
    lookups.noteTimedOut("/a", whole, t);
    EXPECT_EQ(lookups.allowance("/a", t).time, TimedOutCalls::kProbe);
    c.empty(lookups, t);
    ASSERT_EQ(lookups.size(), 0u);
    lookups.noteTimedOut("/a", whole, t + seconds(10));
    EXPECT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups.allowance("/a", t + seconds(10)).time, TimedOutCalls::kProbe);
    lookups.noteAnswered("/b");  // another path's answer leaves it
    EXPECT_EQ(lookups.allowance("/a", t + seconds(10)).time, TimedOutCalls::kProbe);
  }
}

// A short try that ran out of time without a session is remembered with the session's mark while
// the path's run lasts; a call with the whole time, a try with a session, an answer or the end of
// the run leaves no mark.
TEST(TimedOutLookupsTest, RemembersTheSessionMarkOfAShortTryThatFoundNoSession) {
  const Clock::TimePoint t = Clock::TimePoint() + seconds(100);
  const TimedOutCalls::Allowance whole{kTimeout, true};
  const TimedOutCalls::Allowance probe{TimedOutCalls::kProbe, false};
  const Clock::TimePoint probed = t + kTimeout + milliseconds(200);
  const struct {
    const char* name;
    std::optional<uint64_t> markAtWholeTimeOut;
    std::optional<uint64_t> markAtShortTimeOut;
    bool answeredAfter;
    Clock::TimePoint askedAt;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"a short try without a session", std::nullopt, 37, false, probed, 37},
      {"later in the run", std::nullopt, 41, false, probed + milliseconds(999), 41},
      {"after the kernel's window", std::nullopt, 43, false, probed + seconds(1), std::nullopt},
      {"a short try with a session", 47, std::nullopt, false, probed, std::nullopt},
      {"after an answer", std::nullopt, 53, true, probed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedOutLookups lookups(kTimeout);
    lookups.noteTimedOut("/a", whole, t + kTimeout, c.markAtWholeTimeOut);
    EXPECT_EQ(lookups.markOfTryWithoutSession("/a", t + kTimeout), std::nullopt);
    ASSERT_EQ(lookups.allowance("/a", t + kTimeout).time, TimedOutCalls::kProbe);
    lookups.noteTimedOut("/a", probe, probed, c.markAtShortTimeOut);
    if (c.answeredAfter) lookups.noteAnswered("/a");
    EXPECT_EQ(lookups.markOfTryWithoutSession("/a", c.askedAt), c.expected);
    EXPECT_EQ(lookups.markOfTryWithoutSession("/b", c.askedAt), std::nullopt);
  }
}

}  // namespace
}  // namespace qar
