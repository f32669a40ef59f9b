#pragma once

#include <map>
#include <mutex>

#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/timer.h"

namespace qar {

// What the client knows of one chunkserver: its version as the master reported it, and whether the last
// connect to it failed and how long ago. Fields are read and changed under `mutex`.
struct ServerStatsEntry {
  explicit ServerStatsEntry(const Clock& clock = realClock()) : timer(clock) {}

  std::mutex mutex;
  QarVersion version{};
  bool failed = false;
  // Restarted whenever `failed` is set.
  Timer timer;
};

// Per-chunkserver statistics, one entry per address, created on first access and never removed.
//
// Owns the entries. Any thread: the table mutex is held only to find or create an entry, never while an
// entry's mutex is taken. Throws nothing of its own. The entries' timers read the clock given at
// construction, which must outlive the table.
class ServerStatistics {
 public:
  explicit ServerStatistics(const Clock& clock = realClock()) : clock_(clock) {}

  // The entry of `address`, created when missing. The reference stays valid for the table's life.
  ServerStatsEntry& getEntry(const NetworkAddress& address);

  // Sets the failed flag and restarts its timer.
  void markFailed(const NetworkAddress& address);
  // Clears the failed flag once a connect completed.
  void markConnected(const NetworkAddress& address);
  void setVersion(const NetworkAddress& address, QarVersion version);
  QarVersion getVersion(const NetworkAddress& address);

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::map<NetworkAddress, ServerStatsEntry> servers_;
};

}  // namespace qar
