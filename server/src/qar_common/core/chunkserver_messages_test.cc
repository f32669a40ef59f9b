/*
 * Compares built chunkserver packets byte for byte with expected ones laid out by hand, and
 * decodes packets back into their fields. An expected packet is joined from fixed-width pieces in
 * the order type, length, version, fields. The length counts what follows the first 8 bytes, so a
 * complete packet is 8 bytes longer than its length says. For the two messages that carry block
 * data just the head is built, and its length also counts the data still to come. Refused packets
 * are checked by the full text of the exception.
 */
#include "qar_common/core/chunkserver_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/master_messages_test_util.h"

namespace qar {

namespace {

using catalogue_test::cat;
using catalogue_test::packet;
using catalogue_test::u16;
using catalogue_test::u32;
using catalogue_test::u64;
using catalogue_test::u8;
using wire_test::Bytes;
using wire_test::failureOf;

// No byte value occurs twice in these two constants, so a wrong byte order or swapped fields would
// change the expected bytes.
constexpr uint64_t kChunkId = 0x0102030405060708;
constexpr uint32_t kChunkVersion = 0x11121314;

Bytes bytesOf(const NetworkPacket& packet) { return Bytes(packet.data(), packet.data() + packet.size()); }

TEST(ChunkserverProtocolTest, ReadRequestOfAStandardCopyIs37Bytes) {
  const NetworkPacket request = cltocs::read::build(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart(),
                                                    /*readOffset=*/5 * kQarBlockSize, /*readSize=*/3 * kQarBlockSize,
                                                    /*acceptedCrcPolynomials=*/2u);
  // Blocks 5 to 7: offset 327,680 (0x50000), size 196,608 (0x30000).
  const Bytes expected = cat({u32(1200), u32(29), u32(1), u64(kChunkId), u32(kChunkVersion), u8(0x00),
                              u32(327680), u32(196608), u32(2)});
  // The length 29 is version 4, chunk id 8, chunk version 4, part 1 and three numbers of 4 bytes
  // each; type and length add 8.
  EXPECT_EQ(37u, request.size());
  EXPECT_EQ(expected, bytesOf(request));
}

TEST(ChunkserverProtocolTest, ReadRequestOfAPartThatNeedsTwoBytesIs38Bytes) {
  // Parity part 3 of a 12-part stripe: beyond the one-byte ids (stripes up to 10, parity 0 only).
  const ChunkPart parity3Of12 = ChunkPart::getParityChunkPart(12, 2);
  // The text counts parts from 1 and the factory from 0, so part number 2 reads as parity_3.
  ASSERT_EQ("ec_stripe_12_parity_3", parity3Of12.toString());
  const NetworkPacket request = cltocs::read::build(kChunkId, kChunkVersion, /*chunkPart=*/parity3Of12,
                                                    /*readOffset=*/0x20000u, /*readSize=*/0x70000u,
                                                    /*acceptedCrcPolynomials=*/2u);
  // 0x8C is the width 12 with bit 7 set, and 0x82 is part number 2 with the parity flag. The
  // second part byte raises the length from 29 to 30.
  const Bytes expected = cat({u32(1200), u32(30), u32(1), u64(kChunkId), u32(kChunkVersion), u8(0x8C), u8(0x82),
                              u32(0x20000), u32(0x70000), u32(2)});
  EXPECT_EQ(38u, request.size());
  EXPECT_EQ(expected, bytesOf(request));
}

TEST(ChunkserverProtocolTest, ReadRequestReadsBackFieldByField) {
  const NetworkPacket request = cltocs::read::build(kChunkId, kChunkVersion, ChunkPart::getDataChunkPart(4, 2),
                                                    /*readOffset=*/0xA0000u, /*readSize=*/0x30000u,
                                                    /*acceptedCrcPolynomials=*/2u);
  // The starting values all differ from the ones sent, so a field that deserialize left untouched
  // would fail its check.
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0, readOffset = 0, readSize = 0, acceptedCrcPolynomials = 0;
  ChunkPart chunkPart;
  cltocs::read::deserialize(request, chunkId, chunkVersion, chunkPart, readOffset, readSize, acceptedCrcPolynomials);
  EXPECT_EQ(kChunkId, chunkId);
  EXPECT_EQ(kChunkVersion, chunkVersion);
  EXPECT_EQ(ChunkPart::getDataChunkPart(4, 2), chunkPart);
  EXPECT_EQ(0xA0000u, readOffset);
  EXPECT_EQ(0x30000u, readSize);
  EXPECT_EQ(2u, acceptedCrcPolynomials);
}

TEST(ChunkserverProtocolTest, ReadStatusDecodes) {
  uint64_t chunkId = 0;
  QarStatus status = kOk;
  cstocl::readStatus::deserialize(packet(1201, 0, cat({u64(kChunkId), u8(5)})), chunkId, status);
  EXPECT_EQ(kChunkId, chunkId);
  EXPECT_EQ(QarStatus(5), status);
  // Built or laid out by hand, the packet is 8 + 4 + 8 + 1 = 21 bytes, which ties the constant to
  // both.
  EXPECT_EQ(kReadStatusPacketSize, cstocl::readStatus::build(kChunkId, /*status=*/QarStatus(5)).size());
  EXPECT_EQ(packet(1201, 0, cat({u64(kChunkId), u8(5)})).size(), kReadStatusPacketSize);
}

TEST(ChunkserverProtocolTest, ReadStatusDecoderRefusals) {
  struct Case {
    const char* what;
    NetworkPacket packet;
    std::string failure;
  };
  // Each packet departs from a good readStatus in a single respect, so the expected text shows
  // which check refused it. Surplus bytes are refused just like missing ones.
  const std::vector<Case> cases = {
      {"another type", packet(1202, 0, cat({u64(kChunkId), u8(0)})),
       "unexpected packet type #1202 while trying to deserialize cstocl::readStatus (#1201)"},
      {"another version", packet(1201, 1, cat({u64(kChunkId), u8(0)})), "expected packet version 0, got 1"},
      {"a byte too many", packet(1201, 0, cat({u64(kChunkId), u8(0), u8(9)})), "buffer longer than expected"},
      {"a byte short", packet(1201, 0, cat({u64(kChunkId)})), "can't deserialize, unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t chunkId = 0;
    QarStatus status = kOk;
    EXPECT_EQ(c.failure, failureOf([&] { cstocl::readStatus::deserialize(c.packet, chunkId, status); }));
  }
}

TEST(ChunkserverProtocolTest, StatusAtOrAbove73ReadsAs73) {
  uint64_t chunkId = 0;
  QarStatus status = kOk;
  // A status byte of 200 does not make the read fail; it is folded into 73.
  cstocl::readStatus::deserialize(packet(1201, 0, cat({u64(kChunkId), u8(200)})), chunkId, status);
  EXPECT_EQ(QarStatus(73), status);
}

TEST(ChunkserverProtocolTest, ReadDataHeadCountsTheBlockInItsLength) {
  // The first argument is the size of the data to follow and goes into the length alone: 28 +
  // 65,536 = 65,564. The 28 are version 4, chunk id 8 and four fields of 4 bytes, so the head
  // itself takes 36 bytes.
  const NetworkPacket head = cstocl::readData::buildHead(kQarBlockSize, kChunkId, /*readOffset=*/0x2A0000u,
                                                         /*readSize=*/kQarBlockSize, CrcPolynomial::kCrc32C,
                                                         /*crc=*/0xE3069283u);
  const Bytes expected = cat({u32(1202), u32(65564), u32(1), u64(kChunkId), u32(0x2A0000), u32(65536), u32(2),
                              u32(0xE3069283)});
  EXPECT_EQ(kReadDataHeadSize, head.size());
  EXPECT_EQ(expected, bytesOf(head));
  EXPECT_EQ(kReadDataLength, 65564u);

  uint64_t chunkId = 0;
  uint32_t readOffset = 0, readSize = 0, crc = 0;
  // Set to a polynomial other than the one sent, so that the check below proves it was read.
  CrcPolynomial crcPolynomial = CrcPolynomial::kCrc32;
  // The head is enough to decode the fields, although its length announces 65,536 bytes that are
  // not in the buffer.
  cstocl::readData::deserialize(head, chunkId, readOffset, readSize, crcPolynomial, crc);
  EXPECT_EQ(kChunkId, chunkId);
  EXPECT_EQ(0x2A0000u, readOffset);
  EXPECT_EQ(kQarBlockSize, readSize);
  EXPECT_EQ(CrcPolynomial::kCrc32C, crcPolynomial);
  EXPECT_EQ(0xE3069283u, crc);
}

TEST(ChunkserverProtocolTest, ReadDataHeadOfVersion2IsRefused) {
  // Apart from the version this is a well-formed version 1 head, so nothing else can cause the
  // refusal.
  const Bytes head = cat({u32(1202), u32(65564), u32(2), u64(kChunkId), u32(0), u32(65536), u32(2), u32(7)});
  uint64_t chunkId = 0;
  uint32_t readOffset = 0, readSize = 0, crc = 0;
  CrcPolynomial crcPolynomial = CrcPolynomial::kCrc32;
  EXPECT_EQ("expected packet version 1, got 2",
            failureOf([&] { cstocl::readData::deserialize(head, chunkId, readOffset, readSize, crcPolynomial, crc); }));
}

TEST(ChunkserverProtocolTest, WriteInitForAChainOfThreeListsTwoAddresses) {
  // The list is written as a 4-byte count and then 4 + 2 bytes for each address and port. The
  // length is thus 4 + 8 + 4 + 1 + 4 + 2 * 6 = 33.
  const std::vector<NetworkAddress> chain = {NetworkAddress(0x0A000001, 9422), NetworkAddress(0x0A000002, 9433)};
  const NetworkPacket init = cltocs::writeInit::build(kChunkId, kChunkVersion, ChunkPart::getDataChunkPart(3, 1), chain);
  // 20 + s + 12 with s = 1 (data part 1 of 3 has the one-byte id 3 * 11 + 2).
  const Bytes expected = cat({u32(1210), u32(33), u32(0), u64(kChunkId), u32(kChunkVersion), u8(35), u32(2),
                              u32(0x0A000001), u16(9422), u32(0x0A000002), u16(9433)});
  EXPECT_EQ(expected, bytesOf(init));
}

TEST(ChunkserverProtocolTest, WriteDataOf100BytesAtTheBlockEnd) {
  // Offset 65,436 plus 100 bytes ends exactly at 65,536, the end of the block. The fields and
  // version take 34 bytes, so the head is 8 + 34 = 42 bytes and the length 34 + 100 = 134.
  const NetworkPacket head = cltocs::writeData::buildHead(100, kChunkId, /*writeId=*/0x21222324u, /*blockInPart=*/7,
                                                          /*offsetInBlock=*/65436u, /*size=*/100u,
                                                          CrcPolynomial::kCrc32C, /*crc=*/0x31323334u);
  const Bytes expected = cat({u32(1212), u32(134), u32(1), u64(kChunkId), u32(0x21222324), u16(7), u32(65436),
                              u32(100), u32(2), u32(0x31323334)});
  EXPECT_EQ(42u, head.size());
  EXPECT_EQ(expected, bytesOf(head));
}

TEST(ChunkserverProtocolTest, WriteStatusDecodesAndNamesItselfOnAWrongType) {
  uint64_t chunkId = 0;
  uint32_t writeId = 0;
  QarStatus status = kOk;
  cstocl::writeStatus::deserialize(packet(1211, 0, cat({u64(kChunkId), u32(0x41424344), u8(8)})), chunkId, writeId,
                                   status);
  EXPECT_EQ(kChunkId, chunkId);
  EXPECT_EQ(0x41424344u, writeId);
  EXPECT_EQ(QarStatus(8), status);
  // 8 for type and length, 4 for the version, then 8 + 4 + 1 for the fields.
  EXPECT_EQ(25u, packet(1211, 0, cat({u64(kChunkId), u32(0x41424344), u8(8)})).size());
  EXPECT_EQ("unexpected packet type #1201 while trying to deserialize cstocl::writeStatus (#1211)",
            failureOf([&] {
              // The body has the layout of a writeStatus, so the type alone is wrong, and the
              // message must name both types.
              cstocl::writeStatus::deserialize(packet(1201, 0, cat({u64(kChunkId), u32(1), u8(0)})), chunkId,
                                               writeId, status);
            }));
}

TEST(ChunkserverProtocolTest, WriteEndAndCrcMismatch) {
  // Version and chunk id make up the 12 bytes of length.
  EXPECT_EQ(cat({u32(1213), u32(12), u32(0), u64(kChunkId)}), bytesOf(cltocs::writeEnd::build(kChunkId)));
  EXPECT_EQ(cat({u32(1214), u32(17), u32(0), u64(kChunkId), u32(kChunkVersion), u8(0)}),
            bytesOf(cltocs::crcMismatch::build(kChunkId, kChunkVersion, ChunkPart::getStandardChunkPart())));
  // The two-byte part makes this one byte longer than the standard copy's packet above: 4 + 8 + 4
  // + 2 = 18.
  EXPECT_EQ(cat({u32(1214), u32(18), u32(0), u64(kChunkId), u32(kChunkVersion), u8(0x8C), u8(0x82)}),
            bytesOf(cltocs::crcMismatch::build(kChunkId, kChunkVersion, ChunkPart::getParityChunkPart(12, 2))));
}

}  // namespace

}  // namespace qar
