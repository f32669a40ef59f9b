/*
 * Checks the attribute pack against hand-written bytes in both forms, then the structures that
 * embed it. The newer pack is derived from the older one, so both should decode to the same record
 * apart from flags. Directory listings are read through a whole message, whose length byte is
 * patched to match each packet.
 */
#include "qar_common/core/qar_file_attributes.h"

#include <gtest/gtest.h>

#include "qar_common/core/message.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

// The older-form pack of a regular file: mode 0644, uid and gid 1000, all times 1,600,000,000,
// one link, 4096 bytes.
const Bytes kOldPack{0x66, 0x01, 0xa4, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x03, 0xe8, 0x5f, 0x5e,
                     0x10, 0x00, 0x5f, 0x5e, 0x10, 0x00, 0x5f, 0x5e, 0x10, 0x00, 0x00, 0x00, 0x00,
                     0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};

// Sets the top bit of 0x66 to get 0xe6, adds the version, the old pack without its first byte, and
// 8 bytes of flags: 5 + 34 + 8 = 47. Numbers are big-endian, so the last byte holds the lowest
// flag bits.
Bytes newPack(uint8_t version, uint8_t lastFlagsByte) {
  Bytes bytes{0xe6, 0, 0, 0, version};
  bytes.insert(bytes.end(), kOldPack.begin() + 1, kOldPack.end());
  Bytes flags(8, 0);
  flags.back() = lastFlagsByte;
  bytes.insert(bytes.end(), flags.begin(), flags.end());
  return bytes;
}

