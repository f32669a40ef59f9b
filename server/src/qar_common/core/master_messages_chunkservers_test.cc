/*
 * Checks the chunk size and chunkserver list exchanges against hand-written bytes. Requests are
 * built and compared; replies are wrapped by packet(), decoded, and checked by value or by the
 * exception text from failureOf(). entry() supplies the bytes of one listed chunkserver.
 */
#include "qar_common/core/master_messages_chunkservers.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

namespace {

Bytes entry(uint16_t major, uint8_t minor, uint8_t micro, const std::string& text) {
  return cat({u16(major), u8(minor), u8(micro), u32(0xc0a80001), u16(9422), u64(1), u64(2), u32(3), u64(4), u64(5),
              u32(6), u32(7), str(text)});
}

}  // namespace

TEST(ChunkserverMessagesTest, Requests) {
  // 0x0fa5 is 4005. There is no data at all, so the length of 4 covers just the version.
  EXPECT_EQ(cltoma::chunkSizeBits::build().bytes(),
            (Bytes{0x00, 0x00, 0x0f, 0xa5, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(cltoma::listChunkservers::build(0).bytes(), cat({u32(1549), u32(5), u32(0), u8(0)}));
}

TEST(ChunkserverMessagesTest, ChunkSizeBitsOutsideSixteenToThirtyOneAreRefused) {
  struct Case {
    uint8_t bits;
    bool accepted;
  };
  // Tries both sides of each limit (15 and 16, 31 and 32) as well as the extremes of the byte.
  for (const Case& c : {Case{0, false}, Case{15, false}, Case{16, true}, Case{26, true}, Case{31, true},
                        Case{32, false}, Case{64, false}, Case{255, false}}) {
    uint8_t bits = 0;
    const std::string failure = failureOf([&] { matocl::chunkSizeBits::deserialize(packet(4006, 0, u8(c.bits)), bits); });
    if (c.accepted) {
      EXPECT_EQ(failure, "<no exception>") << int(c.bits);
      EXPECT_EQ(bits, c.bits);
    } else {
      EXPECT_EQ(failure, "unusable chunk size bits " + std::to_string(c.bits) + " (expected 16 to 31)");
      EXPECT_EQ(bits, 0) << "a refused value is not handed on";
    }
  }
  uint8_t bits = 0;
  EXPECT_EQ(failureOf([&] { matocl::chunkSizeBits::deserialize(packet(4006, 0, Bytes{26, 0}), bits); }),
            "buffer longer than expected");
  EXPECT_EQ(failureOf([&] { matocl::chunkSizeBits::deserialize(packet(4006, 0, {}), bits); }),
            "can't deserialize, unexpected end of buffer");
  EXPECT_EQ(failureOf([&] { matocl::chunkSizeBits::deserialize(packet(4006, 1, u8(26)), bits); }),
            "expected packet version 0, got 1");
}

TEST(ChunkserverMessagesTest, ListReply) {
  std::vector<ChunkserverInfo> list;
  const NetworkPacket empty = packet(1550, 0, u32(0));
  // 8 bytes of type and length, 4 of version and 4 of the zero count.
  EXPECT_EQ(empty.size(), 16u);
  matocl::listChunkservers::deserialize(empty, list);
  EXPECT_TRUE(list.empty());

  matocl::listChunkservers::deserialize(
      packet(1550, 0, cat({u32(3), entry(256, 0, 0, ""), entry(256, 0, 1, "x"), entry(5, 13, 1, "label")})), list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].version, kDisconnectedChunkserverVersion);
  EXPECT_FALSE(list[0].isConnected());
  // 256.0.1 differs from the disconnected marker 256.0.0 in the last number alone, which is enough
  // to count as connected.
  EXPECT_TRUE(list[1].isConnected());
  EXPECT_EQ(list[2].version, QarVersion(5, 13, 1));
  EXPECT_EQ(list[2].address, NetworkAddress(0xc0a80001, 9422));
  EXPECT_EQ(list[2].figure1, 1u);
  EXPECT_EQ(list[2].figure7, 7u);
  EXPECT_EQ(list[2].text, "label");
  // Version 4, address and port 6 and the figures 44 bytes make 54; the text "ab" takes the other
  // 7, that is 5 more than its characters.
  EXPECT_EQ(entry(1, 2, 3, "ab").size(), 58u + 3);

  struct Case {
    Bytes data;
    const char* failure;
  };
  // An oversized count, a byte after the last entry, and a second entry that was announced but is
  // absent.
  const Case cases[] = {
      {u32(1000001), "can't deserialize, untrustworthy vector size"},
      {cat({u32(1), entry(1, 0, 0, "x"), u8(0)}), "buffer longer than expected"},
      {cat({u32(2), entry(1, 0, 0, "x")}), "can't deserialize, unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    std::vector<ChunkserverInfo> l;
    EXPECT_EQ(failureOf([&] { matocl::listChunkservers::deserialize(packet(1550, 0, c.data), l); }), c.failure);
  }
}

}  // namespace qar
