/*
 * Makes one pass over the slots that feeds the coder, widens the range of new data and collects
 * the data blocks to send. A second pass adds an output block for each parity part with a holder,
 * the coder fills them all at once, and only then do they get their range and CRC.
 */
#include "write/stripe_parity.h"

#include <algorithm>

#include "qar_common/core/block_size.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/massert.h"
#include "qar_common/erasure_coding.h"

namespace qar {

std::vector<OutgoingBlock> prepareErasureCodedStripe(const WriteStripe& stripe,
                                                     const std::vector<bool>& dataHolders,
                                                     const std::vector<bool>& parityHolders,
                                                     BlockBufferPool& parityPool) {
  const uint32_t width = stripe.blockCount();
  massert(width >= 2 && dataHolders.size() == width);
  std::vector<OutgoingBlock> outgoing;
  outgoing.reserve(width + parityHolders.size());
  ErasureCoding coder(width);
  // Starts as an inverted range, so a stripe without new data ends with highestEnd at 0 and is
  // caught by the check after the loop.
  uint32_t lowestOffset = kQarBlockSize;
  uint32_t highestEnd = 0;
  for (uint32_t slot = 0; slot < width; ++slot) {
    const ChunkPart part = ChunkPart::getDataChunkPart(width, slot);
    const std::shared_ptr<DataCacheBlock>& block = stripe.blocks[slot];
    if (!block) {
      // The coder's own zeros: a recycled buffer would bring old contents into the parity.
      coder.addZeroBlock(part);
      continue;
    }
    massert(block->blockIndex / width == stripe.stripeIndex);
    // Blocks without new data enter the coder too, because parity covers the stored bytes of every
    // slot.
    coder.addBlock(part, block->buffer);
    if (block->sizeInBlock == 0) {
      continue;
    }
    lowestOffset = std::min(lowestOffset, block->offsetInBlock);
    highestEnd = std::max(highestEnd, block->offsetInBlock + block->sizeInBlock);
    // The range above already includes this slot: new data of a part without a holder is not sent
    // itself, but the parity must still carry it.
    if (dataHolders[slot]) {
      outgoing.push_back(OutgoingBlock{false, slot, block, block->calculateCrc32(CrcPolynomial::kCrc32C)});
    }
  }
  if (highestEnd <= lowestOffset) {
    return outgoing;  // no new data, so no range of parity to send
  }
  // Everything from this index on is parity, which the last loop relies on.
  const size_t firstParity = outgoing.size();
  for (uint32_t parity = 0; parity < parityHolders.size(); ++parity) {
    if (!parityHolders[parity]) {
      continue;
    }
    auto block = std::make_shared<DataCacheBlock>(parityPool, /*chunkIndex=*/0, width * stripe.stripeIndex);
    coder.addMissingBlock(ChunkPart::getParityChunkPart(width, static_cast<uint8_t>(parity)), block->buffer);
    // Moving the shared pointer leaves the block itself in place, so the buffer just given to the
    // coder stays valid. The CRC is 0 until the bytes exist.
    outgoing.push_back(OutgoingBlock{true, parity, std::move(block), 0});
  }
  if (outgoing.size() == firstParity) {
    return outgoing;
  }
  coder.calculateMissingParityBlocks();
  for (size_t i = firstParity; i < outgoing.size(); ++i) {
    DataCacheBlock& block = *outgoing[i].block;
    block.offsetInBlock = lowestOffset;
    block.sizeInBlock = highestEnd - lowestOffset;
    // Must follow both the parity calculation and the two range fields, since the CRC covers just
    // the valid bytes.
    outgoing[i].crc = block.calculateCrc32(CrcPolynomial::kCrc32C);
  }
  return outgoing;
}

}  // namespace qar
