#include "data/data_environment.h"

#include <chrono>

#include "qar_common/core/watch_stats.h"
#include "write/stripe_writer.h"
#include "write/write_cache.h"

namespace qar {

DataEnvironment::DataEnvironment(ConnectionPool& connections, ConnectionLimiter& limiter,
                                 const std::atomic<bool>* checkReadCrc, Clock& clock)
    : connections_(connections),
      limiter_(limiter),
      checkReadCrc_(checkReadCrc),
      idleBlockBuffers_(0, std::chrono::microseconds(0), clock),
      readBuffers_(nullptr, idleBlockBuffers_),
      writeBuffers_(&WatchStats::getInstance().registerWatch(WriteCache::kOccupiedCacheWatch), idleBlockBuffers_),
      recentWriteBuffers_(nullptr, idleBlockBuffers_),
      sendWorkers_(StripeWriter::kMaxPreservedWorkers, StripeWriter::kWorkerIdleLifetime, clock) {}

}  // namespace qar
