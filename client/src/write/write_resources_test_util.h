// For tests: the write resources of one test client.
#pragma once

#include "qar_common/core/clock.h"
#include "read/block_buffer_pool.h"
#include "read/read_resources_test_util.h"
#include "write/stripe_writer.h"
#include "write/write_resources.h"

namespace qar::write_test {

// The read resources of a test client and, over the same reserve, a write-buffer pool, a pool of
// recently written blocks and send workers (the product's 12 idle ones, more for 3 s) of its own.
// `clock` (the limiter's and the send workers' idle time) must outlive it. Build and destroy on one
// thread, after everything that holds a buffer or a worker of it is gone.
class TestWriteResources {
 public:
  explicit TestWriteResources(Clock& clock = realClock())
      : read(clock), sendWorkers(StripeWriter::kMaxPreservedWorkers, StripeWriter::kWorkerIdleLifetime, clock) {}
  TestWriteResources(const TestWriteResources&) = delete;
  TestWriteResources& operator=(const TestWriteResources&) = delete;

  WriteResources get() { return WriteResources{writeBuffers, recentWriteBuffers, sendWorkers, read.get()}; }

  read_test::TestReadResources read;
  BlockBufferPool writeBuffers{nullptr, read.reserve};
  BlockBufferPool recentWriteBuffers{nullptr, read.reserve};
  StripeWriter::WorkerPool sendWorkers;
};

}  // namespace qar::write_test
