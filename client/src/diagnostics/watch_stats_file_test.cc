/*
 * Checks the watch table, the switching of watching and the interval command on a registry of the
 * fixture's own. A manual clock drives both registry and file, so intervals complete exactly when
 * a test advances it. Whether watching is on is found out by probing a watch, not by asking the
 * file.
 */
#include "diagnostics/watch_stats_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "diagnostics/diagnostics_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using diagnostics_test::CapturedProcessLog;
using diagnostics_test::commandResult;
using diagnostics_test::readAll;
using namespace std::chrono_literals;

class WatchStatsFileTest : public ::testing::Test {
 protected:
  // Whether a scoped increment made now counts: the registry's enabled flag, seen from outside.
  bool watching() {
    WatchStats::Watch& probe = stats_.registerWatch("zz.probe");
    const uint64_t before = probe.getValue();
    // Undone at the end of the scope, so repeated probes start from the same value.
    WatchStats::Watch::ScopedIncrement increment(probe);
    return probe.getValue() == before + 1;
  }

  ManualClock clock_;
  // Declared after the clock and before the file, because each is built from the members above it
  // and must be destroyed before them.
  WatchStats stats_{clock_};
  WatchStatsFile file_{stats_, clock_};
};

TEST_F(WatchStatsFileTest, TheTableLinesUpUnderItsHeader) {
  WatchStats::Watch& a = stats_.registerWatch("w.a");
  stats_.registerWatch("longer.name").setValue(7);
  a.setValue(10);
  clock_.advance(250ms);
  a.setValue(30);
  clock_.advance(500ms);
  a.setValue(20);
  clock_.advance(500ms);  // into the second interval: the first is complete
  // The first interval is one second: w.a averages 10 * 0.25 + 30 * 0.5 + 20 * 0.25 = 22.5. Its
  // minimum is the 0 from before the first setValue, which lasted no time and so does not lower
  // the average.
  EXPECT_EQ(readAll(*file_.open()),
            "                    curr         min         max         avg\n"
            "longer.name            7           0           7        7.00\n"
            "w.a                   20           0          30       22.50\n");
}

TEST_F(WatchStatsFileTest, WithoutWatchesOnlyTheHeaderIsShown) {
  // No names leave a width of 0: one blank, then "curr" padded to 12.
  EXPECT_EQ(readAll(*file_.open()), "         curr         min         max         avg\n");
}

TEST_F(WatchStatsFileTest, ProducingTheTextSwitchesWatchingOnAndDisableOff) {
  EXPECT_FALSE(watching());
  file_.getattr();  // a stat alone
  EXPECT_TRUE(watching());
  EXPECT_EQ(commandResult(file_, "disable\n"), "");
  EXPECT_FALSE(watching());
  readAll(*file_.open());
  EXPECT_TRUE(watching());
  EXPECT_EQ(file_.getattr().mode, 0666);
}

TEST_F(WatchStatsFileTest, ADurationBecomesTheIntervalAndAnythingElseIsRefused) {
  WatchStats::Watch& watch = stats_.registerWatch("w");
  ASSERT_EQ(commandResult(file_, "disable"), "");
  EXPECT_EQ(commandResult(file_, "2s"), "");
  EXPECT_FALSE(watching());  // setting the interval does not switch watching on
  watch.setValue(4);
  clock_.advance(1500ms);
  EXPECT_EQ(stats_.getMap().at("w").last, 0u);  // the first 2 s are not over
  // Now 2.5 s have passed, so the 2 s interval is complete; its length is in microseconds.
  clock_.advance(1000ms);
  EXPECT_EQ(stats_.getMap().at("w").last, 4u);
  EXPECT_EQ(stats_.getMap().at("w").length, 2000000);

  // "Disable" is not the command, so it is tried as a duration and fails like "soon"; zero and
  // negative durations are refused as well.
  for (const char* bad : {"0", "0s", "soon", "", "10 s", "Disable", "-1s"}) {
    // A new capture for each text, so the count below covers one command's entries.
    CapturedProcessLog log;
    EXPECT_EQ(commandResult(file_, bad), "status 6") << bad;
    const std::string entries = log.entries();
    EXPECT_EQ(entries.rfind("[WARNING] Failed to set interval for dynamic statistics file: ", 0), 0u) << entries;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 1) << entries;
  }
  EXPECT_EQ(stats_.getMap().at("w").length, 2000000);
  EXPECT_FALSE(watching());
}

}  // namespace
}  // namespace qar
