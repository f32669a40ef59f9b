/*
 * Checks the erasure coder against arithmetic written independently of it: a bit-by-bit GF(2^8)
 * multiply predicts matrix coefficients and parity bytes, and rebuilt data is compared with the
 * blocks it was encoded from. Small helpers make seeded random blocks, name parts by width and
 * index, and run one encode, and the tests are built from them. The tests go from the bare matrix
 * through single encodes and rebuilds to an exhaustive round trip run on several threads, whose
 * workers return fault strings that the main thread checks after joining. The death tests at the
 * end match the text of the assertion that each misuse must trip. Every coder object is used for
 * one calculation, because the calculation reorders its slots.
 */
#include "qar_common/erasure_coding.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), one bit at a time: the reference
// the ISA-L results are checked against.
uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) {
      product ^= a;
    }
    // Doubling a value with its top bit set overflows into x^8, which is folded back by XOR with
    // 0x1D, the low byte of 0x11D. For gfMul(0x80, 2) the first pass adds nothing and turns a into
    // 0x1D, and the second adds it, giving 0x1D.
    a = static_cast<uint8_t>((a & 0x80) ? (a << 1) ^ 0x1D : a << 1);
    b >>= 1;
  }
  return product;
}

// Exponent 0 gives 1 for every base, which is what makes the first coefficient of each parity row
// 1.
uint8_t gfPow(uint8_t base, unsigned exponent) {
  uint8_t result = 1;
  for (unsigned i = 0; i < exponent; ++i) {
    result = gfMul(result, base);
  }
  return result;
}

// The servers' parity rows: coefficient of data part j in parity part p is (2^p)^j.
uint8_t parityCoefficient(unsigned parity, unsigned dataPart) {
  // For parity 2 and data part 3 this is (2^2)^3 = 4^3 = 64. For parity 0 the inner power is 1, so
  // the whole row is ones and the parity is a plain XOR.
  return gfPow(gfPow(2, parity), dataPart);
}

// The generator is taken by reference so that its state advances and consecutive blocks get
// different bytes.
BlockBuffer randomBlock(std::mt19937& random) {
  BlockBuffer block;
  for (uint32_t i = 0; i < kQarBlockSize; ++i) {
    block.data()[i] = static_cast<uint8_t>(random());
  }
  return block;
}

BlockBuffer filledBlock(uint8_t value) {
  BlockBuffer block;
  std::memset(block.data(), value, kQarBlockSize);
  return block;
}

std::vector<BlockBuffer> randomBlocks(size_t count, unsigned seed) {
  // A fixed seed makes the blocks the same on every run, so a failure can be repeated.
  std::mt19937 random(seed);
  std::vector<BlockBuffer> blocks;
  for (size_t i = 0; i < count; ++i) {
    blocks.push_back(randomBlock(random));
  }
  return blocks;
}

bool sameBytes(const BlockBuffer& a, const BlockBuffer& b) {
  return std::memcmp(a.data(), b.data(), kQarBlockSize) == 0;
}

bool allBytesAre(const BlockBuffer& block, uint8_t value) {
  return std::all_of(block.data(), block.data() + kQarBlockSize, [value](uint8_t b) { return b == value; });
}

// Byte positions at which parity is compared with the reference: both ends, the stride edges of the
// vector code, and a spread of others.
std::vector<uint32_t> sampledPositions() {
  std::vector<uint32_t> positions = {0, 1, 15, 16, 31, 32, 63, 64, 65, kQarBlockSize - 64, kQarBlockSize - 1};
  // 4099 is 64 * 64 + 3, so each further position moves 3 bytes along within its 64-byte stride
  // instead of hitting the same lane each time.
  for (uint32_t position = 97; position < kQarBlockSize; position += 4099) {
    positions.push_back(position);
  }
  return positions;
}

