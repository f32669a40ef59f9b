/*
 * Builds the one set of reader counters and registers each name with UsageStats. The
 * namespace-scope reference calls instance() while statics are initialised, which runs the
 * constructor and with it every registration; later calls return the same object. The members are
 * references into UsageStats, so counting changes its counters directly.
 */
#include "read/file_reader_statistics.h"

namespace qar {

namespace {

// Makes the counters exist from start-up on.
[[maybe_unused]] FileReaderStatistics& gFileReaderStatisticsAtStartup = FileReaderStatistics::instance();

}  // namespace

// The function-local static makes the order of static initialisation irrelevant: whichever caller
// comes first builds the object, and concurrent first callers wait for it.
FileReaderStatistics& FileReaderStatistics::instance() {
  // Never destroyed: readers owned by other statics may count while the process ends.
  static FileReaderStatistics* statistics = new FileReaderStatistics(UsageStats::getInstance());
  return *statistics;
}

// Members are initialised in the order the class declares them, whatever the order of this list,
// so keep the two alike. A reference must be bound here: a new counter needs both a declaration
// and an entry.
FileReaderStatistics::FileReaderStatistics(UsageStats& stats)
    : created(stats.registerCounter("FileReaderQar.created")),
      streamsCreated(stats.registerCounter("FileReaderQar.streams.created")),
      streamsDropped(stats.registerCounter("FileReaderQar.streams.dropped")),
      enqueuedRequestsTotal(stats.registerCounter("FileReaderQar.enqueued-requests.total")),
      enqueuedRequestsInitial(stats.registerCounter("FileReaderQar.enqueued-requests.initial")),
      enqueuedRequestsContinuation(stats.registerCounter("FileReaderQar.enqueued-requests.continuation")),
      metadataRequests(stats.registerCounter("FileReaderQar.metadata-requests")),
      stripesTotal(stats.registerCounter("FileReaderQar.stripes.total")),
      stripesFailed(stats.registerCounter("FileReaderQar.stripes.failed")),
      stripesPrefetchedTotal(stats.registerCounter("FileReaderQar.stripes.prefetched.total")),
      stripesPrefetchedCold(stats.registerCounter("FileReaderQar.stripes.prefetched.cold")),
      stripesPrefetchedWarm(stats.registerCounter("FileReaderQar.stripes.prefetched.warm")),
      stripesPrefetchedDraining(stats.registerCounter("FileReaderQar.stripes.prefetched.draining")),
      stripesReadSyncTotal(stats.registerCounter("FileReaderQar.stripes.read-sync.total")),
      stripesReadSyncCold(stats.registerCounter("FileReaderQar.stripes.read-sync.cold")),
      stripesReadSyncWarm(stats.registerCounter("FileReaderQar.stripes.read-sync.warm")),
      blocksFetched(stats.registerCounter("FileReaderQar.blocks.fetched")),
      blocksUnused(stats.registerCounter("FileReaderQar.blocks.unused")),
      blocksUsed(stats.registerCounter("FileReaderQar.blocks.used")),
      blocksPrefetchHit(stats.registerCounter("FileReaderQar.blocks.prefetch-hit")),
      blocksPrefetchMiss(stats.registerCounter("FileReaderQar.blocks.prefetch-miss")) {
  // The instance counters of the reader and its streams belong to the same start-up step.
  stats.registerCounter("objects.FileReaderQar");
  // The references returned for the two object counters are not kept, so they cannot be counted
  // through this class.
  stats.registerCounter("objects.FileReader::Stream");
}

}  // namespace qar
