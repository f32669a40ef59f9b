#include "data/data_environment.h"

#include <chrono>

#include "data/heap_retention.h"
#include "qar_common/core/watch_stats.h"
#include "write/stripe_writer.h"
#include "write/write_cache.h"

namespace qar {

DataEnvironment::DataEnvironment(ChunkserverConnections& connections, const std::atomic<bool>* checkReadCrc,
                                 Clock& clock)
    : connections_(connections),
      checkReadCrc_(checkReadCrc),
      // Two slabs ready, so that readers taking blocks together do not outrun the thread faulting them in.
      blockMemory_(MappedBlockMemory::Options{.keptLifetime = kKeptBlockMemoryLifetime,
                                              .readyBlocks = 2 * MappedBlockMemory::kBlocksPerSlab},
                   clock),
      idleBlockBuffers_(0, std::chrono::microseconds(0), clock, [this] { return blockMemory_.take(); }),
      readBuffers_(nullptr, idleBlockBuffers_),
      writeBuffers_(&WatchStats::getInstance().registerWatch(WriteCache::kOccupiedCacheWatch), idleBlockBuffers_),
      recentWriteBuffers_(nullptr, idleBlockBuffers_),
      readRetryWarnings_(LogRateLimiter::kDefaultInterval, clock) {}

void DataEnvironment::keepMemoryFor(uint64_t residualMemorySize, uint64_t qarPrefetchMaxRequestSize,
                                    uint64_t s3PrefetchMaxRequestSize) {
  // A random reader holds up to twice the largest read-ahead in blocks besides the residual memory,
  // and frees them when its descriptor closes. All of that stays mapped and warm for the next reader:
  // with only the residual memory kept, a reader of a large file mapped and faulted in its slabs
  // anew at every open, which cost random reads more than half again their CPU. What lies beyond
  // it goes back to the system at once, and all of it once the client stops taking blocks.
  const uint64_t keptBlockMemory = residualMemorySize + 2 * qarPrefetchMaxRequestSize;
  blockMemory_.setLimits(keptBlockMemory, keptBlockMemory);
  // The allocator's own thresholds stay high all the same: with glibc's defaults, every request's
  // buffers above 128 KiB were mapped and unmapped again, and every thread's heap shrank and grew,
  // which cost creations and removals a tenth more client CPU. Memory freed in bulk still goes back
  // through the heap trimmer.
  retainFreedHeapMemory(keptBlockMemory);
  // The object-store readers together: the read-ahead one file may ask for, and the residual memory
  // kept idle besides.
  s3Clients_.buffers().setLimits(residualMemorySize + s3PrefetchMaxRequestSize, residualMemorySize);
}

}  // namespace qar
