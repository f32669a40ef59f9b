/*
 * Pins the byte layout of the tool protocol in both directions. Expected bytes are put together by
 * hand with the cat, u8, u32, u64 and str helpers, then either compared with what build() produces
 * or fed to deserialize() to check the resulting fields or the exception text. The two exhaustive
 * tests at the end go through expectGolden(), which compares each built packet with framed() bytes
 * and, for requests, also reads those bytes and writes them back through Rewrite. kContext and
 * kMetadata each have a byte-building twin, and the two must change together.
 */
#include "qar_common/core/tool_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

// All twelve bytes differ, so a swapped field or a wrong byte order shows up in any comparison
// that includes the context.
const OperationContext kContext{0x01020304, 0x05060708, 0x090A0B0C};
Bytes contextBytes() { return cat({u32(0x01020304), u32(0x05060708), u32(0x090A0B0C)}); }

}  // namespace

// The size follows from the layout: the body is 12 context bytes plus a 4-byte string length and
// the 3 bytes of "/a" with its terminating zero, 19 in all. The length word adds 4 for the
// version, giving 23, and the type and length words add 8 more, giving 31. The string's own
// length, 3, counts the zero.
TEST(ToolMessagesTest, ListLocksRequestForAIsThirtyOneBytes) {
  const NetworkPacket built = tltocl::listLocks::build(kContext, /*path=*/std::string("/a"));
  EXPECT_EQ(built.bytes(), cat({u32(14570), u32(23), u32(0), contextBytes(), u32(3), Bytes{'/', 'a', 0}}));
  EXPECT_EQ(built.size(), 31u);

  OperationContext context;
  std::string path;
  // The same packet goes back through the reader, which fills its output arguments in declaration
  // order; the decoded path no longer carries the terminating zero.
  tltocl::listLocks::deserialize(built, context, path);
  EXPECT_EQ(context, kContext);
  EXPECT_EQ(path, "/a");
}

