// The wait for a server's first answer: it outlasts any number of failed attempts up to its
// deadline, on the clock it is given, and then names what never answered and why.
#include "testbed/objectstore/answer_wait.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qar_common/core/manual_clock.h"

namespace qar::testbed {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* what;
  int failures;  // attempts that fail before one answers
  int attempts;  // expected attempts; 0: the wait gives up
};

TEST(AnswerWaitTest, AskUntilAnAnswerOrTheDeadline) {
  const Case cases[] = {
      {"answers at once", 0, 1},
      {"answers after many failures", 200, 201},
      {"answers on the last attempt the deadline allows", 300, 301},
      {"never answers in time", 301, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    clock.setAutoAdvance(true);
    const AnswerWaitOptions options{.deadline = 60s, .retryPause = 200ms, .clock = &clock};
    const Clock::TimePoint start = clock.now();
    int asked = 0;
    const auto ask = [&] {
      if (++asked <= c.failures) throw std::runtime_error("no HTTP head within the time-out");
    };
    if (c.attempts > 0) {
      EXPECT_EQ(waitForAnswer("the S3 server at 127.0.0.1:9", ask, options), c.attempts);
      EXPECT_EQ(clock.now() - start, c.failures * 200ms);
    } else {
      try {
        waitForAnswer("the S3 server at 127.0.0.1:9", ask, options);
        ADD_FAILURE() << "the wait did not give up";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "the S3 server at 127.0.0.1:9 never answered within 60 s (301 attempts; the last: no HTTP head "
                     "within the time-out)");
      }
      EXPECT_EQ(asked, 301);
      EXPECT_LE(clock.now() - start, 60s);
    }
  }
}

// What is not an exception of the standard library's family is no failure to answer: it passes.
TEST(AnswerWaitTest, OtherThrowsPassThrough) {
  ManualClock clock;
  clock.setAutoAdvance(true);
  EXPECT_THROW(waitForAnswer("x", [] { throw 7; }, {.clock = &clock}), int);
}

}  // namespace
}  // namespace qar::testbed