QarFileAttributes expectedFile() {
  QarFileAttributes a;
  a.type = 'f';
  a.mode = 0644;
  a.uid = a.gid = 1000;
  a.atime = a.mtime = a.ctime = 1600000000;
  a.nlink = 1;
  a.length = 4096;
  return a;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace

TEST(QarFileAttributesTest, ReadsBothFormsOfTheExamplePack) {
  ASSERT_EQ(kOldPack.size(), 35u);
  QarFileAttributes old;
  EXPECT_EQ(deserialize(kOldPack, old), 0u);
  EXPECT_EQ(old, expectedFile());

  QarFileAttributes newer;
  const Bytes newBytes = newPack(1, 0x01);
  ASSERT_EQ(newBytes.size(), 47u);
  EXPECT_EQ(deserialize(newBytes, newer), 0u);
  QarFileAttributes expected = expectedFile();
  expected.flags = QarFileAttributes::kNoExtendedAttributesFlag;
  EXPECT_EQ(newer, expected);

  EXPECT_EQ(failureOf([&] { QarFileAttributes a; deserialize(newPack(2, 0), a); }),
            "wrong version of file attributes pack");
}

// Tries both ends of the type range: 0x80 is the newer form with type 0, and 0x7f is the largest
// first byte that still means the older form.
TEST(QarFileAttributesTest, FirstByteChoosesFormAndType) {
  Bytes bytes = newPack(1, 0);
  bytes[0] = 0x80;
  QarFileAttributes zeroType;
  deserialize(bytes, zeroType);
  EXPECT_EQ(zeroType.type, 0);

  bytes = kOldPack;
  bytes[0] = 0x7f;
  QarFileAttributes oldType;
  deserialize(bytes, oldType);
  EXPECT_EQ(oldType.type, 0x7f);
}

// One missing byte cuts into length in the older form and into flags in the newer one.
TEST(QarFileAttributesTest, CutPacksFail) {
  for (const Bytes& whole : {kOldPack, newPack(1, 0)}) {
    const Bytes cut(whole.begin(), whole.end() - 1);
    EXPECT_EQ(failureOf([&] { QarFileAttributes a; deserialize(cut, a); }),
              "can't deserialize, unexpected end of buffer");
  }
}

TEST(QarFileAttributesTest, DeviceNumberStaysInTheUpperWord) {
  Bytes bytes = kOldPack;
  bytes[0] = 'b';
  // The length starts at byte 27, after 1 + 2 + 6 * 4 bytes. The temporary lives until the end of
  // the full statement, so its iterator stays valid during the copy.
  std::copy_n(Bytes{0, 0, 1, 2, 0, 0, 0, 0}.begin(), 8, bytes.begin() + 27);
  QarFileAttributes device;
  deserialize(bytes, device);
  EXPECT_EQ(device.length >> 32, 0x102u);
}

TEST(QarFileAttributesTest, WriterRoundTripsBothForms) {
  // Zero takes the older form and the others the newer; the top bit shows that all 64 bits of
  // flags are carried.
  for (uint64_t flags : {uint64_t{0}, uint64_t{1}, uint64_t{0x8000000000000000ULL}}) {
    QarFileAttributes in = expectedFile();
    in.type = 'd';
    in.flags = flags;
    Bytes bytes(serializedSize(in));
    uint8_t* cursor = bytes.data();
    serialize(&cursor, in);
    QarFileAttributes out;
    EXPECT_EQ(deserialize(bytes, out), 0u);
    EXPECT_EQ(out, in);
  }
  EXPECT_EQ(Bytes(35), Bytes(serializedSize(QarFileAttributes())));
}

TEST(QarFileAttributesTest, DirectoryListingReadsEntryByEntry) {
  using GetDirReply = MessageVersion<"matocl", "getDir", 4611, 1, uint32_t, PrammVector<QarDirEntry>>;
  // 0x1203 is message type 4611; then come the length, version 1 and message id 9.
  const Bytes header{0, 0, 0x12, 0x03, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9};
  const Bytes entry1 = concat({{1, 'a'}, {0, 0, 0, 2}, kOldPack});
  const Bytes entry2 = concat({{0}, {0, 0, 0, 3}, newPack(1, 1)});
  Bytes packet = concat({header, entry1, entry2});
  // The length leaves out the first 8 bytes: 109 - 8 = 101, which fits in the single byte patched
  // here.
  packet[7] = static_cast<uint8_t>(packet.size() - 8);

  uint32_t messageId;
  PrammVector<QarDirEntry> listing;
  GetDirReply::deserialize(packet, messageId, listing);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(messageId, 9u);
  EXPECT_EQ(listing[0].name, "a");
  EXPECT_EQ(listing[0].inode, 2u);
  EXPECT_EQ(listing[0].attributes, expectedFile());
  EXPECT_EQ(listing[1].name, "");
  EXPECT_EQ(listing[1].attributes.flags, 1u);

  PrammVector<QarDirEntry> empty;
  Bytes emptyPacket = header;
  // Just the version and message id remain, so a listing without entries is valid.
  emptyPacket[7] = 8;
  GetDirReply::deserialize(emptyPacket, messageId, empty);
  EXPECT_TRUE(empty.empty());

  Bytes cut(packet.begin(), packet.end() - 3);
  // The length is corrected after the cut, so the failure comes from the second entry's incomplete
  // flags and not from a mismatched header.
  cut[7] = static_cast<uint8_t>(cut.size() - 8);
  EXPECT_EQ(failureOf([&] { PrammVector<QarDirEntry> l; GetDirReply::deserialize(cut, messageId, l); }),
            "can't deserialize, unexpected end of buffer");

  Bytes longName = concat({header, {200, 'x'}});
  longName[7] = static_cast<uint8_t>(longName.size() - 8);
  EXPECT_EQ(failureOf([&] { PrammVector<QarDirEntry> l; GetDirReply::deserialize(longName, messageId, l); }),
            "Buffer too short to deserialize string");
}

TEST(QarFileAttributesTest, LookupResultFromNodeInfoHasNoName) {
  QarNodeInfo node;
  deserialize(concat({{0, 0, 0, 7}, kOldPack}), node);
  const QarLookupResult result(node);
  EXPECT_EQ(result.inode, 7u);
  EXPECT_EQ(result.attributes, expectedFile());
  EXPECT_TRUE(result.name.empty());

  // On the wire the name's count includes its terminating zero: 3 bytes give "ab".
  QarLookupResult named;
  EXPECT_EQ(deserialize(concat({{0, 0, 0, 7}, kOldPack, {0, 0, 0, 3, 'a', 'b', 0}}), named), 0u);
  EXPECT_EQ(named.name, "ab");
}

}  // namespace qar
