// The resources that the data layers of one client share: buffer pools, send workers, S3 clients.
#pragma once

#include <atomic>

#include "objectstore/aws_sdk_client_factory.h"
#include "qar_common/block_buffer.h"
#include "qar_common/core/clock.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "read/read_resources.h"
#include "transport/connection_limiter.h"
#include "transport/connection_pool.h"
#include "write/write_resources.h"

namespace qar {

// One client's reserve of idle block buffers (it keeps none until the file data service sets its
// maximum from residual-memory-size; no idle lifetime, so no cleanup thread) and the pools drawing on
// it: received and rebuilt blocks, the write buffers (watch "WriteCache.occupied-cache-MiB"; the
// write cache sets its limit) and recently written blocks; the send workers of the stripe writers
// (12 idle ones kept, more for 3 s); the client's S3 clients, made at the first object fetch. The
// chunkserver connection pool and the connection limiter are the client's too but not owned here.
//
// Two clients in one process build one each and share nothing through it. Owns what it names; the
// connection pool, the limiter, the check-read-crc setting and the clock are not owned and must
// outlive it. Destroy it after everything that holds a block or a worker of it (the services built
// on it). Members guard themselves: any thread may use them. The constructor throws std::system_error
// when the send workers' cleanup thread cannot start.
class DataEnvironment {
 public:
  // `checkReadCrc` may be null (every block is checked).
  DataEnvironment(ConnectionPool& connections, ConnectionLimiter& limiter, const std::atomic<bool>* checkReadCrc,
                  Clock& clock);
  DataEnvironment(const DataEnvironment&) = delete;
  DataEnvironment& operator=(const DataEnvironment&) = delete;

  ReadResources readResources() { return ReadResources{readBuffers_, connections_, limiter_, checkReadCrc_}; }
  WriteResources writeResources() {
    return WriteResources{writeBuffers_, recentWriteBuffers_, sendWorkers_, readResources()};
  }

  Pool<BlockBuffer>& idleBlockBuffers() { return idleBlockBuffers_; }
  BlockBufferPool& readBuffers() { return readBuffers_; }
  BlockBufferPool& writeBuffers() { return writeBuffers_; }
  BlockBufferPool& recentWriteBuffers() { return recentWriteBuffers_; }
  SendWorkerPool& sendWorkers() { return sendWorkers_; }
  LazyAwsSdkClientFactory& s3Clients() { return s3Clients_; }
  ConnectionPool& connections() { return connections_; }
  ConnectionLimiter& limiter() { return limiter_; }

 private:
  ConnectionPool& connections_;
  ConnectionLimiter& limiter_;
  const std::atomic<bool>* const checkReadCrc_;
  // Before the pools that give their buffers back to it.
  Pool<BlockBuffer> idleBlockBuffers_;
  BlockBufferPool readBuffers_;
  BlockBufferPool writeBuffers_;
  BlockBufferPool recentWriteBuffers_;
  SendWorkerPool sendWorkers_;
  LazyAwsSdkClientFactory s3Clients_;
};

}  // namespace qar
