// The options of the write cache, its inode states and its writeback workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "write/chunk_writer.h"

namespace qar {

// Plain values, copied into the write cache at construction.
struct WriteCacheOptions {
  uint64_t writeBuffersMaxSize = uint64_t{1} << 30;    // bytes
  uint64_t writeBuffersInodeSizeSoftLimit = 4u << 20;  // bytes
  uint32_t writeBuffersMaxFlushedInodes = 15;
  uint32_t writebackThreads = 5;
  std::chrono::microseconds requestTimeout{30'000'000};
  uint64_t recentWritesCacheSize = 0;  // bytes
  std::chrono::microseconds maxChunkLockTime{2'000'000};
  std::chrono::microseconds csWriteStallThreshold{500'000};
  std::chrono::microseconds writeRetryTimeout{120'000'000};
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
