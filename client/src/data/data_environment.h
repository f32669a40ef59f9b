// The resources that the data layers of one client share: buffer pools, send workers, S3 clients.
#pragma once

#include <atomic>
#include <chrono>

#include "data/mapped_block_memory.h"
#include "objectstore/aws_sdk_client_factory.h"
#include "qar_common/block_buffer.h"
#include "qar_common/core/clock.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "read/chunk_version_notices.h"
#include "read/read_resources.h"
#include "transport/chunkserver_connections.h"
#include "write/write_resources.h"

namespace qar {

// One client's block memory (mapped slabs, idle ones unmapped within seconds; the file data service
// sets how much of it may stay idle while blocks are taken, and none stays 10 s after the last take),
// the reserve of block buffers over it (it keeps none: the memory is kept for reuse beneath it, and
// no cleanup thread) and the pools drawing on it: received and rebuilt blocks, the write buffers
// (watch "WriteCache.occupied-cache-MiB"; the write cache sets its limit) and recently written
// blocks; the client's S3 clients, made at the first object fetch; the chunk version notices from
// its write-backs to its readers; the limiter of its readers' retry warnings. The chunkserver
// connections (connection pool, limiter, the stripe writers' send workers) are the client's too but
// not owned here.
//
// Two clients in one process build one each and share nothing through it. Owns what it names; the
// chunkserver connections, the check-read-crc setting and the clock are not owned and must
// outlive it. Destroy it after everything that holds a block or a worker of it (the services built
// on it). Members guard themselves: any thread may use them.
class DataEnvironment {
 public:
  // A client that took no block for this long has stopped reading and writing: the block memory
  // kept warm for its next burst goes back to the system (a burst of writes to many files fills it).
  static constexpr std::chrono::seconds kKeptBlockMemoryLifetime{10};

  // `checkReadCrc` may be null (every block is checked).
  DataEnvironment(ChunkserverConnections& connections, const std::atomic<bool>* checkReadCrc, Clock& clock);
  DataEnvironment(const DataEnvironment&) = delete;
  DataEnvironment& operator=(const DataEnvironment&) = delete;

  ReadResources readResources() {
    return ReadResources{readBuffers_, connections_, checkReadCrc_, &chunkVersionNotices_, &readRetryWarnings_};
  }
  WriteResources writeResources() {
    return WriteResources{writeBuffers_, recentWriteBuffers_, readResources()};
  }
  // Sets how much memory stays kept for reuse: the residual memory size, and what one reader of the
  // chunkservers or of the object store may ask for ahead (their largest prefetch requests). Also
  // raises the process allocator's thresholds (heap_retention.h).
  void keepMemoryFor(uint64_t residualMemorySize, uint64_t qarPrefetchMaxRequestSize,
                     uint64_t s3PrefetchMaxRequestSize);

  MappedBlockMemory& blockMemory() { return blockMemory_; }
  Pool<BlockBuffer>& idleBlockBuffers() { return idleBlockBuffers_; }
  BlockBufferPool& readBuffers() { return readBuffers_; }
  BlockBufferPool& writeBuffers() { return writeBuffers_; }
  BlockBufferPool& recentWriteBuffers() { return recentWriteBuffers_; }
  SendWorkerPool& sendWorkers() { return connections_.eventWorkers(); }
  LazyAwsSdkClientFactory& s3Clients() { return s3Clients_; }
  ChunkserverConnections& chunkservers() { return connections_; }
  ConnectionPool& connections() { return connections_.pool(); }
  ConnectionLimiter& limiter() { return connections_.limiter(); }

 private:
  ChunkserverConnections& connections_;
  const std::atomic<bool>* const checkReadCrc_;
  // Before the reserve and the pools, whose buffers go back to it.
  MappedBlockMemory blockMemory_;
  // Before the pools that give their buffers back to it.
  Pool<BlockBuffer> idleBlockBuffers_;
  BlockBufferPool readBuffers_;
  BlockBufferPool writeBuffers_;
  BlockBufferPool recentWriteBuffers_;
  LazyAwsSdkClientFactory s3Clients_;
  // From the client's write-backs to its readers.
  ChunkVersionNotices chunkVersionNotices_;
  // Shared by every reader: its many readers of one stopped server would otherwise each repeat a line.
  LogRateLimiter readRetryWarnings_;
};

}  // namespace qar
