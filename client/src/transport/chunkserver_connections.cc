/*
 * Builds the connection state that one client's chunkserver exchanges share, giving the same clock
 * to the statistics, limiter, pool and event workers.
 */
#include "transport/chunkserver_connections.h"

namespace qar {

ChunkserverConnections::ChunkserverConnections(const Options& options, HistogramStats& histograms, Clock& clock)
    : histograms_(histograms),
      memory_(options.socket.memory),
      statistics_(clock),
      limiter_(options.extraConnectionsPerSecond, options.extraConnectionsBurst, clock),
      pool_(ConnectionPool::kIdleLifetime, clock, options.socket),
      eventWorkers_(kMaxPreservedEventWorkers, kEventWorkerIdleLifetime, clock) {}

}  // namespace qar
