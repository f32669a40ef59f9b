/*
 * Picks the unit once, from the bucket width, and converts every duration to it.
 */
#include "transport/time_histogram.h"

namespace qar {

// fineGrained_ must stay declared before histogram_, whose arguments read it.
TimeHistogram::TimeHistogram(const std::string& name, std::chrono::microseconds bucketWidth,
                             size_t bucketCount, UsageStats& stats)
    : fineGrained_(isFineGrained(bucketWidth)),
      histogram_(stats, name,
                 static_cast<uint64_t>(fineGrained_ ? bucketWidth.count()
                                                    : bucketWidth.count() / 1000),
                 bucketCount, fineGrained_ ? "us" : "ms") {}

bool TimeHistogram::isFineGrained(std::chrono::microseconds duration) {
  // A width of 1500 us stays in microseconds; 2000 us becomes 2 ms, and 10500 us truncates to 10
  // ms.
  return duration.count() < 10000 && duration.count() % 1000 != 0;
}

uint64_t TimeHistogram::durationToHistogramValue(std::chrono::microseconds duration) const {
  return static_cast<uint64_t>(fineGrained_ ? duration.count() : duration.count() / 1000);
}

}  // namespace qar
