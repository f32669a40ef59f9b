/*
 * Pins the wire form of the chunk and object messages against bytes written out by hand. For
 * requests, build() makes a packet whose bytes are compared. For replies, packet() wraps hand-made
 * data in a type and version, deserialize() fills the output variables, and the test checks those
 * or the exception text that failureOf() hands back. The tests share no state, so their order does
 * not matter.
 */
#include "qar_common/core/master_messages_chunk.h"

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

using namespace catalogue_test;
using wire_test::failureOf;

// Each expected packet starts with type, length and version. The length counts the version and
// everything after it: readChunk has 4 bytes each for version, message id and two u32 fields, so
// 16. A new field therefore changes both the length and the data.
TEST(ChunkMessagesTest, RequestLayouts) {
  struct Case {
    const char* message;
    NetworkPacket built;
    Bytes expected;
  };
  // Passing an MtimeUpdateMode to build() selects version 1 of writeChunk and writeChunkEnd, which
  // adds one byte at the end (20 becomes 21, 32 becomes 33). kKeepMtime travels as 1, kUpdateMtime
  // as 0.
  const Case cases[] = {
      {"readChunk", cltoma::readChunk::build(kMessageIdPlaceholder, 5, 2),
       cat({u32(1432), u32(16), u32(0), placeholder(), u32(5), u32(2)})},
      {"readObject", cltoma::readObject::build(kMessageIdPlaceholder, 5),
       cat({u32(4636), u32(12), u32(0), placeholder(), u32(5)})},
      {"writeChunk v0", cltoma::writeChunk::build(kMessageIdPlaceholder, 5, 2, 0),
       cat({u32(1434), u32(20), u32(0), placeholder(), u32(5), u32(2), u32(0)})},
      {"writeChunk v1", cltoma::writeChunk::build(kMessageIdPlaceholder, 5, 2, 9, MtimeUpdateMode::kKeepMtime),
       cat({u32(1434), u32(21), u32(1), placeholder(), u32(5), u32(2), u32(9), u8(1)})},
      // The lock id comes before the inode.
      {"writeChunkEnd v0", cltoma::writeChunkEnd::build(kMessageIdPlaceholder, 0x1122334455667788, 9, 5, 70000),
       cat({u32(1436), u32(32), u32(0), placeholder(), u64(0x1122334455667788), u32(9), u32(5), u64(70000)})},
      {"writeChunkEnd v1",
       cltoma::writeChunkEnd::build(kMessageIdPlaceholder, 1, 9, 5, 70000, MtimeUpdateMode::kUpdateMtime),
       cat({u32(1436), u32(33), u32(1), placeholder(), u64(1), u32(9), u32(5), u64(70000), u8(0)})},
      {"truncate", cltoma::truncate::build(kMessageIdPlaceholder, 5, true, 1000, 20, 1ull << 33),
       cat({u32(1464), u32(29), u32(0), placeholder(), u32(5), u8(1), u32(1000), u32(20), u64(1ull << 33)})},
      {"truncateEnd", cltoma::truncateEnd::build(kMessageIdPlaceholder, 5, 1000, 20, 100, 9),
       cat({u32(1497), u32(32), u32(0), placeholder(), u32(5), u32(1000), u32(20), u64(100), u32(9)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.bytes(), c.expected) << c.message;
  }
}

TEST(ChunkMessagesTest, ReadChunkReplyWithLocations) {
  uint32_t id = 0;
  QarReadChunkResponse response;
  // A standard copy (one-byte id 0), data part 1 of a 3-part stripe (one-byte id), and data part 12
  // of a 15-part stripe (two-byte form).
  const Bytes locations = cat({u32(3), u32(0x0a000005), u16(9422), u8(0), u32(0x0a000006), u16(9422),
                               u8(ChunkPart::getDataChunkPart(3, 1).chunkPartId()), u32(0x0a000007), u16(9423),
                               Bytes{0x80 | 15, 12}});
  // The data is message id 7, file length, chunk id and chunk version, then the list, whose own
  // first u32 is the entry count. Version and count both happen to be 3 here.
  matocl::readChunk::deserialize(packet(1433, 1, cat({u32(7), u64(70000), u64(0xabcdef), u32(3), locations})), id,
                                 response);
  EXPECT_EQ(response.fileLength, 70000u);
  EXPECT_EQ(response.chunkId, 0xabcdefu);
  EXPECT_EQ(response.chunkVersion, 3u);
  ASSERT_EQ(response.locations.size(), 3u);
  EXPECT_EQ(response.locations[0], ChunkPartWithAddress(NetworkAddress(0x0a000005, 9422), ChunkPart()));
  EXPECT_EQ(response.locations[1].chunkPart, ChunkPart::getDataChunkPart(3, 1));
  EXPECT_EQ(response.locations[2].chunkPart, ChunkPart::getDataChunkPart(15, 12));
  EXPECT_EQ(response.locations[2].address.toString(), "10.0.0.7:9423");

  QarReadChunkResponse empty;
  // A count of 0 with nothing after it is a complete reply, not an error.
  matocl::readChunk::deserialize(packet(1433, 1, cat({u32(7), u64(0), u64(1), u32(1), u32(0)})), id, empty);
  EXPECT_TRUE(empty.locations.empty());

  // The largest count a reader trusts, with every entry present.
  constexpr uint32_t kLargest = 1000000;
  Bytes many = cat({u32(7), u64(0), u64(1), u32(1), u32(kLargest)});
  const Bytes one = cat({u32(0x0a000001), u16(9422), u8(0)});
  // An entry with a one-byte part id takes 7 bytes, so this reserves about 7 MB once instead of
  // regrowing the buffer while a million entries are appended.
  many.reserve(many.size() + kLargest * one.size());
  for (uint32_t i = 0; i < kLargest; ++i) {
    many.insert(many.end(), one.begin(), one.end());
  }
  QarReadChunkResponse largest;
  matocl::readChunk::deserialize(packet(1433, 1, many), id, largest);
  ASSERT_EQ(largest.locations.size(), kLargest);
  EXPECT_EQ(largest.locations.back().address.toString(), "10.0.0.1:9422");
}

// The master may name a standard copy in the two-byte form with any part byte: it is a standard
// copy all the same, and goes on to chunkservers in the one-byte form.
TEST(ChunkMessagesTest, TwoByteStandardPartsTravelOnAsTheOneByteForm) {
  uint32_t id = 0, chunkVersion = 0, lockId = 0;
  uint64_t fileLength = 0, chunkId = 0;
  std::vector<ChunkPartWithAddress> locations;
  // 0x81 is the two-byte marker 0x80 with a part count of 1, as 0x80 | 15 means 15 parts in the
  // test above. The part bytes 1 and 5 are both accepted and give the standard copy.
  matocl::writeChunk::deserialize(packet(1435, 1, cat({u32(7), u64(0), u64(1), u32(1), u32(9), u32(2), u32(1), u16(2), Bytes{0x81, 0x01}, u32(3), u16(4), Bytes{0x81, 0x05}})),
                                  id, fileLength, chunkId, chunkVersion, lockId, locations);
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0].chunkPart, ChunkPart::getStandardChunkPart());
  EXPECT_TRUE(locations[1].chunkPart.isStandard());
  for (const ChunkPartWithAddress& location : locations) {
    // serialize() is given a cursor but no end, so the buffer must have serializedSize() bytes
    // beforehand.
    std::vector<uint8_t> written(serializedSize(location));
    uint8_t* cursor = written.data();
    serialize(&cursor, location);
    EXPECT_EQ(written.back(), 0) << location.chunkPart.hash();
    // 4 bytes of address, 2 of port and 1 of part id; the two-byte form would give 8.
    EXPECT_EQ(written.size(), 7u);
  }
}

