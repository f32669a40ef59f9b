// A histogram of durations, in microsecond or millisecond buckets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transport/histogram_stat.h"

namespace qar {

// Puts durations into a `HistogramStat`: microsecond buckets for widths below
// 10 ms that are not whole milliseconds, millisecond buckets otherwise.
//
// Any thread may add measurements. The constructor throws `Exception` for a
// width below one bucket unit or a zero count.
class TimeHistogram {
 public:
  TimeHistogram(const std::string& name, std::chrono::microseconds bucketWidth,
                size_t bucketCount, UsageStats& stats);

  static bool isFineGrained(std::chrono::microseconds duration);
  uint64_t durationToHistogramValue(std::chrono::microseconds duration) const;

  // One division and one atomic increment; takes no lock.
  void addMeasurement(std::chrono::microseconds duration) {
    histogram_.addValue(durationToHistogramValue(duration));
  }
  void addMeasurement(int64_t microseconds) {
    addMeasurement(std::chrono::microseconds(microseconds));
  }

  const HistogramStat& histogram() const { return histogram_; }

 private:
  bool fineGrained_;
  HistogramStat histogram_;
};

}  // namespace qar