// Each request read from bytes laid out by hand, in the field order tools use.
TEST(ToolMessagesTest, RequestsReadTheirFieldsInWireOrder) {
  {
    std::string destination, source;
    OperationContext context;
    bool overwrite = false;
    // Here the context comes after both paths. The two paths have the same type, so different
    // texts are needed to prove that the destination is read first.
    tltocl::snapshot::deserialize(packet(10468, 0, cat({str("/d"), str("/s"), contextBytes(), u8(1)})),
                                  destination, source, context, overwrite);
    EXPECT_EQ(destination, "/d");
    EXPECT_EQ(source, "/s");
    EXPECT_EQ(context, kContext);
    EXPECT_TRUE(overwrite);
  }
  {
    OperationContext context;
    std::string path;
    uint8_t flags = 0;
    SharingInfo sharing;
    // SharingInfo takes the last eight bytes as two 32-bit words, 1 and then 6, straight after the
    // single flags byte; no padding aligns them.
    tltocl::openFile::deserialize(packet(14574, 0, cat({contextBytes(), str("/f"), u8(3), u32(1), u32(6)})),
                                  context, path, flags, sharing);
    EXPECT_EQ(context, kContext);
    EXPECT_EQ(path, "/f");
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(sharing, (SharingInfo{1, 6}));
  }
  {
    std::string path;
    OperationContext context;
    std::vector<uint32_t> groups;
    SetPermissionsRequest request;
    // A vector is a 32-bit count followed by its elements, so the groups 20 and 21 start with the
    // word 2. The request record follows directly, and its changed and removed lists use the same
    // count prefix. A changed entry has one more 32-bit word than a removed one.
    const Bytes body = cat({str("/p"), contextBytes(), u32(2), u32(20), u32(21),
                            // flags word, sugid mode, three u32, one changed entry, one removed entry
                            u64(0x1112131415161718), u8(6), u32(31), u32(32), u32(33),
                            u32(1), u64(41), u8(8), u32(42), u32(43),
                            u32(1), u64(51), u8(2), u32(52)});
    tltocl::setPermissions::deserialize(packet(14580, 0, body), path, context, groups, request);
    EXPECT_EQ(path, "/p");
    EXPECT_EQ(context, kContext);
    EXPECT_EQ(groups, (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(request.first, 0x1112131415161718u);
    // The mode is compared through a cast of the raw number. 6 is accepted here while
    // DecodingFailures expects 7 to be refused, so together the tests mark the upper edge of the
    // enumeration.
    EXPECT_EQ(request.sugidClearMode, static_cast<SugidClearMode>(6));
    EXPECT_EQ(request.fourth, 33u);
    ASSERT_EQ(request.changed.size(), 1u);
    // Checking the last word of the changed entry, 43, and then the last word of the removed one,
    // 52, shows that the reader stayed aligned through both lists.
    EXPECT_EQ(request.changed[0].third, 43u);
    ASSERT_EQ(request.removed.size(), 1u);
    EXPECT_EQ(request.removed[0].second, 52u);
  }
  {
    OperationContext context;
    std::string path;
    uint64_t value = 0;
    std::map<std::string, std::string> filter;
    // A map travels as a 32-bit entry count and then key and value strings in turn; the single
    // pair here gives count 1, "k", "v".
    tltocl::findObjectStorageLinks::deserialize(
        packet(14588, 0, cat({contextBytes(), str("/o"), u64(0xA1A2A3A4A5A6A7A8), u32(1), str("k"), str("v")})),
        context, path, value, filter);
    EXPECT_EQ(value, 0xA1A2A3A4A5A6A7A8u);
    EXPECT_EQ(filter, (std::map<std::string, std::string>{{"k", "v"}}));
  }
}

// Checks the exact exception text for each kind of bad input: wrong type, wrong version, too many
// or too few bytes, a bad boolean and out-of-range enumeration values. Each packet has one fault
// in otherwise valid content, so the expected message can come from that fault alone.
TEST(ToolMessagesTest, DecodingFailures) {
  // Decodes into fresh locals and hands back the text of the resulting exception, so the table
  // below can compare plain strings.
  auto openFile = [](const NetworkPacket& p) {
    return failureOf([&] {
      OperationContext context;
      std::string path;
      uint8_t flags = 0;
      SharingInfo sharing;
      tltocl::openFile::deserialize(p, context, path, flags, sharing);
    });
  };
  // A setPermissions request whose request record is `record`.
  auto setPermissions = [](const Bytes& record) {
    // Path, context and an empty group list are valid and fixed here, which leaves the record as
    // the sole source of a failure.
    return failureOf([&] {
      std::string path;
      OperationContext context;
      std::vector<uint32_t> groups;
      SetPermissionsRequest request;
      tltocl::setPermissions::deserialize(packet(14580, 0, cat({str("/p"), contextBytes(), u32(0), record})), path,
                                          context, groups, request);
    });
  };
  // These outputs are shared by the cases that call a reader directly in the table. Their contents
  // after a failed read don't matter, because the table looks at the exception text alone.
  OperationContext context;
  std::string path;
  const Bytes openBody = cat({contextBytes(), str("/f"), u8(1), u32(1), u32(7)});
  // Without its last byte the body leaves three bytes for the second SharingInfo word, which needs
  // four, so the reader runs out in the middle of a field.
  Bytes shorter(openBody.begin(), openBody.end() - 1);
  Bytes longer = openBody;
  // All fields still decode with this extra byte; the reader must notice that input is left over
  // after the last one.
  longer.push_back(0);

  std::string destination, source;
  bool overwrite = false;
  uint32_t value = 0;
  SpecialIdRole role{};

  // Both members are text because each case runs its decoder while the table is being built; the
  // loop then has nothing left to do but compare.
  struct Case {
    std::string got;
    std::string expected;
  };
  for (const Case& c : {
           // 14484 is the type of exchangeData. The body is a valid openFile body, so the type in
           // the header is what gets refused, and the message names both the type received and the
           // one expected.
           Case{openFile(packet(14484, 0, openBody)),
                "unexpected packet type #14484 while trying to deserialize tltocl::openFile (#14574)"},
           Case{openFile(packet(14574, 1, openBody)), "expected packet version 0, got 1"},
           Case{openFile(packet(14574, 0, longer)), "buffer longer than expected"},
           Case{openFile(packet(14574, 0, shorter)), "can't deserialize, unexpected end of buffer"},
           Case{failureOf([&] {
                  // A boolean byte must be 0 or 1. RequestsReadTheirFieldsInWireOrder has 1
                  // accepted in this same position, and 2 is reported as corrupt instead of being
                  // read as true.
                  tltocl::snapshot::deserialize(packet(10468, 0, cat({str("/d"), str("/s"), contextBytes(), u8(2)})),
                                                destination, source, context, overwrite);
                }),
                "can't deserialize, corrupted boolean value"},
           Case{failureOf([&] {
                  // Role 1 is already out of range, while EveryRequestIsByteExact sends role 0 and
                  // expects it back.
                  tltocl::subtreeGetSpecialIds::deserialize(
                      packet(14578, 0, cat({contextBytes(), str("/x"), u32(9), u8(1)})), context, path, value, role);
                }),
                "Bad SpecialIdRole value = 1"},
           Case{setPermissions(cat({u64(1), u8(7), u32(2), u32(3), u32(4), u32(0), u32(0)})),
                "Bad SugidClearMode value = 7"},
           Case{setPermissions(cat({u64(1), u8(6), u32(2), u32(3), u32(4), u32(1), u64(5), u8(9), u32(6), u32(7),
                                    u32(0)})),
                "Bad PermissionType value = 9"},
           Case{setPermissions(cat({u64(1), u8(6), u32(2), u32(3), u32(4), u32(0), u32(1), u64(5), u8(9), u32(6)})),
                "Bad PermissionType value = 9"},
       }) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(c.got, c.expected);
  }
}

// Checks the smallest instance of each reply shape. The length word counts the 4-byte version and
// the body: 5 for a lone status byte, 15 for a detailed status with two empty texts (4 + 1 + 5 +
// 5, as an empty string still takes a length word and a zero byte), 8 for an empty vector and 16
// for three 32-bit words.
TEST(ToolMessagesTest, ReplyForms) {
  EXPECT_EQ(cltotl::exchangeData::build(QarStatus::kNoSuchFileOrDirectory).bytes(),
            cat({u32(14485), u32(5), u32(0), u8(3)}));
  EXPECT_EQ(cltotl::deleteObjectStorageLink::build(QarDetailedStatus{}).bytes(),
            cat({u32(14587), u32(15), u32(0), u8(0), str(""), str("")}));
  // The argument type selects the form: a vector gives version 1, even when empty, whereas a
  // QarStatus passed to the same build() gives version 0. An empty list therefore stays distinct
  // from a status.
  EXPECT_EQ(cltotl::listLocks::build(std::vector<SessionFileLockInfoWithPid>{}).bytes(),
            cat({u32(14571), u32(8), u32(1), u32(0)}));
  EXPECT_EQ(cltotl::subtreeGetSpecialIds::build(std::vector<uint32_t>{}).bytes(),
            cat({u32(14579), u32(8), u32(1), u32(0)}));
  EXPECT_EQ(cltotl::subtreeGetFlags::build(/*flags=*/uint64_t{0x0102030405060708}).bytes(),
            cat({u32(14593), u32(12), u32(1), u64(0x0102030405060708)}));
  EXPECT_EQ(cltotl::setPermissions::build(RecursiveOperationResult{7, 8, 9}).bytes(),
            cat({u32(14581), u32(16), u32(1), u32(7), u32(8), u32(9)}));
  // The keep-alive has neither version nor body, so its length word is 0 and the packet ends after
  // 8 bytes.
  EXPECT_EQ(toolKeepAlive::build().bytes(), cat({u32(0), u32(0)}));
}

// The struct's member order differs from the wire order: the last member, 0x66, is written before
// the fifth and sixth, 0x44 and 0x55. Reordering either side without the other would break the
// tools' reading of locks.
TEST(ToolMessagesTest, LockEntryPutsFlagsBeforeTheRange) {
  const SessionFileLockInfoWithPid lock{0x11, "t", 0x22, 0x3333, 0x44, 0x55, 0x66};
  const NetworkPacket built = cltotl::listLocks::build(std::vector<SessionFileLockInfoWithPid>{lock});
  // The 8 covers version and count. An entry takes 41 bytes with an empty text (4 + 5 + 4 + 8 + 4
  // + 8 + 8), and "t" adds 1.
  EXPECT_EQ(built.bytes(), cat({u32(14571), u32(8 + 41 + 1), u32(1), u32(1), u32(0x11), str("t"), u32(0x22),
                                u64(0x3333), u32(0x66), u64(0x44), u64(0x55)}));
  const NetworkPacket files =
      cltotl::listOpenFiles::build(/*sessionId=*/uint32_t{9}, std::vector<SessionOpenFileInfo>{{1, "x", 2, 3, 4}});
  // The 12 covers version, session id and count; an entry takes 21 bytes with an empty text (4 + 5
  // + 4 + 4 + 4), and "x" adds 1.
  EXPECT_EQ(files.bytes(), cat({u32(14573), u32(12 + 21 + 1), u32(1), u32(9), u32(1), u32(1), str("x"), u32(2),
                                u32(3), u32(4)}));
}

namespace {

// What a message's reader makes of `bytes`, written back with its writer.
template <class Declaration>
struct Rewrite;
// Matches a single MessageVersion and recovers its field types. The request declarations are
// aliases of such a type and fit; a reply struct derived from Message does not match and would
// fail to compile here, as the primary template has no definition.
template <MessageName Namespace, MessageName Name, uint32_t Type, uint32_t Version, class... Fields>
struct Rewrite<MessageVersion<Namespace, Name, Type, Version, Fields...>> {
  static Bytes of(const Bytes& bytes) {
    // The tuple value-initialises its elements, so numbers start at 0 and each field type must be
    // default-constructible. std::apply then passes the elements by reference, and the reader
    // fills them in place.
    std::tuple<Fields...> fields;
    std::apply([&](auto&... f) { MessageVersion<Namespace, Name, Type, Version, Fields...>::deserialize(bytes, f...); },
               fields);
    std::vector<uint8_t> written;
    std::apply(
        [&](const auto&... f) { MessageVersion<Namespace, Name, Type, Version, Fields...>::serialize(written, f...); },
        fields);
    return written;
  }
};

// A message as it goes on the wire: header with the length of everything after
// it, then the version.
Bytes framed(uint32_t type, uint32_t version, const Bytes& body) {
  // The 4 is the version word, which the length includes while type and length themselves stay
  // out. A 20-byte body, such as the context plus "/ll", gets length 24.
  return cat({u32(type), u32(static_cast<uint32_t>(4 + body.size())), u32(version), body});
}

// One row of the exhaustive tables. An empty reread function means that the row checks the writer
// alone, as the reply rows do.
struct GoldenCase {
  std::string name;
  NetworkPacket built;
  Bytes expected;
  std::function<Bytes(const Bytes&)> reread;
};

void expectGolden(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    // This comparison with hand-made bytes has to come first in importance: if reader and writer
    // swapped the same two fields, the reread below would still reproduce its input.
    EXPECT_EQ(c.built.bytes(), c.expected) << c.name;
    if (c.reread) {
      // Starts from the expected bytes, not the built ones, so the reader is tested even when
      // build() has gone wrong. Because field values differ, fields mixed up by the reader come
      // back as different bytes.
      EXPECT_EQ(c.reread(c.expected), c.expected) << c.name;
    }
  }
}

// Five texts of five different lengths, so any exchange of two of them changes the bytes.
const ObjectStorageLink::AmazonS3Metadata kMetadata({"m1", "m22", "m333", "m4444", "m55555"});
Bytes metadataBytes() { return cat({str("m1"), str("m22"), str("m333"), str("m4444"), str("m55555")}); }

ObjectStorageLinkDetails details(const std::string& text, const std::string& key, uint64_t first, uint64_t second) {
  return ObjectStorageLinkDetails{text, ObjectStorageLink(key, kMetadata), first, second};
}
// The byte 1 between key and metadata is written as part of ObjectStorageLink. The
// createObjectStorageLink request carries bare metadata and has no such byte, which is why
// metadataBytes() leaves it out.
Bytes detailsBytes(const std::string& text, const std::string& key, uint64_t first, uint64_t second) {
  return cat({str(text), str(key), u8(1), metadataBytes(), u64(first), u64(second)});
}

}  // namespace

