/*
 * Gives each latency histogram a counter name of its own, so that they share one bucket shape and
 * one registry yet count apart.
 */
#include "transport/histogram_stats.h"

namespace qar {

HistogramStats::HistogramStats(std::chrono::microseconds bucketWidth, size_t bucketCount,
                               UsageStats& stats)
    : requests("histograms.requests", bucketWidth, bucketCount, stats),
      pread("histograms.pread", bucketWidth, bucketCount, stats),
      readStripe("histograms.read-stripe", bucketWidth, bucketCount, stats),
      connect("histograms.connect", bucketWidth, bucketCount, stats) {}

}  // namespace qar
