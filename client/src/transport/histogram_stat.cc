/*
 * Sorts values into equal-width buckets, each backed by a registry counter named after the
 * bucket's label. The constructor registers the counters and keeps pointers to them, so adding a
 * value needs no lookup by name. Labels are part of the counter names: changing their format
 * renames the published statistics.
 */
#include "transport/histogram_stat.h"

#include <algorithm>
#include <limits>

#include "qar_common/core/exceptions.h"

namespace qar {

HistogramStat::HistogramStat(UsageStats& stats, const std::string& name, uint64_t bucketWidth,
                             size_t bucketCount, std::string unit)
    : bucketWidth_(bucketWidth), bucketCount_(bucketCount), unit_(std::move(unit)) {
  // A zero width would divide by zero on the first measurement and a zero
  // count would leave no bucket to count in.
  if (bucketWidth_ == 0) {
    throw Exception("histogram " + name + ": bucket width must be at least 1");
  }
  if (bucketCount_ == 0) {
    throw Exception("histogram " + name + ": bucket count must be at least 1");
  }
  counters_.reserve(bucketCount_);
  for (size_t i = 0; i < bucketCount_; ++i) {
    counters_.push_back(&stats.registerCounter(name + "." + bucketLabel(i)));
  }
}

std::string HistogramStat::bucketLabel(size_t index) const {
  const uint64_t lower = index * bucketWidth_;
  if (index + 1 >= bucketCount_) {
    return std::to_string(lower) + "+" + unit_;
  }
  // A bucket one unit wide holds a single value, so it is labelled "1us" rather than "1-1us".
  if (bucketWidth_ == 1) {
    return std::to_string(lower) + unit_;
  }
  return std::to_string(lower) + "-" + std::to_string(lower + bucketWidth_ - 1) + unit_;
}

size_t HistogramStat::bucketIndex(uint64_t value) const {
  // Values past the end go to the last bucket: with width 100 and 4 buckets, 299 gives 2, while
  // 1000 gives 10 and is cut to 3.
  return static_cast<size_t>(std::min<uint64_t>(value / bucketWidth_, bucketCount_ - 1));
}

HistogramBucket HistogramStat::getBucket(size_t index) const {
  const uint64_t lower = index * bucketWidth_;
  const bool last = index + 1 >= bucketCount_;
  // The last bucket has no upper limit, so its bound is the largest uint64_t. An index past the
  // end throws std::out_of_range from at().
  return HistogramBucket{lower,
                         last ? std::numeric_limits<uint64_t>::max() : lower + bucketWidth_ - 1,
                         unit_, bucketLabel(index), counters_.at(index)->load()};
}

std::vector<HistogramBucket> HistogramStat::getBuckets() const {
  std::vector<HistogramBucket> buckets;
  for (size_t i = 0; i < bucketCount_; ++i) {
    buckets.push_back(getBucket(i));
  }
  return buckets;
}

}  // namespace qar
