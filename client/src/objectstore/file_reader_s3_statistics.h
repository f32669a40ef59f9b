// The counters of the object-store file readers, shown by the statistics control file.
#pragma once

#include <cstdint>

#include "qar_common/core/usage_stats.h"

namespace qar {

// The process-wide set of "FileReaderS3.*" counters, made during static initialisation so that every
// counter exists (at 0) before main. Never destroyed. Any thread may count (atomic additions, no
// lock); nothing throws after start-up.
class FileReaderS3Statistics {
 public:
  static FileReaderS3Statistics& instance();

  FileReaderS3Statistics(const FileReaderS3Statistics&) = delete;
  FileReaderS3Statistics& operator=(const FileReaderS3Statistics&) = delete;

  static void add(UsageStats::Counter& counter, uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }

  // In the order of registration.
  UsageStats::Counter& created;
  UsageStats::Counter& requestsCount;
  UsageStats::Counter& requestsBytes;
  UsageStats::Counter& s3RequestsCount;
  UsageStats::Counter& s3RequestsSuccess;
  UsageStats::Counter& s3RequestsFailure;
  UsageStats::Counter& s3BytesRequested;
  UsageStats::Counter& s3BytesDownloaded;
  UsageStats::Counter& metadataRequests;
  UsageStats::Counter& prefetchHitCount;
  UsageStats::Counter& prefetchHitBytes;
  UsageStats::Counter& prefetchMissCount;
  UsageStats::Counter& prefetchMissBytes;

 private:
  explicit FileReaderS3Statistics(UsageStats& stats);
};

}  // namespace qar
