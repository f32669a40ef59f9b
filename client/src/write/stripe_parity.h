// What one erasure-coded stripe sends: its new data blocks and the parity over them, each with its CRC.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "read/block_buffer_pool.h"
#include "read/data_cache_block.h"
#include "write/write_stripe.h"

namespace qar {

// One block to send and the part that receives it.
struct OutgoingBlock {
  bool isParity = false;
  uint32_t partNumber = 0;  // data part k or parity part j
  std::shared_ptr<DataCacheBlock> block;
  uint32_t crc = 0;  // CRC-32C of the block's valid bytes
};

// The blocks of one stripe of N >= 2 data slots, in order: the data blocks with new data whose part
// has a holder (slot order), then the parity blocks of the parity parts with a holder (parity
// order). Parity is computed once over whole 64 KiB buffers, empty slots entering as the coder's zero
// block; each parity block (from `parityPool`, chunk index 0, block index N x stripeIndex) is
// overwritten whole, and only the range of the stripe that new data touch is sent of it. A stripe
// without new data sends nothing.
//
// `dataHolders` has N entries, `parityHolders` one per parity part up to the highest with a holder.
// Runs on the calling thread; shares the stripe's blocks. Throws std::bad_alloc; a block whose index
// does not belong to the stripe is a fatal assertion.
std::vector<OutgoingBlock> prepareErasureCodedStripe(const WriteStripe& stripe,
                                                     const std::vector<bool>& dataHolders,
                                                     const std::vector<bool>& parityHolders,
                                                     BlockBufferPool& parityPool);

}  // namespace qar
