/*
 * Checks bucket labels, index arithmetic and the registry counters behind the histograms, then the
 * time-based wrappers built on them. The registry is shared by the whole process and keeps its
 * counters between tests, so tests that check counts use a fresh name or compare two snapshots.
 */
#include "transport/histogram_stat.h"

#include <gtest/gtest.h>

#include <limits>

#include "transport/histogram_stats.h"
#include "transport/time_histogram.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

UsageStats& stats() { return UsageStats::getInstance(); }

TEST(HistogramStatTest, LabelsAndBucketIndices) {
  struct Case {
    uint64_t width;
    size_t count;
    std::vector<std::string> labels;
  };
  // Covers both label forms for ordinary buckets, single value and range, and a lone bucket, which
  // is also the last and therefore open-ended from 0.
  const std::vector<Case> cases = {
      {1, 3, {"0us", "1us", "2+us"}},
      {100, 4, {"0-99us", "100-199us", "200-299us", "300+us"}},
      {7, 1, {"0+us"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const HistogramStat histogram(stats(), "test.labels" + std::to_string(n++), c.width, c.count,
                                  "us");
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(histogram.bucketLabel(i), c.labels[i]);
    }
  }
  // The pairs sit on both sides of the bucket edges, and the largest uint64_t shows that huge
  // values end in the last bucket.
  const HistogramStat h(stats(), "test.index", 100, 4, "ms");
  const std::vector<std::pair<uint64_t, size_t>> indices = {
      {0, 0}, {99, 0}, {100, 1}, {299, 2}, {300, 3}, {std::numeric_limits<uint64_t>::max(), 3}};
  for (const auto& [value, index] : indices) {
    EXPECT_EQ(h.bucketIndex(value), index) << value;
  }
  EXPECT_EQ(HistogramStat(stats(), "test.single", 5, 1, "ms").bucketIndex(1000000), 0u);
}

TEST(HistogramStatTest, CountsLiveInSharedRegistryCounters) {
  // The registry outlives the test: a name of its own per run keeps repeated runs apart.
  static int run = 0;
  const std::string name = "test.shared" + std::to_string(run++);
  // Same name and shape, so both objects use the same three counters. The values fall as 5 in
  // bucket 0, 15 in bucket 1, and 20 and 1000 in bucket 2, and reading through the first object
  // shows those added through the second.
  HistogramStat first(stats(), name, 10, 3, "ms");
  HistogramStat second(stats(), name, 10, 3, "ms");
  first.addValue(5);
  second.addValue(15);
  second.addValue(1000);
  second.addValue(20);
  const auto buckets = first.getBuckets();
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].count, 1u);
  EXPECT_EQ(buckets[1].count, 1u);
  EXPECT_EQ(buckets[2].count, 2u);
  EXPECT_EQ(buckets[1].lowerBound, 10u);
  EXPECT_EQ(buckets[1].upperBound, 19u);
  EXPECT_EQ(buckets[1].label, "10-19ms");
  EXPECT_EQ(buckets[1].unit, "ms");
  EXPECT_EQ(buckets[2].upperBound, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(stats().getMap().at(name + ".20+ms"), 2u);
}

TEST(HistogramStatTest, ZeroWidthOrCountIsRefused) {
  EXPECT_THROW(HistogramStat(stats(), "test.zero", 0, 3, "ms"), Exception);
  EXPECT_THROW(HistogramStat(stats(), "test.zero", 1, 0, "ms"), Exception);
  EXPECT_THROW(TimeHistogram("test.zero", 0us, 3, stats()), Exception);
}

TEST(TimeHistogramTest, UnitFollowsTheWidth) {
  struct Case {
    std::chrono::microseconds width;
    std::string firstLabel;
  };
  // A width that is a whole number of milliseconds is labelled in ms, as 2000us shows. 1500us is
  // not and stays in microseconds, while 12345us is cut to 12 ms, giving "0-11ms".
  const std::vector<Case> cases = {
      {500us, "0-499us"},
      {1500us, "0-1499us"},
      {2000us, "0-1ms"},
      {12345us, "0-11ms"},
      {100ms, "0-99ms"},
      {1us, "0us"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const TimeHistogram histogram("test.time" + std::to_string(n++), c.width, 3, stats());
    EXPECT_EQ(histogram.histogram().bucketLabel(0), c.firstLabel) << c.width.count();
  }
  // Being a fraction of a millisecond matters only for small widths: 9999us is fine-grained,
  // 10001us is not, and neither is 3000us, a whole 3 ms.
  EXPECT_TRUE(TimeHistogram::isFineGrained(9999us));
  EXPECT_FALSE(TimeHistogram::isFineGrained(10001us));
  EXPECT_FALSE(TimeHistogram::isFineGrained(3000us));
}

TEST(HistogramStatsTest, DefaultShapeCountsRequestsInMillisecondBuckets) {
  HistogramStats histograms(100ms, 10, stats());
  const auto before = stats().getMap();
  histograms.requests.addMeasurement(99999us);
  histograms.requests.addMeasurement(100000us);
  // 5 s is 5000 ms, which would be bucket 50, so it lands in the last of the ten, labelled
  // "900+ms". The plain integer on the next line is taken as microseconds, 150 ms.
  histograms.requests.addMeasurement(5s);
  histograms.connect.addMeasurement(int64_t{150000});
  const auto after = stats().getMap();
  // at() throws for an unknown name, so a counter that was not registered by the time of the first
  // snapshot fails the test.
  auto delta = [&](const std::string& name) { return after.at(name) - before.at(name); };
  EXPECT_EQ(delta("histograms.requests.0-99ms"), 1u);
  EXPECT_EQ(delta("histograms.requests.100-199ms"), 1u);
  EXPECT_EQ(delta("histograms.requests.900+ms"), 1u);
  EXPECT_EQ(delta("histograms.connect.100-199ms"), 1u);
  // Nothing was measured for these two, yet their counters must exist, because building the
  // histograms registers each bucket.
  for (const std::string name : {"histograms.pread.800-899ms", "histograms.read-stripe.0-99ms"}) {
    EXPECT_EQ(after.count(name), 1u) << name;
  }
}

// Names sort as text, not by number: "100-199ms" comes before "1000-1099ms" because '-' is a
// smaller byte than '0', and both come before "200-299ms".
TEST(HistogramStatsTest, SnapshotListsBucketsInByteOrder) {
  HistogramStat histogram(stats(), "test.order", 100, 12, "ms");
  std::vector<std::string> names;
  for (const auto& [name, value] : stats().getMap()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (name.rfind("test.order.", 0) == 0) {
      names.push_back(name);
    }
  }
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[0], "test.order.0-99ms");
  EXPECT_EQ(names[1], "test.order.100-199ms");
  EXPECT_EQ(names[2], "test.order.1000-1099ms");
  EXPECT_EQ(names[3], "test.order.1100+ms");
  EXPECT_EQ(names[4], "test.order.200-299ms");
}

}  // namespace

}  // namespace qar
