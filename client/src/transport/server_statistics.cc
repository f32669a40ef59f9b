/*
 * Each operation finds or creates the entry under the table mutex, releases that, then locks the
 * entry's own mutex, so work on one entry never holds up lookups.
 */
#include "transport/server_statistics.h"

namespace qar {

ServerStatsEntry& ServerStatistics::getEntry(const NetworkAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Map nodes never move, so the reference outlives the lock; an existing entry keeps its state.
  return servers_.try_emplace(address, clock_).first->second;
}

void ServerStatistics::markFailed(const NetworkAddress& address) {
  ServerStatsEntry& entry = getEntry(address);
  std::lock_guard<std::mutex> lock(entry.mutex);
  entry.failed = true;
  entry.timer.reset();
}

void ServerStatistics::markConnected(const NetworkAddress& address) {
  ServerStatsEntry& entry = getEntry(address);
  std::lock_guard<std::mutex> lock(entry.mutex);
  entry.failed = false;
}

void ServerStatistics::setVersion(const NetworkAddress& address, QarVersion version) {
  ServerStatsEntry& entry = getEntry(address);
  std::lock_guard<std::mutex> lock(entry.mutex);
  entry.version = version;
}

// Asking about an unknown address adds an entry and returns the value-initialized version.
QarVersion ServerStatistics::getVersion(const NetworkAddress& address) {
  ServerStatsEntry& entry = getEntry(address);
  std::lock_guard<std::mutex> lock(entry.mutex);
  return entry.version;
}

}  // namespace qar
