// The store's blocks, CRCs and parity, against references written here from first principles.
#include "testbed/chunkserver/chunk_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qar::testbed {

namespace {

// Block size in bytes, 65,536, under a short name because nearly every expected length and offset
// below is a multiple of it.
constexpr uint32_t kBlock = kChunkserverBlockSize;

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), bit by bit.
uint8_t gfMultiply(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication: for each set bit of b, the matching doubling of a is XORed into
  // the product, since addition in this field is XOR. For a = 0x80 and b = 2, the first round adds
  // nothing and doubles a to 0x1D, and the second adds that, giving 0x1D.
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    // The top bit has to be read before the shift, because the cast to eight bits drops it.
    const bool carry = (a & 0x80) != 0;
    a = static_cast<uint8_t>(a << 1);
    // The x^8 term is already gone with the cast, so only the low byte of 0x11D is left to
    // subtract, which is an XOR here.
    if (carry) a ^= 0x1D;
    b >>= 1;
  }
  return product;
}

// Exponent 0 gives 1 for any base, so data block 0 has coefficient 1 in every parity row.
uint8_t gfPower(uint8_t base, uint32_t exponent) {
  uint8_t result = 1;
  for (uint32_t i = 0; i < exponent; ++i) result = gfMultiply(result, base);
  return result;
}

// Parity p of a stripe: the sum over the data blocks j of (2^p)^j times block j.
std::vector<uint8_t> naiveParity(const std::vector<const uint8_t*>& data, uint32_t p) {
  std::vector<uint8_t> parity(kBlock, 0);
  // For p = 0 this is 1, so every coefficient is 1 and the row is a plain XOR. For p = 2 it is 4,
  // and the coefficients run 1, 4, 16 and so on.
  const uint8_t generator = gfPower(2, p);
  for (size_t j = 0; j < data.size(); ++j) {
    const uint8_t coefficient = gfPower(generator, static_cast<uint32_t>(j));
    for (uint32_t i = 0; i < kBlock; ++i) parity[i] ^= gfMultiply(coefficient, data[j][i]);
  }
  return parity;
}

// Copies the block out so that EXPECT_EQ compares its bytes and not two pointers.
std::vector<uint8_t> blockOf(const uint8_t* block) {
  return std::vector<uint8_t>(block, block + kBlock);
}

