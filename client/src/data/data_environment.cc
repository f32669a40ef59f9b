#include "data/data_environment.h"

#include <chrono>

#include "qar_common/core/watch_stats.h"
#include "write/stripe_writer.h"
#include "write/write_cache.h"

namespace qar {

DataEnvironment::DataEnvironment(ChunkserverConnections& connections, const std::atomic<bool>* checkReadCrc,
                                 Clock& clock)
    : connections_(connections),
      checkReadCrc_(checkReadCrc),
      blockMemory_(MappedBlockMemory::Options{}, clock),
      idleBlockBuffers_(0, std::chrono::microseconds(0), clock, [this] { return blockMemory_.take(); }),
      readBuffers_(nullptr, idleBlockBuffers_),
      writeBuffers_(&WatchStats::getInstance().registerWatch(WriteCache::kOccupiedCacheWatch), idleBlockBuffers_),
      recentWriteBuffers_(nullptr, idleBlockBuffers_) {}

}  // namespace qar