TEST(ChunkMessagesTest, MalformedLocationListsFailTheWholeReply) {
  const Bytes head = cat({u32(7), u64(0), u64(1), u32(1)});
  struct Case {
    Bytes locations;
    const char* failure;
  };
  // In order: an unknown one-byte part id; a count one above the limit, refused before the missing
  // entries are noticed; two entries announced but one sent; an entry cut off before its part id;
  // a byte left over after a complete list. The data must be consumed exactly, so too little and
  // too much both fail.
  const Case cases[] = {
      {cat({u32(1), u32(1), u16(1), u8(25)}), "unknown chunk part id: 25"},
      {u32(1000001), "can't deserialize, untrustworthy vector size"},
      {cat({u32(2), u32(1), u16(1), u8(0)}), "can't deserialize, unexpected end of buffer"},
      {cat({u32(1), u32(1), u16(1)}), "can't deserialize, unexpected end of buffer"},
      {cat({u32(1), u32(1), u16(1), u8(0), u8(0)}), "buffer longer than expected"},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    QarReadChunkResponse response;
    EXPECT_EQ(failureOf([&] { matocl::readChunk::deserialize(packet(1433, 1, cat({head, c.locations})), id, response); }),
              c.failure);
  }
}

TEST(ChunkMessagesTest, WriteChunkAndTruncateReplies) {
  uint32_t id = 0;
  uint64_t fileLength = 0, chunkId = 0;
  uint32_t chunkVersion = 0, lockId = 0;
  std::vector<ChunkPartWithAddress> locations;
  // Unlike readChunk, this reply has a lock id (40) between the chunk version (30) and the entry
  // count (1).
  matocl::writeChunk::deserialize(packet(1435, 1, cat({u32(7), u64(10), u64(20), u32(30), u32(40), u32(1), u32(0x7f000001), u16(1), u8(0)})),
                                  id, fileLength, chunkId, chunkVersion, lockId, locations);
  EXPECT_EQ(lockId, 40u);
  ASSERT_EQ(locations.size(), 1u);

  QarTruncateResponse truncateResponse;
  // The type of the last argument picks the reader, and each reader takes one version:
  // QarTruncateResponse 2, QarFileAttributes 1, QarStatus 0. A caller has to know the packet's
  // version before choosing the variable.
  matocl::truncate::deserialize(packet(1465, 2, cat({u32(7), u64(5000), u32(12)})), id, truncateResponse);
  EXPECT_EQ(truncateResponse, (QarTruncateResponse{5000, 12}));
  QarFileAttributes attributes;
  matocl::truncate::deserialize(packet(1465, 1, cat({u32(7), oldAttributePack()})), id, attributes);
  EXPECT_EQ(attributes.length, 4096u);
  matocl::truncateEnd::deserialize(packet(1498, 1, cat({u32(7), oldAttributePack()})), id, attributes);

  // No reader takes a truncate reply of version 3.
  const NetworkPacket version3 = packet(1465, 3, cat({u32(7), u8(0)}));
  QarStatus status;
  QarFileAttributes a;
  QarTruncateResponse t;
  // The version is checked before the body: one byte after the message id would be too short for
  // attributes, yet the error names the version.
  EXPECT_EQ(failureOf([&] { matocl::truncate::deserialize(version3, id, status); }), "expected packet version 0, got 3");
  EXPECT_EQ(failureOf([&] { matocl::truncate::deserialize(version3, id, a); }), "expected packet version 1, got 3");
  EXPECT_EQ(failureOf([&] { matocl::truncate::deserialize(version3, id, t); }), "expected packet version 2, got 3");
}

TEST(ChunkMessagesTest, ReadObjectReply) {
  uint32_t id = 0;
  QarReadObjectResponse response;
  const Bytes data = cat({u32(7), u64(123), str("objects/key"), str("link-1")});
  matocl::readObject::deserialize(packet(4637, 1, data), id, response);
  EXPECT_EQ(response, (QarReadObjectResponse{123, "objects/key", "link-1"}));
  EXPECT_EQ(failureOf([&] {
              QarReadObjectResponse r;
              matocl::readObject::deserialize(packet(4637, 1, cat({data, u8(0)})), id, r);
            }),
            "buffer longer than expected");
}

}  // namespace qar