// Every request with a distinct value in every field: the writer lays them out
// in the tools' order, and the reader takes the same bytes back to the same
// fields.
TEST(ToolMessagesTest, EveryRequestIsByteExact) {
  // The values are set member by member, and permissionBytes repeats them in wire order. Both
  // lists hold one entry, with differing numbers, so an exchange of the lists would show as well.
  SetPermissionsRequest permissions;
  permissions.first = 0x6162636465666768;
  permissions.sugidClearMode = static_cast<SugidClearMode>(5);
  permissions.second = 0x71;
  permissions.third = 0x72;
  permissions.fourth = 0x73;
  permissions.changed = {ChangedPermissionEntry{0x81, static_cast<PermissionType>(7), 0x82, 0x83}};
  permissions.removed = {RemovedPermissionEntry{0x91, static_cast<PermissionType>(3), 0x92}};
  const Bytes permissionBytes = cat({u64(0x6162636465666768), u8(5), u32(0x71), u32(0x72), u32(0x73), u32(1), u64(0x81),
                                     u8(7), u32(0x82), u32(0x83), u32(1), u64(0x91), u8(3), u32(0x92)});
  // std::map iterates in key order, so k1 precedes k2 on the wire however the entries were
  // inserted, and the expected bytes can rely on that.
  const std::map<std::string, std::string> filter{{"k1", "v11"}, {"k2", "v222"}};

  // The role is the exception to distinctive values: it is 0, since 1 is refused. As a worked
  // length, the findObjectStorageLinks body is 12 + 8 + 8 + 4 bytes for context, path, value and
  // count, plus 7 + 8 + 7 + 9 for the four strings, 63 in all, so its length word is 67.
  expectGolden({
      {"snapshot", tltocl::snapshot::build(std::string("/dst"), std::string("/source"), kContext, true),
       framed(10468, 0, cat({str("/dst"), str("/source"), contextBytes(), u8(1)})), Rewrite<tltocl::snapshot>::of},
      {"exchangeData", tltocl::exchangeData::build(std::string("/one"), std::string("/second"), kContext),
       framed(14484, 0, cat({str("/one"), str("/second"), contextBytes()})), Rewrite<tltocl::exchangeData>::of},
      {"listLocks", tltocl::listLocks::build(kContext, std::string("/ll")),
       framed(14570, 0, cat({contextBytes(), str("/ll")})), Rewrite<tltocl::listLocks>::of},
      {"listOpenFiles", tltocl::listOpenFiles::build(kContext, std::string("/lof")),
       framed(14572, 0, cat({contextBytes(), str("/lof")})), Rewrite<tltocl::listOpenFiles>::of},
      {"openFile", tltocl::openFile::build(kContext, std::string("/of"), uint8_t{0x23}, SharingInfo{0x0D0E0F10, 0x11}),
       framed(14574, 0, cat({contextBytes(), str("/of"), u8(0x23), u32(0x0D0E0F10), u32(0x11)})),
       Rewrite<tltocl::openFile>::of},
      {"subtreeSetSpecialIds",
       tltocl::subtreeSetSpecialIds::build(kContext, std::string("/ss"), uint32_t{0x21222324}, SpecialIdRole{},
                                           std::vector<uint32_t>{0x31, 0x32}),
       framed(14576, 0, cat({contextBytes(), str("/ss"), u32(0x21222324), u8(0), u32(2), u32(0x31), u32(0x32)})),
       Rewrite<tltocl::subtreeSetSpecialIds>::of},
      {"subtreeGetSpecialIds",
       tltocl::subtreeGetSpecialIds::build(kContext, std::string("/gs"), uint32_t{0x41424344}, SpecialIdRole{}),
       framed(14578, 0, cat({contextBytes(), str("/gs"), u32(0x41424344), u8(0)})),
       Rewrite<tltocl::subtreeGetSpecialIds>::of},
      {"setPermissions",
       tltocl::setPermissions::build(std::string("/sp"), kContext, std::vector<uint32_t>{0x51, 0x52}, permissions),
       framed(14580, 0, cat({str("/sp"), contextBytes(), u32(2), u32(0x51), u32(0x52), permissionBytes})),
       Rewrite<tltocl::setPermissions>::of},
      {"createObjectStorageLink",
       tltocl::createObjectStorageLink::build(kContext, std::string("/cl"), uint64_t{0xC1C2C3C4C5C6C7C8}, kMetadata),
       framed(14582, 0, cat({contextBytes(), str("/cl"), u64(0xC1C2C3C4C5C6C7C8), metadataBytes()})),
       Rewrite<tltocl::createObjectStorageLink>::of},
      {"getObjectStorageLink", tltocl::getObjectStorageLink::build(kContext, std::string("/gl")),
       framed(14584, 0, cat({contextBytes(), str("/gl")})), Rewrite<tltocl::getObjectStorageLink>::of},
      {"deleteObjectStorageLink",
       tltocl::deleteObjectStorageLink::build(kContext, std::string("/dl"), uint64_t{0xD1D2D3D4D5D6D7D8}),
       framed(14586, 0, cat({contextBytes(), str("/dl"), u64(0xD1D2D3D4D5D6D7D8)})),
       Rewrite<tltocl::deleteObjectStorageLink>::of},
      {"findObjectStorageLinks",
       tltocl::findObjectStorageLinks::build(kContext, std::string("/fl"), uint64_t{0xF1F2F3F4F5F6F7F8}, filter),
       framed(14588, 0,
              cat({contextBytes(), str("/fl"), u64(0xF1F2F3F4F5F6F7F8), u32(2), str("k1"), str("v11"), str("k2"),
                   str("v222")})),
       Rewrite<tltocl::findObjectStorageLinks>::of},
      {"subtreeSetFlags",
       tltocl::subtreeSetFlags::build(kContext, std::string("/sf"), uint64_t{0xA1A2A3A4A5A6A7A8},
                                      uint64_t{0xB1B2B3B4B5B6B7B8}),
       framed(14590, 0, cat({contextBytes(), str("/sf"), u64(0xA1A2A3A4A5A6A7A8), u64(0xB1B2B3B4B5B6B7B8)})),
       Rewrite<tltocl::subtreeSetFlags>::of},
      {"subtreeGetFlags", tltocl::subtreeGetFlags::build(kContext, std::string("/gf")),
       framed(14592, 0, cat({contextBytes(), str("/gf")})), Rewrite<tltocl::subtreeGetFlags>::of},
  });
}

