/*
 * Checks an access control list in its outside shapes: checksum, text, current wire bytes and
 * legacy wire bytes. The builders reach the same few lists by different routes (constructor,
 * parser, setPosixModeBits), so comparing results with == also checks that the routes agree,
 * because the defaulted operator compares the stored checksum along with the content. Expected
 * texts, bytes and checksums are written out as literals, so a change of format fails here. Most
 * refusals are compared by their message, which fixes the wording as well.
 */
#include "qar_common/core/qar_acl.h"

#include <gtest/gtest.h>

#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

const QarAccessMode kMode755{7, 5, 5, 0};

QarAcl extendedExample() {
  return QarAcl(kMode755, 7, {{AclEntryType::kNamedUser, 1000, 6}});
}

// Packs the four fields into one file mode, 3 bits each: {7, 5, 5, 0} becomes 0755. Fields must be
// at most 7, or they would spill into their neighbour. The starting text has no mask, so the list
// is minimal and the group digit lands in the group.
QarAcl minimal(const QarAccessMode& mode) {
  QarAcl acl = QarAcl::fromString("X/u::0/g::0/o::0/f::0");
  acl.setPosixModeBits(static_cast<uint16_t>((mode.flags << 9) | (mode.owner << 6) | (mode.group << 3) | mode.other));
  return acl;
}

// The cause and offset of a refused text.
std::string refusalOf(const std::string& text) {
  try {
    QarAcl::fromString(text);
  } catch (const QarAcl::IncorrectStringRepresentationException& e) {
    EXPECT_EQ(e.status(), QarStatus::kIoError);
    return e.what();
  }
  // A marker no refusal can equal, so a text that is wrongly accepted shows up as a readable
  // mismatch.
  return "<accepted>";
}

// The outer message quotes the whole text and the offset; the cause follows on an indented line of
// its own.
std::string refusal(const std::string& text, size_t offset, const std::string& cause) {
  return "cannot parse ACL string " + text + " at offset " + std::to_string(offset) + "\n  caused by: " + cause;
}

Bytes write(const QarAcl& acl) {
  Bytes bytes(serializedSize(acl));
  uint8_t* cursor = bytes.data();
  serialize(&cursor, acl);
  return bytes;
}

}  // namespace

// The second and fourth lists have the same mode, a zero mask and no entries, and differ just in
// being minimal or extended. Their checksums differ, so that distinction is part of the
// checksummed content.
TEST(QarAclTest, ChecksumsOfTheExamples) {
  EXPECT_EQ(QarAcl().checksum(), 0x109a568d751fde95ULL);
  EXPECT_EQ(minimal(kMode755).checksum(), 0x085a6c86f9043e73ULL);
  EXPECT_EQ(extendedExample().checksum(), 0xdaba8329e6bcb4adULL);
  EXPECT_EQ(QarAcl(kMode755, 0, {}).checksum(), 0x0678ea652ea8c1b3ULL);
}

TEST(QarAclTest, LongTextForm) {
  EXPECT_EQ(minimal(kMode755).toString(), "X/u::7/g::5/o::5/f::0");
  EXPECT_EQ(extendedExample().toString(), "X/u::7/g::5/o::5/f::0/m::7/u:1000:6");
  EXPECT_EQ(QarAcl({0x1ff, 0, 0, 0}, 0xabc, {{AclEntryType::kNamedGroup, 20, 4}}).toString(),
            "X/u::1ff/g::0/o::0/f::0/m::abc/g:20:4");

  // The last list sits at the limits: full 16-bit fields, the largest 32-bit id and an id of 0.
  // Its entries are given group first, so it also shows that sorted entries survive the round
  // trip.
  for (const QarAcl& acl : {QarAcl(), minimal(kMode755), extendedExample(), QarAcl(kMode755, 0, {}),
                            QarAcl({0xffff, 1, 2, 7}, 0xffff,
                                   {{AclEntryType::kNamedGroup, 4294967295u, 0xffff},
                                    {AclEntryType::kNamedUser, 0, 0}})}) {
    const QarAcl parsed = QarAcl::fromString(acl.toString());
    EXPECT_EQ(parsed, acl) << acl.toString();
    EXPECT_EQ(parsed.checksum(), acl.checksum());
  }
}

