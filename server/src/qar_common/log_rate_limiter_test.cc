#include "qar_common/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {
namespace {

using namespace std::chrono_literals;
using Admitted = std::optional<uint64_t>;

// Keeps every line written at WARNING and above, as the process log would show it.
class LineRecorder : public AbstractLevelAwareLogger {
 public:
  LineRecorder() : AbstractLevelAwareLogger(LogSeverity::kWarning) {}
  BasicMessageBuilder<char> getEntryBuilder(int severity) override {
    if (severity < minSeverity()) return BasicMessageBuilder<char>(nullptr);
    return BasicMessageBuilder<char>(
        [this, severity](std::string text) { lines.push_back(std::string("[") + LogSeverity::name(severity) + "] " + text); });
  }
  std::string status() override { return "recording"; }

  std::vector<std::string> lines;
};

// One line offered at a moment, and whether it went through with which count.
struct Step {
  std::chrono::milliseconds at;  // since the start
  const char* key;
  Admitted expected;
};

// Offers each step's line at its moment (the clock at the start counts as 0 ms).
void offerEach(LogRateLimiter& limiter, ManualClock& clock, const std::vector<Step>& steps) {
  const Clock::TimePoint start = clock.now();
  for (const Step& step : steps) {
    clock.advance(start + step.at - clock.now());
    EXPECT_EQ(limiter.admit(step.key), step.expected) << step.at.count() << " ms: " << step.key;
  }
}

TEST(LogRateLimiterTest, IdenticalLinesGoThroughOncePerIntervalWithTheCountHeldBack) {
  const std::vector<Step> steps = {
      {0ms, "chunkserver 10.0.0.1:9422 down", 0},
      {1ms, "chunkserver 10.0.0.1:9422 down", std::nullopt},
      {2ms, "chunkserver 10.0.0.2:9422 down", 0},  // another cause is not held back
      {5000ms, "chunkserver 10.0.0.1:9422 down", std::nullopt},
      {9999ms, "chunkserver 10.0.0.1:9422 down", std::nullopt},
      {10000ms, "chunkserver 10.0.0.1:9422 down", 3},  // the interval has passed: three held back
      {10001ms, "chunkserver 10.0.0.1:9422 down", std::nullopt},
      {10001ms, "chunkserver 10.0.0.2:9422 down", std::nullopt},  // 9,999 ms after its last line
      {20000ms, "chunkserver 10.0.0.1:9422 down", 1},
      {60000ms, "chunkserver 10.0.0.1:9422 down", 0},  // quiet for a while: nothing was held back
      {60001ms, "chunkserver 10.0.0.2:9422 down", 1},
  };
  ManualClock clock;
  const Clock::TimePoint start = clock.now();
  LogRateLimiter limiter(10s, clock);
  for (const Step& step : steps) {
    clock.advance(start + step.at - clock.now());
    EXPECT_EQ(limiter.admit(step.key), step.expected) << step.at.count() << " ms: " << step.key;
  }
}

TEST(LogRateLimiterTest, AFullMapDropsQuietKeysAndNeverACountOrANewLine) {
  ManualClock clock;
  LogRateLimiter limiter(10s, clock, /*maxKeys=*/2);
  EXPECT_EQ(limiter.admit("a"), Admitted(0));
  EXPECT_EQ(limiter.admit("b"), Admitted(0));
  EXPECT_EQ(limiter.admit("b"), std::nullopt);  // "b" holds a count
  // Full, and nothing is quiet yet: the new key goes through untracked, every time.
  EXPECT_EQ(limiter.admit("c"), Admitted(0));
  EXPECT_EQ(limiter.admit("c"), Admitted(0));
  clock.advance(10s);
  // "a" is quiet and makes room; "b" keeps its count.
  EXPECT_EQ(limiter.admit("c"), Admitted(0));
  EXPECT_EQ(limiter.admit("c"), std::nullopt);
  EXPECT_EQ(limiter.admit("b"), Admitted(1));
}

// A user who puts a new name into every failing request makes a new text each time: the limiter
// writes no more than its budget per interval whatever the keys. What the budget holds back leaves
// the keys as they were.
TEST(LogRateLimiterTest, NoMoreLinesThanTheBudgetGoThroughInAnInterval) {
  const std::vector<Step> steps = {
      {0ms, "read /a failed", 0},
      {1ms, "read /b failed", 0},
      {2ms, "read /c failed", 0},
      {3ms, "read /d failed", std::nullopt},  // the budget of three is used up
      {4ms, "read /d failed", std::nullopt},
      {5ms, "read /a failed", std::nullopt},  // within its own interval: counted under its key
      {9999ms, "read /e failed", std::nullopt},
      {10000ms, "read /d failed", 0},  // a new interval: /d was never kept, nor its count
      {10001ms, "read /e failed", 0},
      {10002ms, "read /a failed", 1},
      {10003ms, "read /b failed", std::nullopt},  // due, but over the budget again
      {20003ms, "read /b failed", 0},
      {20004ms, "read /c failed", 0},
  };
  ManualClock clock;
  LogRateLimiter limiter(10s, clock, LogRateLimiter::kDefaultMaxKeys, /*maxLinesPerInterval=*/3);
  offerEach(limiter, clock, steps);
  EXPECT_EQ(limiter.takeOthersNote(), " (4 other messages suppressed)");
  EXPECT_EQ(limiter.takeOthersNote(), "");
}

// The budget holds in every span of one interval, not only in spans counted from a first line:
// lines at the end of one such span and at the start of the next share it.
TEST(LogRateLimiterTest, TheBudgetHoldsInEverySpanOfAnInterval) {
  const std::vector<Step> steps = {
      {0ms, "open /k0 failed", 0},
      {9990ms, "open /k1 failed", 0},
      {9990ms, "open /k2 failed", 0},
      {10000ms, "open /k3 failed", 0},  // the first line's interval has passed, the others' not
      {10000ms, "open /k4 failed", std::nullopt},
      {19989ms, "open /k5 failed", std::nullopt},
      {19990ms, "open /k6 failed", 0},
      {19990ms, "open /k7 failed", 0},
      {19990ms, "open /k8 failed", std::nullopt},
      {20000ms, "open /k9 failed", 0},
  };
  ManualClock clock;
  LogRateLimiter limiter(10s, clock, LogRateLimiter::kDefaultMaxKeys, /*maxLinesPerInterval=*/3);
  offerEach(limiter, clock, steps);
  EXPECT_EQ(limiter.takeOthersNote(), " (3 other messages suppressed)");
}

// The lines the budget held back are told on the next line written, whatever its text: texts that
// never come again (each its own file) are not lost without a word, and the first of another kind
// tells them at any severity.
TEST(LogRateLimiterTest, TheNextLineWrittenTellsWhatTheBudgetHeldBack) {
  auto recorder = std::make_unique<LineRecorder>();
  const std::vector<std::string>& lines = recorder->lines;
  ScopedLogger scoped(std::move(recorder));
  ManualClock clock;
  LogRateLimiter limiter(10s, clock, /*maxKeys=*/1, /*maxLinesPerInterval=*/2);
  limiter.warn("first");
  limiter.warn("first");   // held back within its interval: counted under "first"
  limiter.warn("second");  // no room to keep it, but within the budget
  for (int i = 0; i < 5; ++i) limiter.warn("file " + std::to_string(i) + " failed");
  clock.advance(10s);
  limiter.write(LogSeverity::kError, "request failed", "request failed");
  limiter.warn("first");
  EXPECT_EQ(lines, (std::vector<std::string>{"[WARNING] first", "[WARNING] second",
                                             "[ERROR] request failed (5 other messages suppressed)",
                                             "[WARNING] first (1 identical messages suppressed)"}));
}

TEST(LogRateLimiterTest, TheNoteNamesTheCountOnlyWhenLinesWereHeldBack) {
  EXPECT_EQ(LogRateLimiter::suppressedNote(0), "");
  EXPECT_EQ(LogRateLimiter::suppressedNote(179), " (179 identical messages suppressed)");
  EXPECT_EQ(LogRateLimiter::suppressedNote(3, "similar"), " (3 similar messages suppressed)");
}

TEST(LogRateLimiterTest, ASimilarKeyFoldsEachRunOfDigitsAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"no digits at all", "no digits at all"},
      {"bytes=4096-8191 (attempt 12)", "bytes=#-# (attempt #)"},
      {"7 at start and end 9", "# at start and end #"},
      {"file2.txt", "file#.txt"},  // names that differ in digits alone count as one
      {"0x1F", "#x#F"},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(LogRateLimiter::similarKey(line), key) << line;
  EXPECT_NE(LogRateLimiter::similarKey("read 1 of /a"), LogRateLimiter::similarKey("read 1 of /b"));
}

}  // namespace
}  // namespace qar
