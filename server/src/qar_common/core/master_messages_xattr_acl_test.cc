/*
 * Pins the byte layouts of the extended attribute, ACL, permission and subtree messages, by
 * comparing what the builders write with packets put together by hand and by feeding hand-made
 * replies to the readers. Types up to 1000 carry no version, so a reply's length tells its form;
 * the newer ones put a four-byte version after the header, and a reader accepts only its own. Size
 * sums such as 8 + 69 keep the eight header bytes apart from the data.
 */
#include "qar_common/core/master_messages_xattr_acl.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

// Nine bytes: a leading 1 that reads back as isMinimal(), then four 16-bit values, the owner's 7
// first. A leading 0 announces a mask, a count and entries after them.
const Bytes kMinimalAcl = cat({u8(1), u16(7), u16(5), u16(4), u16(0)});

// Derives the newer form from the old pack: the first byte gives way to 0xe6 and a u32, and a u64
// follows the rest. The result is 12 bytes longer, which is why the reply sizes below grow from 69
// to 81.
Bytes newAttributePack() {
  const Bytes old = oldAttributePack();
  return cat({u8(0xe6), u32(1), Bytes(old.begin() + 1, old.end()), u64(0)});
}

}  // namespace

TEST(XattrAclMessagesTest, GetxattrListLengthRequestGolden) {
  Bytes bytes;
  // Type 478 (0x01de) with 19 data bytes: id 4, inode 4, one byte, two ids of 4, the name's length
  // byte and the mode. An empty name still sends its zero length byte.
  cltoma::getxattr::serialize(bytes, kMessageIdPlaceholder, 7, 0, 1000, 20, "", GetxattrMode::kLength);
  EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x01, 0xde, 0x00, 0x00, 0x00, 0x13, 0xde, 0xad, 0x70, 0xad, 0x00, 0x00,
                          0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x00, 0x14, 0x00, 0x01}));
}

TEST(XattrAclMessagesTest, SetxattrRemoveAndValueLimits) {
  Bytes remove;
  cltoma::setxattr::serialize(remove, kMessageIdPlaceholder, 7, 0, 1, 2, "a", "", SetxattrMode::kRemove);
  // The 23 fixed bytes include the name's length byte, the value's four length bytes and the mode;
  // the name "a" adds one. Removal still sends the value's length, as four zeros.
  EXPECT_EQ(remove, cat({u32(480), u32(23 + 1), placeholder(), u32(7), u8(0), u32(1), u32(2), Bytes{0x01, 0x61},
                         Bytes{0, 0, 0, 0}, u8(3)}));

  // 65536 bytes is the largest value accepted. The four-byte length field could count more, so
  // this limit is a check of its own, and one byte more must be refused.
  const std::string largest(65536, 'v');
  Bytes sent;
  EXPECT_EQ(refusal([&] {
              cltoma::setxattr::serialize(sent, kMessageIdPlaceholder, 7, 0, 1, 2, "n", largest,
                                          SetxattrMode::kCreateOrReplace);
            }),
            QarStatus::kOk);
  EXPECT_EQ(sent.size(), 8u + 23 + 1 + 65536);
  Bytes refused;
  EXPECT_EQ(refusal([&] {
              cltoma::setxattr::serialize(refused, kMessageIdPlaceholder, 7, 0, 1, 2, "n", largest + "v",
                                          SetxattrMode::kCreateOrReplace);
            }),
            QarStatus::kValueOrSizeTooBig);
  // The refusal has to come before the first write, so that a caller never holds half a packet.
  EXPECT_TRUE(refused.empty());
  // The name is tested first.
  EXPECT_EQ(refusal([&] {
              // Name and value are both too long here, 256 and 65537 bytes, so the status returned
              // shows which check ran first.
              cltoma::setxattr::build(kMessageIdPlaceholder, 7, 0, 1, 2, std::string(256, 'n'), largest + "v",
                                      SetxattrMode::kReplaceOnly);
            }),
            QarStatus::kNameTooLong);
  // The same oversized value with a short name: build refuses it just as serialize does.
  EXPECT_EQ(refusal([&] {
              cltoma::setxattr::build(kMessageIdPlaceholder, 7, 0, 1, 2, "n", largest + "v", SetxattrMode::kReplaceOnly);
            }),
            QarStatus::kValueOrSizeTooBig);
}

