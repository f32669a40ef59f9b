#include "transport/histogram_stats.h"

#include "config/configuration.h"
#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

HistogramStats& createFromConfiguration() {
  if (!gConfiguration) {
    throw Exception("histograms used before the configuration was published");
  }
  static HistogramStats instance(gConfiguration->histogramBucketSize,
                                 static_cast<size_t>(gConfiguration->histogramBucketCount),
                                 UsageStats::getInstance());
  return instance;
}

}  // namespace

HistogramStats::HistogramStats(std::chrono::microseconds bucketWidth, size_t bucketCount,
                               UsageStats& stats)
    : requests("histograms.requests", bucketWidth, bucketCount, stats),
      pread("histograms.pread", bucketWidth, bucketCount, stats),
      readStripe("histograms.read-stripe", bucketWidth, bucketCount, stats),
      connect("histograms.connect", bucketWidth, bucketCount, stats) {}

HistogramStats& HistogramStats::getInstance() {
  static HistogramStats& instance = createFromConfiguration();
  return instance;
}

}  // namespace qar
