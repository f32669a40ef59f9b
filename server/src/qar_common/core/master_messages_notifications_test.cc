/*
 * Checks subscription, broadcast and inode-report requests against handwritten bytes, and reads
 * handmade packets for what the master sends. The four notification layouts all go through
 * deserializeAnyVersion, which folds them into one record that is compared as a whole. Refusals
 * are matched by their exact text, so rewording an exception breaks these tests.
 */
#include "qar_common/core/master_messages_notifications.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

TEST(NotificationMessagesTest, SubscribeAndBroadcastGolden) {
  const uint16_t defaultEvents =
      MetadataChangeEvents::kCreate | MetadataChangeEvents::kDelete | MetadataChangeEvents::kMetafileChange;
  EXPECT_EQ(defaultEvents, 0x0043);
  // The data length 0x10 covers version, message id and inode at 4 bytes each, then events and
  // flags at 2 each. The closing 0x0009 is kAlwaysSet, 0x0001 | 0x0008.
  EXPECT_EQ(cltoma::metadataChangeSubscribe::build(kMessageIdPlaceholder, 1, defaultEvents,
                                                   cltoma::metadataChangeSubscribe::flags::kAlwaysSet)
                .bytes(),
            (Bytes{0x00, 0x00, 0x11, 0xCA, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0x70, 0xAD,
                   0x00, 0x00, 0x00, 0x01, 0x00, 0x43, 0x00, 0x09}));
  // Without a message id the data is version, inode and events: 4 + 4 + 2 = 10 bytes.
  EXPECT_EQ(cltoma::broadcastMetadataChange::build(7, MetadataChangeEvents::kMetafileChange).bytes(),
            (Bytes{0x00, 0x00, 0x11, 0xCF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
                   0x00, 0x40}));
  EXPECT_EQ(cltoma::metadataChangeUnsubscribe::build(kMessageIdPlaceholder, 1).bytes(),
            cat({u32(4556), u32(12), u32(0), placeholder(), u32(1)}));
  uint32_t id = 0;
  QarStatus status;
  matocl::metadataChangeSubscribe::deserialize(packet(4555, 0, cat({u32(7), u8(QarStatus::kPermissionDenied)})), id,
                                               status);
  EXPECT_EQ(status, QarStatus::kPermissionDenied);
}

