/*
 * Checks the CRC functions against published check values, a slow bitwise reference, and each
 * other. The table-driven engine, forced with allowSse = false, serves as the yardstick for
 * CRC-32C wherever the bitwise reference would be slow. Test data comes from a seeded generator,
 * so a failure repeats with the same bytes.
 */
#include "qar_common/core/crc.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// Bit-at-a-time reflected CRC-32, the textbook definition the engines must agree with.
uint32_t referenceCrc(uint32_t polynomial, const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // When the bit shifted out is 1 the polynomial is folded in, otherwise the shift stands
      // alone. Working from the low bit is what calls for the reflected form of the constants.
      crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
    }
  }
  return ~crc;
}

std::vector<uint8_t> randomBytes(size_t size, unsigned seed) {
  // The fixed seed fully determines the sequence, and each byte keeps the low 8 bits of one 32-bit
  // output.
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) {
    byte = static_cast<uint8_t>(random());
  }
  return bytes;
}

TEST(CrcTest, CheckValuesOfTheNineDigits) {
  const char* digits = "123456789";
  EXPECT_EQ(0xCBF43926u, qarCrc32(digits, 9, CrcPolynomial::kCrc32));
  EXPECT_EQ(0xE3069283u, qarCrc32(digits, 9, CrcPolynomial::kCrc32C));
  EXPECT_EQ(0xCBF43926u, crc32Ieee(digits, 9));
  EXPECT_EQ(0xE3069283u, crc32C(digits, 9));
}

TEST(CrcTest, EmptyBufferGivesZero) {
  // A null pointer is allowed with length 0, as neither path may read from it.
  EXPECT_EQ(0u, qarCrc32(nullptr, 0, CrcPolynomial::kCrc32));
  EXPECT_EQ(0u, qarCrc32(nullptr, 0, CrcPolynomial::kCrc32C));
}

TEST(CrcTest, BothVariantsMatchTheBitwiseDefinition) {
  auto bytes = randomBytes(65536 + 13, 7);
  // The lengths fall below, on and beside multiples of 8; the longest, 65549, uses the whole
  // buffer and leaves 13 bytes after 64 KiB.
  for (size_t length : {1u, 7u, 8u, 63u, 1000u, 65536u, 65549u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(referenceCrc(Crc32Engine::kCrc32Polynomial, bytes.data(), length),
              qarCrc32(bytes.data(), length, CrcPolynomial::kCrc32));
    EXPECT_EQ(referenceCrc(Crc32Engine::kCrc32CPolynomial, bytes.data(), length),
              qarCrc32(bytes.data(), length, CrcPolynomial::kCrc32C));
  }
}

TEST(CrcTest, EngineChoiceFollowsPolynomialAndProcessor) {
  // Compared with the processor's own answer rather than with true, so the test also passes on
  // machines without SSE4.2.
  EXPECT_EQ(Crc32Engine::hasSse42(), Crc32Engine(Crc32Engine::kCrc32CPolynomial).usesSse42());
  EXPECT_FALSE(Crc32Engine(Crc32Engine::kCrc32Polynomial).usesSse42());
  EXPECT_FALSE(Crc32Engine(Crc32Engine::kCrc32CPolynomial, /*allowSse=*/false).usesSse42());
}

// The instruction-based and the table-driven CRC-32C must agree for every length and alignment, since
// the block and word loops of both treat heads and tails of the buffer separately.
TEST(CrcTest, InstructionAndTableDrivenCrc32CAgree) {
  const Crc32Engine generic(Crc32Engine::kCrc32CPolynomial, /*allowSse=*/false);
  // The 8 spare bytes keep the furthest read inside the buffer: offset 7 plus length 4096 ends at
  // 4103 of 4104.
  auto bytes = randomBytes(4096 + 8, 42);
  for (size_t alignment = 0; alignment < 8; ++alignment) {
    const uint8_t* start = bytes.data() + alignment;
    for (uint32_t length = 0; length <= 4096; ++length) {
      uint32_t expected = generic.crc(start, length);
      uint32_t actual = qarCrc32(start, length, CrcPolynomial::kCrc32C);
      // A plain comparison keeps the 8 * 4097 = 32776 combinations cheap, and FAIL leaves the test
      // at the first mismatch.
      if (expected != actual) {
        FAIL() << "length " << length << " alignment " << alignment << ": generic " << expected
               << ", default engine " << actual;
      }
    }
  }
}

// Buffers longer than one ISA-L call takes are handed over in pieces; the register runs on across them.
TEST(CrcTest, Crc32COfBuffersLongerThanOnePiece) {
  const Crc32Engine generic(Crc32Engine::kCrc32CPolynomial, /*allowSse=*/false);
  const uint32_t piece = Crc32Engine::kIsalPieceSize;
  auto bytes = randomBytes(3 * piece + 5, 11);
  // These lengths need one, one, two and four ISA-L calls. A register lost or complemented between
  // calls would show up in the last two only.
  for (uint32_t length : {piece - 1, piece, piece + 1, 3 * piece + 5}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(generic.crc(bytes.data(), length), qarCrc32(bytes.data(), length, CrcPolynomial::kCrc32C));
  }
}

TEST(CrcTest, UnknownPolynomialIsRefused) {
  struct Case {
    uint32_t value;
    const char* message;
  };
  // The values lie on both sides of the valid 1 and 2, and the last one fills all eight hex
  // digits.
  const Case cases[] = {
      {0, "CRC for polynomial specicied as 0x0 is not implemented by this client"},
      {3, "CRC for polynomial specicied as 0x3 is not implemented by this client"},
      {255, "CRC for polynomial specicied as 0xff is not implemented by this client"},
      {0xDEADBEEF, "CRC for polynomial specicied as 0xdeadbeef is not implemented by this client"},
  };
  const char byte = 'x';
  for (const auto& c : cases) {
    try {
      qarCrc32(&byte, 1, static_cast<CrcPolynomial>(c.value));
      ADD_FAILURE() << "no exception for " << c.value;
    } catch (const NotImplementedException& e) {
      EXPECT_STREQ(c.message, e.what());
      // Pins the status as a number, so renumbering it would fail here even if its name stayed the
      // same.
      EXPECT_EQ(22, static_cast<int>(e.status()));
    }
  }
}

}  // namespace

}  // namespace qar
