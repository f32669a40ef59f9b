/*
 * Compares each namespace request with a packet written out by hand, then runs the other way and
 * feeds handmade reply packets to the readers. Requests carry kMessageIdPlaceholder where the
 * message id goes, so placeholder() stands at the same spot in the expected bytes. Name limits are
 * checked through refusal(), which turns a thrown QarError into its status and gives kOk when
 * nothing is thrown. Malformed replies go through failureOf(), so the wording of an error is part
 * of what is tested.
 */
#include "qar_common/core/master_messages_namespace.h"

#include <gtest/gtest.h>

#include <functional>

#include "qar_common/core/master_messages_test_util.h"
#include "qar_common/core/master_messages_xattr_acl.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

TEST(NamespaceMessagesTest, SymlinkRequestGolden) {
  Bytes bytes;
  cltoma::symlink::serialize(bytes, kMessageIdPlaceholder, 2, "a", "bc", 1000, 20);
  // The two strings are encoded differently: the name has a one-byte length and no terminator,
  // while the target has a four-byte length that counts its zero byte, so "bc" is sent with length
  // 3. The data length is 4 + 4 + 2 + 7 + 4 + 4 = 25.
  EXPECT_EQ(bytes, cat({u32(414), u32(25), placeholder(), u32(2), Bytes{0x01, 0x61},
                        Bytes{0x00, 0x00, 0x00, 0x03, 0x62, 0x63, 0x00}, u32(1000), u32(20)}));
}

