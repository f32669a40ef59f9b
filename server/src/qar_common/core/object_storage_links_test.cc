/*
 * Tests object-storage links in wire and text form, then the messages that carry them. Expected
 * bytes are put together from small helpers for integers and strings, so the layouts are checked
 * against something other than the serializers under test. Link tests go through linkBytes and
 * readLink, and the message tests reuse linkBytes inside reply packets. Requests are compared byte
 * for byte after build; replies are handwritten packets that the declarations read back.
 */
#include "qar_common/core/object_storage_links.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

using Metadata = ObjectStorageLink::AmazonS3Metadata;

// Takes the provider as a raw byte, so tests can also write values that a link refuses to read.
Bytes linkBytes(const std::string& key, uint8_t provider, const std::array<std::string, 5>& strings) {
  return cat({str(key), u8(provider), str(strings[0]), str(strings[1]), str(strings[2]), str(strings[3]),
              str(strings[4])});
}

ObjectStorageLink readLink(const Bytes& bytes) {
  ObjectStorageLink link;
  deserialize(bytes.data(), bytes.size(), link);
  return link;
}

}  // namespace

TEST(ObjectStorageLinkTest, WireFormRoundTrips) {
  const Bytes empty = linkBytes("", 1, {});
  // Six empty strings at 5 bytes apiece and the provider byte make 31.
  ASSERT_EQ(empty.size(), 31u);
  const ObjectStorageLink emptyLink = readLink(empty);
  EXPECT_EQ(emptyLink.provider(), ObjectStorageProvider::kAmazonS3);
  EXPECT_EQ(emptyLink.serializedSize(), 31u);
  EXPECT_EQ(emptyLink, ObjectStorageLink("", Metadata{}));

  const Bytes full = linkBytes("k", 1, {"a", "bb", "c", "d", "e"});
  const ObjectStorageLink link = readLink(full);
  EXPECT_EQ(link.key, "k");
  EXPECT_EQ(link.getAmazonS3Metadata().strings[1], "bb");
  // The buffer is exactly as large as serializedSize says, so this also ties the computed size to
  // what serialize writes.
  std::vector<uint8_t> written(link.serializedSize());
  uint8_t* cursor = written.data();
  serialize(&cursor, link);
  EXPECT_EQ(written, full);

  const ObjectStorageLink copy = link;  // copies own their metadata
  EXPECT_EQ(copy, link);
  // Equal contents would not show a shared object; different addresses do.
  EXPECT_NE(&copy.getAmazonS3Metadata(), &link.getAmazonS3Metadata());
}

