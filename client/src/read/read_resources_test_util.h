// For tests: the read resources of one test client.
#pragma once

#include <atomic>
#include <chrono>

#include "qar_common/block_buffer.h"
#include "qar_common/core/clock.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "read/read_resources.h"
#include "transport/connection_limiter.h"
#include "transport/connection_pool.h"

namespace qar::read_test {

// A reserve of idle buffers, a block pool, a connection pool and a limiter (10 extra connections a
// second, a burst of 500: the options' defaults) of its own, and check-read-crc on. The limiter
// reads `clock`, which must outlive it. Build and destroy on one thread; the parts guard themselves.
class TestReadResources {
 public:
  explicit TestReadResources(const Clock& clock = realClock()) : limiter(10, 500, clock) {}
  TestReadResources(const TestReadResources&) = delete;
  TestReadResources& operator=(const TestReadResources&) = delete;

  ReadResources get() { return ReadResources{blocks, connections, limiter, &checkReadCrc}; }

  Pool<BlockBuffer> reserve{0, std::chrono::microseconds(0)};
  BlockBufferPool blocks{nullptr, reserve};
  ConnectionPool connections;
  ConnectionLimiter limiter;
  std::atomic<bool> checkReadCrc{true};
};

}  // namespace qar::read_test
