/*
 * Covers the text form, the ordering and the packed 32-bit form of a version, using the extremes
 * of each part and the named constants. The ordering cases matter most, because features are
 * switched on by comparing a master's version with a threshold.
 */
#include "qar_common/core/qar_version.h"

#include <gtest/gtest.h>

namespace qar {

TEST(QarVersionTest, ToString) {
  EXPECT_EQ(QarVersion(0, 0, 0).toString(), "0.0.0");
  EXPECT_EQ(QarVersion(65535, 255, 255).toString(), "65535.255.255");
  EXPECT_EQ(kImplementedProtocolVersion.toString(), "5.13.1");
  EXPECT_EQ(kDisconnectedChunkserverVersion.toString(), "256.0.0");
}

TEST(QarVersionTest, OrderingIsMajorMinorMicro) {
  struct Case {
    QarVersion lower;
    QarVersion higher;
  };
  // Several pairs would fail if versions were compared as text: "2.14.10" sorts before "2.14.5",
  // yet 10 is above 5. The pair 255.255.255 and 256.0.0 needs a major part wider than eight bits.
  const Case cases[] = {
      {QarVersion(2, 9, 10), QarVersion(2, 9, 11)},
      {QarVersion(2, 9, 9), QarVersion(2, 9, 10)},
      {QarVersion(2, 9, 24), QarVersion(2, 10, 0)},
      {QarVersion(2, 14, 5), QarVersion(2, 14, 10)},
      {QarVersion(2, 15, 4), QarVersion(3, 0, 0)},
      {QarVersion(5, 12, 255), QarVersion(5, 13, 0)},
      {QarVersion(255, 255, 255), QarVersion(256, 0, 0)},
      {QarVersion(256, 0, 0), QarVersion(256, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower.toString() + " < " + c.higher.toString());
    EXPECT_LT(c.lower, c.higher);
    EXPECT_GE(c.higher, c.lower);
    EXPECT_NE(c.lower, c.higher);
  }
  EXPECT_EQ(QarVersion(2, 9, 10), kFirstSupportedMasterVersion);
  EXPECT_TRUE(QarVersion(2, 14, 10) >= kFirstVersionWithCaseInsensitiveLookups);
  // Minor decides before micro is looked at, so even micro 255 does not lift 5.12 to 5.13.0.
  EXPECT_FALSE(QarVersion(5, 12, 255) >= kFirstVersionWithQosPoolsPerLabel);
  EXPECT_NE(QarVersion(256, 0, 1), kDisconnectedChunkserverVersion);
}

TEST(QarVersionTest, ThirtyTwoBitForm) {
  QarVersion version(0x1234, 0x56, 0x78);
  EXPECT_EQ(version.toUint32(), 0x12345678u);
  EXPECT_EQ(QarVersion::fromUint32(0x12345678u), version);
  // Protocol 5.13.1: 5 in the third byte from the bottom, 13 in the second, 1 in the lowest.
  EXPECT_EQ(kImplementedProtocolVersion.toUint32(), 0x00050D01u);
  // The packed forms are 0x0002FFFF and 0x00030000, so full lower parts never carry into major.
  EXPECT_LT(QarVersion(2, 255, 255).toUint32(), QarVersion(3, 0, 0).toUint32());
}

}  // namespace qar
