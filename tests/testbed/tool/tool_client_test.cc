// The tool client's own bytes: requests laid out field by field, and every reply form taken apart.
#include "testbed/tool/tool_client.h"

#include <gtest/gtest.h>

namespace qar::testbed {
namespace {

// Most significant byte first: the shifts bring each octet down and the casts drop everything
// above it, so 14570 (0x38EA) becomes 00 00 38 EA.
std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Parts are joined with nothing between them. A bare {3} in a call becomes a vector holding the
// one byte 3, not three zero bytes.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

TEST(ToolClientTest, ListLocksForAIsThirtyOneBytes) {
  const TestbedPacket request = tool_request::listLocks({0x01020304, 0x05060708, 0x090A0B0C}, "/a");
  // Seven words and a three-byte path make 31 bytes. The second word is 31 - 8 = 23 because it
  // leaves out itself and the word before it. The path's own length, 3, includes the terminating
  // zero.
  EXPECT_EQ(request.bytes(), cat({be32(14570), be32(23), be32(0), be32(0x01020304), be32(0x05060708), be32(0x090A0B0C), be32(3), {'/', 'a', 0}}));
}

TEST(ToolClientTest, PathsComeFirstOnlyForSnapshotExchangeAndPermissions) {
  const ToolIdentity id{1, 2, 3};
  const std::vector<uint8_t> idBytes = cat({be32(1), be32(2), be32(3)});
  const std::vector<uint8_t> x = cat({be32(2), {'x', 0}});
  EXPECT_EQ(tool_request::snapshot("x", "x", id, 1).data, cat({be32(0), x, x, idBytes, {1}}));
  EXPECT_EQ(tool_request::exchangeData("x", "x", id).data, cat({be32(0), x, x, idBytes}));
  EXPECT_EQ(tool_request::setPermissions("x", id, {9}, {}).data,
            cat({be32(0), x, idBytes, be32(1), be32(9), std::vector<uint8_t>(8 + 1 + 12, 0), be32(0), be32(0)}));
  // Here the identity precedes the path, the reverse of setPermissions above. Distinct id values
  // make a swapped order show up as a byte mismatch.
  EXPECT_EQ(tool_request::subtreeGetFlags(id, "x").data, cat({be32(0), idBytes, x}));
}

TEST(ToolClientTest, ReplyForms) {
  const ToolReply status = ToolReply::decode(TestbedPacket(14485, cat({be32(0), {3}})));
  EXPECT_EQ(status.status, std::optional<uint8_t>(3));
  // The body is 4 + 1 = 5 bytes, and adding the eight header bytes gives 13.
  EXPECT_EQ(status.length + 8, 13u);
  const ToolReply detailed =
      ToolReply::decode(TestbedPacket(14587, cat({be32(0), {0}, be32(1), {0}, be32(1), {0}})));
  EXPECT_TRUE(detailed.detailed);
  EXPECT_EQ(detailed.length, 15u);
  // The second word, 2, matches the number of ids that follow it.
  const ToolReply ids = ToolReply::decode(TestbedPacket(14579, cat({be32(1), be32(2), be32(7), be32(8)})));
  EXPECT_EQ(ids.ids, (std::vector<uint32_t>{7, 8}));
  const ToolReply lock = ToolReply::decode(TestbedPacket(
      14571, cat({be32(1), be32(1), be32(5), be32(2), {'t', 0}, be32(6), be32(0), be32(7), be32(8), be32(0), be32(9), be32(0), be32(10)})));
  // This must stop the test on failure, since indexing an empty vector below would be undefined.
  ASSERT_EQ(lock.locks.size(), 1u);
  EXPECT_EQ(lock.locks[0].pid, 7u);
  EXPECT_EQ(lock.locks[0].flags, 8u);
  EXPECT_EQ(lock.locks[0].start, 9u);
  EXPECT_EQ(lock.locks[0].end, 10u);
  // One byte beyond a complete status reply must be rejected, not ignored.
  EXPECT_THROW(ToolReply::decode(TestbedPacket(14485, cat({be32(0), {3}, {0}}))), WireFormatError);
  EXPECT_THROW(ToolReply::decode(TestbedPacket(0, {1})), WireFormatError);
}

}  // namespace
}  // namespace qar::testbed
