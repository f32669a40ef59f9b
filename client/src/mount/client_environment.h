// What the services of one client share besides their own state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "config/option_defaults.h"
#include "transport/apr_memory.h"
#include "transport/apr_socket.h"
#include "transport/chunkserver_connections.h"
#include "transport/histogram_stats.h"
#include "qar_common/core/clock.h"

namespace qar {

// The shared resources of one client: the clock every service reads, the latency histograms, and the
// chunkserver connections (connection pool, chunkserver table, limiter of extra connections, idle
// connection event workers). `QarServices` builds it before any service and destroys it after the
// last; each service receives the part it needs by reference, so two clients in one process share
// nothing here but the process-wide statistics registries that the histograms count into.
//
// Owns the histograms, the APR memory that the pools of sockets and read multiplexers draw on (so
// that a stream per chunk maps and unmaps nothing), and the chunkserver connections; the clock is
// borrowed and must outlive it. Any thread may use the parts (each guards itself); construction and
// destruction happen on one thread while no service exists. The constructor throws Exception for
// histograms of zero width or count, and std::system_error when a thread cannot be started.
class ClientEnvironment {
 public:
  struct Options {
    // Width and number of the buckets of every latency histogram.
    std::chrono::microseconds histogramBucketWidth = option_defaults::kHistogramBucketSize.duration();
    size_t histogramBucketCount = option_defaults::kHistogramBucketCount.count<size_t>();
    // SO_RCVBUF and SO_SNDBUF of every connection to a server; 0 keeps the system's.
    uint64_t socketBufferSize = option_defaults::kSocketBufferSize.bytes();
    // Extra chunkserver connections per second that speculative reads may open, and the burst.
    uint64_t extraConnectionsPerSecond = option_defaults::kMaxSwiftReadConnectionsPerSecond.count<uint64_t>();
    uint64_t extraConnectionsBurst = option_defaults::kMaxSwiftReadConnectionsBurst.count<uint64_t>();
  };

  ClientEnvironment(const Options& options, Clock& clock);
  ClientEnvironment(const ClientEnvironment&) = delete;
  ClientEnvironment& operator=(const ClientEnvironment&) = delete;

  Clock& clock() const { return clock_; }
  HistogramStats& histograms() { return histograms_; }
  // What sockets to the master and to chunkservers connect with: the buffer size, and the connect
  // histogram for non-blocking connects.
  const AprSocket::Options& socketOptions() const { return socketOptions_; }
  ChunkserverConnections& chunkservers() { return chunkservers_; }

 private:
  Clock& clock_;
  HistogramStats histograms_;
  // Before everything whose pools draw on it.
  AprMemory aprMemory_;
  const AprSocket::Options socketOptions_;
  ChunkserverConnections chunkservers_;
};

}  // namespace qar