TEST(QarAclTest, ParsesShortFormAndSortsEntries) {
  EXPECT_EQ(QarAcl::fromString("A755"), minimal(kMode755));
  // In the short form the middle octal digit is the mask, here 5, and the owning group's bits come
  // from "g::5". The named entry follows straight after, with no "/m::" part.
  EXPECT_EQ(QarAcl::fromString("A750/g::5/u:1000:7"),
            QarAcl({7, 5, 0, 0}, 5, {{AclEntryType::kNamedUser, 1000, 7}}));

  // The "/m::" part alone decides that a long text is extended, even when no entry follows it.
  const QarAcl noEntries = QarAcl::fromString("X/u::7/g::5/o::5/f::0/m::7");
  EXPECT_FALSE(noEntries.isMinimal());
  EXPECT_TRUE(noEntries.entries().empty());
  EXPECT_TRUE(QarAcl::fromString("X/u::7/g::5/o::5/f::0").isMinimal());

  const QarAcl sorted = QarAcl::fromString("X/u::7/g::5/o::5/f::0/m::7/g:20:4/u:1000:6");
  ASSERT_EQ(sorted.entries().size(), 2u);
  EXPECT_EQ(sorted.entries()[0].type, AclEntryType::kNamedUser);
  EXPECT_EQ(sorted.toString(), "X/u::7/g::5/o::5/f::0/m::7/u:1000:6/g:20:4");

  // An upper-case hexadecimal digit is taken after a leading decimal one; on its own, as in
  // "u::F", it is refused in the next test.
  EXPECT_EQ(QarAcl::fromString("X/u::1F/g::5/o::5/f::0").mode().owner, 0x1f);
  EXPECT_EQ(QarAcl::fromString("X/u::7/g::5/o::5/f::0/m::7/u:4294967295:6").entries()[0].id, 4294967295u);
}

TEST(QarAclTest, RefusedTextsNameCauseAndOffset) {
  // Offsets count from 0 and point at the part that failed. A missing "/f::" is reported at its
  // slash, a bad named entry after its slash (27), and an id of 4294967296, one above the 32-bit
  // limit, after its last digit (29 + 10 = 39). A duplicate shows up once all entries are read, so
  // its offset is the text's length, 44, and its message lists the entries sorted, with
  // permissions 4 before 6.
  const std::string duplicate = "X/u::7/g::5/o::5/f::0/m::7/u:1000:6/u:1000:4";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", refusal("", 0, "the string is empty")},
      {"B755", refusal("B755", 0, "unknown version of the ACL")},
      {"A7550", refusal("A7550", 1, "4 digits not expected")},
      {"A75", refusal("A75", 1, "2 digits not expected")},
      {"X/u::12345/g::5/o::5/f::0", refusal("X/u::12345/g::5/o::5/f::0", 5, "5 digits not expected")},
      {"X/u::F/g::5/o::5/f::0", refusal("X/u::F/g::5/o::5/f::0", 5, "could not parse value")},
      {"X/u::7/g::5/o::5", refusal("X/u::7/g::5/o::5", 16, "expected /f::")},
      {"X/u::7/g::5/o::5/f::0/x::1", refusal("X/u::7/g::5/o::5/f::0/x::1", 21, "expected /m::")},
      {"X/u::7/g::5/o::5/f::0/m::7/x:1:1", refusal("X/u::7/g::5/o::5/f::0/m::7/x:1:1", 27,
                                                   "could not parse named entry")},
      {"X/u::7/g::5/o::5/f::0/m::7/u:4294967296:6",
       refusal("X/u::7/g::5/o::5/f::0/m::7/u:4294967296:6", 39, "could not parse ID")},
      {"A750/g::5/u:1:17", refusal("A750/g::5/u:1:17", 14, "2 digits not expected")},
      {duplicate, refusal(duplicate, 44, "duplicate entry in X/u::7/g::5/o::5/f::0/m::7/u:1000:4/u:1000:6")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusalOf(text), expected) << text;
  }
}

TEST(QarAclTest, ConstructorRefusesRepeatedNames) {
  try {
    QarAcl(kMode755, 7, {{AclEntryType::kNamedGroup, 5, 1}, {AclEntryType::kNamedGroup, 5, 2}});
    FAIL() << "duplicate accepted";
  } catch (const QarAcl::IncorrectEntryList& e) {
    EXPECT_STREQ(e.what(), "duplicate entry in X/u::7/g::5/o::5/f::0/m::7/g:5:1/g:5:2");
  }
  // The same id as user and as group is two names.
  EXPECT_EQ(QarAcl(kMode755, 7, {{AclEntryType::kNamedGroup, 5, 1}, {AclEntryType::kNamedUser, 5, 2}})
                .entries()
                .size(),
            2u);
}

