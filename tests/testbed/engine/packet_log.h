// The record of every packet a test server received, for byte-exact assertions.
#ifndef QAR_TESTS_TESTBED_ENGINE_PACKET_LOG_H_
#define QAR_TESTS_TESTBED_ENGINE_PACKET_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <vector>

#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// One received packet: arrival order, the connection it came on and when. `packet` holds the
// first bytes of the data the log keeps (PacketLog::setDataBytes), `dataLength` how many came.
struct LoggedPacket {
  uint64_t sequence = 0;
  uint64_t connectionId = 0;
  std::chrono::steady_clock::time_point received;
  TestbedPacket packet;
  size_t dataLength = 0;
};

// Owns the received packets of one server, in arrival order: the most recent maxEntries() of them
// (up to a quarter more: the oldest go in batches), each with at most dataBytes() of its data (the fields a test reads without the payload of a long
// packet), while count() counts every packet. Thread-safe: connection threads append, test threads
// read and wait. Never throws except std::bad_alloc.
class PacketLog {
 public:
  static constexpr size_t kDefaultMaxEntries = size_t{1} << 17;
  static constexpr size_t kAllData = ~size_t{0};

  void add(uint64_t connectionId, const TestbedPacket& packet);
  // From the next packet on; fewer entries drop the oldest at once.
  void setDataBytes(size_t bytes);
  void setMaxEntries(size_t entries);
  size_t dataBytes() const;
  size_t maxEntries() const;
  std::vector<LoggedPacket> all() const;
  std::vector<LoggedPacket> ofType(uint32_t type) const;
  // Packets of `type` received since the last clear(), kept or not.
  size_t count(uint32_t type) const;
  // Entries kept.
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
  std::map<uint32_t, size_t> counts_;  // by type
  uint64_t nextSequence_ = 1;
  size_t dataBytes_ = kAllData;
  size_t maxEntries_ = kDefaultMaxEntries;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_PACKET_LOG_H_
