#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace qar {

namespace goal_limits {
constexpr uint32_t kMinDataParts = 2;
constexpr uint32_t kMaxDataParts = 21;
constexpr uint32_t kMaxParityParts = 4;
}  // namespace goal_limits

// Which part of a chunk one copy holds: the standard copy (the whole chunk), data part k of an
// erasure-coded stripe of N data parts (block b of the chunk is held by data part b mod N), or
// parity part k (k < 4) of such a stripe. Two bytes: `blocksInStripe` (1 for the standard copy)
// and the part byte (bit 7 the parity flag, bits 0-6 the part number).
//
// On the wire it takes one byte when the legacy one-byte id can say it (the standard copy, the data
// parts and parity part 0 of stripes of up to 10 data parts) and two bytes otherwise.
//
// A plain value; any thread. The reader throws IncorrectDeserializationException for ids and
// two-byte values that name no valid part, so a value read from the wire always satisfies the
// preconditions below; breaking one is a programming error that stops the program.
class ChunkPart {
 public:
  static constexpr uint32_t kBlockSize = 65536;
  static constexpr uint32_t kMinSerializedSize = 1;

  // The standard part.
  constexpr ChunkPart() = default;
  // From a one-byte id; requires isValidChunkPartId(chunkPartId).
  explicit ChunkPart(uint8_t chunkPartId);
  // From its fields as they are; partNumber < 128.
  ChunkPart(uint8_t blocksInStripe, bool isParity, uint8_t partNumber);

  static ChunkPart getStandardChunkPart() { return ChunkPart(); }
  // kMinDataParts <= blocksInStripe <= kMaxDataParts and partNumber < blocksInStripe.
  static ChunkPart getDataChunkPart(uint8_t blocksInStripe, uint8_t partNumber);
  // Same stripe widths, partNumber < kMaxParityParts.
  static ChunkPart getParityChunkPart(uint8_t blocksInStripe, uint8_t partNumber);

  // 0, or 22..120 with (id mod 11) <= (id div 11): 64 of the 256 byte values.
  static bool isValidChunkPartId(uint8_t chunkPartId);

  uint8_t blocksInStripe() const { return blocksInStripe_; }
  bool isStandard() const { return blocksInStripe_ == 1; }
  bool isErasure() const { return blocksInStripe_ > 1; }
  bool isErasureData() const { return isErasure() && (part_ & kParityFlag) == 0; }
  bool isErasureParity() const { return isErasure() && (part_ & kParityFlag) != 0; }
  uint8_t dataPartNumber() const;    // requires isErasureData()
  uint8_t parityPartNumber() const;  // requires isErasureParity()
  uint8_t chunkPartId() const;       // requires canSerializeIntoSingleByte()
  bool canSerializeIntoSingleByte() const;

  // How many of the chunk's `blocks` blocks this part holds.
  uint32_t getNumberOfBlocks(uint32_t blocks) const;
  // How many of the chunk's `length` bytes this part holds.
  uint32_t getPartLength(uint32_t length) const;

  // blocksInStripe in the high byte, the part byte in the low one (257 for the standard part).
  uint16_t hash() const { return static_cast<uint16_t>((blocksInStripe_ << 8) | part_); }

  // "standard", "ec_stripe_<N>_data_<k+1>" or "ec_stripe_<N>_parity_<k+1>".
  std::string toString() const;

  uint32_t serializedSize() const { return canSerializeIntoSingleByte() ? 1 : 2; }
  void serialize(uint8_t** destination) const;
  void deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer);

  bool operator==(const ChunkPart& other) const { return hash() == other.hash(); }
  bool operator<(const ChunkPart& other) const { return hash() < other.hash(); }

 private:
  static constexpr uint8_t kParityFlag = 0x80;
  static constexpr uint8_t kTwoByteFormFlag = 0x80;

  // Whether a two-byte value read from the wire names a part the rest of the client can handle.
  bool isValid() const;
  uint8_t partNumber() const { return part_ & static_cast<uint8_t>(~kParityFlag); }

  uint8_t blocksInStripe_ = 1;
  uint8_t part_ = 1;
};

void PrintTo(const ChunkPart& part, std::ostream* out);

}  // namespace qar
