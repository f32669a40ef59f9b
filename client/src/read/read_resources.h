// The shared resources of one client that its chunk reads draw on.
#pragma once

#include <atomic>

#include "read/block_buffer_pool.h"
#include "transport/connection_limiter.h"
#include "transport/connection_pool.h"

namespace qar {

// The pool that received and rebuilt blocks come from, the chunkservers' pooled connections, the
// limiter of extra connections and the live check-read-crc setting (read anew for every block, so
// that a change through the parameters control file applies at once; null: every block is checked).
//
// Refers to them only: they belong to the client's environment, which outlives every reader, and each
// guards itself. Copied freely; any thread.
struct ReadResources {
  BlockBufferPool& blockBuffers;
  ConnectionPool& connections;
  ConnectionLimiter& limiter;
  const std::atomic<bool>* checkReadCrc = nullptr;
};

}  // namespace qar
