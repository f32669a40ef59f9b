/*
 * Checks that covered ranges merge into the fewest disjoint spans, whatever order they arrive in.
 * Each table case feeds its covers to a fresh RangeCoverage and compares the spans, the
 * entirely-covered answer and emptiness; the death test holds the bounds that end the process.
 */
#include "read/range_coverage.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

using Span = RangeCoverage::Span;

struct Cover {
  uint64_t offset;
  uint64_t size;
};

struct CoverageCase {
  std::string name;
  uint64_t rangeSize;
  std::vector<Cover> covers;
  // In begin order (the coverage keeps no order).
  std::vector<Span> spans;
  bool entirely;
};

// The spans are disjoint and not empty, so sorting by begin alone gives one definite order to
// compare.
std::vector<Span> sortedSpans(const RangeCoverage& coverage) {
  std::vector<Span> spans = coverage.spans();
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return spans;
}

TEST(RangeCoverageTest, CoversMergeWhenTheyOverlapOrTouch) {
  constexpr uint64_t kBlock = 65536;
  // In the bridge case [0, 100) and [150, 200) are stored, and the cover [90, 160) overlaps both,
  // which leaves [0, 200). The size 0 case also passes offset 1000 in a range of 100: an empty
  // cover returns before the bounds are checked.
  const std::vector<CoverageCase> cases = {
      {"touching spans merge", 200, {{0, 100}, {100, 100}}, {{0, 200}}, true},
      {"a gap keeps two spans", 200, {{0, 100}, {150, 50}}, {{0, 100}, {150, 200}}, false},
      {"a bridge joins both", 200, {{0, 100}, {150, 50}, {90, 70}}, {{0, 200}}, true},
      {"a bridge over three absorbs them all", 60, {{0, 10}, {20, 10}, {40, 10}, {5, 40}}, {{0, 50}}, false},
      {"a span inside a stored one changes nothing", 100, {{0, 100}, {10, 10}}, {{0, 100}}, true},
      {"a span around a stored one replaces it", 100, {{10, 10}, {0, 100}}, {{0, 100}}, true},
      {"size 0 changes nothing", 100, {{5, 0}, {100, 0}, {1000, 0}}, {}, false},
      {"a block read in pieces out of order", kBlock, {{kBlock / 2, kBlock / 2}, {0, kBlock / 4}, {kBlock / 4, kBlock / 4}}, {{0, kBlock}}, true},
      {"all but the last byte", kBlock, {{0, kBlock - 1}}, {{0, kBlock - 1}}, false},
      {"all but the first byte", kBlock, {{1, kBlock - 1}}, {{1, kBlock}}, false},
      {"the same span twice", 100, {{30, 20}, {30, 20}}, {{30, 50}}, false},
  };
  for (const CoverageCase& c : cases) {
    SCOPED_TRACE(c.name);
    RangeCoverage coverage(c.rangeSize);
    for (const Cover& cover : c.covers) {
      coverage.cover(cover.offset, cover.size);
    }
    EXPECT_EQ(c.spans, sortedSpans(coverage));
    EXPECT_EQ(c.entirely, coverage.isCoveredEntirely());
    EXPECT_EQ(c.spans.empty(), coverage.empty());
    EXPECT_EQ(c.rangeSize, coverage.rangeSize());
  }
}

TEST(RangeCoverageDeathTest, CoversBeyondTheRangeAndReversedSpansAreFailedAssertions) {
  RangeCoverage coverage(100);
  // 50 + 51 is 101, one byte past the range; the next check starts beyond the range altogether.
  // Each death statement runs in a child process, so `coverage` stays empty here.
  EXPECT_DEATH(coverage.cover(50, 51), "assertion failed: offset \\+ size <= rangeSize_");
  EXPECT_DEATH(coverage.cover(101, 1), "assertion failed: offset \\+ size <= rangeSize_");
  // A sum that wraps around is caught as well.
  EXPECT_DEATH(coverage.cover(std::numeric_limits<uint64_t>::max(), 2),
               "assertion failed: offset \\+ size <= rangeSize_");
  EXPECT_DEATH(Span(5, 4), "assertion failed: begin <= end");
}

}  // namespace

}  // namespace qar
