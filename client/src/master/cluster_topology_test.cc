/*
 * Pins the wire format of the topology request and reply byte by byte, then checks the refusal of
 * malformed replies, the node limit and the text form. Malformed packets are made by building a
 * valid one and altering single bytes, so each differs from a good packet in one respect.
 */
#include "master/cluster_topology.h"

#include <gtest/gtest.h>

#include "qar_common/core/message.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

// The second address is the first plus one and the third stays default, so swapped address fields
// would show in the bytes.
HaClusterNode node(const std::string& uuid, HaNodeRole role, uint32_t ip, uint16_t port) {
  HaClusterNode n;
  n.uuid = uuid;
  n.role = role;
  n.version = QarVersion(5, 13, 0);
  n.address1 = NetworkAddress(ip, port);
  n.address2 = NetworkAddress(ip + 1, port);
  return n;
}

TEST(ClusterTopologyTest, RequestIsSixteenExactBytes) {
  // Type 4008 is 0x0fa8. The length 8 covers what follows it: four bytes of packet version and
  // four of the program version 5.13.1.
  const Bytes expected = {0, 0, 0x0f, 0xa8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 5, 13, 1};
  EXPECT_EQ(cltoma::haClusterTopology::build().bytes(), expected);
}

TEST(ClusterTopologyTest, TopologyRoundTripsWithGoldenLayout) {
  const std::vector<HaClusterNode> nodes = {node("ab", HaNodeRole::kMaster, 0x7f000001, 9421)};
  // The length 46 is 4 for the version, 8 epoch, 4 count, 7 uuid with its length, 1 role, 4
  // version and 18 for three addresses of 6 bytes. Port 9421 is 0x24cd.
  const NetworkPacket packet = matoan::haClusterTopology::build(7, nodes);
  // header, version 0, epoch, count 1, "ab\0", role, version, three addresses.
  const Bytes expected = {0, 0, 0x0f, 0xa9, 0, 0, 0, 46, 0, 0, 0, 0,             // header, version
                          0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1,                    // epoch, count
                          0, 0, 0, 3, 'a', 'b', 0, 0, 0, 5, 13, 0,               // uuid, role, version
                          0x7f, 0, 0, 1, 0x24, 0xcd, 0x7f, 0, 0, 2, 0x24, 0xcd,  // address1, address2
                          0, 0, 0, 0, 0, 0};                                     // address3
  EXPECT_EQ(packet.bytes(), expected);
  uint64_t epoch = 0;
  std::vector<HaClusterNode> decoded;
  matoan::haClusterTopology::deserialize(packet, epoch, decoded);
  EXPECT_EQ(epoch, 7u);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].uuid, "ab");
  EXPECT_EQ(decoded[0].role, HaNodeRole::kMaster);
  EXPECT_EQ(decoded[0].address1, NetworkAddress(0x7f000001, 9421));
  EXPECT_EQ(decoded[0].address2, NetworkAddress(0x7f000002, 9421));
}

TEST(ClusterTopologyTest, MalformedTopologiesAreRefusedWithoutFillingAnything) {
  Bytes badRole = matoan::haClusterTopology::build(1, {node("a", HaNodeRole::kShadow, 1, 1)}).bytes();
  // Offset 30 skips header and version (12), epoch, count, string length and "a\0". The value 2 is
  // the first past kShadow.
  badRole[12 + 8 + 4 + 4 + 2] = 2;  // the role byte after "a\0"
  Bytes trailing = matoan::haClusterTopology::build(1, {}).bytes();
  trailing.push_back(0);
  // Raises the header's length to match the added byte, so the complaint is about unread data.
  trailing[7] += 1;
  Bytes version1 = matoan::haClusterTopology::build(1, {}).bytes();
  // Lowest byte of the packet version, which occupies bytes 8 to 11.
  version1[11] = 1;
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {badRole, "Bad HaNodeRole value = 2"},
      {trailing, "buffer longer than expected"},
      {version1, "expected packet version 0, got 1"},
      {cltoma::haClusterTopology::build().bytes(),
       "unexpected packet type #4008 while trying to deserialize matoan::haClusterTopology (#4009)"},
  };
  for (const auto& [bytes, message] : cases) {
    // A value no packet here carries, so an overwritten epoch would be noticed.
    uint64_t epoch = 99;
    std::vector<HaClusterNode> nodes;
    EXPECT_EQ(failureOf([&] { matoan::haClusterTopology::deserialize(NetworkPacket(bytes), epoch, nodes); }),
              message);
    EXPECT_EQ(epoch, 99u);
    EXPECT_TRUE(nodes.empty());
  }
}

TEST(ClusterTopologyTest, MoreThan256NodesIsADecodeFailure) {
  std::vector<HaClusterNode> nodes;
  for (uint32_t i = 0; i < 257; ++i) {
    nodes.push_back(node(std::to_string(i), HaNodeRole::kShadow, i, 1));
  }
  std::vector<HaClusterNode> decoded;
  uint64_t epoch = 0;
  EXPECT_NE(failureOf([&] {
              matoan::haClusterTopology::deserialize(matoan::haClusterTopology::build(1, nodes), epoch, decoded);
            }),
            "<no exception>");
  // Leaves exactly 256 nodes, the largest list accepted.
  nodes.pop_back();
  matoan::haClusterTopology::deserialize(matoan::haClusterTopology::build(1, nodes), epoch, decoded);
  EXPECT_EQ(decoded.size(), 256u);
}

TEST(ClusterTopologyTest, TextForm) {
  EXPECT_EQ(clusterTopologyToString(3, {}), "epoch 3 with 0 server(s): ");
  // Port 0 is left out of the text, as the second node shows.
  EXPECT_EQ(clusterTopologyToString(4, {node("m", HaNodeRole::kMaster, 0x0a000001, 9421),
                                        node("s", HaNodeRole::kShadow, 0x0a000002, 0)}),
            "epoch 4 with 2 server(s): MA m 10.0.0.1:9421, SH s 10.0.0.2");
}

}  // namespace

}  // namespace qar
