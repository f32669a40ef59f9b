#pragma once

#include "transport/connection_pool.h"
#include "transport/server_statistics.h"

namespace qar {

// The process-wide chunkserver connection pool and statistics table, each created on first use
// (thread-safe) and destroyed at process exit. Any thread.
class ChunkserverConnections {
 public:
  static ConnectionPool& getPool();
  static ServerStatistics& getStatistics();
};

}  // namespace qar