// Compares parity part `parity` of `data` at the sampled positions with the bitwise product; returns
// the first difference, or an empty string.
std::string parityFault(const std::vector<BlockBuffer>& data, unsigned parity, const BlockBuffer& actual) {
  for (uint32_t position : sampledPositions()) {
    uint8_t expected = 0;
    // Addition in the field is XOR, so the expected byte is the XOR over the data parts of
    // coefficient times data byte at this one position. Bytes at different positions never mix.
    for (unsigned j = 0; j < data.size(); ++j) {
      expected ^= gfMul(parityCoefficient(parity, j), data[j].data()[position]);
    }
    if (expected != actual.data()[position]) {
      return "N " + std::to_string(data.size()) + " parity " + std::to_string(parity) + " byte " +
             std::to_string(position) + ": expected " + std::to_string(expected) + ", got " +
             std::to_string(actual.data()[position]);
    }
  }
  return "";
}

void expectParityMatchesReference(const std::vector<BlockBuffer>& data, unsigned parity, const BlockBuffer& actual) {
  EXPECT_EQ("", parityFault(data, parity, actual));
}

// How many data blocks the round trip rebuilds, counted apart from the coder.
size_t expectedRebuilds() {
  auto choose = [](size_t n, size_t k) {
    size_t result = 1;
    for (size_t i = 1; i <= k; ++i) {
      // The division is exact at each step because the result after step i is itself a binomial
      // coefficient. choose(5, 2) goes 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10.
      result = result * (n - k + i) / i;
    }
    return result;
  };
  size_t total = 0;
  for (size_t n = goal_limits::kMinDataParts; n <= goal_limits::kMaxDataParts; ++n) {
    for (size_t m = 1; m <= goal_limits::kMaxParityParts; ++m) {
      // Starts at one lost data part, since losses of parity alone rebuild no data block and would
      // add zero.
      for (size_t lostData = 1; lostData <= m; ++lostData) {
        for (size_t lostParity = 0; lostData + lostParity <= m; ++lostParity) {
          // Ways to lose the data parts, times ways to lose the parity parts, times the blocks
          // each such loss rebuilds. For n = 2 and m = 1 the only term is 2 * 1 * 1 = 2.
          total += choose(n, lostData) * choose(m, lostParity) * lostData;
        }
      }
    }
  }
  return total;
}

ChunkPart dataPart(size_t width, size_t index) {
  return ChunkPart::getDataChunkPart(static_cast<uint8_t>(width), static_cast<uint8_t>(index));
}

ChunkPart parityPart(size_t width, size_t index) {
  return ChunkPart::getParityChunkPart(static_cast<uint8_t>(width), static_cast<uint8_t>(index));
}

// The first `parityCount` parity blocks of `data`, computed by the coder.
std::vector<BlockBuffer> encode(const std::vector<BlockBuffer>& data, size_t parityCount) {
  // Sized before any part is registered: the coder keeps pointers to these elements, so the vector
  // must not reallocate until the calculation has returned.
  std::vector<BlockBuffer> parity(parityCount);
  ErasureCoding coding(data.size());
  for (size_t k = 0; k < data.size(); ++k) {
    coding.addBlock(dataPart(data.size(), k), data[k]);
  }
  for (size_t p = 0; p < parityCount; ++p) {
    coding.addMissingBlock(parityPart(data.size(), p), parity[p]);
  }
  coding.calculateMissingParityBlocks();
  return parity;
}

TEST(ErasureCodingMatrixTest, IsTheServersGeneratorWithTheIdentityOnTop) {
  for (size_t n = goal_limits::kMinDataParts; n <= goal_limits::kMaxDataParts; ++n) {
    SCOPED_TRACE(n);
    ErasureCoding::Matrix matrix(n + 4, n);
    ASSERT_EQ(static_cast<int32_t>(n + 4), matrix.rows());
    ASSERT_EQ(static_cast<int32_t>(n), matrix.columns());
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) {
        // The identity on top means that a surviving data part contributes a unit row to the
        // matrix that a rebuild inverts.
        ASSERT_EQ(r == c ? 1 : 0, matrix.coefficient(r, c));
      }
    }
    for (size_t p = 0; p < 4; ++p) {
      for (size_t c = 0; c < n; ++c) {
        ASSERT_EQ(parityCoefficient(p, c), matrix.coefficient(n + p, c)) << "parity " << p << " column " << c;
      }
    }
  }
}

