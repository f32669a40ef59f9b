// For tests: the write resources of one test client.
#pragma once

#include "qar_common/core/clock.h"
#include "read/block_buffer_pool.h"
#include "read/read_resources_test_util.h"
#include "write/stripe_writer.h"
#include "write/write_resources.h"

namespace qar::write_test {

// The read resources of a test client (its chunkserver connections hold the send workers) and, over
// the same reserve, a write-buffer pool and a pool of recently written blocks of its own.
// `clock` (the limiter's and the send workers' idle time) must outlive it. Build and destroy on one
// thread, after everything that holds a buffer or a worker of it is gone.
class TestWriteResources {
 public:
  explicit TestWriteResources(Clock& clock = realClock()) : read(clock) {}
  // On a test client's chunkserver connections, which must outlive it.
  explicit TestWriteResources(ChunkserverConnections& clientConnections) : read(clientConnections) {}
  TestWriteResources(const TestWriteResources&) = delete;
  TestWriteResources& operator=(const TestWriteResources&) = delete;

  WriteResources get() { return WriteResources{writeBuffers, recentWriteBuffers, read.get()}; }

  read_test::TestReadResources read;
  BlockBufferPool writeBuffers{nullptr, read.reserve};
  BlockBufferPool recentWriteBuffers{nullptr, read.reserve};
};

}  // namespace qar::write_test