TEST(XattrAclMessagesTest, GetxattrReplyForms) {
  uint32_t id = 0;
  // A length reply holds 8 data bytes, id and u32, while a status reply holds 5, id and one byte.
  // That difference is all that separates the forms of a legacy reply.
  const NetworkPacket length = legacyPacket(479, cat({u32(7), u32(12)}));
  EXPECT_EQ(length.size(), 16u);
  EXPECT_FALSE(isStatusReply(length));
  uint32_t valueLength = 0;
  matocl::getxattr::deserialize(length, id, valueLength);
  EXPECT_EQ(valueLength, 12u);

  PrammString<uint32_t> value;
  // The explicit size 4 keeps the embedded and final zero bytes; built from the bare literal the
  // string would end after "a". Values are binary and must come back whole.
  matocl::getxattr::deserialize(legacyPacket(479, cat({u32(7), pstr32(std::string("a\0b\0", 4))})), id, value);
  EXPECT_EQ(value, std::string("a\0b\0", 4));

  const NetworkPacket status = legacyPacket(479, cat({u32(7), u8(QarStatus::kAttributeNotFound)}));
  EXPECT_TRUE(isStatusReply(status));
  QarStatus s = QarStatus::kOk;
  matocl::getxattr::deserialize(status, id, s);
  EXPECT_EQ(s, QarStatus::kAttributeNotFound);
}

TEST(XattrAclMessagesTest, AclRequests) {
  // The 22 data bytes are version, id, inode and two ids at 4 each, then one byte each for the ACL
  // type and the format.
  const NetworkPacket getAcl =
      cltoma::getAcl::build(kMessageIdPlaceholder, 5, 1, 2, AclType::kAccess, AclFormat::kPosixXattr);
  ASSERT_EQ(getAcl.size(), 30u);
  EXPECT_EQ(getAcl.bytes(), cat({u32(1533), u32(22), u32(1), placeholder(), u32(5), u32(1), u32(2), u8(0), u8(1)}));
  // The string goes out with a length that counts a closing zero byte, so 21 fixed bytes, 4 of
  // length and 1 of terminator make the 26, and the content adds 4.
  EXPECT_EQ(cltoma::setAcl::build(kMessageIdPlaceholder, 5, 1, 2, AclType::kAccess, std::string("\x02\0\0\0", 4)).bytes(),
            cat({u32(1531), u32(26 + 4), u32(1), placeholder(), u32(5), u32(1), u32(2), u8(0),
                 str(std::string("\x02\0\0\0", 4))}));
  EXPECT_EQ(cltoma::deleteAcl::build(kMessageIdPlaceholder, 5, 1, 2, AclType::kDefault).bytes(),
            cat({u32(1535), u32(21), u32(0), placeholder(), u32(5), u32(1), u32(2), u8(1)}));
  EXPECT_EQ(cltoma::getPermissions::build(kMessageIdPlaceholder, 5, 1, 2, 0).bytes(),
            cat({u32(4622), u32(28), u32(0), placeholder(), u32(5), u32(1), u32(2), u64(0)}));

  uint32_t id = 0;
  std::string acl;
  matocl::getAcl::deserialize(packet(1534, 2, cat({u32(7), str("value")})), id, acl);
  EXPECT_EQ(acl, "value");
  // Any version but 2 goes to the status reader, which takes version 0 only.
  QarStatus status;
  EXPECT_EQ(failureOf([&] { matocl::getAcl::deserialize(packet(1534, 1, cat({u32(7), u8(0)})), id, status); }),
            "expected packet version 0, got 1");
}