TEST(NamespaceMessagesTest, RequestLayouts) {
  const std::string n = "name";  // 4 bytes
  struct Case {
    const char* message;
    NetworkPacket built;
    Bytes expected;
  };
  // Each length is written as the fixed part plus the name bytes. For link that is 4 + 4 + 4 + 1 +
  // 4 + 4 = 21, plus 4 for "name". Packets with a version word count its 4 bytes too, as in
  // unlink: 4 + 4 + 4 + 5 + 4 + 4 = 25, plus 4. A version word does not imply counted strings:
  // mknod and mkdir have one and still use the one-byte name length.
  const Case cases[] = {
      {"link", cltoma::link::build(kMessageIdPlaceholder, 7, 2, n, 1, 3),
       cat({u32(426), u32(21 + 4), placeholder(), u32(7), u32(2), pstr8(n), u32(1), u32(3)})},
      {"mknod", cltoma::mknod::build(kMessageIdPlaceholder, 2, n, QarFileType::kFile, 0644, 022, 1, 3, 0),
       cat({u32(1416), u32(30 + 4), u32(0), placeholder(), u32(2), pstr8(n), u8('f'), u16(0644), u16(022), u32(1),
            u32(3), u32(0)})},
      {"mkdir", cltoma::mkdir::build(kMessageIdPlaceholder, 2, n, 0755, 022, 1, 3, true),
       cat({u32(1418), u32(26 + 4), u32(0), placeholder(), u32(2), pstr8(n), u16(0755), u16(022), u32(1), u32(3),
            u8(1)})},
      {"renameLegacy", cltoma::renameLegacy::build(kMessageIdPlaceholder, 2, "ab", 5, n, 1, 3),
       cat({u32(424), u32(22 + 2 + 4), placeholder(), u32(2), pstr8("ab"), u32(5), pstr8(n), u32(1), u32(3)})},
      {"rename", cltoma::rename::build(kMessageIdPlaceholder, 2, "ab", 5, n, 1, 3),
       cat({u32(4428), u32(34 + 2 + 4), u32(0), placeholder(), u32(2), str("ab"), u32(5), str(n), u32(1), u32(3)})},
      {"unlinkLegacy", cltoma::unlinkLegacy::build(kMessageIdPlaceholder, 2, n, 1, 3),
       cat({u32(420), u32(17 + 4), placeholder(), u32(2), pstr8(n), u32(1), u32(3)})},
      {"rmdirLegacy", cltoma::rmdirLegacy::build(kMessageIdPlaceholder, 2, n, 1, 3),
       cat({u32(422), u32(17 + 4), placeholder(), u32(2), pstr8(n), u32(1), u32(3)})},
      {"unlink", cltoma::unlink::build(kMessageIdPlaceholder, 2, n, 1, 3),
       cat({u32(4424), u32(25 + 4), u32(0), placeholder(), u32(2), str(n), u32(1), u32(3)})},
      {"canUnlink", cltoma::canUnlink::build(kMessageIdPlaceholder, 2, n, 1, 3),
       cat({u32(4420), u32(25 + 4), u32(0), placeholder(), u32(2), str(n), u32(1), u32(3)})},
      {"rmdir", cltoma::rmdir::build(kMessageIdPlaceholder, 2, n, 1, 3),
       cat({u32(4426), u32(25 + 4), u32(0), placeholder(), u32(2), str(n), u32(1), u32(3)})},
      {"canRmdir", cltoma::canRmdir::build(kMessageIdPlaceholder, 2, n, 1, 3),
       cat({u32(4422), u32(25 + 4), u32(0), placeholder(), u32(2), str(n), u32(1), u32(3)})},
      {"makeSnapshot", cltoma::makeSnapshot::build(kMessageIdPlaceholder, 7, 2, n, 1, 3, true),
       cat({u32(468), u32(22 + 4), placeholder(), u32(7), u32(2), pstr8(n), u32(1), u32(3), u8(1)})},
      {"exchangeData", cltoma::exchangeData::build(kMessageIdPlaceholder, 7, 8, 1, 3),
       cat({u32(4484), u32(24), u32(0), placeholder(), u32(7), u32(8), u32(1), u32(3)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.bytes(), c.expected) << c.message;
  }
}

TEST(NamespaceMessagesTest, EmptyNamesInBothEncodings) {
  // An empty legacy name shrinks to its zero length byte, leaving only the fixed 17 bytes.
  EXPECT_EQ(cltoma::unlinkLegacy::build(kMessageIdPlaceholder, 2, "", 1, 3).bytes(),
            cat({u32(420), u32(17), placeholder(), u32(2), u8(0), u32(1), u32(3)}));
  // An empty counted string still takes five bytes, length 1 and the terminator, so the data
  // length stays at 25.
  EXPECT_EQ(cltoma::unlink::build(kMessageIdPlaceholder, 2, "", 1, 3).bytes(),
            cat({u32(4424), u32(25), u32(0), placeholder(), u32(2), Bytes{0, 0, 0, 1, 0}, u32(1), u32(3)}));
}

// Every request that carries a one-byte-length name (and the destination of the new-style rename)
// sends 255 bytes and refuses 256 with status 53 before anything is written.
TEST(NamespaceMessagesTest, NamesOverTwoHundredFiftyFiveBytesAreRefused) {
  using Builder = std::function<void(std::vector<uint8_t>&, const std::string&)>;
  const uint32_t id = kMessageIdPlaceholder;
  struct Case {
    const char* message;
    Builder build;
  };
  // Only the name under test varies; the other arguments are short fillers. renameLegacy appears
  // twice because both of its names have a one-byte length and each needs its own check.
  const Case cases[] = {
      {"symlink", [&](auto& b, auto& name) { cltoma::symlink::serialize(b, id, 1, name, "t", 0, 0); }},
      {"link", [&](auto& b, auto& name) { cltoma::link::serialize(b, id, 1, 2, name, 0, 0); }},
      {"mknod",
       [&](auto& b, auto& name) { cltoma::mknod::serialize(b, id, 1, name, QarFileType::kFifo, 0, 0, 0, 0, 0); }},
      {"mkdir", [&](auto& b, auto& name) { cltoma::mkdir::serialize(b, id, 1, name, 0, 0, 0, 0, true); }},
      {"renameLegacy source",
       [&](auto& b, auto& name) { cltoma::renameLegacy::serialize(b, id, 1, name, 2, "d", 0, 0); }},
      {"renameLegacy destination",
       [&](auto& b, auto& name) { cltoma::renameLegacy::serialize(b, id, 1, "s", 2, name, 0, 0); }},
      {"rename destination", [&](auto& b, auto& name) { cltoma::rename::serialize(b, id, 1, "s", 2, name, 0, 0); }},
      {"unlinkLegacy", [&](auto& b, auto& name) { cltoma::unlinkLegacy::serialize(b, id, 1, name, 0, 0); }},
      {"rmdirLegacy", [&](auto& b, auto& name) { cltoma::rmdirLegacy::serialize(b, id, 1, name, 0, 0); }},
      {"makeSnapshot", [&](auto& b, auto& name) { cltoma::makeSnapshot::serialize(b, id, 1, 2, name, 0, 0, false); }},
      {"getxattr",
       [&](auto& b, auto& name) { cltoma::getxattr::serialize(b, id, 1, 0, 0, 0, name, GetxattrMode::kValue); }},
      {"setxattr",
       [&](auto& b, auto& name) { cltoma::setxattr::serialize(b, id, 1, 0, 0, 0, name, "v", SetxattrMode::kCreateOnly); }},
  };
  // 255 is the largest length one byte can hold; 256 would wrap to 0 and the reader would take the
  // name for an empty one.
  const std::string longest(255, 'x');
  const std::string tooLong(256, 'x');
  for (const Case& c : cases) {
    std::vector<uint8_t> sent;
    EXPECT_EQ(refusal([&] { c.build(sent, longest); }), QarStatus::kOk) << c.message;
    // No header or field byte ahead of the name equals 'x', so the first match is the start of the
    // name and the length lies directly before it.
    const auto where = std::search(sent.begin(), sent.end(), longest.begin(), longest.end());
    // The checks below step back from this position, so a name that is not found has to end the
    // test here.
    ASSERT_NE(where, sent.end()) << c.message;
    // The label selects the expected encoding, so rewording it in the table above would send this
    // case to the one-byte branch.
    if (std::string(c.message) == "rename destination") {
      EXPECT_EQ(Bytes(where - 4, where), u32(256));  // a counted string's length includes its zero byte
    } else {
      EXPECT_EQ(*(where - 1), 0xff) << c.message;  // the length byte
    }

    // A separate buffer is needed because sent already holds a packet; only one that starts empty
    // can show that the refusal came before the first byte was written.
    std::vector<uint8_t> refused;
    EXPECT_EQ(refusal([&] { c.build(refused, tooLong); }), QarStatus::kNameTooLong) << c.message;
    EXPECT_TRUE(refused.empty()) << c.message;
  }
  // build() refuses the same way.
  EXPECT_EQ(refusal([&] { cltoma::mkdir::build(id, 1, tooLong, 0, 0, 0, 0, true); }), QarStatus::kNameTooLong);
  // Only the destination of the new-style rename is tested; other string names are not.
  EXPECT_EQ(refusal([&] { cltoma::rename::build(id, 1, tooLong, 2, "d", 0, 0); }), QarStatus::kOk);
  // The name follows a four-byte length here, so 256 bytes can still be encoded.
  EXPECT_EQ(refusal([&] { cltoma::unlink::build(id, 1, tooLong, 0, 0); }), QarStatus::kOk);
  // The name "n" passes its check, and the 1000-byte target is accepted because the limit applies
  // to the name alone.
  EXPECT_EQ(refusal([&] { cltoma::symlink::build(id, 1, "n", std::string(1000, 't'), 0, 0); }), QarStatus::kOk);
}

TEST(NamespaceMessagesTest, ReplyForms) {
  uint32_t id = 0;
  QarNodeInfo node;
  // The type of the last argument picks the reply form to read: a QarNodeInfo takes the node form,
  // a QarStatus the status form.
  matocl::symlink::deserialize(legacyPacket(415, cat({u32(7), u32(42), oldAttributePack()})), id, node);
  EXPECT_EQ(node.inode, 42u);
  QarStatus status = QarStatus::kOk;
  matocl::link::deserialize(legacyPacket(427, cat({u32(7), u8(QarStatus::kFileExists)})), id, status);
  EXPECT_EQ(status, QarStatus::kFileExists);
  QarNodeInfo created;
  matocl::mkdir::deserialize(packet(1419, 1, cat({u32(7), u32(43), oldAttributePack()})), id, created);
  EXPECT_EQ(created.inode, 43u);
  // A status reply given to the node reader fails on its version, before the missing node bytes
  // are noticed. Callers therefore have to pick the reader by packet version.
  EXPECT_EQ(failureOf([&] {
              QarNodeInfo n;
              matocl::mknod::deserialize(packet(1417, 0, cat({u32(7), u8(1)})), id, n);
            }),
            "expected packet version 1, got 0");

  // The rename reply: the moved node, then the source parent's and the destination parent's attributes.
  Bytes sourceParent = oldAttributePack();
  // Byte 0 of the pack is the node type, so this turns the regular file into a directory.
  sourceParent[0] = 'd';
  Bytes destinationParent = oldAttributePack();
  destinationParent[0] = 'd';
  // The link count follows type (1), mode (2), uid and gid (8) and three times (12), so it fills
  // bytes 23 to 26 and this is its low byte. With 9 here and 1 in the source parent, swapped
  // parents would show.
  destinationParent[26] = 9;  // nlink
  QarNodeInfo moved;
  QarFileAttributes source, destination;
  matocl::rename::deserialize(packet(4429, 1, cat({u32(7), u32(44), oldAttributePack(), sourceParent, destinationParent})),
                              id, moved, source, destination);
  EXPECT_EQ(moved.inode, 44u);
  EXPECT_EQ(source.type, 'd');
  EXPECT_EQ(source.nlink, 1u);
  EXPECT_EQ(destination.nlink, 9u);

  QarFileAttributes parent;
  // Only the parent's attributes follow the message id; the removed node is not described.
  matocl::unlink::deserialize(packet(4425, 1, cat({u32(7), sourceParent})), id, parent);
  EXPECT_EQ(parent.type, 'd');
  // unlinkLegacy has only the status form: a longer reply is refused.
  EXPECT_EQ(failureOf([&] {
              QarStatus s;
              matocl::unlinkLegacy::deserialize(legacyPacket(421, cat({u32(7), u8(0), u8(0)})), id, s);
            }),
            "buffer longer than expected");
  // status still holds kFileExists from the link reply, so reading kOk proves that it was
  // overwritten.
  matocl::makeSnapshot::deserialize(legacyPacket(469, cat({u32(7), u8(0)})), id, status);
  EXPECT_EQ(status, QarStatus::kOk);
}

}  // namespace qar
