// The shared resources of one client that its writes draw on.
#pragma once

#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "read/read_resources.h"
#include "transport/connection_event_worker.h"

namespace qar {

// The worker threads that drive chunkserver write connections, kept idle between stripe writers.
using SendWorkerPool = Pool<ConnectionEventWorker>;

// The write-buffer pool (every buffer on its way to the chunkservers: the write cache's blocks, the
// blocks chunk writers make and read back, the stripe writers' parity), the pool of recently written
// blocks, the send workers, and the read resources for read-backs, whose connection pool the writers
// share.
//
// Refers to them only: they belong to the client's environment, which outlives every writer, and each
// guards itself. Copied freely; any thread.
struct WriteResources {
  BlockBufferPool& writeBuffers;
  BlockBufferPool& recentWriteBuffers;
  SendWorkerPool& sendWorkers;
  ReadResources read;
};

}  // namespace qar