TEST(XattrAclMessagesTest, GetPermissionsReply) {
  uint32_t id = 0;
  // Version, id and flags take 16 bytes, the old attribute pack 35 and the two lists 9 each: 69.
  // Both lists are on the wire even though the flags are 0.
  const NetworkPacket minimalOld = packet(4623, 1, cat({u32(7), u64(0), oldAttributePack(), kMinimalAcl, kMinimalAcl}));
  EXPECT_EQ(minimalOld.size(), 8u + 69);
  FilePermissions permissions;
  matocl::getPermissions::deserialize(minimalOld, id, permissions);
  EXPECT_EQ(permissions.flags, 0u);
  EXPECT_TRUE(permissions.accessAcl.isMinimal());
  EXPECT_EQ(permissions.accessAcl.mode().owner, 7);

  // The default list extended with one named user: 6 bytes for mask and count, 7 for the entry.
  const Bytes extended = cat({u8(0), u16(7), u16(5), u16(4), u16(0), u16(6), u32(1), u8(0), u32(1000), u16(3)});
  // The newer attribute pack goes out under the same packet version 1, so the reader has to tell
  // the two packs apart by their content.
  const NetworkPacket both = packet(4623, 1, cat({u32(7), u64(3), newAttributePack(), kMinimalAcl, extended}));
  EXPECT_EQ(both.size(), 8u + 81 + 6 + 7);
  FilePermissions read;
  matocl::getPermissions::deserialize(both, id, read);
  EXPECT_EQ(read.flags & FilePermissions::kHasDefaultAcl, FilePermissions::kHasDefaultAcl);
  ASSERT_EQ(read.defaultAcl.entries().size(), 1u);
  EXPECT_EQ(read.defaultAcl.entries()[0].id, 1000u);
  EXPECT_EQ(read.defaultAcl.mask(), 6);

  // The status form is never read.
  FilePermissions p;
  EXPECT_EQ(failureOf([&] { matocl::getPermissions::deserialize(packet(4623, 0, cat({u32(7), u8(4)})), id, p); }),
            "expected packet version 1, got 0");
}

