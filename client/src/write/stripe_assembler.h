// Collects the blocks handed to a chunk writer, in any order, into stripes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "read/data_cache_block.h"
#include "write/write_stripe.h"

namespace qar {

// Builds stripes of a fixed width (the combined stripe size C) from blocks of one chunk and says
// when one is complete: a stripe is ready when it holds as many blocks as it can (C, fewer for the
// last stripe of the chunk), when a block of another stripe arrives, or when a second block for a
// filled slot arrives (which starts another stripe with the same index, to be written after the
// first).
//
// Owns its stripes; shares the blocks. No lock: one thread at a time. pickStripe without a stripe,
// and a block index outside the chunk, are fatal assertions; adding may throw std::bad_alloc.
class StripeAssembler {
 public:
  StripeAssembler(uint32_t combinedStripeSize, uint32_t blocksPerChunk);

  void addBlock(const std::shared_ptr<DataCacheBlock>& block);
  bool hasAnyStripe() const { return hasReadyStripe() || currentStripe_.has_value(); }
  bool hasReadyStripe() const { return !readyStripes_.empty(); }
  // The oldest ready stripe, else the current one (perhaps incomplete), which then leaves.
  WriteStripe pickStripe();

 private:
  void currentStripeIsReady();
  // How many blocks stripe `stripeIndex` holds when complete.
  uint32_t expectedBlocks(uint32_t stripeIndex) const;

  const uint32_t combinedStripeSize_;
  const uint32_t blocksPerChunk_;
  std::list<WriteStripe> readyStripes_;
  std::optional<WriteStripe> currentStripe_;
  uint32_t count_ = 0;
};

}  // namespace qar
