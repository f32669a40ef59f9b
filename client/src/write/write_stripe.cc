/*
 * Answers, from the valid ranges of a stripe's blocks, whether the stripe holds new data, whether
 * that data covers its start without a gap, and where it ends in the chunk.
 */
#include "write/write_stripe.h"

#include "qar_common/core/block_size.h"
#include "qar_common/core/massert.h"

namespace qar {

bool WriteStripe::isEmpty() const {
  for (const std::shared_ptr<DataCacheBlock>& block : blocks) {
    if (block && block->sizeInBlock > 0) {
      return false;
    }
  }
  return true;
}

bool WriteStripe::coversPrefix(uint64_t prefixLength) const {
  massert(prefixLength <= blocks.size() * kQarBlockSize);
  uint64_t remaining = prefixLength;
  for (size_t slot = 0; slot < blocks.size() && remaining > 0; ++slot) {
    const std::shared_ptr<DataCacheBlock>& block = blocks[slot];
    if (!block || block->offsetInBlock != 0) {
      return false;
    }
    // The last block needed may be partial: for 131,172 bytes, two full blocks leave 100, which a
    // third block with bytes 0 to 99 meets.
    if (block->sizeInBlock >= remaining) {
      return true;
    }
    // A short block leaves a gap before the next slot.
    if (block->sizeInBlock != kQarBlockSize) {
      return false;
    }
    remaining -= kQarBlockSize;
  }
  return remaining == 0;
}

uint64_t WriteStripe::dataEndPositionInChunk() const {
  for (auto slot = blocks.rbegin(); slot != blocks.rend(); ++slot) {
    const std::shared_ptr<DataCacheBlock>& block = *slot;
    if (block && block->sizeInBlock > 0) {
      return uint64_t{block->blockIndex} * kQarBlockSize + block->offsetInBlock + block->sizeInBlock;
    }
  }
  return uint64_t{stripeIndex} * blockCount() * kQarBlockSize;
}

}  // namespace qar
