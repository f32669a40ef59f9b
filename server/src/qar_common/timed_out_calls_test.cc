#include "qar_common/timed_out_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kTimeout{7};

// Calls for one thing in turn on one clock: each asks for its allowance at its start and either gets
// its answer or runs out of time at its end.
TEST(TimedOutCallsTest, ACallSoonAfterATimedOutOneTriesBriefly) {
  struct Step {
    const char* name;
    milliseconds start;  // after the first read's start
    milliseconds allowed;
    bool timesOut;
  };
  const Step steps[] = {
      {"the first call has the whole time", milliseconds(0), kTimeout, true},
      {"right after it, a short try", milliseconds(7000), TimedOutCalls::kProbe, true},
      {"and another right after that", milliseconds(7200), TimedOutCalls::kProbe, true},
      {"within the window of the last", milliseconds(8399), TimedOutCalls::kProbe, true},
      {"the window is over", milliseconds(9600), kTimeout, true},
      {"a new run starts at its end", milliseconds(16600), TimedOutCalls::kProbe, false},
      {"after an answer, the whole time", milliseconds(16800), kTimeout, false},
  };
  const Clock::TimePoint start = Clock::TimePoint() + seconds(1000);
  TimedOutCalls reads;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const TimedOutCalls::Allowance allowance = reads.allowance(start + step.start, kTimeout);
    EXPECT_EQ(allowance.time, step.allowed);
    EXPECT_EQ(allowance.whole, step.allowed == kTimeout);
    if (step.timesOut) {
      reads.noteTimedOut(allowance, start + step.start + allowance.time);
    } else {
      reads.noteAnswered();
    }
  }
}

// Short tries back to back, each failing, end one time-out after the read with the whole time that
// began them: then a server that answers, however slowly, is waited for again.
TEST(TimedOutCallsTest, ARunOfShortTriesEndsOneTimeOutAfterItBegan) {
  Clock::TimePoint now = Clock::TimePoint() + seconds(1000);
  TimedOutCalls reads;
  const TimedOutCalls::Allowance first = reads.allowance(now, kTimeout);
  ASSERT_TRUE(first.whole);
  now += kTimeout;
  reads.noteTimedOut(first, now);
  int shortTries = 0;
  for (TimedOutCalls::Allowance next = reads.allowance(now, kTimeout); !next.whole && shortTries < 1000;
       next = reads.allowance(now, kTimeout)) {
    EXPECT_EQ(next.time, TimedOutCalls::kProbe);
    now += next.time;
    reads.noteTimedOut(next, now);
    ++shortTries;
  }
  EXPECT_EQ(shortTries, kTimeout / TimedOutCalls::kProbe);
  EXPECT_EQ(reads.allowance(now, kTimeout).time, kTimeout);
}

// A request time-out no longer than the short try leaves every call its whole time.
TEST(TimedOutCallsTest, ATimeOutShorterThanTheShortTryIsAlwaysWhole) {
  const Clock::TimePoint start = Clock::TimePoint() + seconds(1000);
  TimedOutCalls reads;
  const TimedOutCalls::Allowance first = reads.allowance(start, milliseconds(100));
  reads.noteTimedOut(first, start + milliseconds(100));
  const TimedOutCalls::Allowance next = reads.allowance(start + milliseconds(100), milliseconds(100));
  EXPECT_EQ(next.time, milliseconds(100));
  EXPECT_TRUE(next.whole);
}

}  // namespace
}  // namespace qar
