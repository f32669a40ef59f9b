/*
 * Converts chunk parts to and from their one- or two-byte wire form and computes how much of a
 * chunk a part holds. The serialized size and the writer both ask canSerializeIntoSingleByte, so
 * they agree on the form. The reader picks the form from bit 7 of the first byte and checks the
 * value before it replaces the object. The two size methods deal blocks out to the data parts in
 * turn and give parity as much as data part 0.
 */
#include "qar_common/core/chunk_part.h"

#include <algorithm>

#include "qar_common/core/massert.h"
#include "qar_common/core/serialization.h"

namespace qar {

namespace {

// The legacy one-byte id: 0 for the standard part, 11 * N for parity part 0 and 11 * N + k + 1 for
// data part k of an N-part stripe (2 <= N <= 10).
constexpr uint8_t kIdStride = 11;
constexpr uint8_t kMaxSingleByteStripe = 10;

}  // namespace

ChunkPart::ChunkPart(uint8_t chunkPartId) {
  massert(isValidChunkPartId(chunkPartId));
  if (chunkPartId == 0) {
    // The member defaults already describe it; dividing 0 by the stride would give width 0
    // instead.
    return;  // the standard part
  }
  // For 35 the quotient 3 and the remainder 2 give data part 1 of 3; 33 leaves no remainder and
  // gives parity part 0 of 3.
  blocksInStripe_ = chunkPartId / kIdStride;
  const uint8_t remainder = chunkPartId % kIdStride;
  part_ = remainder == 0 ? kParityFlag : static_cast<uint8_t>(remainder - 1);
}

ChunkPart::ChunkPart(uint8_t blocksInStripe, bool isParity, uint8_t partNumber)
    : blocksInStripe_(blocksInStripe), part_(static_cast<uint8_t>((isParity ? kParityFlag : 0) | partNumber)) {
  // Bit 7 of part_ is the parity flag, so a number of 128 or more would turn a data part into a
  // parity part.
  massert(partNumber < 128);
}

ChunkPart ChunkPart::getDataChunkPart(uint8_t blocksInStripe, uint8_t partNumber) {
  massert(blocksInStripe >= goal_limits::kMinDataParts && blocksInStripe <= goal_limits::kMaxDataParts);
  massert(partNumber < blocksInStripe);
  return ChunkPart(blocksInStripe, false, partNumber);
}

ChunkPart ChunkPart::getParityChunkPart(uint8_t blocksInStripe, uint8_t partNumber) {
  massert(blocksInStripe >= goal_limits::kMinDataParts && blocksInStripe <= goal_limits::kMaxDataParts);
  massert(partNumber < goal_limits::kMaxParityParts);
  return ChunkPart(blocksInStripe, true, partNumber);
}

bool ChunkPart::isValidChunkPartId(uint8_t chunkPartId) {
  if (chunkPartId == 0) {
    return true;
  }
  // The remainder is k + 1 and may therefore equal the width: 24 = 2 * 11 + 2 is data part 1 of 2,
  // while 25 leaves 3 and is refused.
  return chunkPartId >= 2 * kIdStride && chunkPartId <= kMaxSingleByteStripe * kIdStride + kMaxSingleByteStripe &&
         chunkPartId % kIdStride <= chunkPartId / kIdStride;
}

bool ChunkPart::isValid() const {
  if (blocksInStripe_ == 1) {
    return true;  // a standard copy; the part byte is not looked at
  }
  if (blocksInStripe_ < goal_limits::kMinDataParts || blocksInStripe_ > goal_limits::kMaxDataParts) {
    return false;
  }
  return isErasureParity() ? partNumber() < goal_limits::kMaxParityParts : partNumber() < blocksInStripe_;
}

uint8_t ChunkPart::dataPartNumber() const {
  massert(isErasureData());
  return partNumber();
}

uint8_t ChunkPart::parityPartNumber() const {
  massert(isErasureParity());
  return partNumber();
}

bool ChunkPart::canSerializeIntoSingleByte() const {
  if (isStandard()) {
    return true;
  }
  if (blocksInStripe_ > kMaxSingleByteStripe) {
    return false;
  }
  // Width 0 is neither data nor parity; testing isErasureParity first keeps the assertion in
  // parityPartNumber from firing for it.
  return isErasureData() || (isErasureParity() && parityPartNumber() == 0);
}

uint8_t ChunkPart::chunkPartId() const {
  massert(canSerializeIntoSingleByte());
  if (isStandard()) {
    return 0;
  }
  // The largest id is 10 * 11 + 9 + 1 = 120, which leaves bit 7 clear for telling the two wire
  // forms apart.
  const uint8_t base = static_cast<uint8_t>(blocksInStripe_ * kIdStride);
  return isErasureParity() ? base : static_cast<uint8_t>(base + dataPartNumber() + 1);
}

uint32_t ChunkPart::getNumberOfBlocks(uint32_t blocks) const {
  massert(blocksInStripe_ != 0);
  if (isStandard()) {
    return blocks;
  }
  // In 32 bits, n + width - 1 could wrap for counts near the top of the range.
  const uint64_t n = blocks;
  const uint64_t width = blocksInStripe_;
  if (isErasureParity()) {
    return static_cast<uint32_t>((n + width - 1) / width);
  }
  // For 14 blocks in 4 data parts this is (17 - k) / 4, that is 4, 4, 3 and 3.
  return static_cast<uint32_t>((n + width - 1 - dataPartNumber()) / width);
}

uint32_t ChunkPart::getPartLength(uint32_t length) const {
  massert(blocksInStripe_ != 0);
  if (isStandard()) {
    return length;
  }
  // Whole stripes give every part a block each; only the last, partial stripe is shared out. The
  // clamp applies to that tail alone: clamping base + tail would cut every part at one block.
  const int64_t width = blocksInStripe_;
  const int64_t fullStripes = length / (width * kBlockSize);
  const int64_t base = fullStripes * kBlockSize;
  const int64_t rest = static_cast<int64_t>(length) - width * base;
  // The tail can go negative, hence the signed type: 100,000 bytes in 3 parts give 100,000, 34,464
  // and -31,072, clamped to 65,536, 34,464 and 0.
  const int64_t tail = isErasureParity() ? rest : rest - static_cast<int64_t>(dataPartNumber()) * kBlockSize;
  return static_cast<uint32_t>(base + std::clamp<int64_t>(tail, 0, kBlockSize));
}

std::string ChunkPart::toString() const {
  if (isStandard()) {
    return "standard";
  }
  const std::string stripe = "ec_stripe_" + std::to_string(blocksInStripe_);
  if (isErasureParity()) {
    return stripe + "_parity_" + std::to_string(parityPartNumber() + 1);
  }
  return stripe + "_data_" + std::to_string(dataPartNumber() + 1);
}

void ChunkPart::serialize(uint8_t** destination) const {
  if (canSerializeIntoSingleByte()) {
    ::qar::serialize(destination, chunkPartId());
  } else {
    ::qar::serialize(destination, static_cast<uint8_t>(blocksInStripe_ | kTwoByteFormFlag));
    ::qar::serialize(destination, part_);
  }
}

void ChunkPart::deserialize(const uint8_t** source, uint32_t& bytesLeftInBuffer) {
  uint8_t first;
  ::qar::deserialize(source, bytesLeftInBuffer, first);
  if (first & kTwoByteFormFlag) {
    uint8_t part;
    ::qar::deserialize(source, bytesLeftInBuffer, part);
    // Filled aside, so that a refused value leaves *this unchanged.
    ChunkPart twoByte;
    twoByte.blocksInStripe_ = first & static_cast<uint8_t>(~kTwoByteFormFlag);
    twoByte.part_ = part;
    // Widths, data indexes and parity indexes beyond the limits would divide by zero or index past
    // tables sized by them further on.
    if (!twoByte.isValid()) {
      throw IncorrectDeserializationException("unknown chunk part: " + std::to_string(first) + " " +
                                              std::to_string(part));
    }
    *this = twoByte;
    return;
  }
  // Tested before the constructor runs, because its massert would stop the program where bad input
  // should just throw.
  if (!isValidChunkPartId(first)) {
    throw IncorrectDeserializationException("unknown chunk part id: " + std::to_string(first));
  }
  *this = ChunkPart(first);
}

void PrintTo(const ChunkPart& part, std::ostream* out) {
  *out << part.toString();
}

}  // namespace qar
