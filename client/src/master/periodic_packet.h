#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/timeout.h"

namespace qar {

// A packet that the master session sends on its own at a fixed period to some of its servers:
// the heartbeat, and the reports that other subsystems register.
//
// Owns its factory and its period. The master session keeps these in a list guarded by its
// routines mutex; the factory runs on the dispatcher thread (or a connecting thread after a
// reclaim), given the receiving server's version. A factory may produce an empty packet (no
// bytes) to say "nothing to send this time". build() passes on what the factory throws. The period
// runs on the clock given at construction, which must outlive the packet.
class PeriodicPacket {
 public:
  // Which records receive the packet.
  enum Targets : uint32_t {
    kToMaster = 0,
    kToShadows = 1,
    kToMasterAndShadows = 2,
    kToAllServers = 3,
  };

  using Factory = std::function<NetworkPacket(QarVersion)>;

  // The period starts now on `clock` (which must outlive the packet), so the first send happens one
  // period later.
  PeriodicPacket(Factory factory, Targets targets, int64_t periodUs, QarVersion minimumVersion,
                 const Clock& clock = realClock());

  // Builds the packet for a server of the given version; null when the factory had nothing.
  std::unique_ptr<NetworkPacket> build(QarVersion version) const;

  Targets targets() const { return targets_; }
  QarVersion minimumVersion() const { return minimumVersion_; }
  Timeout& period() { return period_; }
  const Timeout& period() const { return period_; }

  // Whether a record of that kind receives packets of these targets.
  bool isTargeted(bool toMaster, bool toAdvertiser) const;

 private:
  std::function<std::unique_ptr<NetworkPacket>(QarVersion)> factory_;
  Targets targets_;
  Timeout period_;
  QarVersion minimumVersion_;
};

}  // namespace qar
