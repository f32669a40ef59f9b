// The counters of the metadata service.
#pragma once

#include "qar_common/core/usage_stats.h"

namespace qar {

// The counters of the metadata service, registered with UsageStats before main.
struct MetadataServiceStatistics {
  UsageStats::Counter& fileAttributesCacheHits;
  UsageStats::Counter& fileAttributesCacheMisses;
  UsageStats::Counter& fileAttributesCacheNegativeHits;
  UsageStats::Counter& fileAttributesCacheNegativeMisses;
  UsageStats::Counter& aclCacheHits;
  UsageStats::Counter& aclCacheMisses;
  UsageStats::Counter& xattrCacheHits;
  UsageStats::Counter& xattrCacheMisses;
  UsageStats::Counter& xattrCacheNegativeHits;
  UsageStats::Counter& xattrCacheNegativeMisses;
  UsageStats::Counter& symlinkCacheHits;
  UsageStats::Counter& symlinkCacheMisses;
  UsageStats::Counter& metawatchCreate;
  UsageStats::Counter& metawatchDelete;
  UsageStats::Counter& metawatchPermChange;
  UsageStats::Counter& metawatchLengthChange;
  UsageStats::Counter& metawatchMoveFrom;
  UsageStats::Counter& metawatchMoveTo;
  UsageStats::Counter& metawatchMetafileChange;
  UsageStats::Counter& metawatchTotal;
  // Lookups at the master that ran out of their time, and those that failed at once, a short try of
  // the path having just found no master session.
  UsageStats::Counter& lookupsTimedOut;
  UsageStats::Counter& lookupsFailedWithoutSession;

  // The names, in the order of the fields above.
  static const char* const kNames[22];
};

// The process-wide counters (MetadataService::statistics), shown from start-up on.
extern MetadataServiceStatistics gMetadataServiceStatistics;

}  // namespace qar
