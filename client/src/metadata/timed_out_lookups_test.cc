#include "metadata/timed_out_lookups.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qar {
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

}  // namespace
}  // namespace qar
