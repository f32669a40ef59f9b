// The record of every packet a test server received, for byte-exact assertions.
#ifndef QAR_TESTS_TESTBED_ENGINE_PACKET_LOG_H_
#define QAR_TESTS_TESTBED_ENGINE_PACKET_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// One received packet: arrival order, the connection it came on and when.
struct LoggedPacket {
  uint64_t sequence = 0;
  uint64_t connectionId = 0;
  std::chrono::steady_clock::time_point received;
  TestbedPacket packet;
};

// Owns the received packets of one server, in arrival order. Thread-safe: connection threads
// append, test threads read and wait. Never throws except std::bad_alloc.
class PacketLog {
 public:
  void add(uint64_t connectionId, const TestbedPacket& packet);
  std::vector<LoggedPacket> all() const;
  std::vector<LoggedPacket> ofType(uint32_t type) const;
  size_t count(uint32_t type) const;
  size_t size() const;
  void clear();

  // Waits until `predicate` holds over the whole log, or the time-out passes; returns whether it
  // holds. The predicate runs under the log's lock and must not call back into the log.
  bool waitFor(const std::function<bool(const std::vector<LoggedPacket>&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // Waits until at least `n` packets of `type` were received.
  bool waitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LoggedPacket> packets_;
  uint64_t nextSequence_ = 1;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_PACKET_LOG_H_
