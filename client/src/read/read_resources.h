// The shared resources of one client that its chunk reads draw on.
#pragma once

#include <atomic>

#include "qar_common/log_rate_limiter.h"
#include "read/block_buffer_pool.h"
#include "read/chunk_version_notices.h"
#include "transport/chunkserver_connections.h"

namespace qar {

// The pool that received and rebuilt blocks come from, the client's chunkserver connections (pooled
// connections, chunkserver table, limiter of extra connections, event workers, histograms) and the
// live check-read-crc setting (read anew for every block, so that a change through the parameters
// control file applies at once; null: every block is checked), the notices through which the
// client's write-backs tell its readers that a chunk moved to a new version (null: none are told) and
// the limiter of the readers' retry warnings, which many readers of one stopped server would
// otherwise repeat (null: every warning is written).
//
// Refers to them only: they belong to the client's environment, which outlives every reader, and each
// guards itself. Copied freely; any thread.
struct ReadResources {
  BlockBufferPool& blockBuffers;
  ChunkserverConnections& connections;
  const std::atomic<bool>* checkReadCrc = nullptr;
  ChunkVersionNotices* chunkVersionNotices = nullptr;
  LogRateLimiter* retryWarnings = nullptr;
};

}  // namespace qar
