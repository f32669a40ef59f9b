#include "testbed/engine/packet_log.h"

namespace qar::testbed {

void PacketLog::add(uint64_t connectionId, const TestbedPacket& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(LoggedPacket{nextSequence_++, connectionId, std::chrono::steady_clock::now(),
                                    packet});
  }
  changed_.notify_all();
}

std::vector<LoggedPacket> PacketLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

std::vector<LoggedPacket> PacketLog::ofType(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LoggedPacket> result;
  for (const LoggedPacket& p : packets_) {
    if (p.packet.type == type) result.push_back(p);
  }
  return result;
}

size_t PacketLog::count(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const LoggedPacket& p : packets_) n += p.packet.type == type ? 1 : 0;
  return n;
}

size_t PacketLog::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

void PacketLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
}

bool PacketLog::waitFor(const std::function<bool(const std::vector<LoggedPacket>&)>& predicate,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(packets_); });
}

bool PacketLog::waitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<LoggedPacket>& packets) {
        size_t seen = 0;
        for (const LoggedPacket& p : packets) seen += p.packet.type == type ? 1 : 0;
        return seen >= n;
      },
      timeout);
}

}  // namespace qar::testbed
