// The latency histograms shown with the other statistics.
#pragma once

#include "transport/time_histogram.h"

namespace qar {

// The four latency histograms, sized by `--histogram-bucket-size` and
// `--histogram-bucket-count`. Their buckets are counters of the registry
// given at construction, so two objects of one shape count into the same
// buckets, as the statistics file shows them.
//
// Holds pointers to the registry's counters only. Any thread may record into
// it. The constructor throws `Exception` for a zero width or count.
class HistogramStats {
 public:
  HistogramStats(std::chrono::microseconds bucketWidth, size_t bucketCount, UsageStats& stats);

  TimeHistogram requests;    // every file-system request of the front end
  TimeHistogram pread;       // every read through the data service
  TimeHistogram readStripe;  // one stripe read from chunkservers
  TimeHistogram connect;     // from starting a socket connection until it is established
};

}  // namespace qar
