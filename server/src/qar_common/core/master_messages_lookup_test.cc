/*
 * Pins the wire layout of the lookup messages in both directions. Requests are serialized or built
 * with the placeholder message id and compared with bytes assembled by hand. Replies are assembled
 * from the same byte helpers, wrapped as legacy packets (no version word) or versioned ones, and
 * handed to a deserialize call whose output arguments select the form to read. Malformed input is
 * judged by the exact exception text, and the quota tests go on to the functions that use the
 * decoded records.
 */
#include "qar_common/core/master_messages_lookup.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

// Builds one 53-byte entry: 1 byte of owner type, 4 of owner id and six 8-byte values. The fixed
// fillers 1 to 4 differ from one another, so a reader that swapped two of those fields would be
// noticed.
Bytes quotaEntry(uint8_t ownerType, uint64_t limit, uint64_t used) {
  return cat({u8(ownerType), u32(77), u64(1), u64(2), u64(3), u64(4), u64(limit), u64(used)});
}

}  // namespace

TEST(LookupMessagesTest, AccessRequestGolden) {
  Bytes bytes;
  cltoma::access::serialize(bytes, kMessageIdPlaceholder, 5, 1000, 20, 4);
  // The first word is type 404 (0x194) and the second the payload length 17 (0x11): four 4-byte
  // fields and the mask byte. The 8 header bytes are not counted in that length.
  EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x01, 0x94, 0x00, 0x00, 0x00, 0x11, 0xde, 0xad, 0x70, 0xad, 0x00,
                          0x00, 0x00, 0x05, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x14, 0x04}));
}

TEST(LookupMessagesTest, LookupPathRequestGolden) {
  Bytes bytes;
  cltoma::lookupPath::serialize(bytes, kMessageIdPlaceholder, 1, "abc",
                                cltoma::lookupPath::flags::kOverrideSymlinkResolution |
                                    cltoma::lookupPath::flags::kResolveSymlinks,
                                1000, 20);
  // The payload is 29 bytes (0x1d) and starts with a zero version word, which the legacy access
  // request lacks. The path's length word is 4 for "abc" because it counts the terminating zero
  // byte, and the flags byte 0x05 joins 0x04 and 0x01.
  EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x11, 0x37, 0x00, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x00, 0xde,
                          0xad, 0x70, 0xad, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x61, 0x62,
                          0x63, 0x00, 0x05, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x14}));
  Bytes empty;
  cltoma::lookupPath::serialize(empty, kMessageIdPlaceholder, 1, "", 0, 7, 8);
  // An empty path still takes five bytes, a length of 1 and the terminator, so the payload is 4 +
  // 4 + 4 + 5 + 1 + 4 + 4 = 26.
  EXPECT_EQ(empty, cat({u32(4407), u32(26), u32(0), placeholder(), u32(1), Bytes{0, 0, 0, 1, 0}, u8(0), u32(7),
                        u32(8)}));
}

TEST(LookupMessagesTest, SetattrRequestHasFixedSizeAndOffsets) {
  Bytes bytes;
  cltoma::setattr::serialize(bytes, kMessageIdPlaceholder, 12, 1000, 100,
                             cltoma::setattr::setMask::kMode | cltoma::setattr::setMask::kMtimeNow |
                                 cltoma::setattr::setMask::kMtime,
                             04755, 501, 21, 1600000000, 1700000000, kClientSugidClearMode);
  // 8 header bytes and 36 of payload. The size doesn't depend on the mask: values whose bit is
  // clear are still sent.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), cat({u32(410), u32(36)}));
  // Offset 24 is the header plus four 4-byte fields; 0x32 is kMode 0x02, kMtimeNow 0x10 and kMtime
  // 0x20. The 16-bit mode follows directly, without padding.
  EXPECT_EQ(bytes[24], 0x32);  // setMask
  EXPECT_EQ(Bytes(bytes.begin() + 25, bytes.begin() + 27), u16(04755));
  EXPECT_EQ(bytes[43], 4);  // sugidClearMode
  EXPECT_EQ(bytes,
            cat({u32(410), u32(36), placeholder(), u32(12), u32(1000), u32(100), u8(0x32), u16(04755), u32(501),
                 u32(21), u32(1600000000), u32(1700000000), u8(4)}));
}