// The leading 4 of 04755 is set-user-id and goes to flags. The middle digit 5 replaces the mask 7
// of the extended list, but goes to the group of the minimal one, whose mask stays 0.
TEST(QarAclTest, PosixModeBitsAndRemovingTheExtendedPart) {
  QarAcl extended = extendedExample();
  extended.setPosixModeBits(04755);
  EXPECT_EQ(extended.mode(), (QarAccessMode{7, 5, 5, 4}));
  EXPECT_EQ(extended.mask(), 5);
  // Parsing the text computes a checksum from scratch, so equality shows that setPosixModeBits
  // refreshed the stored one.
  EXPECT_EQ(extended.checksum(), QarAcl::fromString(extended.toString()).checksum());

  QarAcl small = QarAcl();
  small.setPosixModeBits(04755);
  EXPECT_EQ(small.mode(), (QarAccessMode{7, 5, 5, 4}));
  EXPECT_EQ(small.mask(), 0);

  QarAcl wide = QarAcl::fromString("X/u::fff8/g::0/o::0/f::0");
  wide.setPosixModeBits(0700);
  EXPECT_EQ(wide.mode().owner, 0xffff);  // only the low 3 bits change

  QarAcl removed = extendedExample();
  removed.removeExtendedAcl();
  EXPECT_EQ(removed, QarAcl::fromString("X/u::7/g::7/o::5/f::0"));
}

// The extended example takes 22 bytes: the bool at 0, four mode fields at 1 to 8, the mask at 9,
// the entry count at 11, then type at 15, id at 16 and permissions at 20. The corrupted copies
// below rely on these positions.
TEST(QarAclTest, CurrentWireForm) {
  EXPECT_EQ(write(minimal(kMode755)), (Bytes{1, 0, 7, 0, 5, 0, 5, 0, 0}));
  const Bytes extended = write(extendedExample());
  EXPECT_EQ(extended, (Bytes{0, 0, 7, 0, 5, 0, 5, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0x03, 0xe8, 0, 6}));

  QarAcl read;
  EXPECT_EQ(deserialize(extended, read), 0u);
  EXPECT_EQ(read, extendedExample());
  EXPECT_EQ(read.checksum(), 0xdaba8329e6bcb4adULL);

  Bytes badType = extended;
  badType[15] = 2;
  try {
    QarAcl acl;
    deserialize(badType, acl);
    FAIL() << "entry type 2 accepted";
  } catch (const AclEntryTypeOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Bad AclEntryType value = 2");
  }
  Bytes badBool = extended;
  badBool[0] = 2;
  EXPECT_EQ(failureOf([&] { QarAcl acl; deserialize(badBool, acl); }), "can't deserialize, corrupted boolean value");
  // The count becomes 0x0f424101, or 256,000,257 entries, and is refused for its size, with a
  // message other than the one for a short buffer.
  Bytes hugeCount = extended;
  hugeCount[11] = 0x0f;
  hugeCount[12] = 0x42;
  hugeCount[13] = 0x41;
  EXPECT_EQ(failureOf([&] { QarAcl acl; deserialize(hugeCount, acl); }),
            "can't deserialize, untrustworthy vector size");
  // Byte 0 announces an extended list, so every shorter prefix is incomplete, even the 9 bytes
  // that would suffice for a minimal list.
  for (size_t cut = 0; cut < extended.size(); ++cut) {
    EXPECT_EQ(failureOf([&] { QarAcl acl; deserialize(extended.data(), cut, acl); }),
              "can't deserialize, unexpected end of buffer");
  }
}

// Reads the legacy form from the whole buffer, which it must consume.
static QarAcl readLegacy(const Bytes& bytes) {
  QarAcl acl;
  uint32_t left = bytes.size();
  const uint8_t* cursor = bytes.data();
  acl.deserializeLegacyAcl(&cursor, left);
  EXPECT_EQ(left, 0u);
  return acl;
}

TEST(QarAclTest, LegacyWireForm) {
  // Mode 04754 without named entries: the special bits are dropped.
  EXPECT_EQ(readLegacy({0x09, 0xec, 0}), QarAcl::fromString("X/u::7/g::5/o::4/f::0"));

  // Mode 0750 with the owning group's bits 4 and a group 20 (rwx, cut to 3 bits) and user 1000.
  EXPECT_EQ(readLegacy({0x01, 0xe8, 1, 4, 0, 0, 0, 2, 0, 0, 0, 0, 20, 0xff, 1, 0, 0, 0x03, 0xe8, 6}),
            QarAcl::fromString("X/u::7/g::4/o::0/f::0/m::5/u:1000:6/g:20:7"));

  // User 1 appears twice, with bits 1 and 2. The legacy reader reports this as IncorrectEntryList
  // rather than as a deserialization error, so its callers have to expect both types.
  EXPECT_THROW(readLegacy({0x01, 0xe8, 1, 4, 0, 0, 0, 2, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 2}),
               QarAcl::IncorrectEntryList);
  EXPECT_EQ(failureOf([] { readLegacy({0x01, 0xe8, 1, 4, 0, 0, 0, 9, 1}); }),
            "can't deserialize, unexpected end of buffer");
}

}  // namespace qar
