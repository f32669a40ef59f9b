/*
 * Turns the factory's packets into heap-owned ones, with null for a packet of no bytes, and
 * matches targets to kinds of server. Neither build() nor isTargeted() looks at the minimum
 * version or the period, so the caller must check both.
 */
#include "master/periodic_packet.h"

#include <utility>

namespace qar {

PeriodicPacket::PeriodicPacket(Factory factory, Targets targets, int64_t periodUs, QarVersion minimumVersion,
                               const Clock& clock)
    : factory_([factory = std::move(factory)](QarVersion version) {
        return std::make_unique<NetworkPacket>(factory(version));
      }),
      targets_(targets),
      period_(std::chrono::microseconds(periodUs), clock),
      minimumVersion_(minimumVersion) {}

std::unique_ptr<NetworkPacket> PeriodicPacket::build(QarVersion version) const {
  std::unique_ptr<NetworkPacket> packet = factory_(version);
  if (packet == nullptr || packet->size() == 0) {
    return nullptr;
  }
  return packet;
}

bool PeriodicPacket::isTargeted(bool toMaster, bool toAdvertiser) const {
  // Tested first, so it wins if both flags are set; with neither set, the record counts as a
  // shadow.
  if (toAdvertiser) {
    return targets_ == kToAllServers;
  }
  if (toMaster) {
    return targets_ == kToMaster || targets_ == kToMasterAndShadows || targets_ == kToAllServers;
  }
  return targets_ == kToShadows || targets_ == kToMasterAndShadows || targets_ == kToAllServers;
}

}  // namespace qar
