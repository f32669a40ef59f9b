// Feeds arbitrary bytes to the cluster topology decoder, as the data of a topology packet (first
// byte even) or as a whole packet (first byte odd). The decoder may refuse its input only with
// IncorrectDeserializationException, and then must leave the caller's epoch and node list as they
// were. A topology it accepts lists no more servers than the session can poll, shows as text, and
// goes through the writer and back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "master/cluster_topology.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/packet_header.h"

using namespace qar;
using fuzz::require;

namespace {

constexpr uint64_t kUntouchedEpoch = 0x0123456789abcdefULL;

std::vector<HaClusterNode> untouchedNodes() {
  HaClusterNode node;
  node.uuid = "untouched";
  return {node};
}

}  // namespace

// Seeds: an empty topology and one of a master and two shadows, as data and as a whole packet.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  HaClusterNode master{"2f1c7a64-0d1e-4b8a-9c3d-5e6f7a8b9c0d", HaNodeRole::kMaster, QarVersion(4, 2, 7),
                       NetworkAddress(0x0a000001, 9421), NetworkAddress(0x0a000002, 9422),
                       NetworkAddress(0x0a000003, 9423)};
  HaClusterNode shadow = master;
  shadow.uuid = "shadow-1";
  shadow.role = HaNodeRole::kShadow;
  shadow.address1 = NetworkAddress(0xc0a80105, 9521);
  HaClusterNode other = shadow;
  other.uuid = "";
  other.address1 = NetworkAddress(0x7f000001, 0);
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& nodes : {std::vector<HaClusterNode>{}, std::vector<HaClusterNode>{master, shadow, other}}) {
    const std::vector<uint8_t> packet = matoan::haClusterTopology::build(77, nodes).bytes();
    std::vector<uint8_t> asData{0};
    asData.insert(asData.end(), packet.begin() + PacketHeader::kSize + 4, packet.end());
    std::vector<uint8_t> asPacket{1};
    asPacket.insert(asPacket.end(), packet.begin(), packet.end());
    seeds.push_back(asData);
    seeds.push_back(asPacket);
  }
  fuzz::writeSeeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool wholePacket = (data[0] & 1) != 0;
  const NetworkPacket packet(wholePacket ? std::vector<uint8_t>(data + 1, data + size)
                                         : fuzz::frame(matoan::haClusterTopology::kType, 0, data + 1, size - 1));
  uint64_t epoch = kUntouchedEpoch;
  std::vector<HaClusterNode> nodes = untouchedNodes();
  try {
    matoan::haClusterTopology::deserialize(packet, epoch, nodes);
  } catch (const IncorrectDeserializationException&) {
    require(epoch == kUntouchedEpoch && nodes.size() == 1 && nodes[0].uuid == "untouched");
    return 0;
  }
  require(nodes.size() <= kMaxHaClusterNodes);
  const std::string text = clusterTopologyToString(epoch, nodes);
  require(text.find(" with " + std::to_string(nodes.size()) + " server(s): ") != std::string::npos);

  const NetworkPacket written = matoan::haClusterTopology::build(epoch, nodes);
  uint64_t epochAgain = 0;
  std::vector<HaClusterNode> nodesAgain;
  matoan::haClusterTopology::deserialize(written, epochAgain, nodesAgain);
  require(epochAgain == epoch && nodesAgain.size() == nodes.size());
  require(matoan::haClusterTopology::build(epochAgain, nodesAgain).bytes() == written.bytes());
  return 0;
}
