// The options of the write cache, its inode states and its writeback workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "config/option_defaults.h"
#include "qar_common/log_rate_limiter.h"
#include "write/chunk_writer.h"

namespace qar {

// Plain values, copied into the write cache at construction.
struct WriteCacheOptions {
  uint64_t writeBuffersMaxSize = option_defaults::kWriteBuffersMaxSize.bytes();
  uint64_t writeBuffersInodeSizeSoftLimit = option_defaults::kWriteBuffersInodeSizeSoftLimit.bytes();
  uint32_t writeBuffersMaxFlushedInodes = option_defaults::kWriteBuffersMaxFlushedInodes.count();
  uint32_t writebackThreads = option_defaults::kWritebackThreads.count();
  std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
  uint64_t recentWritesCacheSize = option_defaults::kRecentWritesCacheSize.bytes();
  std::chrono::microseconds maxChunkLockTime = option_defaults::kMaxChunkLockTime.duration();
  std::chrono::microseconds csWriteStallThreshold = option_defaults::kCsWriteStallThreshold.duration();
  std::chrono::microseconds writeRetryTimeout = option_defaults::kWriteRetryTimeout.duration();
  // A file whose passes keep failing warns of it once per this, with the count of the failures
  // held back meanwhile: with a chunkserver down, every file being written fails several times a
  // second.
  std::chrono::microseconds retryWarningInterval = LogRateLimiter::kDefaultInterval;
  ChunkWriter::Options chunkWriter;
  // For tests: runs under the write cache's mutex before each writeback pass of an inode; what it
  // throws ends the worker's round as an unexpected exception.
  std::function<void(uint32_t inode)> beforePass;

  // A partial block that the latest write went into waits this long for its completion.
  std::chrono::microseconds blockHoldBack() const { return maxChunkLockTime / 6; }
  // The longest sleep of an idle worker.
  std::chrono::microseconds idleWait() const {
    return std::min(maxChunkLockTime / 12, std::chrono::microseconds(400'000));
  }
};

}  // namespace qar
