#include "transport/chunkserver_connections.h"

namespace qar {

ConnectionPool& ChunkserverConnections::getPool() {
  static ConnectionPool gPool;
  return gPool;
}

ServerStatistics& ChunkserverConnections::getStatistics() {
  static ServerStatistics gStatistics;
  return gStatistics;
}

}  // namespace qar
