// The unit in which data is written: the blocks of one chunk at one stripe position.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "read/data_cache_block.h"

namespace qar {

// The blocks of one chunk that lie at one stripe position, one slot per block position: slot i holds
// the block whose blockIndex is stripeIndex * blockCount() + i, or nothing. A block with sizeInBlock
// 0 carries stored bytes only (read back to complete the stripe, to feed the parity) and nothing to
// write. Known to its users as StripeWriter::Stripe.
//
// Shares its blocks with their other holders. No lock: one thread at a time. coversPrefix with a
// prefix longer than the stripe is a fatal assertion; nothing throws.
struct WriteStripe {
  WriteStripe() = default;
  WriteStripe(uint32_t stripeIndex, uint32_t width) : stripeIndex(stripeIndex), blocks(width) {}

  uint32_t blockCount() const { return static_cast<uint32_t>(blocks.size()); }
  // No slot holds new data.
  bool isEmpty() const;
  // The new data covers the stripe's first prefixLength bytes without a gap.
  bool coversPrefix(uint64_t prefixLength) const;
  // Where the new data ends (exclusive), as a byte position in the chunk; the stripe's start when
  // it holds none.
  uint64_t dataEndPositionInChunk() const;

  // Index within the chunk, counted in stripes of this stripe's width.
  uint32_t stripeIndex = 0;
  std::vector<std::shared_ptr<DataCacheBlock>> blocks;
};

}  // namespace qar
