#include "objectstore/file_reader_s3_statistics.h"

namespace qar {

namespace {

// Makes the counters exist from start-up on.
[[maybe_unused]] FileReaderS3Statistics& gFileReaderS3StatisticsAtStartup = FileReaderS3Statistics::instance();

}  // namespace

FileReaderS3Statistics& FileReaderS3Statistics::instance() {
  // Never destroyed: readers owned by other statics may count while the process ends.
  static FileReaderS3Statistics* statistics = new FileReaderS3Statistics(UsageStats::getInstance());
  return *statistics;
}

FileReaderS3Statistics::FileReaderS3Statistics(UsageStats& stats)
    : created(stats.registerCounter("FileReaderS3.created")),
      requestsCount(stats.registerCounter("FileReaderS3.requests.count")),
      requestsBytes(stats.registerCounter("FileReaderS3.requests.bytes")),
      s3RequestsCount(stats.registerCounter("FileReaderS3.requests-s3.count")),
      s3RequestsSuccess(stats.registerCounter("FileReaderS3.requests-s3.success")),
      s3RequestsFailure(stats.registerCounter("FileReaderS3.requests-s3.failure")),
      s3BytesRequested(stats.registerCounter("FileReaderS3.requests-s3.bytes-requested")),
      s3BytesDownloaded(stats.registerCounter("FileReaderS3.requests-s3.bytes-downloaded")),
      metadataRequests(stats.registerCounter("FileReaderS3.metadata-requests")),
      prefetchHitCount(stats.registerCounter("FileReaderS3.prefetch-hit.count")),
      prefetchHitBytes(stats.registerCounter("FileReaderS3.prefetch-hit.bytes")),
      prefetchMissCount(stats.registerCounter("FileReaderS3.prefetch-miss.count")),
      prefetchMissBytes(stats.registerCounter("FileReaderS3.prefetch-miss.bytes")) {
  // The reader's instance counter belongs to the same start-up step.
  stats.registerCounter("objects.FileReaderS3");
}

}  // namespace qar
