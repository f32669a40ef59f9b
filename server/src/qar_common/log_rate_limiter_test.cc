#include "qar_common/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using namespace std::chrono_literals;
using Admitted = std::optional<uint64_t>;

// One line offered at a moment, and whether it went through with which count.
struct Step {
  std::chrono::milliseconds at;  // since the start
  const char* key;
  Admitted expected;
};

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
