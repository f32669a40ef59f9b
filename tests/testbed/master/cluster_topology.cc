/*
 * Converts a topology to and from its packet, and builds the request that asks for it. The body is
 * the epoch, a node count and then the nodes, each with uuid, role, version and three addresses.
 * Encoder and decoder must name these fields in the same order, since nothing in the body labels
 * them.
 */
#include "testbed/master/cluster_topology.h"

#include <stdexcept>

namespace qar::testbed {

namespace {

void putAddress(WireWriter& out, const TopologyNode::Address& a) { out.u32(a.ip).u16(a.port); }

TopologyNode::Address getAddress(WireReader& in) {
  TopologyNode::Address a;
  a.ip = in.u32();
  a.port = in.u16();
  return a;
}

}  // namespace

TestbedPacket encodeTopology(const ClusterTopology& topology) {
  if (topology.nodes.size() > kMaxTopologyNodes) {
    throw std::invalid_argument("a topology of more than 256 nodes");
  }
  WireWriter body;
  body.u64(topology.epoch).u32(static_cast<uint32_t>(topology.nodes.size()));
  for (const TopologyNode& node : topology.nodes) {
    body.string(node.uuid).u8(node.role).version(node.version);
    putAddress(body, node.address1);
    putAddress(body, node.address2);
    putAddress(body, node.address3);
  }
  return TestbedPacket::make(kTopologyType, 0, body);
}

ClusterTopology decodeTopology(const TestbedPacket& packet) {
  if (packet.type != kTopologyType) {
    throw WireFormatError("expected topology 4009, got type " + std::to_string(packet.type));
  }
  if (packet.packetVersion() != 0) throw WireFormatError("topology of a version other than 0");
  WireReader in = packet.fields();
  ClusterTopology topology;
  topology.epoch = in.u64();
  uint32_t count = in.u32();
  // Looser than the encoder's limit of 256: a topology of 300 nodes can be read here but not built
  // above. The vector grows as nodes are read, not from the claimed count.
  if (count > 1000000) throw WireFormatError("topology node count above 1,000,000");
  for (uint32_t i = 0; i < count; ++i) {
    TopologyNode node;
    node.uuid = in.string();
    uint8_t role = in.u8();
    // Checked before the cast, so that role holds only 0 or 1; a 2 is refused.
    if (role > TopologyNode::kShadow)
      throw WireFormatError("bad topology role " + std::to_string(role));
    node.role = static_cast<TopologyNode::Role>(role);
    node.version = in.version();
    node.address1 = getAddress(in);
    node.address2 = getAddress(in);
    node.address3 = getAddress(in);
    topology.nodes.push_back(std::move(node));
  }
  // Bytes left over after the last node make the packet malformed.
  in.expectEnd("topology");
  return topology;
}

TestbedPacket topologyRequest() {
  WireWriter body;
  body.version(kTestbedProtocolVersion);
  return TestbedPacket::make(kTopologyRequestType, 0, body);
}

}  // namespace qar::testbed
