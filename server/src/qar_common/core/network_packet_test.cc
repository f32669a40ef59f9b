/*
 * Tests that packets are laid out as expected, that the message id can be found and replaced in
 * them, and that live packet objects are counted. Packets come from make where its type range
 * allows, and from handwritten bytes where a test needs an older type or a truncated packet.
 */
#include "qar_common/core/network_packet.h"

#include <gtest/gtest.h>

#include "qar_common/core/usage_stats.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

}  // namespace

TEST(NetworkPacketTest, MakeWritesNewStyleHeaderAndVersion) {
  EXPECT_EQ(NetworkPacket::make(1001, 0).bytes(), (Bytes{0x00, 0x00, 0x03, 0xe9, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0}));
  // Type 4600 is 0x11f8. The length 12 covers version, message id and one u32, but not the 8
  // header bytes.
  EXPECT_EQ(NetworkPacket::make(4600, 0, kMessageIdPlaceholder, uint32_t{5}).bytes(),
            (Bytes{0x00, 0x00, 0x11, 0xf8, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0xde, 0xad, 0x70, 0xad,
                   0x00, 0x00, 0x00, 0x05}));
  const NetworkPacket withString = NetworkPacket::make(20000, 3, std::string("ab"));
  // Header, version, then the string: a 4-byte length, two characters and one closing byte.
  EXPECT_EQ(withString.size(), 8u + 4 + 4 + 3);
}

TEST(NetworkPacketDeathTest, MakeRefusesLegacyAndOutOfRangeTypes) {
  EXPECT_DEATH(NetworkPacket::make(1000, 0), "kMinQarPacketType");
  EXPECT_DEATH(NetworkPacket::make(20001, 0), "kMaxQarPacketType");
}

TEST(NetworkPacketTest, MessageIdSitsAfterHeaderOrVersion) {
  struct Case {
    uint32_t type;
    size_t offset;
  };
  // Types up to 1000 have no version, so their id sits at 8. Type 20001 still gets 12, although
  // make refuses it.
  for (const Case& c : {Case{1000, 8}, Case{1001, 12}, Case{20001, 12}, Case{0, 8}}) {
    // Room for the id and two more bytes. The header is filled in by hand because make accepts
    // just one of these types.
    Bytes bytes(c.offset + 4 + 2, 0);
    bytes[3] = c.type & 0xff;
    bytes[2] = (c.type >> 8) & 0xff;
    bytes[7] = static_cast<uint8_t>(bytes.size() - 8);
    NetworkPacket packet(bytes);
    packet.setMsgId(0x01020304);
    EXPECT_EQ(Bytes(packet.bytes().begin() + c.offset, packet.bytes().begin() + c.offset + 4), (Bytes{1, 2, 3, 4}))
        << c.type;
    uint32_t id = 0;
    uint16_t after = 1;
    packet.deserializeData(id, after);  // leading fields only; nothing else is required
    EXPECT_EQ(id, 0x01020304u);
    EXPECT_EQ(after, 0u);
  }
}

TEST(NetworkPacketTest, CheckAndSetMsgIdFollowsTheAttempts) {
  NetworkPacket packet = NetworkPacket::make(4600, 0, kMessageIdPlaceholder, uint32_t{5});
  // 3735908525 is 0xdead70ad, the placeholder's value.
  packet.checkAndSetMsgId(3735908525u, 1);
  uint32_t id = 0;
  packet.deserializeData(id);
  EXPECT_EQ(id, 1u);
  // The id is now 1, so expecting the placeholder again fails. The check throws before writing,
  // which is why the step from 1 to 2 below still works.
  EXPECT_EQ(failureOf([&] { packet.checkAndSetMsgId(3735908525u, 1); }),
            "expected packet ID 3735908525 when setting packet message ID, got 1");
  packet.checkAndSetMsgId(1, 2);
  packet.deserializeData(id);
  EXPECT_EQ(id, 2u);
}

TEST(NetworkPacketTest, ShortPacketsHaveNoMessageId) {
  // Type 412 has its data at offset 8, but three data bytes are one too few for an id.
  NetworkPacket legacy(Bytes{0, 0, 1, 0x9c, 0, 0, 0, 3, 1, 2, 3});
  EXPECT_EQ(failureOf([&] { legacy.setMsgId(1); }), "packet does not contain a message ID");
  // Type 4600 needs 12 bytes before the id and has 10, so the offset check fails first, with the
  // other message.
  NetworkPacket noVersion(Bytes{0, 0, 0x11, 0xf8, 0, 0, 0, 2, 0, 0});
  EXPECT_EQ(failureOf([&] { noVersion.setMsgId(1); }), "can't deserialize, unexpected end of buffer");
  NetworkPacket headerCut(Bytes{0, 0, 0});
  EXPECT_EQ(failureOf([&] { headerCut.setMsgId(1); }), "can't deserialize, unexpected end of buffer");
  uint32_t id;
  EXPECT_EQ(failureOf([&] { legacy.deserializeData(id); }), "can't deserialize, unexpected end of buffer");
  EXPECT_EQ(legacy.bytes(), (Bytes{0, 0, 1, 0x9c, 0, 0, 0, 3, 1, 2, 3}));  // readers never change bytes
}

TEST(NetworkPacketTest, EveryPacketObjectCounts) {
  // Compared with an earlier reading rather than with 0, so packets alive elsewhere do not matter.
  auto live = [] { return UsageStats::getInstance().getMap().at("objects.NetworkPacket"); };
  const auto before = live();
  {
    NetworkPacket a = NetworkPacket::make(1001, 0);
    NetworkPacket b(std::move(a));
    EXPECT_EQ(live(), before + 2);  // moves make a new object; the source counts until destroyed
  }
  EXPECT_EQ(live(), before);
}

}  // namespace qar
