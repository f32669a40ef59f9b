/*
 * Checks the statistics file against the process-wide registry, first the layout of its lines,
 * then the effect of commands. The registry is shared with whatever else runs in the process, so
 * the tests use names of their own and look for their own lines instead of comparing the whole
 * text.
 */
#include "diagnostics/usage_stats_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "diagnostics/diagnostics_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using diagnostics_test::commandResult;
using diagnostics_test::readAll;

TEST(UsageStatsFileTest, EveryStatisticIsOneRightAlignedLineInNameOrder) {
  UsageStats& stats = UsageStats::getInstance();
  stats.registerCounter("stats-file-test.zero") = 0;
  // The largest 64-bit value has exactly 20 digits, so it fills the column without padding.
  stats.registerCounter("stats-file-test.value") = 18446744073709551615ull;
  stats.registerCallback("stats-file-test.callback", [] { return 4321ull; });
  ManualClock clock;
  UsageStatsFile file(stats, clock);
  const std::string text = readAll(*file.open());
  EXPECT_NE(text.find("                   0  stats-file-test.zero\n"), std::string::npos) << text;
  EXPECT_NE(text.find("18446744073709551615  stats-file-test.value\n"), std::string::npos) << text;
  EXPECT_NE(text.find("                4321  stats-file-test.callback\n"), std::string::npos) << text;
  std::istringstream lines(text);
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"( *\d+  \S+)"))) << line;
    EXPECT_EQ(line.substr(20, 2), "  ") << line;
    // Index 19 is the last of the value's 20 columns; a digit there proves right alignment.
    EXPECT_NE(line[19], ' ') << line;
    const std::string name = line.substr(22);
    // Strictly less, so a repeated name fails too; the empty start value sorts before the first
    // name.
    EXPECT_LT(previous, name);
    previous = name;
  }
  EXPECT_EQ(file.getattr().mode, 0666);
  EXPECT_EQ(file.getattr().length, text.size());
  stats.registerCallback("stats-file-test.callback", nullptr);
}

TEST(UsageStatsFileTest, ResetKeepsOnlyTheInstanceCounts) {
  UsageStats& stats = UsageStats::getInstance();
  stats.registerCounter("stats-file-test.reset") = 77;
  // The "objects." prefix is what exempts this counter from the reset.
  stats.registerCounter("objects.StatsFileTestThing") = 5;
  stats.registerCallback("stats-file-test.constant", [] { return 9ull; });
  ManualClock clock;
  UsageStatsFile file(stats, clock);
  const std::string before = readAll(*file.open());
  EXPECT_NE(before.find("                  77  stats-file-test.reset\n"), std::string::npos);

  struct Case {
    const char* command;
    std::string result;
  } refused[] = {{"Reset", "special file: could not parse 'Reset'"},
                 {"reset now", "special file: could not parse 'reset now'"},
                 {"", "special file: could not parse ''"}};
  // The match is case-sensitive and covers the whole command, and an empty command is no reset.
  for (const Case& c : refused) EXPECT_EQ(commandResult(file, c.command), c.result);
  // Registering a known name again yields the existing counter, so this reads the 77 set above.
  EXPECT_EQ(stats.registerCounter("stats-file-test.reset").load(), 77u);

  // parseCommand compares exactly, so the trailing blank and line end must be gone before it runs.
  EXPECT_EQ(commandResult(file, "reset \r\n"), "");
  // The clock has not moved since the first read, yet the new text must show the reset.
  const std::string after = readAll(*file.open());
  EXPECT_NE(after.find("                   0  stats-file-test.reset\n"), std::string::npos) << after;
  EXPECT_NE(after.find("                   5  objects.StatsFileTestThing\n"), std::string::npos) << after;
  EXPECT_NE(after.find("                   9  stats-file-test.constant\n"), std::string::npos) << after;
  stats.registerCallback("stats-file-test.constant", nullptr);
}

}  // namespace
}  // namespace qar