TEST(NotificationMessagesTest, NotificationsOfEveryVersion) {
  struct Case {
    NetworkPacket packet;
    // The record lists dir_path before changed_path, the reverse of the wire order, so the paths
    // in the expected values look swapped against the packets beside them.
    MetadataChangeNotification expected;
  };
  // Every field distinct, so that swapped fields change the outcome.
  const Case cases[] = {
      {packet(4558, 0, cat({u32(5), u16(1)})), {5, "", "", 1, 0}},
      {packet(4558, 1, cat({u32(6), str("/d/f"), u16(2)})), {6, "", "/d/f", 2, 0}},
      {packet(4558, 2, cat({u32(7), str("/d/f"), str("/d"), u16(4)})), {7, "/d", "/d/f", 4, 0}},
      {packet(4558, 3, cat({u32(8), Bytes{0, 0, 0, 1, 0}, str("/e"), u16(8), u32(0x10203)})),
       {8, "/e", "", 8, 0x10203}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matocl::metadataChanged::deserializeAnyVersion(c.packet), c.expected);
  }
  // The lengths of the four versions: 10, 15 + L1, 20 + L1 + L2, 24 + L1 + L2.
  EXPECT_EQ(cases[0].packet.bytes()[7], 10);
  EXPECT_EQ(cases[1].packet.bytes()[7], 15 + 4);
  EXPECT_EQ(cases[2].packet.bytes()[7], 20 + 4 + 2);
  EXPECT_EQ(cases[3].packet.bytes()[7], 24 + 0 + 2);
  // 0x1A is 26: version 4, inode 4, "/d/f" 4 + 4 + 1, "/d" 4 + 2 + 1 and events 2.
  EXPECT_EQ(cases[2].packet.bytes(),
            (Bytes{0x00, 0x00, 0x11, 0xCE, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07,
                   0x00, 0x00, 0x00, 0x05, '/', 'd', '/', 'f', 0x00, 0x00, 0x00, 0x00, 0x03, '/', 'd', 0x00,
                   0x00, 0x04}));

  struct Refusal {
    NetworkPacket packet;
    const char* failure;
  };
  // Version 4 is reported against 3 because unknown versions go to the newest reader. In the last
  // packet the two data bytes are too few even for the version word.
  const Refusal refusals[] = {
      {packet(4558, 4, cat({u32(5), u16(1)})), "expected packet version 3, got 4"},
      {packet(4558, 0, cat({u32(5), u16(1), u16(0)})), "buffer longer than expected"},
      {packet(4557, 0, cat({u32(5), u16(1)})),
       "unexpected packet type #4557 while trying to deserialize matocl::metadataChanged (#4558)"},
      {NetworkPacket(cat({u32(4558), u32(2), u16(0)})), "can't deserialize, unexpected end of buffer"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(failureOf([&] { matocl::metadataChanged::deserializeAnyVersion(r.packet); }), r.failure);
  }
}

TEST(NotificationMessagesTest, FileLengthChanged) {
  uint32_t inode = 0;
  uint64_t length = 0;
  // 1 << 40 does not fit in 32 bits, so a length cut to its low half would read as 0.
  matocl::fileLengthChanged::deserialize(packet(4551, 0, cat({u32(5), u64(1ull << 40)})), inode, length);
  EXPECT_EQ(inode, 5u);
  EXPECT_EQ(length, 1ull << 40);
  EXPECT_EQ(failureOf([&] {
              matocl::fileLengthChanged::deserialize(packet(4551, 0, cat({u32(5), Bytes(7, 0)})), inode, length);
            }),
            "can't deserialize, unexpected end of buffer");
}

TEST(NotificationMessagesTest, ReservedInodeReports) {
  // With no version and no count, an empty report is just the eight-byte header with data length
  // 0.
  EXPECT_EQ(cltoma::reservedInodes::build({}).bytes(), (Bytes{0x00, 0x00, 0x01, 0xF3, 0x00, 0x00, 0x00, 0x00}));
  PrammVector<uint32_t> inodes;
  inodes.push_back(5);
  inodes.push_back(6);
  EXPECT_EQ(cltoma::reservedInodes::build(inodes).bytes(), cat({u32(499), u32(8), u32(5), u32(6)}));

  EXPECT_EQ(cltoma::reservedInodesWithSharing::build({}).bytes(), cat({u32(4499), u32(8), u32(0), u32(0)}));
  // Each entry takes 12 bytes, hence 24 for two. A default SharingInfo is not all zeros: it is
  // sent as 0 and 7.
  EXPECT_EQ(cltoma::reservedInodesWithSharing::build({{5, SharingInfo{}}, {6, SharingInfo{3, 0}}}).bytes(),
            cat({u32(4499), u32(8 + 24), u32(0), u32(2), u32(5), u32(0), u32(7), u32(6), u32(3), u32(0)}));

  std::vector<InodeWithStatus> errors;
  // The out-of-range status byte 200 becomes kStatusCount instead of failing the packet, so inode
  // 6 is still reported.
  matocl::reservedInodesErrors::deserialize(
      packet(4496, 0, cat({u32(2), u32(5), u8(QarStatus::kFileSharingViolation), u32(6), u8(200)})), errors);
  EXPECT_EQ(errors, (std::vector<InodeWithStatus>{{5, QarStatus::kFileSharingViolation}, {6, QarStatus::kStatusCount}}));
  EXPECT_EQ(failureOf([&] {
              std::vector<InodeWithStatus> e;
              // No entries follow the count, yet the error names the vector size: the count is
              // rejected before any element is read.
              matocl::reservedInodesErrors::deserialize(packet(4496, 0, u32(1000001)), e);
            }),
            "can't deserialize, untrustworthy vector size");
}

}  // namespace qar
