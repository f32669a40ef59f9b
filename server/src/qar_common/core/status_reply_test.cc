/*
 * Builds packets by hand and checks how isStatusReply, packetVersion and two status deserializers
 * read them. A packet of a new-style type carries a version, and version 0 marks a bare status; a
 * legacy packet has no version, so its length has to decide. The last test sends the same id and
 * status byte through both forms.
 */
#include "qar_common/core/status_reply.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

TEST(StatusReplyTest, NewStyleVersionZeroIsTheStatusForm) {
  EXPECT_TRUE(isStatusReply(packet(4408, 0, cat({u32(7), u8(3)}))));
  EXPECT_FALSE(isStatusReply(packet(4408, 2, cat({u32(7), u8(3)}))));
  EXPECT_EQ(packetVersion(packet(4408, 2, {})), 2u);
  // A received type above the new-style range still reads as new-style.
  EXPECT_EQ(packetVersion(packet(20001, 9, {})), 9u);
  EXPECT_EQ(packetVersion(legacyPacket(413, u32(1))), 0u);
}

TEST(StatusReplyTest, LegacyFormIsToldByLength) {
  // The id takes 4 bytes and the status 1, so a 5-byte body reads as status; a sixth byte makes it
  // data.
  EXPECT_TRUE(isStatusReply(legacyPacket(429, cat({u32(7), u8(3)}))));
  EXPECT_FALSE(isStatusReply(legacyPacket(429, cat({u32(7), u8(3), u8(0)}))));
  // An empty listing after the message id is a data reply too short to tell: it reads as status.
  EXPECT_TRUE(isStatusReply(legacyPacket(429, u32(7))));
}

TEST(StatusReplyTest, TooShortPacketsAreRefused) {
  EXPECT_EQ(failureOf([] { isStatusReply(NetworkPacket(Bytes{0, 0, 0x11})); }),
            "can't deserialize, unexpected end of buffer");
  // The two leading u32 values are whole, but a single byte is left where the version is read.
  EXPECT_EQ(failureOf([] { packetVersion(NetworkPacket(cat({u32(4408), u32(4), u8(0)}))); }),
            "can't deserialize, unexpected end of buffer");
}

TEST(StatusReplyTest, StatusBytesPastTheKnownCodesReadAsUnknown) {
  struct Case {
    uint8_t byte;
    QarStatus expected;
  };
  // 72 still maps to a code of its own; from 73 on, the bytes tried collapse to kStatusCount, so
  // an unfamiliar value never becomes an out-of-range enum.
  for (const Case& c : {Case{0, QarStatus::kOk}, Case{72, QarStatus::kNoDisksAvailable},
                        Case{73, QarStatus::kStatusCount}, Case{74, QarStatus::kStatusCount},
                        Case{200, QarStatus::kStatusCount},
                        Case{255, QarStatus::kStatusCount}}) {
    uint32_t id = 0;
    QarStatus status = QarStatus::kOk;
    matocl::access::deserialize(legacyPacket(405, cat({u32(9), u8(c.byte)})), id, status);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(status, c.expected) << int(c.byte);
    matocl::release::deserialize(packet(4601, 0, cat({u32(9), u8(c.byte)})), id, status);
    EXPECT_EQ(status, c.expected) << int(c.byte);
  }
}

}  // namespace qar
