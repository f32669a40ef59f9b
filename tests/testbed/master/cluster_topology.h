// The HA topology as the test servers advertise it (kTopology) and the request for it (kTopologyRequest).
#ifndef QAR_TESTS_TESTBED_MASTER_CLUSTER_TOPOLOGY_H_
#define QAR_TESTS_TESTBED_MASTER_CLUSTER_TOPOLOGY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/testbed_version.h"

namespace qar::testbed {

// One server of a topology. address1 is the one clients use; the other two travel as given.
struct TopologyNode {
  enum Role : uint8_t { kMaster = 0,
                        kShadow = 1 };
  struct Address {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const Address&) const = default;
  };

  std::string uuid;
  Role role = kShadow;
  TestbedVersion version;
  Address address1;
  Address address2;
  Address address3;

  bool operator==(const TopologyNode&) const = default;
};

// A decoded topology message.
struct ClusterTopology {
  uint64_t epoch = 0;
  std::vector<TopologyNode> nodes;
};

constexpr uint32_t kTopologyRequestType = 4008;
constexpr uint32_t kTopologyType = 4009;
// Above this many nodes a topology is not sensible; the encoder refuses to build one.
constexpr size_t kMaxTopologyNodes = 256;

// Builds kTopology version 0. Throws std::invalid_argument for more than 256 nodes.
TestbedPacket encodeTopology(const ClusterTopology& topology);
// Reads kTopology version 0; throws WireFormatError on anything else.
ClusterTopology decodeTopology(const TestbedPacket& packet);
// Builds the client's request 4008 (version 0, protocol version 5.13.1): used by tests that play
// the client on a raw socket.
TestbedPacket topologyRequest();

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_CLUSTER_TOPOLOGY_H_
