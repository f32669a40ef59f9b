// The shared resources of one client that its writes draw on.
#pragma once

#include "read/block_buffer_pool.h"
#include "read/read_resources.h"
#include "transport/chunkserver_connections.h"

namespace qar {

// The worker threads that drive chunkserver write connections, kept idle between stripe writers; the
// client's ChunkserverConnections owns the one pool.
using SendWorkerPool = ChunkserverConnections::EventWorkerPool;

// The write-buffer pool (every buffer on its way to the chunkservers: the write cache's blocks, the
// blocks chunk writers make and read back, the stripe writers' parity), the pool of recently written
// blocks, and the read resources for read-backs, whose chunkserver connections (the connection pool
// and the send workers among them) the writers share.
//
// Refers to them only: they belong to the client's environment, which outlives every writer, and each
// guards itself. Copied freely; any thread.
struct WriteResources {
  BlockBufferPool& writeBuffers;
  BlockBufferPool& recentWriteBuffers;
  ReadResources read;

  SendWorkerPool& sendWorkers() const { return read.connections.eventWorkers(); }
};

}  // namespace qar
