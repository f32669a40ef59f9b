// Fixed-width bucket histograms whose buckets are statistics counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/usage_stats.h"

namespace qar {

// One bucket as read back: bounds, unit, label and its current count.
struct HistogramBucket {
  uint64_t lowerBound;
  uint64_t upperBound;
  std::string unit;
  std::string label;
  uint64_t count;
};

// A histogram over unsigned values with `count` buckets of `width`; the last
// bucket is open-ended. Bucket i is the `UsageStats` counter
// name + "." + bucketLabel(i), so a second histogram with the same name and
// shape shares the counters of the first.
//
// Owns nothing but pointers to registry counters, fixed at construction. Any
// thread may add measurements and read buckets concurrently.
// The constructor throws `Exception` for a zero width or count.
class HistogramStat {
 public:
  HistogramStat(UsageStats& stats, const std::string& name, uint64_t bucketWidth,
                size_t bucketCount, std::string unit);

  // "7us", "100-199ms", or for the last bucket "900+ms".
  std::string bucketLabel(size_t index) const;
  size_t bucketIndex(uint64_t value) const;
  HistogramBucket getBucket(size_t index) const;
  std::vector<HistogramBucket> getBuckets() const;

  // Counts `value` in its bucket: one division, one atomic increment.
  void addValue(uint64_t value) { counters_[bucketIndex(value)]->fetch_add(1); }

 private:
  uint64_t bucketWidth_;
  size_t bucketCount_;
  std::string unit_;
  std::vector<UsageStats::Counter*> counters_;
};

}  // namespace qar
