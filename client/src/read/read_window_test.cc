/*
 * Checks the window formula against tables of bandwidths, first with the default options and then
 * with coefficients simple enough to work out by hand.
 */
#include "read/read_window.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

constexpr double kMiB = 1024 * 1024;

uint64_t mibPerSecond(double value) { return static_cast<uint64_t>(value * kMiB); }

TEST(ReadWindowTest, DefaultCoefficientsGrowTheWindowWithTheBandwidth) {
  // The rows sit around the points where a bound takes over: 11.7 MiB/s gives about 3.99, raised
  // to 4, and 11.8 about 4.02, truncated to 4; 74 gives about 15.92, hence 15, and 74.5 just over
  // 16.
  const struct {
    double mibPerSecond;
    uint32_t window;
  } cases[] = {
      {0, 4},
      {1, 4},
      {11.7, 4},
      {11.8, 4},
      {12.5, 4},
      {30, 8},
      {50, 11},
      {74, 15},
      {74.5, 16},
      {1000, 16},
  };
  const ReadWindowOptions defaults;
  for (const auto& c : cases) {
    EXPECT_EQ(c.window, calculateReadWindow(mibPerSecond(c.mibPerSecond), defaults)) << c.mibPerSecond << " MiB/s";
    // Repeating the defaults as literals makes a changed option default fail the check above while
    // this one still passes.
    EXPECT_EQ(c.window, calculateReadWindow(mibPerSecond(c.mibPerSecond), 0.631, 0.75, 4, 16)) << c.mibPerSecond;
  }
}

TEST(ReadWindowTest, ValuesBetweenTheBoundsAreTruncatedAndTheBoundsAreInclusive) {
  // With coefficient and exponent both 1 the window equals the bandwidth in MiB/s. The row that
  // varies them gives 2 * sqrt(16) = 8.
  const struct {
    uint64_t bandwidth;
    double coefficient;
    double exponent;
    uint32_t minimum;
    uint32_t maximum;
    uint32_t window;
  } cases[] = {
      {mibPerSecond(10), 1, 1, 2, 100, 10},
      {mibPerSecond(10.99), 1, 1, 2, 100, 10},
      {mibPerSecond(2), 1, 1, 2, 100, 2},    // exactly the minimum
      {mibPerSecond(1.5), 1, 1, 2, 100, 2},  // below it
      {mibPerSecond(100), 1, 1, 2, 100, 100},
      {mibPerSecond(99.5), 1, 1, 2, 100, 99},
      {mibPerSecond(16), 2, 0.5, 1, 50, 8},  // the exponent and the coefficient each count
      {mibPerSecond(3), 1, 1, 0, 0, 0},      // a window of 0: one request at a time
      {1, 1, 1, 0, 10, 0},                   // far below 1 MiB/s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.window, calculateReadWindow(c.bandwidth, c.coefficient, c.exponent, c.minimum, c.maximum))
        << c.bandwidth << " " << c.coefficient << " " << c.exponent;
  }
}

}  // namespace

}  // namespace qar
