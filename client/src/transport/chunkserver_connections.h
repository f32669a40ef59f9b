#pragma once

#include <chrono>
#include <cstdint>

#include "transport/apr_socket.h"
#include "transport/connection_event_worker.h"
#include "transport/connection_limiter.h"
#include "transport/connection_pool.h"
#include "transport/histogram_stats.h"
#include "transport/server_statistics.h"
#include "qar_common/core/clock.h"
#include "qar_common/pool.h"

namespace qar {

// What every exchange of one client with chunkservers shares: the pool of idle connections, the table
// of what is known of each chunkserver, the limiter of extra connections for speculative reads, the
// idle connection event workers that drive writes, and the latency histograms the exchanges record
// into. One set per client, so that two clients in one process neither reuse each other's sockets nor
// spend each other's connection budget.
//
// Owns the first four; they live as long as this object, which must outlive every reader and writer
// given a part of it. The histograms are borrowed and must outlive it. Any thread (each part guards
// itself). The constructor passes the event-worker pool's std::system_error (its cleanup thread)
// through. Every part reads the clock given at construction, which must outlive the object.
class ChunkserverConnections {
 public:
  using EventWorkerPool = Pool<ConnectionEventWorker>;

  // Idle event workers kept at most, and how long one may stay idle.
  static constexpr uint32_t kMaxPreservedEventWorkers = 12;
  static constexpr std::chrono::microseconds kEventWorkerIdleLifetime{3'000'000};

  struct Options {
    // New chunkserver sockets connect with these.
    AprSocket::Options socket;
    // Extra connections per second that speculative reads may open, and the burst.
    uint64_t extraConnectionsPerSecond = 0;
    uint64_t extraConnectionsBurst = 0;
  };

  ChunkserverConnections(const Options& options, HistogramStats& histograms, Clock& clock);
  ChunkserverConnections(const ChunkserverConnections&) = delete;
  ChunkserverConnections& operator=(const ChunkserverConnections&) = delete;

  ConnectionPool& pool() { return pool_; }
  ServerStatistics& statistics() { return statistics_; }
  ConnectionLimiter& limiter() { return limiter_; }
  EventWorkerPool& eventWorkers() { return eventWorkers_; }
  HistogramStats& histograms() { return histograms_; }
  // The shared APR memory of the sockets (Options::socket.memory), for the multiplexers of the
  // readers too; null when each has an allocator of its own.
  AprMemory* memory() const { return memory_; }

 private:
  HistogramStats& histograms_;
  AprMemory* const memory_;
  ServerStatistics statistics_;
  ConnectionLimiter limiter_;
  ConnectionPool pool_;
  // Declared last, so destroyed first: its workers' threads end before the tables they may touch.
  EventWorkerPool eventWorkers_;
};

}  // namespace qar
