// The counters of the chunkserver file readers, shown by the statistics control file.
#pragma once

#include "qar_common/core/usage_stats.h"

namespace qar {

// The process-wide set of "FileReaderQar.*" counters. It is made during static initialisation, so
// every counter exists (at 0) before main, whether or not a reader has been opened yet, and readers
// count through the references kept here without looking names up.
//
// Never destroyed. Any thread may count (atomic increments, no lock); nothing throws after start-up.
class FileReaderStatistics {
 public:
  static FileReaderStatistics& instance();

  FileReaderStatistics(const FileReaderStatistics&) = delete;
  FileReaderStatistics& operator=(const FileReaderStatistics&) = delete;

  static void count(UsageStats::Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  // In the order of registration.
  UsageStats::Counter& created;
  UsageStats::Counter& streamsCreated;
  UsageStats::Counter& streamsDropped;
  UsageStats::Counter& enqueuedRequestsTotal;
  UsageStats::Counter& enqueuedRequestsInitial;
  UsageStats::Counter& enqueuedRequestsContinuation;
  UsageStats::Counter& metadataRequests;
  UsageStats::Counter& stripesTotal;
  UsageStats::Counter& stripesFailed;
  UsageStats::Counter& stripesPrefetchedTotal;
  UsageStats::Counter& stripesPrefetchedCold;
  UsageStats::Counter& stripesPrefetchedWarm;
  UsageStats::Counter& stripesPrefetchedDraining;
  UsageStats::Counter& stripesReadSyncTotal;
  UsageStats::Counter& stripesReadSyncCold;
  UsageStats::Counter& stripesReadSyncWarm;
  UsageStats::Counter& blocksFetched;
  UsageStats::Counter& blocksUnused;
  UsageStats::Counter& blocksUsed;
  UsageStats::Counter& blocksPrefetchHit;
  UsageStats::Counter& blocksPrefetchMiss;

 private:
  explicit FileReaderStatistics(UsageStats& stats);
};

}  // namespace qar