TEST(ErasureCodingMatrixTest, RowOperations) {
  // Rows 0 to 2 are the identity and rows 3 to 6 are parity 0 to 3.
  ErasureCoding::Matrix matrix(7, 3);
  EXPECT_FALSE(matrix.representsXor());
  matrix.copyRow(0, 4);  // parity 1: 1, 2, 4
  matrix.copyRow(1, 3);  // parity 0: all ones
  matrix.copyRow(2, 2);  // unchanged
  EXPECT_EQ(1, matrix.coefficient(0, 0));
  EXPECT_EQ(2, matrix.coefficient(0, 1));
  EXPECT_EQ(4, matrix.coefficient(0, 2));
  EXPECT_EQ(1, matrix.coefficient(1, 1));
  EXPECT_EQ(1, matrix.coefficient(2, 2));
  EXPECT_EQ(0, matrix.coefficient(2, 0));
  matrix.shrinkTo(2);
  EXPECT_EQ(2, matrix.rows());
  EXPECT_FALSE(matrix.representsXor());
  // A row of ones alone is not enough, as representsXor also requires that it be the only row.
  // Hence the copy to row 0 followed by the cut to one row.
  matrix.copyRow(0, 1);
  matrix.shrinkTo(1);
  EXPECT_TRUE(matrix.representsXor());
}

TEST(ErasureCodingMatrixTest, InverseTimesMatrixIsTheIdentity) {
  // Rows: data 1, data 3, parity 0, parity 2 of a 4-wide stripe.
  ErasureCoding::Matrix matrix(8, 4);
  const size_t rows[] = {1, 3, 4, 6};
  for (size_t i = 0; i < 4; ++i) {
    // The row numbers ascend and rows[i] >= i, so no row is overwritten before it has been read:
    // row 3 is copied at i = 1, before anything could be written over it. The coder packs its
    // source rows in the same way.
    matrix.copyRow(i, rows[i]);
  }
  matrix.shrinkTo(4);
  // invert() replaces the matrix it is called on, so the original is kept for the product below.
  ErasureCoding::Matrix inverse = matrix;
  inverse.invert();
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      uint8_t sum = 0;
      for (size_t k = 0; k < 4; ++k) {
        sum ^= gfMul(inverse.coefficient(r, k), matrix.coefficient(k, c));
      }
      EXPECT_EQ(r == c ? 1 : 0, sum) << r << "," << c;
    }
  }
}

TEST(ErasureCodingTest, OneParityOfTwoIsTheXorOfTheData) {
  auto data = randomBlocks(2, 1);
  auto parity = encode(data, 1);
  for (uint32_t i = 0; i < kQarBlockSize; ++i) {
    // A single parity 0 row takes the XOR path rather than ISA-L's tables. The check is cheap
    // enough here to cover every byte instead of the sampled positions.
    ASSERT_EQ(data[0].data()[i] ^ data[1].data()[i], parity[0].data()[i]) << i;
  }
}

TEST(ErasureCodingTest, ParityRowsAreTakenByIndexAndOthersLeftUntouched) {
  auto data = randomBlocks(3, 2);
  // The fill value makes a stray write visible. parity1 is never registered, so it must still hold
  // 0xA5 at the end.
  BlockBuffer parity0 = filledBlock(0xA5);
  BlockBuffer parity1 = filledBlock(0xA5);
  BlockBuffer parity2 = filledBlock(0xA5);
  ErasureCoding coding(3);
  for (size_t k = 0; k < 3; ++k) {
    coding.addBlock(dataPart(3, k), data[k]);
  }
  coding.addMissingBlock(parityPart(3, 2), parity2);  // registered first, still written by its row
  coding.addMissingBlock(parityPart(3, 0), parity0);
  coding.calculateMissingParityBlocks();
  expectParityMatchesReference(data, 0, parity0);
  expectParityMatchesReference(data, 2, parity2);
  EXPECT_TRUE(allBytesAre(parity1, 0xA5));
}

