/*
 * Pins the wire form of the bandwidth messages by comparing built packets with literal bytes and
 * by reading hand-made packets back. It also fixes which malformed packets are refused, and with
 * which message.
 */
#include "qar_common/core/master_messages_bandwidth.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

// The length field 0x27 is 39: version 4, message id 4, uid 4, gid 4, zero 8, group 7 and bytes
// wanted 8. The group takes 7 because its 4-byte size, here 3, counts a closing zero byte.
TEST(BandwidthMessagesTest, IolimitRequestGolden) {
  EXPECT_EQ(cltoma::iolimit::build(kMessageIdPlaceholder, 501, 20, 0, "g1", 65536).bytes(),
            (Bytes{0x00, 0x00, 0x05, 0xF9, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x01, 0xDE, 0xAD, 0x70, 0xAD,
                   0x00, 0x00, 0x01, 0xF5, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x03, 0x67, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

TEST(BandwidthMessagesTest, IolimitReply) {
  const NetworkPacket reply = packet(1530, 1, cat({u32(7), u64(11), u64(65536), u64(1000000), u64(2000000), u64(3000000)}));
  // Byte 7 is the lowest byte of the length field: version 4 + id 4 + grant 40 = 48.
  EXPECT_EQ(reply.bytes()[7], 48);
  uint32_t id = 0;
  QosBandwidthGrant grant;
  matocl::iolimit::deserialize(reply, id, grant);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(grant, (QosBandwidthGrant{11, 65536, 1000000, 2000000, 3000000}));
  EXPECT_EQ(failureOf([&] { matocl::iolimit::deserialize(packet(1530, 0, cat({u32(7), u8(0)})), id, grant); }),
            "expected packet version 1, got 0");
}

TEST(BandwidthMessagesTest, ConfigurationPush) {
  const NetworkPacket two = packet(1528, 1, cat({u64(1), u32(2), str("a"), str("bc")}));
  // Version 4 + flags 8 + count 4 + 6 for "a" + 7 for "bc" = 29.
  EXPECT_EQ(two.bytes()[7], 29);
  QosClientConfiguration configuration = matocl::iolimitsConfig::deserializeAnyVersion(two);
  EXPECT_EQ(configuration.flags & QosClientConfiguration::kPerUserFlag, 1u);
  EXPECT_EQ(configuration.storageNodeGroups, (std::vector<std::string>{"a", "bc"}));

  const NetworkPacket none = packet(1528, 1, cat({u64(0), u32(0)}));
  EXPECT_EQ(none.bytes()[7], 16);
  EXPECT_EQ(matocl::iolimitsConfig::deserializeAnyVersion(none), QosClientConfiguration{});

  // Other versions mean the empty configuration, whatever follows.
  for (uint32_t version : {0u, 2u}) {
    // Three bytes are too few for a configuration, so they must be left unread.
    EXPECT_EQ(matocl::iolimitsConfig::deserializeAnyVersion(packet(1528, version, Bytes{1, 2, 3})),
              QosClientConfiguration{});
  }
  struct Refusal {
    NetworkPacket packet;
    const char* failure;
  };
  // In order: two bytes where the four-byte version word belongs, a huge count with no elements
  // behind it, one byte left over, and a foreign type. The last has version 0, which shows that
  // another version does not excuse a wrong type.
  const Refusal refusals[] = {
      {NetworkPacket(cat({u32(1528), u32(2), u16(1)})), "can't deserialize, unexpected end of buffer"},
      {packet(1528, 1, cat({u64(0), u32(1000001)})), "can't deserialize, untrustworthy vector size"},
      {packet(1528, 1, cat({u64(0), u32(0), u8(0)})), "buffer longer than expected"},
      {packet(1527, 0, {}), "unexpected packet type #1527 while trying to deserialize matocl::iolimitsConfig (#1528)"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(failureOf([&] { matocl::iolimitsConfig::deserializeAnyVersion(r.packet); }), r.failure);
  }
}

}  // namespace qar