TEST(BlockChecksumsTest, CrcsGiveTheirKnownCheckValues) {
  const std::string check = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(check.data());
  EXPECT_EQ(crc32cOf(bytes, check.size()), 0xE3069283u);
  EXPECT_EQ(crc32IeeeOf(bytes, check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32cOf(bytes, 0), 0u);
}

// Every parity row of every tried width equals the naive product, and parity 0 is the XOR.
TEST(BlockChecksumsTest, ParityIsTheReedSolomonRowsInOrder) {
  // 21 is the widest stripe the chunk model accepts.
  for (size_t n : {2u, 3u, 4u, 10u, 21u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<const uint8_t*> data;
    for (size_t j = 0; j < n; ++j) {
      // The seed differs for each block and each width (200 and 201 for N = 2, 2100 to 2120 for N
      // = 21), so two swapped or repeated blocks would show in the parity.
      blocks.push_back(ChunkContents::generateBytes(kBlock, 100 * n + j));
      // The pointer stays valid while `blocks` grows: reallocation moves the inner vectors, and a
      // moved vector keeps its heap buffer.
      data.push_back(blocks.back().data());
    }
    std::vector<std::vector<uint8_t>> parity(4, std::vector<uint8_t>(kBlock));
    computeStripeParity(data,
                        {parity[0].data(), parity[1].data(), parity[2].data(), parity[3].data()});
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(parity[p], naiveParity(data, p)) << "parity " << p;
    std::vector<uint8_t> xorred(kBlock, 0);
    for (const uint8_t* block : data) {
      for (uint32_t i = 0; i < kBlock; ++i) xorred[i] ^= block[i];
    }
    EXPECT_EQ(parity[0], xorred);
  }
  // A single data block is below the narrowest stripe tried above, and the call must throw rather
  // than write a parity.
  std::vector<uint8_t> one(kBlock);
  EXPECT_THROW(computeStripeParity({one.data()}, {one.data()}), std::invalid_argument);
}

// A chunk of 7 blocks and 1,000 bytes in a 3+4 stripe and as a standard copy: every block of
// every part where the layout puts it, zero past the data, each with its CRC-32C.
TEST(ChunkContentsTest, PartsHoldTheirBlocksAndCrcs) {
  // Eight data blocks, the last with 1,000 bytes and then zeros. In stripes of three, part 0 gets
  // chunk blocks 0, 3 and 6, part 1 gets 1, 4 and 7, and part 2 gets 2 and 5, with block 8 already
  // past the data.
  const uint32_t length = 7 * kBlock + 1000;
  const std::vector<uint8_t> bytes = ChunkContents::generateBytes(length, 42);
  ChunkContents contents(bytes);
  std::vector<uint8_t> padded = bytes;
  padded.resize(8 * kBlock, 0);
  // The reference view of the chunk: blocks 0 to 7 come from the padded copy, and any later block
  // is all zeros.
  auto chunkBlock = [&](uint32_t b) {
    return b < 8 ? std::vector<uint8_t>(padded.begin() + b * kBlock,
                                        padded.begin() + (b + 1) * kBlock)
                 : std::vector<uint8_t>(kBlock, 0);
  };
  // The CRC is taken over the expected bytes, not over the part's own, so a wrong block with a
  // matching CRC still fails.
  auto expectBlock = [&](const PartBlocks& part, uint32_t k, const std::vector<uint8_t>& wanted) {
    EXPECT_EQ(blockOf(part.block(k)), wanted) << "part block " << k;
    EXPECT_EQ(part.crc(k), crc32cOf(wanted.data(), kBlock)) << "part block " << k;
  };

  const PartBlocks& standard = contents.part(ChunkPart());
  EXPECT_EQ(standard.capacity(), 1024u);
  EXPECT_EQ(standard.dataBlocks(), 8u);
  // The first block, the last full one, the padded one, the first one past the data and the last
  // one of the chunk. In a standard copy, part block k is chunk block k.
  for (uint32_t k : {0u, 6u, 7u, 8u, 1023u}) expectBlock(standard, k, chunkBlock(k));

  for (uint8_t d = 0; d < 3; ++d) {
    SCOPED_TRACE("data part " + std::to_string(d));
    const PartBlocks& part = contents.part(ChunkPart::getDataChunkPart(3, d));
    // 1024 = 3 * 341 + 1, so the one block left over after the whole stripes goes to part 0.
    EXPECT_EQ(part.capacity(), d == 0 ? 342u : 341u);
    // Row 3 covers chunk blocks 9 to 11, which lie wholly past the data and must read as zeros
    // with the CRC of a zero block.
    for (uint32_t k = 0; k < 4; ++k) expectBlock(part, k, chunkBlock(3 * k + d));
  }
  for (uint8_t p = 0; p < 4; ++p) {
    SCOPED_TRACE("parity part " + std::to_string(p));
    const PartBlocks& part = contents.part(ChunkPart::getParityChunkPart(3, p));
    EXPECT_EQ(part.capacity(), 342u);
    // Eight blocks fill two stripes and part of a third, so parity is stored for three rows. The
    // third is computed from blocks 6 and 7 and a zero block.
    EXPECT_EQ(part.dataBlocks(), 3u);
    for (uint32_t k = 0; k < 4; ++k) {
      std::vector<std::vector<uint8_t>> stripe = {chunkBlock(3 * k), chunkBlock(3 * k + 1),
                                                  chunkBlock(3 * k + 2)};
      expectBlock(part, k, naiveParity({stripe[0].data(), stripe[1].data(), stripe[2].data()}, p));
    }
  }
  // One step past each limit: width 22 where 21 is the most, parity index 4 where 0 to 3 exist,
  // data index 4 in a stripe of 4, and one byte more than a full chunk.
  EXPECT_THROW(contents.part(ChunkPart(22, false, 0)), std::invalid_argument);
  EXPECT_THROW(contents.part(ChunkPart(4, true, 4)), std::invalid_argument);
  EXPECT_THROW(contents.part(ChunkPart(4, false, 4)), std::invalid_argument);
  EXPECT_THROW(ChunkContents(std::vector<uint8_t>(ChunkContents::kMaxLength + 1)),
               std::invalid_argument);
}

// A part's share of a chunk's first bytes, worked out by hand: whole stripes give each part a
// block, the last partial stripe gives each data part what reaches its own block, and a parity part
// as much as data part 0.
TEST(ChunkContentsTest, APartsShareOfAChunkLengthFollowsTheStripes) {
  // For 7 blocks and 300 bytes in threes, two whole stripes give each part 2 blocks. Block 6 then
  // gives part 0 a third, the 300 bytes go to part 1, and part 2 gets nothing more. A full chunk
  // in 21s is 48 stripes and 16 blocks, so data parts 0 to 15 hold 49 blocks and parts 16 to 20
  // hold 48.
  const struct {
    ChunkPart part;
    uint32_t chunkLength;
    uint32_t bytes;
  } cases[] = {
      {ChunkPart(), 100'003, 100'003},
      {ChunkPart::getDataChunkPart(3, 0), 100'000, 65'536},
      {ChunkPart::getDataChunkPart(3, 1), 100'000, 34'464},
      {ChunkPart::getDataChunkPart(3, 2), 100'000, 0},
      {ChunkPart::getParityChunkPart(3, 1), 100'000, 65'536},
      {ChunkPart::getDataChunkPart(3, 0), 30'001, 30'001},
      {ChunkPart::getParityChunkPart(3, 0), 30'001, 30'001},
      {ChunkPart::getDataChunkPart(3, 0), 7 * kBlock + 300, 3 * kBlock},
      {ChunkPart::getDataChunkPart(3, 1), 7 * kBlock + 300, 2 * kBlock + 300},
      {ChunkPart::getDataChunkPart(3, 2), 7 * kBlock + 300, 2 * kBlock},
      {ChunkPart::getParityChunkPart(3, 2), 7 * kBlock + 300, 3 * kBlock},
      {ChunkPart::getDataChunkPart(4, 3), 8 * kBlock - 1, 2 * kBlock - 1},
      {ChunkPart::getDataChunkPart(4, 3), 8 * kBlock, 2 * kBlock},
      {ChunkPart::getDataChunkPart(4, 0), 8 * kBlock + 1, 2 * kBlock + 1},
      {ChunkPart::getDataChunkPart(4, 1), 8 * kBlock + 1, 2 * kBlock},
      {ChunkPart::getDataChunkPart(21, 20), ChunkContents::kMaxLength, 48 * kBlock},
      {ChunkPart::getDataChunkPart(21, 15), ChunkContents::kMaxLength, 49 * kBlock},
      {ChunkPart::getParityChunkPart(21, 3), ChunkContents::kMaxLength, 49 * kBlock},
      {ChunkPart::getDataChunkPart(5, 4), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part.toString() + " of " + std::to_string(c.chunkLength));
    EXPECT_EQ(c.part.getPartLength(c.chunkLength), c.bytes);
    // The hash must lead back to the same part, since the store keys its parts by hash.
    EXPECT_EQ(partOfHash(c.part.hash()), c.part);
  }
}

// A cut chunk holds its first bytes and zeros after them, in every part: the parity is that of the
// bytes kept. Around a block border, and a chunk cut at or past its length stays as it was.
TEST(ChunkStoreTest, ACutKeepsTheChunksFirstBytesInEveryPart) {
  const std::vector<uint8_t> bytes = ChunkContents::generateBytes(9 * kBlock + 500, 31);
  const std::vector<ChunkPart> parts = {ChunkPart(), ChunkPart::getDataChunkPart(3, 0), ChunkPart::getDataChunkPart(3, 2),
                                        ChunkPart::getParityChunkPart(3, 0), ChunkPart::getParityChunkPart(3, 3)};
  // One byte short of block 4, exactly at its start, and one byte into it: the last kept block is
  // padded, whole, or nearly all zeros.
  for (uint32_t cutAt : {4 * kBlock - 1, 4 * kBlock, 4 * kBlock + 1}) {
    SCOPED_TRACE(cutAt);
    ChunkStore store;
    // Naming the parts has them built before the cut, so blocks left over from the longer chunk
    // would show up below.
    store.put(11, 3, bytes, parts);
    // A wrong version and an id that is not held are both refused. The cut that follows finds the
    // chunk still at version 3.
    EXPECT_FALSE(store.cut(11, 2, cutAt));
    EXPECT_FALSE(store.cut(12, 3, cutAt));
    ASSERT_TRUE(store.cut(11, 3, cutAt));
    const std::shared_ptr<const ChunkContents> cut = store.contents(11, 3);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->length(), cutAt);
    // A fresh chunk made from just the kept bytes serves as the reference for blocks, parity and
    // CRCs.
    const ChunkContents expected(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cutAt));
    for (const ChunkPart& part : parts) {
      SCOPED_TRACE(part.toString());
      std::shared_ptr<const ChunkContents> holder;
      const PartBlocks* blocks = nullptr;
      ASSERT_EQ(store.find(11, 3, part, holder, blocks), ChunkStore::Found::kYes);
      // Five rows take the standard copy across the cut at block 4, and the striped parts to chunk
      // blocks 12 to 14, past even the uncut data.
      for (uint32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(blockOf(blocks->block(k)), blockOf(expected.part(part).block(k))) << "part block " << k;
        EXPECT_EQ(blocks->crc(k), expected.part(part).crc(k)) << "part block " << k;
      }
    }
    // The parts not asked for stay away.
    std::shared_ptr<const ChunkContents> holder;
    const PartBlocks* blocks = nullptr;
    EXPECT_EQ(store.find(11, 3, ChunkPart::getDataChunkPart(3, 1), holder, blocks), ChunkStore::Found::kNoSuchPart);
    // Nine blocks is less than the original length but more than what is left, so the call
    // succeeds without bringing bytes back. The pointer comparison shows that the contents object
    // was not even replaced.
    ASSERT_TRUE(store.cut(11, 3, 9 * kBlock));
    EXPECT_EQ(store.contents(11, 3), cut);
  }
}

TEST(ChunkContentsTest, GeneratedBytesDependOnTheSeedAlone) {
  EXPECT_EQ(ChunkContents::generateBytes(1001, 5), ChunkContents::generateBytes(1001, 5));
  EXPECT_NE(ChunkContents::generateBytes(1001, 5), ChunkContents::generateBytes(1001, 6));
  // A shorter run is a prefix of a longer one with the same seed, so the length does not influence
  // the bytes.
  const std::vector<uint8_t> longer = ChunkContents::generateBytes(2000, 5);
  EXPECT_EQ(std::vector<uint8_t>(longer.begin(), longer.begin() + 1001),
            ChunkContents::generateBytes(1001, 5));
  EXPECT_EQ(ChunkContents::generated(3, 9)->length(), 3u);
}

TEST(ChunkStoreTest, FindsWhatItHoldsAndSaysWhyNot) {
  ChunkStore store;
  // Chunk 10 names no parts and so serves every part of the model, while chunk 11 serves only data
  // part 1 of 2.
  store.putGenerated(10, 3, 5000, 1);
  store.putGenerated(11, 1, 5000, 2, {ChunkPart::getDataChunkPart(2, 1)});
  struct Case {
    uint64_t chunkId;
    uint32_t version;
    ChunkPart part;
    ChunkStore::Found found;
  };
  // The last case is a width outside the model: find() answers kNoSuchPart, although part() throws
  // for such a part.
  const Case cases[] = {
      {10, 3, ChunkPart(), ChunkStore::Found::kYes},
      {10, 3, ChunkPart::getParityChunkPart(21, 3), ChunkStore::Found::kYes},
      {10, 2, ChunkPart(), ChunkStore::Found::kWrongVersion},
      {12, 3, ChunkPart(), ChunkStore::Found::kNoSuchChunk},
      {11, 1, ChunkPart::getDataChunkPart(2, 1), ChunkStore::Found::kYes},
      {11, 1, ChunkPart::getDataChunkPart(2, 0), ChunkStore::Found::kNoSuchPart},
      {11, 1, ChunkPart(), ChunkStore::Found::kNoSuchPart},
      {10, 3, ChunkPart(30, false, 1), ChunkStore::Found::kNoSuchPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunkId) + " v" + std::to_string(c.version) + " " +
                 c.part.toString());
    std::shared_ptr<const ChunkContents> holder;
    const PartBlocks* blocks = nullptr;
    EXPECT_EQ(store.find(c.chunkId, c.version, c.part, holder, blocks), c.found);
    // `blocks` is checked only on kYes, the one result for which the store promises to set it.
    if (c.found == ChunkStore::Found::kYes) {
      EXPECT_NE(blocks, nullptr);
    }
  }
  EXPECT_EQ(store.contents(10, 3)->length(), 5000u);
  EXPECT_EQ(store.contents(10, 4), nullptr);
  // The second removal returns false because the first left nothing under that id.
  EXPECT_TRUE(store.remove(10));
  EXPECT_FALSE(store.remove(10));
}

}  // namespace

}  // namespace qar::testbed