TEST(ErasureCodingTest, ZeroBlocksGiveZeroParity) {
  EXPECT_TRUE(allBytesAre(ErasureCoding::zeroBuffer, 0));
  // One parity part goes through the XOR path and four go through ISA-L's tables, so both
  // multiplications are covered.
  for (size_t parityCount : {1, 4}) {
    std::vector<BlockBuffer> parity;
    for (size_t p = 0; p < parityCount; ++p) {
      // Filled with something other than zero, so that a zero result can only come from the
      // calculation having written it.
      parity.push_back(filledBlock(0x5A));
    }
    ErasureCoding coding(5);
    for (size_t k = 0; k < 5; ++k) {
      coding.addZeroBlock(dataPart(5, k));
    }
    for (size_t p = 0; p < parityCount; ++p) {
      coding.addMissingBlock(parityPart(5, p), parity[p]);
    }
    coding.calculateMissingParityBlocks();
    for (size_t p = 0; p < parityCount; ++p) {
      EXPECT_TRUE(allBytesAre(parity[p], 0)) << parityCount << " parity parts, parity " << p;
    }
  }
  // Checked again because the zero buffer is shared by the whole process: a write to it would
  // spoil later calculations that use it as a source.
  EXPECT_TRUE(allBytesAre(ErasureCoding::zeroBuffer, 0));
}

TEST(ErasureCodingTest, ZeroBlocksStandForAbsentDataInParity) {
  auto data = randomBlocks(4, 3);
  // The reference sees part 3 as real zero bytes while the coder gets the shared zero buffer in
  // its place. Both must give the same parity.
  std::memset(data[3].data(), 0, kQarBlockSize);
  BlockBuffer parity = filledBlock(0x11);
  ErasureCoding coding(4);
  for (size_t k = 0; k < 3; ++k) {
    coding.addBlock(dataPart(4, k), data[k]);
  }
  coding.addZeroBlock(dataPart(4, 3));
  coding.addMissingBlock(parityPart(4, 1), parity);
  coding.calculateMissingParityBlocks();
  expectParityMatchesReference(data, 1, parity);
}

// A source the coder must not use is handed in damaged: using it would spoil the result.
TEST(ErasureCodingTest, RebuildUsesTheFirstNSourcesInSlotOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> missingData;
    std::vector<size_t> presentParity;
    size_t damagedParity;  // a present parity part beyond the first N sources
  };
  // Both cases have exactly four usable sources before the damaged one: three data parts and
  // parity 0 in the first, two data parts and parity 0 and 1 in the second. The first rebuild
  // reduces to an XOR of its sources, while the second needs a two-row product from ISA-L's
  // tables.
  const Case cases[] = {
      {"data 1 of 4 from data 0, 2, 3 and parity 0", {1}, {0, 1}, 1},
      {"data 0 and 2 of 4 from data 1, 3 and parity 0, 1", {0, 2}, {0, 1, 2}, 2},
  };
  auto data = randomBlocks(4, 4);
  auto parity = encode(data, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockBuffer damaged = filledBlock(0xEE);
    std::vector<BlockBuffer> rebuilt(c.missingData.size());
    ErasureCoding coding(4);
    for (size_t i = 0; i < c.missingData.size(); ++i) {
      coding.addMissingBlock(dataPart(4, c.missingData[i]), rebuilt[i]);
    }
    for (size_t k = 0; k < 4; ++k) {
      if (std::find(c.missingData.begin(), c.missingData.end(), k) == c.missingData.end()) {
        coding.addBlock(dataPart(4, k), data[k]);
      }
    }
    for (size_t p : c.presentParity) {
      // Both arms are lvalues of the same type, so the conditional yields the buffer itself and
      // not a temporary. The coder stores its address and reads it later.
      coding.addBlock(parityPart(4, p), p == c.damagedParity ? damaged : parity[p]);
    }
    coding.calculateMissingDataBlocks();
    for (size_t i = 0; i < c.missingData.size(); ++i) {
      EXPECT_TRUE(sameBytes(data[c.missingData[i]], rebuilt[i])) << "data " << c.missingData[i];
    }
  }
}