TEST(ObjectStorageLinkTest, ProvidersOtherThanS3AreRefused) {
  // Two different failures are told apart here: 0 passes the enum reader's range and is refused by
  // the link itself, while 2 is refused by the enum reader. The out-of-range handler comes first
  // so that this exception cannot be taken for the other one.
  try {
    readLink(linkBytes("k", 0, {}));
    FAIL();
  } catch (const ObjectStorageProviderOutOfRangeException&) {
    FAIL() << "provider 0 is in range, it is unknown";
  } catch (const IncorrectDeserializationException& e) {
    EXPECT_STREQ(e.what(), "Unknown object storage provider 0");
  }
  try {
    readLink(linkBytes("k", 2, {}));
    FAIL();
  } catch (const ObjectStorageProviderOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Bad ObjectStorageProvider value = 2");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
  // Without its last byte the fifth metadata string is incomplete, although everything before it
  // reads well.
  const Bytes whole = linkBytes("k", 1, {});
  EXPECT_EQ(failureOf([&] { readLink(Bytes(whole.begin(), whole.end() - 1)); }),
            "can't deserialize, unexpected end of buffer");
}

TEST(ObjectStorageLinkTest, TextFormSwapsTheMiddleStrings) {
  const Metadata metadata({"a", "b", "c", "d", "e"});
  // The fourth string is written third, so "d" precedes "c".
  EXPECT_EQ(metadata.serializeToString(), "a b d c e");
  EXPECT_EQ(Metadata::deserializeFromString("a b d c e"), metadata);

  // Blanks inside a string become %20, so they cannot be confused with separators. The empty
  // fourth string is written third and shows as two blanks in a row after "50%25".
  const Metadata awkward({"x y", "50%", "k=v", "", "(,)\n"});
  const std::string text = awkward.serializeToString();
  EXPECT_EQ(text, "x%20y 50%25  k%3Dv %28%2C%29%0A");
  EXPECT_EQ(Metadata::deserializeFromString(text), awkward);

  // Five empty strings need four separators, so four blanks parse back to five empty pieces.
  EXPECT_EQ(Metadata().serializeToString(), "    ");
  EXPECT_EQ(Metadata::deserializeFromString("    "), Metadata());
}

TEST(ObjectStorageLinkTest, TextWithOtherThanFiveFieldsIsRefused) {
  struct Case {
    const char* text;
    const char* failure;
  };
  // The empty text counts as 0 pieces, not as one empty piece, and is therefore different from a
  // line of blanks.
  for (const Case& c : {Case{"a b c d", "exactly 5 fields expected, but got 4"},
                        Case{"a b c d e f", "exactly 5 fields expected, but got 6"},
                        Case{"", "exactly 5 fields expected, but got 0"}}) {
    try {
      Metadata::deserializeFromString(c.text);
      FAIL() << c.text;
    } catch (const ParseException& e) {
      EXPECT_STREQ(e.what(), c.failure);
    }
  }
}

TEST(ObjectStorageLinkTest, UnescapeDecodesAsPinned) {
  struct Case {
    const char* text;
    // A std::string rather than a C string, because the result for "%zz" is a single zero byte,
    // which a C string would end at.
    std::string expected;
  };
  // Cut-off escapes vanish without touching what precedes them, the lower-case 'a' in "%4a" counts
  // 0, and "%2541" is decoded once, to "%41" and not to "A".
  for (const Case& c : {Case{"plain", "plain"}, Case{"%41", "A"}, Case{"%41%4", "A"}, Case{"%41%", "A"},
                        Case{"x%4a", std::string("x@")}, Case{"%zz", std::string(1, '\0')},
                        Case{"%2541", "%41"}}) {
    EXPECT_EQ(unescape(c.text), c.expected) << c.text;
  }
}

TEST(ObjectStorageMessagesTest, RequestLayouts) {
  const Metadata metadata({"1", "", "", "", ""});
  struct Case {
    const char* message;
    NetworkPacket built;
    Bytes expected;
  };
  // Lengths leave out the 8 header bytes. For createObjectStorageLink, version, id, three u32 and
  // the u64 take 28, five empty strings 25, and the "1" one more: 54. For findObjectStorageLinks,
  // the same 28 and a u32 count make 32, and each map entry adds two strings of 6 bytes. The map
  // is given as b, a but written in key order, so "a" is expected first.
  const Case cases[] = {
      {"createObjectStorageLink", cltoma::createObjectStorageLink::build(kMessageIdPlaceholder, 5, 1, 2, 9, metadata),
       cat({u32(4624), u32(53 + 1), u32(0), placeholder(), u32(5), u32(1), u32(2), u64(9), str("1"), str(""), str(""),
            str(""), str("")})},
      {"getObjectStorageLink", cltoma::getObjectStorageLink::build(kMessageIdPlaceholder, 5, 1, 2),
       cat({u32(4626), u32(20), u32(0), placeholder(), u32(5), u32(1), u32(2)})},
      {"deleteObjectStorageLink", cltoma::deleteObjectStorageLink::build(kMessageIdPlaceholder, 5, 1, 2, 9),
       cat({u32(4628), u32(28), u32(0), placeholder(), u32(5), u32(1), u32(2), u64(9)})},
      {"findObjectStorageLinks",
       cltoma::findObjectStorageLinks::build(kMessageIdPlaceholder, 5, 1, 2, 9, {{"b", "2"}, {"a", "1"}}),
       cat({u32(4630), u32(32 + 2 * (10 + 2)), u32(0), placeholder(), u32(5), u32(1), u32(2), u64(9), u32(2), str("a"),
            str("1"), str("b"), str("2")})},
      {"makeObjectStorageStub", cltoma::makeObjectStorageStub::build(kMessageIdPlaceholder, 5, 1, 2, 0),
       cat({u32(4632), u32(28), u32(0), placeholder(), u32(5), u32(1), u32(2), u64(0)})},
      {"getObjectStorageLinkAccess", cltoma::getObjectStorageLinkAccess::build(kMessageIdPlaceholder, "abc"),
       cat({u32(4634), u32(16), u32(0), placeholder(), str("abc")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.bytes(), c.expected) << c.message;
  }
}

TEST(ObjectStorageMessagesTest, DetailedStatusAndDataReplies) {
  uint32_t id = 0;
  QarDetailedStatus detailed;
  // Version 0 is the failure form. The status byte 200 is beyond the known statuses and must read
  // as kStatusCount instead of failing.
  matocl::getObjectStorageLink::deserialize(packet(4627, 0, cat({u32(7), u8(200), str("no link"), str("")})), id,
                                            detailed);
  EXPECT_EQ(detailed.status, QarStatus::kStatusCount);
  EXPECT_EQ(detailed.first, "no link");
  const QarDetailedError error(std::move(detailed));
  EXPECT_EQ(error.first(), "no link");

  ObjectStorageLinkDetails details;
  // Version 1 carries data: the link sits between the text and the two numbers, so a correct
  // secondNumber shows that the link's reader consumed exactly its own bytes.
  matocl::createObjectStorageLink::deserialize(
      packet(4625, 1, cat({u32(7), str("t"), linkBytes("k", 1, {"a", "b", "c", "d", "e"}), u64(1), u64(2)})), id,
      details);
  EXPECT_EQ(details.text, "t");
  EXPECT_EQ(details.link.key, "k");
  EXPECT_EQ(details.secondNumber, 2u);

  std::vector<ObjectStorageLinkDetails> found;
  // The u32 after the message id is the element count. Reading "k2" correctly depends on the first
  // element ending in the right place.
  matocl::findObjectStorageLinks::deserialize(
      packet(4631, 1, cat({u32(7), u32(2), str("t1"), linkBytes("k1", 1, {}), u64(1), u64(2), str("t2"), linkBytes("k2", 1, {}), u64(3), u64(4)})),
      id, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].link.key, "k2");
  // A refused link inside a list fails the whole reply, with the link's own message.
  EXPECT_EQ(failureOf([&] {
              std::vector<ObjectStorageLinkDetails> f;
              matocl::findObjectStorageLinks::deserialize(
                  packet(4631, 1, cat({u32(7), u32(1), str("t1"), linkBytes("k1", 0, {}), u64(1), u64(2)})), id, f);
            }),
            "Unknown object storage provider 0");

  // Version 1 with five empty strings: data length 41.
  const NetworkPacket access = packet(4635, 1, cat({u32(7), str(""), str(""), str(""), str(""), str(""), u64(5)}));
  // Version 4, message id 4, five empty strings 25 and the expiration 8 make 41.
  EXPECT_EQ(access.size(), 8u + 41);
  AwsS3AccessInfo info;
  matocl::getObjectStorageLinkAccess::deserialize(access, id, info);
  EXPECT_EQ(info.credentials.expiration, 5u);
  AwsS3AccessInfo named;
  // The five strings all differ, so reading them in another order would show in the bucket or the
  // token.
  matocl::getObjectStorageLinkAccess::deserialize(
      packet(4635, 1, cat({u32(7), str("bucket"), str("eu"), str("id"), str("secret"), str("token"), u64(9)})), id,
      named);
  EXPECT_EQ(named.bucket, "bucket");
  EXPECT_EQ(named.credentials.sessionToken, "token");

  QarStatus status;
  matocl::makeObjectStorageStub::deserialize(packet(4633, 0, cat({u32(7), u8(0)})), id, status);
  EXPECT_EQ(status, QarStatus::kOk);
  QarDetailedStatus deleted;
  // This reply has no data version, so success also arrives as a detailed status, with kOk and two
  // empty strings.
  matocl::deleteObjectStorageLink::deserialize(packet(4629, 0, cat({u32(7), u8(0), str(""), str("")})), id, deleted);
  EXPECT_EQ(deleted.status, QarStatus::kOk);
}

}  // namespace qar
