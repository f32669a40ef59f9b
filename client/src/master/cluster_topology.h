#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/network_address.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/serialization.h"

namespace qar {

// The role a server of a high-availability cluster reports for itself in a topology.
enum class HaNodeRole : uint8_t {
  kMaster = 0,
  kShadow = 1,
};
QAR_DECLARE_ENUM_READER(HaNodeRole, 2, HaNodeRoleOutOfRangeException)

// One server of a cluster topology. Only address1 is used for connecting, comparing and
// showing; the other two are carried along. A plain value; any thread.
struct HaClusterNode {
  std::string uuid;
  HaNodeRole role = HaNodeRole::kShadow;
  QarVersion version;
  NetworkAddress address1;
  NetworkAddress address2;
  NetworkAddress address3;
  QAR_SERIALIZABLE_FIELDS(uuid, role, version, address1, address2, address3)
};

// The most servers a topology may list: the poll set of the master session has room for no more.
constexpr uint32_t kMaxHaClusterNodes = 256;

namespace cltoma {
// Asks a server for the cluster topology, which comes back as matoan::haClusterTopology; no message
// id.
struct haClusterTopology {
  static constexpr uint32_t kType = 4008;
  static NetworkPacket build();
};
}  // namespace cltoma

namespace matoan {
// The cluster topology; the first node is the sender itself. No message id.
struct haClusterTopology {
  static constexpr uint32_t kType = 4009;
  // Throws IncorrectDeserializationException (HaNodeRoleOutOfRangeException for a bad role) on a
  // malformed packet and for more than kMaxHaClusterNodes nodes; nothing is filled then.
  static void deserialize(const NetworkPacket& packet, uint64_t& epoch, std::vector<HaClusterNode>& nodes);
  static NetworkPacket build(uint64_t epoch, const std::vector<HaClusterNode>& nodes);
};
}  // namespace matoan

// "epoch <e> with <n> server(s): MA <uuid> <address>, SH ...".
std::string clusterTopologyToString(uint64_t epoch, const std::vector<HaClusterNode>& nodes);

}  // namespace qar