// The second stripe meets a pattern already prepared: only the coefficients may be reused.
TEST(ErasureCodingTest, RepeatedPatternOnOtherData) {
  // Only the seed differs between the passes, so the second finds its products in the cache under
  // the same keys, for the encoding as well as for the rebuild.
  for (unsigned seed : {6u, 7u}) {
    SCOPED_TRACE(seed);
    auto data = randomBlocks(6, seed);
    auto parity = encode(data, 3);
    std::vector<BlockBuffer> rebuilt(2);
    ErasureCoding coding(6);
    coding.addMissingBlock(dataPart(6, 1), rebuilt[0]);
    coding.addMissingBlock(dataPart(6, 4), rebuilt[1]);
    for (size_t k : {0, 2, 3, 5}) {
      coding.addBlock(dataPart(6, k), data[k]);
    }
    // Parity 0 is left out, so the sources are slots 0, 2, 3, 5, 7 and 8: exactly six, with a gap
    // both among the data and before the parity.
    coding.addBlock(parityPart(6, 1), parity[1]);
    coding.addBlock(parityPart(6, 2), parity[2]);
    coding.calculateMissingDataBlocks();
    EXPECT_TRUE(sameBytes(data[1], rebuilt[0]));
    EXPECT_TRUE(sameBytes(data[4], rebuilt[1]));
  }
}

// Next combination of the same number of bits below bit `width` (Gosper's hack); false after the last.
bool nextCombination(uint32_t& mask, unsigned width) {
  // With no bit set, `lowest` would be 0 and the division below would divide by zero.
  if (mask == 0) {
    return false;
  }
  uint32_t lowest = mask & -mask;
  uint32_t ripple = mask + lowest;
  // Carries the lowest run of ones up by one place and drops the rest of that run to the bottom.
  // From 0110, lowest is 2 and ripple is 8; (6 ^ 8) >> 2 is 3, divided by 2 is 1, so the next mask
  // is 1001.
  mask = ripple | (((mask ^ ripple) >> 2) / lowest);
  // From 1100 with width 4 the step gives 10001, which is outside the width and ends the walk.
  // Widths here reach 21 + 4 = 25, so neither the shift nor the carry leaves 32 bits.
  return mask < (1u << width);
}

// Encodes random data of an N-wide stripe with every parity count M, then rebuilds it after every loss
// of up to M parts. Returns the first fault found (empty when none) and counts the blocks rebuilt.
std::string roundTripWidth(size_t n, std::atomic<size_t>& rebuilds) {
  auto data = randomBlocks(n, static_cast<unsigned>(100 + n));
  std::vector<BlockBuffer> rebuilt(goal_limits::kMaxParityParts);
  for (size_t m = 1; m <= goal_limits::kMaxParityParts; ++m) {
    auto parity = encode(data, m);
    for (size_t p = 0; p < m; ++p) {
      // Parity is compared with the reference before it is used for rebuilding, because encoding
      // and decoding with the same wrong matrix could still agree with each other.
      std::string fault = parityFault(data, static_cast<unsigned>(p), parity[p]);
      if (!fault.empty()) {
        return std::to_string(m) + " parity parts: " + fault;
      }
    }
    const unsigned parts = static_cast<unsigned>(n + m);
    for (unsigned lost = 0; lost <= m; ++lost) {
      // The lowest `lost` bits form the first combination. Bits 0 to n - 1 stand for data parts
      // and the bits from n on for parity parts. With lost = 0 the mask is 0 and the body runs
      // once, with nothing to rebuild.
      uint32_t mask = (1u << lost) - 1;
      do {
        ErasureCoding coding(n);
        size_t missing = 0;
        for (size_t k = 0; k < n; ++k) {
          if (mask & (1u << k)) {
            // These buffers are reused between losses and may already hold the right bytes from an
            // earlier rebuild, so they are overwritten to make a skipped write show.
            std::memset(rebuilt[missing].data(), 0xC3, kQarBlockSize);
            coding.addMissingBlock(dataPart(n, k), rebuilt[missing++]);
          } else {
            coding.addBlock(dataPart(n, k), data[k]);
          }
        }
        for (size_t p = 0; p < m; ++p) {
          // A lost parity part is simply not registered. As at most m of the n + m parts are lost,
          // at least n sources remain.
          if (!(mask & (1u << (n + p)))) {
            coding.addBlock(parityPart(n, p), parity[p]);
          }
        }
        coding.calculateMissingDataBlocks();
        // Buffers were handed out in ascending order of lost data part, so walking the mask again
        // in that order pairs each buffer with its part.
        missing = 0;
        for (size_t k = 0; k < n; ++k) {
          if (mask & (1u << k)) {
            if (!sameBytes(data[k], rebuilt[missing++])) {
              return std::to_string(n) + " + " + std::to_string(m) + ", lost parts mask " + std::to_string(mask) +
                     ": data " + std::to_string(k) + " rebuilt wrong";
            }
            ++rebuilds;
          }
        }
      } while (lost > 0 && nextCombination(mask, parts));
    }
  }
  return "";
}

