// A run of consecutive blocks of one chunk, as the stripe reader hands them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/stats_countable.h"
#include "read/data_cache_block.h"

namespace qar {

// Blocks of one chunk with consecutive block indices, in ascending order: one block of a standard
// copy, or the data blocks of one erasure-coded stripe (read or rebuilt alike; never parity).
// Consumers take the blocks from the front.
//
// Owns its blocks. Movable; no lock: owned by one thread at a time. Appending a block that does not
// continue the last one, and taking from or asking an empty stripe, are fatal assertions; append may
// throw std::bad_alloc.
class Stripe : public StatsCountable<Stripe> {
 public:
  static std::string className() { return "Stripe"; }

  // The most data parts of a stripe: room a stripe reader reserves before filling one.
  static constexpr size_t kMaxBlocks = 21;

  Stripe() = default;
  Stripe(Stripe&&) noexcept = default;
  Stripe& operator=(Stripe&&) noexcept = default;

  void reserve(size_t blockCount) { blocks_.reserve(blockCount); }

  // The block must have the chunk index of the last one and the next block index.
  void append(DataCacheBlock block);
  DataCacheBlock removeFront();
  DataCacheBlock removeBack();
  uint32_t firstBlockIndex() const;
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }

  // In order, for owners that set the blocks' chunk index (the stripe reader leaves it 0).
  std::vector<DataCacheBlock>::iterator begin() { return blocks_.begin(); }
  std::vector<DataCacheBlock>::iterator end() { return blocks_.end(); }
  std::vector<DataCacheBlock>::const_iterator begin() const { return blocks_.begin(); }
  std::vector<DataCacheBlock>::const_iterator end() const { return blocks_.end(); }
  DataCacheBlock& operator[](size_t index) { return blocks_[index]; }
  const DataCacheBlock& operator[](size_t index) const { return blocks_[index]; }

 private:
  std::vector<DataCacheBlock> blocks_;
};

}  // namespace qar
