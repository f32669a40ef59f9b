/*
 * Converts the topology request and its reply to and from packets, and renders a topology as one
 * line of text. The two aliases fix message type, version and field order; building and reading
 * the reply share one, so both sides keep the same layout.
 */
#include "master/cluster_topology.h"

#include "qar_common/core/message.h"

namespace qar {

namespace {
using TopologyRequest = MessageVersion<"cltoma", "haClusterTopology", 4008, 0, QarVersion>;
using TopologyReply =
    MessageVersion<"matoan", "haClusterTopology", 4009, 0, uint64_t, std::vector<HaClusterNode>>;
}  // namespace

NetworkPacket cltoma::haClusterTopology::build() { return TopologyRequest::build(kImplementedProtocolVersion); }

void matoan::haClusterTopology::deserialize(const NetworkPacket& packet, uint64_t& epoch,
                                            std::vector<HaClusterNode>& nodes) {
  // Decoding goes into locals, so an exception here or from the size check leaves the caller's
  // arguments untouched.
  uint64_t readEpoch = 0;
  std::vector<HaClusterNode> readNodes;
  TopologyReply::deserialize(packet, readEpoch, readNodes);
  // The limit itself is allowed: 256 nodes pass, 257 are refused.
  if (readNodes.size() > kMaxHaClusterNodes) {
    throw IncorrectDeserializationException("can't deserialize, topology lists " +
                                            std::to_string(readNodes.size()) + " servers, more than " +
                                            std::to_string(kMaxHaClusterNodes));
  }
  epoch = readEpoch;
  nodes = std::move(readNodes);
}

NetworkPacket matoan::haClusterTopology::build(uint64_t epoch, const std::vector<HaClusterNode>& nodes) {
  return TopologyReply::build(epoch, nodes);
}

std::string clusterTopologyToString(uint64_t epoch, const std::vector<HaClusterNode>& nodes) {
  std::string text = "epoch " + std::to_string(epoch) + " with " + std::to_string(nodes.size()) + " server(s): ";
  bool first = true;
  for (const HaClusterNode& node : nodes) {
    if (!first) {
      text += ", ";
    }
    first = false;
    // Any role other than kMaster is shown as SH.
    text += node.role == HaNodeRole::kMaster ? "MA" : "SH";
    text += " " + node.uuid + " " + node.address1.toString(':');
  }
  return text;
}

}  // namespace qar