// Every reply form: the status forms each with its own status byte (and texts),
// the data forms with a distinct value in every field.
TEST(ToolMessagesTest, EveryReplyIsByteExact) {
  // Casting from a number gives each status reply its own byte without tying the test to
  // enumerator names.
  auto status = [](int n) { return static_cast<QarStatus>(n); };
  const QarDetailedStatus detailed{status(17), "first text", "second"};
  const Bytes detailedBytes = cat({u8(17), str("first text"), str("second")});
  const SessionFileLockInfoWithPid lockA{0x101, "lock a", 0x102, 0x103, 0x104, 0x105, 0x106};
  // The texts of the two locks differ in length, so the second entry is found at the right place
  // only if the first one's text was measured correctly.
  const SessionFileLockInfoWithPid lockB{0x201, "b", 0x202, 0x203, 0x204, 0x205, 0x207};
  const Bytes lockBytes =
      cat({u32(2), u32(0x101), str("lock a"), u32(0x102), u64(0x103), u32(0x106), u64(0x104), u64(0x105), u32(0x201),
           str("b"), u32(0x202), u64(0x203), u32(0x207), u64(0x204), u64(0x205)});

  // Each row passes an empty reread, so replies are checked in the writing direction. Replies with
  // two forms appear twice, with version 0 for the status and version 1 for the data. The detailed
  // rows have length 31: 15 plus the 10 and 6 characters of their texts.
  expectGolden({
      {"snapshot status", cltotl::snapshot::build(status(1)), framed(10469, 0, u8(1)), {}},
      {"exchangeData status", cltotl::exchangeData::build(status(2)), framed(14485, 0, u8(2)), {}},
      {"listLocks status", cltotl::listLocks::build(status(3)), framed(14571, 0, u8(3)), {}},
      {"listOpenFiles status", cltotl::listOpenFiles::build(status(4)), framed(14573, 0, u8(4)), {}},
      {"openFile status", cltotl::openFile::build(status(5)), framed(14575, 0, u8(5)), {}},
      {"subtreeSetSpecialIds status", cltotl::subtreeSetSpecialIds::build(status(6)), framed(14577, 0, u8(6)), {}},
      {"subtreeGetSpecialIds status", cltotl::subtreeGetSpecialIds::build(status(7)), framed(14579, 0, u8(7)), {}},
      {"setPermissions status", cltotl::setPermissions::build(status(8)), framed(14581, 0, u8(8)), {}},
      {"subtreeSetFlags status", cltotl::subtreeSetFlags::build(status(9)), framed(14591, 0, u8(9)), {}},
      {"subtreeGetFlags status", cltotl::subtreeGetFlags::build(status(10)), framed(14593, 0, u8(10)), {}},
      {"createObjectStorageLink detailed",
       cltotl::createObjectStorageLink::build(detailed),
       framed(14583, 0, detailedBytes),
       {}},
      {"getObjectStorageLink detailed",
       cltotl::getObjectStorageLink::build(detailed),
       framed(14585, 0, detailedBytes),
       {}},
      {"deleteObjectStorageLink detailed",
       cltotl::deleteObjectStorageLink::build(detailed),
       framed(14587, 0, detailedBytes),
       {}},
      {"findObjectStorageLinks detailed",
       cltotl::findObjectStorageLinks::build(detailed),
       framed(14589, 0, detailedBytes),
       {}},
      {"listLocks data",
       cltotl::listLocks::build(std::vector<SessionFileLockInfoWithPid>{lockA, lockB}),
       framed(14571, 1, lockBytes),
       {}},
      {"listOpenFiles data",
       cltotl::listOpenFiles::build(uint32_t{0x301},
                                    std::vector<SessionOpenFileInfo>{{0x302, "open", 0x303, 0x304, 0x305}}),
       framed(14573, 1, cat({u32(0x301), u32(1), u32(0x302), str("open"), u32(0x303), u32(0x304), u32(0x305)})),
       {}},
      {"subtreeGetSpecialIds data",
       cltotl::subtreeGetSpecialIds::build(std::vector<uint32_t>{0x401, 0x402, 0x403}),
       framed(14579, 1, cat({u32(3), u32(0x401), u32(0x402), u32(0x403)})),
       {}},
      {"setPermissions data",
       cltotl::setPermissions::build(RecursiveOperationResult{0x501, 0x502, 0x503}),
       framed(14581, 1, cat({u32(0x501), u32(0x502), u32(0x503)})),
       {}},
      {"createObjectStorageLink data",
       cltotl::createObjectStorageLink::build(details("made", "key/1", 0x601, 0x602)),
       framed(14583, 1, detailsBytes("made", "key/1", 0x601, 0x602)),
       {}},
      {"getObjectStorageLink data",
       cltotl::getObjectStorageLink::build(details("got", "key/22", 0x701, 0x702)),
       framed(14585, 1, detailsBytes("got", "key/22", 0x701, 0x702)),
       {}},
      {"findObjectStorageLinks data",
       cltotl::findObjectStorageLinks::build(std::vector<ObjectStorageLinkDetails>{
           details("x", "k/a", 0x801, 0x802), details("yy", "k/bb", 0x803, 0x804)}),
       framed(14589, 1,
              cat({u32(2), detailsBytes("x", "k/a", 0x801, 0x802), detailsBytes("yy", "k/bb", 0x803, 0x804)})),
       {}},
      {"subtreeGetFlags data",
       cltotl::subtreeGetFlags::build(uint64_t{0x9192939495969798}),
       framed(14593, 1, u64(0x9192939495969798)),
       {}},
  });
}

}  // namespace qar
