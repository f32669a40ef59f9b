/*
 * Exercises the declaration templates with small messages of its own: one legacy request and
 * reply, and one new-style reply in two versions. Packets are built, compared byte by byte or read
 * back, and then damaged to show which check of the reader answers.
 */
#include "qar_common/core/message.h"

#include <gtest/gtest.h>

#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

// Declarations shaped like the catalogue's, under test-only names.
using ReadlinkRequest = MessageVersion<"cltoma", "readlink", 412, 0, uint32_t, uint32_t>;
using ReadlinkReply = MessageVersion<"matocl", "readlink", 413, 0, uint32_t, std::string>;
// The argument types pick the version: an id and a QarStatus mean version 0, an id, a u32 and a
// PrammVector mean version 1.
struct LookupReply
    : Message<MessageVersion<"matocl", "lookup", 4601, 0, uint32_t, QarStatus>,
              MessageVersion<"matocl", "lookup", 4601, 1, uint32_t, uint32_t, PrammVector<uint16_t>>> {};

}  // namespace

TEST(MessageTest, LegacyMessagesCarryNoVersion) {
  const NetworkPacket request = ReadlinkRequest::build(kMessageIdPlaceholder, 5);
  EXPECT_EQ(request.bytes(), (Bytes{0, 0, 0x01, 0x9c, 0, 0, 0, 8, 0xde, 0xad, 0x70, 0xad, 0, 0, 0, 5}));

  Bytes reply;
  ReadlinkReply::serialize(reply, 9, "/x");
  // The string's length is 3 because it counts the closing zero byte, so the data is 4 + 4 + 3 =
  // 11 bytes.
  EXPECT_EQ(reply, (Bytes{0, 0, 0x01, 0x9d, 0, 0, 0, 11, 0, 0, 0, 9, 0, 0, 0, 3, '/', 'x', 0}));
  uint32_t id = 0;
  std::string target;
  ReadlinkReply::deserialize(reply, id, target);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(target, "/x");
}

TEST(MessageTest, ReaderChecksTypeVersionAndLength) {
  uint32_t id;
  std::string target;
  EXPECT_EQ(failureOf([&] { ReadlinkReply::deserialize(ReadlinkRequest::build(1, 2), id, target); }),
            "unexpected packet type #412 while trying to deserialize matocl::readlink (#413)");

  const NetworkPacket status = LookupReply::build(7, QarStatus::kPermissionDenied);
  EXPECT_EQ(status.size(), 17u);
  uint32_t inode;
  PrammVector<uint16_t> rest;
  EXPECT_EQ(failureOf([&] { LookupReply::deserialize(status, id, inode, rest); }), "expected packet version 1, got 0");

  QarStatus code;
  LookupReply::deserialize(status, id, code);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(code, QarStatus::kPermissionDenied);

  // The header's length grows with the added byte, from 9 to 10, so the packet agrees with itself
  // and only the field reader can find the surplus.
  Bytes longer = status.bytes();
  longer.push_back(0);
  longer[7] += 1;
  EXPECT_EQ(failureOf([&] { LookupReply::deserialize(longer, id, code); }), "buffer longer than expected");
  EXPECT_EQ(failureOf([&] { LookupReply::deserialize(Bytes{0, 0, 0x11}, id, code); }),
            "can't deserialize, unexpected end of buffer");
}

TEST(MessageTest, VersionsShareOneNameAndPrammVectorEndsThePacket) {
  const NetworkPacket data = LookupReply::build(3, 11, PrammVector<uint16_t>{1, 2});
  // Version, id and inode take 12 bytes and the two 16-bit values 4. A PrammVector writes no
  // count; its end is the packet's end.
  EXPECT_EQ(LookupReply::dataLength(3, 11, PrammVector<uint16_t>{1, 2}), 4u + 4 + 4 + 4);
  uint32_t id, inode;
  PrammVector<uint16_t> values;
  LookupReply::deserialize(data, id, inode, values);
  EXPECT_EQ(inode, 11u);
  EXPECT_EQ(values, (PrammVector<uint16_t>{1, 2}));
}

}  // namespace qar