TEST(XattrAclMessagesTest, ToolForwardedRequests) {
  SetPermissionsRequest request;
  // 49 is the size with every list empty: 20 bytes up to the group count, 8 for the first field, 1
  // for the mode, 12 for the three ids and 4 for each of the two entry counts.
  EXPECT_EQ(cltoma::setPermissions::build(kMessageIdPlaceholder, 5, 1000, {}, request).bytes().size(), 8u + 49);
  request.first = 1;
  request.sugidClearMode = kClientSugidClearMode;
  request.second = 11;
  request.third = 12;
  request.fourth = 13;
  request.changed.push_back({2, PermissionType{3}, 4, 5});
  request.removed.push_back({6, PermissionType{8}, 7});
  const NetworkPacket built = cltoma::setPermissions::build(kMessageIdPlaceholder, 5, 1000, {20, 30}, request);
  // Two groups add 8 bytes, the changed entry 17 (8 + 1 + 4 + 4) and the removed one 13 (8 + 1 +
  // 4). The field values differ from one another, so that two swapped fields would show.
  EXPECT_EQ(built.bytes(),
            cat({u32(4620), u32(49 + 8 + 17 + 13), u32(0), placeholder(), u32(5), u32(1000), u32(2), u32(20), u32(30),
                 u64(1), u8(4), u32(11), u32(12), u32(13), u32(1), u64(2), u8(3), u32(4), u32(5), u32(1), u64(6), u8(8),
                 u32(7)}));
  // The proxy may build it as a generic new-style packet: the same bytes.
  EXPECT_EQ(NetworkPacket::make(4620, 0, kMessageIdPlaceholder, uint32_t{5}, uint32_t{1000},
                                std::vector<uint32_t>{20, 30}, request)
                .bytes(),
            built.bytes());
  // The same bytes read back as a request (the proxy reads a tool's in this form).
  uint32_t id = 0, inode = 0, uid = 0;
  std::vector<uint32_t> gids;
  SetPermissionsRequest readBack;
  cltoma::setPermissions::deserialize(built, id, inode, uid, gids, readBack);
  EXPECT_EQ(readBack, request);

  // Version, id, inode, two ids and the 9 take 24 bytes, the role 1, the list's count 4 and its
  // three ids 12: 41.
  EXPECT_EQ(cltoma::subtreeSetSpecialIds::build(kMessageIdPlaceholder, 5, 1, 2, 9, SpecialIdRole{}, {1, 2, 3})
                .bytes()
                .size(),
            8u + 41);
  EXPECT_EQ(cltoma::subtreeGetSpecialIds::build(kMessageIdPlaceholder, 5, 1, 2, 9, SpecialIdRole{}).bytes(),
            cat({u32(4598), u32(25), u32(0), placeholder(), u32(5), u32(1), u32(2), u32(9), u8(0)}));
  EXPECT_EQ(cltoma::subtreeSetFlags::build(kMessageIdPlaceholder, 5, 1, 2, 10, 11).bytes(),
            cat({u32(4638), u32(36), u32(0), placeholder(), u32(5), u32(1), u32(2), u64(10), u64(11)}));
  EXPECT_EQ(cltoma::subtreeGetFlags::build(kMessageIdPlaceholder, 5, 1, 2).bytes(),
            cat({u32(4640), u32(20), u32(0), placeholder(), u32(5), u32(1), u32(2)}));

  RecursiveOperationResult result;
  matocl::setPermissions::deserialize(packet(4621, 1, cat({u32(7), u32(1), u32(2), u32(3)})), id, result);
  EXPECT_EQ(result, (RecursiveOperationResult{1, 2, 3}));
  std::vector<uint32_t> ids;
  matocl::subtreeGetSpecialIds::deserialize(packet(4599, 1, cat({u32(7), u32(2), u32(40), u32(41)})), id, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{40, 41}));
  uint64_t flags = 0;
  // The highest and the lowest bit are both set, so a reader that kept 32 bits or swapped the
  // halves would fail.
  matocl::subtreeGetFlags::deserialize(packet(4641, 1, cat({u32(7), u64(0x8000000000000001)})), id, flags);
  EXPECT_EQ(flags, 0x8000000000000001u);
}

TEST(XattrAclMessagesTest, ToolEnumerationsAreRangeTested) {
  const auto readRole = [](uint8_t byte) {
    SpecialIdRole role;
    // Braces make a vector holding this one byte; parentheses would make one of that many zero
    // bytes.
    const Bytes bytes{byte};
    deserialize(bytes.data(), bytes.size(), role);
  };
  const auto readType = [](uint8_t byte) {
    PermissionType type;
    const Bytes bytes{byte};
    deserialize(bytes.data(), bytes.size(), type);
  };
  // Each enumeration is tried at its last accepted value and one past it: 0 and 1 here, 8 and 9
  // for PermissionType, 6 and 7 for SugidClearMode.
  EXPECT_NO_THROW(readRole(0));
  EXPECT_THROW(readRole(1), SpecialIdRoleOutOfRangeException);
  EXPECT_EQ(failureOf([&] { readRole(1); }), "Bad SpecialIdRole value = 1");
  EXPECT_NO_THROW(readType(8));
  EXPECT_THROW(readType(9), PermissionTypeOutOfRangeException);
  EXPECT_EQ(failureOf([&] { readType(9); }), "Bad PermissionType value = 9");
  const auto readSugid = [](uint8_t byte) {
    SugidClearMode mode;
    const Bytes bytes{byte};
    deserialize(bytes.data(), bytes.size(), mode);
  };
  EXPECT_NO_THROW(readSugid(6));
  EXPECT_THROW(readSugid(7), SugidClearModeOutOfRangeException);
  EXPECT_EQ(failureOf([&] { readSugid(7); }), "Bad SugidClearMode value = 7");
}

}  // namespace qar