// Every stripe width, every parity count, every loss the parity can cover: about 100,000 rebuilds
// of whole blocks, spread over a few threads (widest stripes first) to keep the wall time short.
TEST(ErasureCodingTest, RoundTripForEveryWidthParityCountAndLoss) {
  std::atomic<size_t> nextWidth{goal_limits::kMaxDataParts};
  std::atomic<size_t> rebuilds{0};
  std::vector<std::string> faults(goal_limits::kMaxDataParts + 1);
  std::vector<std::thread> workers;
  // hardware_concurrency() may return 0 when the count is unknown, so the lower bound guarantees
  // one worker.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic decrement hands each width to one worker. Every worker decrements once more to
      // learn that it is done, so the counter can pass 0 and wrap to a huge value, and the upper
      // bound stops the workers that receive one.
      for (size_t n = nextWidth--; n >= goal_limits::kMinDataParts && n <= goal_limits::kMaxDataParts;
           n = nextWidth--) {
        // Needs no lock: each worker writes only the elements of the widths it took, and the
        // vector never changes size.
        faults[n] = roundTripWidth(n, rebuilds);
      }
    });
  }
  for (auto& worker : workers) {
    // Joining has to come before the results are read, as it is what makes the workers' writes
    // visible to this thread.
    worker.join();
  }
  for (size_t n = goal_limits::kMinDataParts; n <= goal_limits::kMaxDataParts; ++n) {
    EXPECT_EQ("", faults[n]) << "width " << n;
  }
  // Sum over N and M of the data blocks lost in all losses of up to M of the N + M parts.
  EXPECT_EQ(expectedRebuilds(), rebuilds.load());
}

using ErasureCodingDeathTest = ::testing::Test;

TEST_F(ErasureCodingDeathTest, RegisteringAWrongPartIsAFailedAssertion) {
  BlockBuffer block;
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression, which is why parentheses in the assertion text are escaped.
  EXPECT_DEATH(ErasureCoding(4).addBlock(ChunkPart::getStandardChunkPart(), block),
               "assertion failed: part.isErasure\\(\\)");
  EXPECT_DEATH(ErasureCoding(4).addMissingBlock(dataPart(5, 0), block),
               "assertion failed: part.blocksInStripe\\(\\) == dataParts_");
  // addZeroBlock has its own check ahead of the slot lookup, so a standard part fails here on
  // isErasureData and not on isErasure as it does in addBlock.
  EXPECT_DEATH(ErasureCoding(4).addZeroBlock(parityPart(4, 0)), "assertion failed: part.isErasureData\\(\\)");
  EXPECT_DEATH(ErasureCoding(4).addZeroBlock(ChunkPart::getStandardChunkPart()),
               "assertion failed: part.isErasureData\\(\\)");
}

