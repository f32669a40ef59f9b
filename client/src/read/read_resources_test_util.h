// For tests: the read resources of one test client.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "qar_common/block_buffer.h"
#include "qar_common/core/clock.h"
#include "qar_common/pool.h"
#include "read/block_buffer_pool.h"
#include "read/read_resources.h"
#include "transport/transport_test_util.h"

namespace qar::read_test {

// A reserve of idle buffers, a block pool and check-read-crc on, with either chunkserver connections
// of its own (limiter: 10 extra connections a second, a burst of 500, the options' defaults; the
// limiter and the send workers read `clock`, which must outlive it) or a test client's, which must
// outlive it. Build and destroy on one thread; the parts guard themselves.
class TestReadResources {
 public:
  explicit TestReadResources(Clock& clock = realClock())
      : own_(std::in_place, 10, 500, clock), connections(own_->connections) {}
  explicit TestReadResources(ChunkserverConnections& clientConnections) : connections(clientConnections) {}
  TestReadResources(const TestReadResources&) = delete;
  TestReadResources& operator=(const TestReadResources&) = delete;

  ReadResources get() { return ReadResources{blocks, connections, &checkReadCrc}; }

 private:
  std::optional<transport_test::TestChunkserverConnections> own_;

 public:
  ChunkserverConnections& connections;
  Pool<BlockBuffer> reserve{0, std::chrono::microseconds(0)};
  BlockBufferPool blocks{nullptr, reserve};
  std::atomic<bool> checkReadCrc{true};
};

}  // namespace qar::read_test
