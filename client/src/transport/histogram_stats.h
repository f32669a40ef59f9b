// The process-wide latency histograms shown with the other statistics.
#pragma once

#include "transport/time_histogram.h"

namespace qar {

// The four latency histograms, sized by `--histogram-bucket-size` and
// `--histogram-bucket-count`.
//
// Created on first use from `gConfiguration`, which must be published by
// then; lives until process exit. Any thread may record into it.
// `getInstance` throws `Exception` when the configuration is not published.
class HistogramStats {
 public:
  static HistogramStats& getInstance();

  HistogramStats(std::chrono::microseconds bucketWidth, size_t bucketCount, UsageStats& stats);

  TimeHistogram requests;    // every file-system request of the front end
  TimeHistogram pread;       // every read through the data service
  TimeHistogram readStripe;  // one stripe read from chunkservers
  TimeHistogram connect;     // from starting a socket connection until it is established
};

}  // namespace qar