// Calculations whose preconditions the caller did not check.
TEST_F(ErasureCodingDeathTest, CalculationPreconditionsAreFailedAssertions) {
  struct Case {
    size_t width;
    std::vector<ChunkPart> sources;
    std::vector<ChunkPart> destinations;
    bool parity;  // calculateMissingParityBlocks, else calculateMissingDataBlocks
    const char* assertion;
  };
  // In order: three sources where four are needed; data 1 absent from a parity calculation; no
  // parity destination; and a parity destination in a data rebuild. In the last, parity 1 of width
  // 2 is slot 3, but the inverse has only rows 0 and 1, so copyRow refuses it.
  const Case cases[] = {
      {4, {dataPart(4, 0), dataPart(4, 1), parityPart(4, 0)}, {dataPart(4, 2)}, false, "assertion failed: i >= dataParts_"},
      {3, {dataPart(3, 0), dataPart(3, 2)}, {parityPart(3, 0)}, true, "assertion failed: sourceBuffers_\\[i\\] != nullptr"},
      {2, {dataPart(2, 0), dataPart(2, 1)}, {}, true, "assertion failed: i > 0"},
      {2, {dataPart(2, 0), parityPart(2, 0)}, {parityPart(2, 1)}, false, "assertion failed: src < static_cast<size_t>\\(rows_\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assertion);
    EXPECT_DEATH(
        {
          std::vector<BlockBuffer> blocks(c.sources.size() + c.destinations.size());
          ErasureCoding coding(c.width);
          for (size_t i = 0; i < c.sources.size(); ++i) {
            // Sources take the front of `blocks` and destinations the rest, so no buffer is
            // registered twice.
            coding.addBlock(c.sources[i], blocks[i]);
          }
          for (size_t i = 0; i < c.destinations.size(); ++i) {
            coding.addMissingBlock(c.destinations[i], blocks[c.sources.size() + i]);
          }
          if (c.parity) {
            coding.calculateMissingParityBlocks();
          } else {
            coding.calculateMissingDataBlocks();
          }
        },
        c.assertion);
  }
}

// Parts that the two-byte wire form can carry but the stripe cannot hold never reach a slot.
TEST_F(ErasureCodingDeathTest, PartsOutsideTheStripeAreRefused) {
  BlockBuffer block;
  // Index 4 is the first one outside the stripe for data and for parity alike. Unchecked, data 4
  // would land in slot 4, which belongs to parity 0, and parity 4 in slot 8, past the end of the
  // eight slots.
  EXPECT_DEATH(ErasureCoding(4).addBlock(ChunkPart(4, false, 4), block),
               "assertion failed: part.dataPartNumber\\(\\) < dataParts_");
  EXPECT_DEATH(ErasureCoding(4).addMissingBlock(ChunkPart(4, true, 4), block),
               "assertion failed: part.parityPartNumber\\(\\) < goal_limits::kMaxParityParts");
  EXPECT_DEATH(ErasureCoding(4).addZeroBlock(ChunkPart(4, false, 127)),
               "assertion failed: part.dataPartNumber\\(\\) < dataParts_");
  // 1 and 22 lie just outside the two ends of the allowed range. One assertion covers both bounds,
  // so both deaths print the same text.
  EXPECT_DEATH(ErasureCoding(1), "assertion failed: dataParts >= goal_limits::kMinDataParts");
  EXPECT_DEATH(ErasureCoding(22), "assertion failed: dataParts >= goal_limits::kMinDataParts");
}

TEST_F(ErasureCodingDeathTest, MatrixMisuseIsAFailedAssertion) {
  EXPECT_DEATH(ErasureCoding::Matrix(3, 3), "assertion failed: rows > columns");
  EXPECT_DEATH(ErasureCoding::Matrix(5, 3).copyRow(5, 0), "assertion failed: dest < static_cast<size_t>\\(rows_\\)");
  EXPECT_DEATH(ErasureCoding::Matrix(5, 3).copyRow(0, 5), "assertion failed: src < static_cast<size_t>\\(rows_\\)");
  EXPECT_DEATH(ErasureCoding::Matrix(5, 3).shrinkTo(6), "assertion failed: rows <= static_cast<size_t>\\(rows_\\)");
  EXPECT_DEATH(ErasureCoding::Matrix(5, 3).invert(), "assertion failed: rows_ == columns_");
  // After the copy the rows are 100, 100 and 001. No row has anything in the middle column, so
  // there is no inverse and gf_invert_matrix reports failure.
  EXPECT_DEATH(
      {
        ErasureCoding::Matrix matrix(5, 3);
        matrix.copyRow(1, 0);  // two equal rows
        matrix.shrinkTo(3);
        matrix.invert();
      },
      "assertion failed: result == 0");
  BlockBuffer block;
  // Each of the two calls gets one count wrong and the other right, so that each assertion is
  // reached on its own. One block can fill every place because the counts are checked before any
  // byte is read or written.
  EXPECT_DEATH(ErasureCoding::Matrix(5, 3).multiply({&block, &block}, {&block, &block, &block, &block, &block}),
               "assertion failed: sourceBuffers.size\\(\\) == static_cast<size_t>\\(columns_\\)");
  EXPECT_DEATH(ErasureCoding::Matrix(5, 3).multiply({&block, &block, &block}, {&block}),
               "assertion failed: destinationBuffers.size\\(\\) == static_cast<size_t>\\(rows_\\)");
}

}  // namespace

}  // namespace qar