TEST(LookupMessagesTest, SharingOpenRequestOffsets) {
  Bytes bytes;
  cltoma::sharingOpen::serialize(bytes, kMessageIdPlaceholder, 3, 1, 2, cltoma::OpenFlags::kRead, SharingInfo{});
  ASSERT_EQ(bytes.size(), 37u);
  // The sharing record begins at offset 29, after the header, the version word, four 4-byte fields
  // and the flags byte. A default SharingInfo is written as the words 0 and 7, not as zeros.
  EXPECT_EQ(Bytes(bytes.begin() + 29, bytes.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  Bytes exclusive;
  cltoma::sharingOpen::serialize(exclusive, kMessageIdPlaceholder, 9, 1, 2,
                                 cltoma::OpenFlags::kRead | cltoma::OpenFlags::kWrite, SharingInfo{3, 0});
  EXPECT_EQ(exclusive, cat({u32(4430), u32(29), u32(0), placeholder(), u32(9), u32(1), u32(2), u8(3), u32(3),
                            u32(0)}));
}

TEST(LookupMessagesTest, OtherRequestLayouts) {
  struct Case {
    const char* name;
    NetworkPacket built;
    Bytes expected;
  };
  // The expected bytes show which requests carry a version word between length and message id:
  // getQuota (2), release (0) and updateAccess (0) do, the others here do not. getQuota also puts
  // uid and gid before the inode, where getDir and open put the inode first.
  const Case cases[] = {
      {"fsStats", cltoma::fsStats::build(kMessageIdPlaceholder), cat({u32(402), u32(4), placeholder()})},
      {"getQuota", cltoma::getQuota::build(kMessageIdPlaceholder, 1000, 20, 9, QuotaOwnerType::kProject),
       cat({u32(1541), u32(21), u32(2), placeholder(), u32(1000), u32(20), u32(9), u8(2)})},
      {"getDir", cltoma::getDir::build(kMessageIdPlaceholder, 1, 2, 3, cltoma::getDir::flags::kFetchAttributes),
       cat({u32(428), u32(17), placeholder(), u32(1), u32(2), u32(3), u8(1)})},
      {"open", cltoma::open::build(kMessageIdPlaceholder, 4, 5, 6, cltoma::OpenFlags::kWrite),
       cat({u32(430), u32(17), placeholder(), u32(4), u32(5), u32(6), u8(2)})},
      {"release", cltoma::release::build(kMessageIdPlaceholder, 5),
       cat({u32(4600), u32(12), u32(0), placeholder(), u32(5)})},
      {"updateAccess", cltoma::updateAccess::build(kMessageIdPlaceholder, 5, SharingInfo{1, 6}),
       cat({u32(4602), u32(20), u32(0), placeholder(), u32(5), u32(1), u32(6)})},
      {"readlink", cltoma::readlink::build(kMessageIdPlaceholder, 8), cat({u32(412), u32(8), placeholder(), u32(8)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.bytes(), c.expected) << c.name;
  }
}

TEST(LookupMessagesTest, FsStatsReplyIsReadOnlyInItsDataForm) {
  const Bytes stats = cat({u64(1000), u64(400), u64(3), u64(4), u32(17)});
  uint32_t id = 0;
  QarVolumeStats read;
  matocl::fsStats::deserialize(legacyPacket(403, cat({u32(7), stats})), id, read);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(read, (QarVolumeStats{1000, 400, 3, 4, 17}));
  // One byte after the complete record must be refused, not ignored.
  EXPECT_EQ(failureOf([&] {
              QarVolumeStats s;
              matocl::fsStats::deserialize(legacyPacket(403, cat({u32(7), stats, u8(0)})), id, s);
            }),
            "buffer longer than expected");
  // This payload has the shape of a status reply, an id and one byte. The reader takes the id and
  // then runs out of data inside the first 8-byte value.
  EXPECT_EQ(failureOf([&] {
              QarVolumeStats s;
              matocl::fsStats::deserialize(legacyPacket(403, cat({u32(7), u8(0)})), id, s);
            }),
            "can't deserialize, unexpected end of buffer");
}

TEST(LookupMessagesTest, QuotaReplyNeedsExactlyOneValidEntry) {
  uint32_t id = 0;
  std::vector<QuotaInformation> entries;
  // The word after the message id is the entry count. Usage 150 above limit 100 is valid on the
  // wire; only narrowByQuota gives it a meaning.
  matocl::getQuota::deserialize(packet(1542, 1, cat({u32(7), u32(1), quotaEntry(2, 100, 150)})), id, entries);
  ASSERT_EQ(entries.size(), 1u);
  const QuotaInformation quota = takeSingleQuotaInformation(std::move(entries));
  EXPECT_EQ(quota.ownerType, QuotaOwnerType::kProject);
  EXPECT_EQ(quota.ownerId, 77u);
  EXPECT_EQ(quota.fourthValue, 4u);
  EXPECT_EQ(quota.sizeLimit, 100u);
  EXPECT_EQ(quota.sizeUsed, 150u);

  // A try block is used instead of EXPECT_THROW because the message and the status are tested too.
  // Owner type 3 is the first value past kProject.
  try {
    std::vector<QuotaInformation> bad;
    matocl::getQuota::deserialize(packet(1542, 1, cat({u32(7), u32(1), quotaEntry(3, 0, 0)})), id, bad);
    FAIL() << "owner type 3 accepted";
  } catch (const QuotaOwnerTypeOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Bad QuotaOwnerType value = 3");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }

  // Two entries decode without error, since the reader accepts the count it is given; the refusal
  // comes later, from takeSingleQuotaInformation.
  std::vector<QuotaInformation> two;
  matocl::getQuota::deserialize(packet(1542, 1, cat({u32(7), u32(2), quotaEntry(1, 0, 0), quotaEntry(1, 0, 0)})),
                                id, two);
  EXPECT_EQ(two.size(), 2u);
  try {
    takeSingleQuotaInformation(std::move(two));
    FAIL() << "two entries accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Expected exactly one QuotaInformation entry, but got 2");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
  // An empty list must throw before front() is reached, which would be undefined on an empty
  // vector.
  EXPECT_THROW(takeSingleQuotaInformation({}), Exception);

  QarStatus status = QarStatus::kOk;
  // Version 0 marks the status form, so the same message is read here into a QarStatus instead of
  // a vector.
  matocl::getQuota::deserialize(packet(1542, 0, cat({u32(7), u8(QarStatus::kPermissionDenied)})), id, status);
  EXPECT_EQ(status, QarStatus::kPermissionDenied);
}

TEST(LookupMessagesTest, QuotaNarrowsVolumeStatistics) {
  struct Case {
    uint64_t limit, used, expectedTotal, expectedAvailable;
  };
  // Each case gives limit, usage, expected total and expected available, starting from 1000 total
  // and 400 available. Limit 0 changes nothing; 100/150 leaves no headroom, so the total equals
  // the usage; 1000/100 has headroom 900 and keeps the 400 available, for a total of 500; 300/100
  // cuts available space to 200.
  for (const Case& c : {Case{0, 150, 1000, 400}, Case{100, 150, 150, 0}, Case{1000, 100, 500, 400},
                        Case{300, 100, 300, 200}}) {
    QarVolumeStats stats{1000, 400, 0, 0, 5};
    QuotaInformation quota;
    quota.sizeLimit = c.limit;
    quota.sizeUsed = c.used;
    stats.narrowByQuota(quota);
    EXPECT_EQ(stats.totalSpace, c.expectedTotal) << c.limit << "/" << c.used;
    EXPECT_EQ(stats.availableSpace, c.expectedAvailable) << c.limit << "/" << c.used;
    EXPECT_EQ(stats.inodeCount, 5u);
  }
}

TEST(LookupMessagesTest, LookupPathRepliesInEveryVersion) {
  uint32_t id = 0;
  QarStatus status = QarStatus::kOk;
  const NetworkPacket statusReply = packet(4408, 0, cat({u32(7), u8(3)}));
  EXPECT_TRUE(isStatusReply(statusReply));
  matocl::lookupPath::deserialize(statusReply, id, status);
  EXPECT_EQ(status, QarStatus::kNoSuchFileOrDirectory);

  QarNodeInfo node;
  matocl::lookupPath::deserialize(packet(4408, 1, cat({u32(7), u32(42), oldAttributePack()})), id, node);
  EXPECT_EQ(node.inode, 42u);
  EXPECT_EQ(node.attributes.length, 4096u);
  // A version 1 reply has no name, so a lookup result made from its node must have an empty one.
  QarLookupResult result(node);
  EXPECT_TRUE(result.name.empty());

  QarLookupResult named;
  matocl::lookupPath::deserialize(packet(4408, 2, cat({u32(7), u32(42), oldAttributePack(), str("abc")})), id,
                                  named);
  EXPECT_EQ(named.name, "abc");
  EXPECT_EQ(named.attributes.mode, 0644);

  // A data reader never takes the status form.
  EXPECT_EQ(failureOf([&] {
              // Asking for the version 2 form fails at the version check, before the status byte
              // could be taken for part of an inode.
              QarLookupResult r;
              matocl::lookupPath::deserialize(statusReply, id, r);
            }),
            "expected packet version 2, got 0");
}

TEST(LookupMessagesTest, SharingOpenRepliesCarryTheLabelFromVersionTwo) {
  uint32_t id = 0;
  QarFileAttributes attributes;
  // The two data versions are told apart by the arguments: attributes alone read version 1, and an
  // added string reads version 2.
  matocl::sharingOpen::deserialize(packet(4431, 1, cat({u32(7), oldAttributePack()})), id, attributes);
  EXPECT_EQ(attributes.uid, 1000u);

  QarFileAttributes second;
  std::string carried;
  matocl::sharingOpen::deserialize(packet(4431, 2, cat({u32(7), oldAttributePack(), str("ssd")})), id, second,
                                   carried);
  EXPECT_EQ(carried, "ssd");
  std::string empty;
  QarFileAttributes third;
  // An empty label is still version 2 data and must decode without error.
  matocl::sharingOpen::deserialize(packet(4431, 2, cat({u32(7), oldAttributePack(), str("")})), id, third, empty);
  EXPECT_EQ(empty, "");
}

TEST(LookupMessagesTest, LegacyRepliesPickTheirFormByLength) {
  uint32_t id = 0;
  // Legacy packets have no version to test, so the form must come from the payload: a status reply
  // is just the message id and one byte.
  const NetworkPacket status = legacyPacket(429, cat({u32(7), u8(QarStatus::kNotADirectory)}));
  ASSERT_TRUE(isStatusReply(status));
  QarStatus s = QarStatus::kOk;
  matocl::getDir::deserialize(status, id, s);
  EXPECT_EQ(s, QarStatus::kNotADirectory);

  const NetworkPacket listing =
      legacyPacket(429, cat({u32(7), pstr8("a"), u32(10), oldAttributePack(), pstr8(""), u32(11), oldAttributePack()}));
  ASSERT_FALSE(isStatusReply(listing));
  PrammVector<QarDirEntry> entries;
  matocl::getDir::deserialize(listing, id, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].inode, 11u);

  QarFileAttributes attributes;
  matocl::setattr::deserialize(legacyPacket(411, cat({u32(7), oldAttributePack()})), id, attributes);
  EXPECT_EQ(attributes.nlink, 1u);
  matocl::open::deserialize(legacyPacket(431, cat({u32(7), oldAttributePack()})), id, attributes);
  std::string target;
  matocl::readlink::deserialize(legacyPacket(413, cat({u32(7), str("../x")})), id, target);
  EXPECT_EQ(target, "../x");
  // Type 412 is the readlink request. The reply reader must refuse it even though the payload
  // would fit, and the message names both the type received and the type expected.
  EXPECT_EQ(failureOf([&] {
              std::string t;
              matocl::readlink::deserialize(legacyPacket(412, cat({u32(7), str("x")})), id, t);
            }),
            "unexpected packet type #412 while trying to deserialize matocl::readlink (#413)");
}

}  // namespace qar
