/*
 * Checks the wire forms, block and byte shares, order and text of chunk parts, first across every
 * part the limits allow and then at the edges. Two helpers list the valid parts and write one into
 * a buffer of exactly its announced size. Reads often reuse one object, so a field left over from
 * an earlier value would show up in the comparison. The last test covers broken preconditions,
 * which end the process instead of throwing.
 */
#include "qar_common/core/chunk_part.h"

#include <gtest/gtest.h>

#include <set>

#include "qar_common/core/serialization.h"
#include "qar_common/core/wire_test_util.h"

namespace qar {

namespace {

using wire_test::Bytes;
using wire_test::failureOf;

// Gives 311 parts: the standard one, 2 + 3 + ... + 21 = 230 data parts, and 4 parity parts for
// each of the 20 widths.
std::vector<ChunkPart> allValidParts() {
  std::vector<ChunkPart> parts{ChunkPart::getStandardChunkPart()};
  for (uint8_t width = goal_limits::kMinDataParts; width <= goal_limits::kMaxDataParts; ++width) {
    for (uint8_t k = 0; k < width; ++k) {
      parts.push_back(ChunkPart::getDataChunkPart(width, k));
    }
    for (uint8_t k = 0; k < goal_limits::kMaxParityParts; ++k) {
      parts.push_back(ChunkPart::getParityChunkPart(width, k));
    }
  }
  return parts;
}

Bytes write(const ChunkPart& part) {
  Bytes bytes(part.serializedSize());
  uint8_t* cursor = bytes.data();
  part.serialize(&cursor);
  // The buffer holds serializedSize() bytes, so a cursor that ends elsewhere means that serialize
  // and the announced size disagree.
  EXPECT_EQ(cursor, bytes.data() + bytes.size());
  return bytes;
}

}  // namespace

TEST(ChunkPartTest, EveryValidPartRoundTrips) {
  const std::vector<ChunkPart> parts = allValidParts();
  std::set<uint16_t> hashes;
  for (const ChunkPart& part : parts) {
    const Bytes bytes = write(part);
    ChunkPart read(1, true, 99);  // no valid part, so every read must overwrite it
    EXPECT_EQ(deserialize(bytes, read), 0u) << part.toString();
    EXPECT_EQ(read, part) << part.toString();
    EXPECT_EQ(bytes.size() == 1, part.canSerializeIntoSingleByte()) << part.toString();
    hashes.insert(part.hash());
  }
  // Equality and order both compare hash(), so two parts sharing a hash would count as the same
  // part.
  EXPECT_EQ(hashes.size(), parts.size());
}

TEST(ChunkPartTest, OneByteIds) {
  int valid = 0;
  for (int id = 0; id < 256; ++id) {
    const uint8_t byte = static_cast<uint8_t>(id);
    if (!ChunkPart::isValidChunkPartId(byte)) {
      if (id < 128) {  // bytes with bit 7 start the two-byte form
        EXPECT_EQ(failureOf([&] { ChunkPart p; deserialize(Bytes{byte}, p); }),
                  "unknown chunk part id: " + std::to_string(id));
      }
      continue;
    }
    ++valid;
    const ChunkPart part(byte);
    EXPECT_EQ(part.chunkPartId(), byte);
    EXPECT_EQ(write(part), Bytes{byte});
  }
  // The standard part has one id and each width N from 2 to 10 has N + 1, one for parity part 0
  // and N for data: 1 + (3 + 4 + ... + 11) = 64.
  EXPECT_EQ(valid, 64);

  ChunkPart p;
  // 22 = 2 * 11 and 120 = 10 * 11 + 10 are the lowest and highest erasure ids. Reading 0 last
  // shows that the standard part also replaces what an erasure part left behind.
  deserialize(Bytes{22}, p);
  EXPECT_EQ(p, ChunkPart::getParityChunkPart(2, 0));
  deserialize(Bytes{120}, p);
  EXPECT_EQ(p, ChunkPart::getDataChunkPart(10, 9));
  deserialize(Bytes{0}, p);
  EXPECT_EQ(p, ChunkPart::getStandardChunkPart());
  EXPECT_EQ(write(p), Bytes{0});
}

TEST(ChunkPartTest, TwoByteForms) {
  // The first byte is the width with bit 7 set, the second the part number with bit 7 for parity:
  // 2 and parity 1 become 0x82 0x81.
  EXPECT_EQ(write(ChunkPart::getParityChunkPart(2, 1)), (Bytes{0x82, 0x81}));
  EXPECT_EQ(write(ChunkPart::getDataChunkPart(12, 10)), (Bytes{0x8c, 0x0a}));
  // Width 10 is the last one with single-byte ids: its parity part 0 is 10 * 11 = 110, while its
  // parity part 1 and everything of width 11 take two bytes.
  EXPECT_EQ(write(ChunkPart::getParityChunkPart(10, 0)), Bytes{110});
  EXPECT_EQ(write(ChunkPart::getParityChunkPart(10, 1)), (Bytes{0x8a, 0x81}));
  EXPECT_EQ(write(ChunkPart::getDataChunkPart(11, 0)).size(), 2u);

  ChunkPart oddStandard;
  // For width 1 the part byte is accepted as it comes but still enters the hash: 0x0105 is 261 and
  // not 257, so this standard part differs from the usual one.
  deserialize(Bytes{0x81, 0x05}, oddStandard);
  EXPECT_TRUE(oddStandard.isStandard());
  EXPECT_NE(oddStandard, ChunkPart::getStandardChunkPart());
  deserialize(Bytes{0x81, 0x01}, oddStandard);
  EXPECT_EQ(oddStandard, ChunkPart::getStandardChunkPart());
}

TEST(ChunkPartTest, TwoByteValuesOutsideTheLimitsAreRefused) {
  // In turn: widths 0, 22 and 127, data part 3 of 3, data part 21 of 21, and parity parts 4 and
  // 127 of a stripe of 2.
  for (const Bytes& bytes : {Bytes{0x80, 0x00}, Bytes{0x96, 0x00}, Bytes{0xff, 0x80}, Bytes{0x83, 0x03},
                             Bytes{0x95, 0x15}, Bytes{0x82, 0x84}, Bytes{0x82, 0xff}}) {
    ChunkPart p;
    const std::string failure = failureOf([&] { deserialize(bytes, p); });
    // rfind from position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(failure.rfind("unknown chunk part", 0), 0u) << failure << " for " << int(bytes[0]) << " " << int(bytes[1]);
  }
  ChunkPart p;
  // Bit 7 in 0x82 announces a second byte that is not there.
  EXPECT_EQ(failureOf([&] { deserialize(Bytes{0x82}, p); }), "can't deserialize, unexpected end of buffer");
  EXPECT_EQ(failureOf([&] { deserialize(Bytes{}, p); }), "can't deserialize, unexpected end of buffer");
  // The widest stripe's last parts are fine.
  deserialize(Bytes{0x95, 0x14}, p);
  EXPECT_EQ(p, ChunkPart::getDataChunkPart(21, 20));
  deserialize(Bytes{0x95, 0x83}, p);
  EXPECT_EQ(p, ChunkPart::getParityChunkPart(21, 3));
}

TEST(ChunkPartTest, BlockCounts) {
  EXPECT_EQ(ChunkPart().getNumberOfBlocks(14), 14u);
  // 14 blocks are three whole stripes of 4 and two more blocks, which go to data parts 0 and 1.
  // Parity has one block for each stripe begun, so 4.
  const uint32_t expected[] = {4, 4, 3, 3};
  for (uint8_t k = 0; k < 4; ++k) {
    EXPECT_EQ(ChunkPart::getDataChunkPart(4, k).getNumberOfBlocks(14), expected[k]);
    EXPECT_EQ(ChunkPart::getParityChunkPart(4, k).getNumberOfBlocks(14), 4u);
    EXPECT_EQ(ChunkPart::getDataChunkPart(4, k).getNumberOfBlocks(0), 0u);
    EXPECT_EQ(ChunkPart::getParityChunkPart(4, k).getNumberOfBlocks(0), 0u);
  }
  // No overflow at the top of the range.
  EXPECT_EQ(ChunkPart::getParityChunkPart(2, 0).getNumberOfBlocks(0xffffffffu), 0x80000000u);
}

TEST(ChunkPartTest, PartLengths) {
  EXPECT_EQ(ChunkPart().getPartLength(100000), 100000u);
  // 100,000 bytes fill the first block and 34,464 bytes of the second, and leave nothing for the
  // third.
  const uint32_t data[] = {65536, 34464, 0};
  for (uint8_t k = 0; k < 3; ++k) {
    EXPECT_EQ(ChunkPart::getDataChunkPart(3, k).getPartLength(100000), data[k]);
  }
  EXPECT_EQ(ChunkPart::getParityChunkPart(3, 0).getPartLength(100000), 65536u);

  // Beyond one stripe: two whole stripes of 3 x 64 KiB plus 100,000 bytes.
  const uint32_t length = 2 * 3 * 65536 + 100000;
  EXPECT_EQ(ChunkPart::getDataChunkPart(3, 0).getPartLength(length), 3u * 65536);
  EXPECT_EQ(ChunkPart::getDataChunkPart(3, 1).getPartLength(length), 2u * 65536 + 34464);
  EXPECT_EQ(ChunkPart::getDataChunkPart(3, 2).getPartLength(length), 2u * 65536);
  EXPECT_EQ(ChunkPart::getParityChunkPart(3, 2).getPartLength(length), 3u * 65536);

  // The parts together hold the whole chunk, for any length.
  for (uint32_t total : {0u, 1u, 65535u, 65536u, 65537u, 1000000u, 64u * 1024 * 1024, 0xffffffffu}) {
    for (uint8_t width : {2, 5, 21}) {
      // 64 bits wide, so that a surplus at the total 0xffffffff cannot wrap round and go unseen.
      uint64_t sum = 0;
      for (uint8_t k = 0; k < width; ++k) {
        sum += ChunkPart::getDataChunkPart(width, k).getPartLength(total);
      }
      EXPECT_EQ(sum, total) << "width " << int(width);
      EXPECT_EQ(ChunkPart::getParityChunkPart(width, 1).getPartLength(total),
                ChunkPart::getDataChunkPart(width, 0).getPartLength(total));
    }
  }
}

TEST(ChunkPartTest, OrderAndText) {
  // The hash puts the width above the part byte, and the parity flag is that byte's top bit. Parts
  // therefore sort by width, then data before parity: 0x0302 < 0x0380, and 0x0383 < 0x0400.
  EXPECT_LT(ChunkPart(), ChunkPart::getParityChunkPart(2, 0));
  EXPECT_LT(ChunkPart::getDataChunkPart(3, 2), ChunkPart::getParityChunkPart(3, 0));
  EXPECT_LT(ChunkPart::getParityChunkPart(3, 3), ChunkPart::getDataChunkPart(4, 0));
  EXPECT_EQ(ChunkPart().hash(), 257);
  EXPECT_EQ(ChunkPart().toString(), "standard");
  EXPECT_EQ(ChunkPart::getDataChunkPart(4, 0).toString(), "ec_stripe_4_data_1");
  EXPECT_EQ(ChunkPart::getParityChunkPart(3, 0).toString(), "ec_stripe_3_parity_1");
  EXPECT_EQ(testing::PrintToString(ChunkPart::getDataChunkPart(12, 10)), "ec_stripe_12_data_11");
}

TEST(ChunkPartDeathTest, PreconditionsStopTheProgram) {
  // 21 is 1 * 11 + 10, below the first erasure id. EXPECT_DEATH matches its pattern against the
  // dying process's stderr, so these tests rely on massert printing the failed condition.
  EXPECT_DEATH(ChunkPart(21), "isValidChunkPartId");
  EXPECT_DEATH(ChunkPart::getDataChunkPart(3, 3), "partNumber < blocksInStripe");
  EXPECT_DEATH(ChunkPart::getParityChunkPart(22, 0), "kMaxDataParts");
  EXPECT_DEATH(ChunkPart::getParityChunkPart(3, 0).dataPartNumber(), "isErasureData");
  EXPECT_DEATH(ChunkPart::getParityChunkPart(3, 1).chunkPartId(), "canSerializeIntoSingleByte");
}

}  // namespace qar
