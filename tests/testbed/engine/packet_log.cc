/*
 * Keeps a bounded record of packets in arrival order beside a running count per type. Adding
 * copies a packet's head in, raises its count and wakes waiters. Readers get copies, so later adds
 * or trims do not disturb a result. One mutex guards all of this state.
 */
#include "testbed/engine/packet_log.h"

#include <algorithm>

namespace qar::testbed {

namespace {

void trim(std::vector<LoggedPacket>& packets, size_t kept) {
  if (packets.size() > kept) packets.erase(packets.begin(), packets.end() - static_cast<std::ptrdiff_t>(kept));
}

}  // namespace

void PacketLog::add(uint64_t connectionId, const TestbedPacket& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LoggedPacket& logged = packets_.emplace_back();
    // Numbered under the same lock as the append, so sequence order is also the order in the
    // vector.
    logged.sequence = nextSequence_++;
    logged.connectionId = connectionId;
    logged.received = std::chrono::steady_clock::now();
    logged.dataLength = packet.data.size();
    logged.packet.type = packet.type;
    const size_t kept = std::min(packet.data.size(), dataBytes_);
    logged.packet.data.assign(packet.data.begin(), packet.data.begin() + static_cast<std::ptrdiff_t>(kept));
    ++counts_[packet.type];
    // The slack spreads the cost of moving the survivors down: with a limit of 100, the 126th
    // entry cuts the vector to 100, and the next cut comes 26 adds later.
    if (packets_.size() > maxEntries_ + maxEntries_ / 4) trim(packets_, maxEntries_);
  }
  changed_.notify_all();
}

void PacketLog::setDataBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataBytes_ = bytes;
}

void PacketLog::setMaxEntries(size_t entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxEntries_ = entries;
  trim(packets_, maxEntries_);
}

size_t PacketLog::dataBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataBytes_;
}

size_t PacketLog::maxEntries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxEntries_;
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
  auto found = counts_.find(type);
  return found == counts_.end() ? 0 : found->second;
}

size_t PacketLog::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

// The sequence is not reset, so entries added after a clear continue the old numbering.
void PacketLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
  counts_.clear();
}

bool PacketLog::waitFor(const std::function<bool(const std::vector<LoggedPacket>&)>& predicate,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(packets_); });
}

bool PacketLog::waitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Looks at the counts, not the entries, so packets already trimmed away still satisfy the wait.
  return changed_.wait_for(lock, timeout, [&] {
    auto found = counts_.find(type);
    return found != counts_.end() && found->second >= n;
  });
}

}  // namespace qar::testbed
