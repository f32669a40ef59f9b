// A fetched 64 KiB block that a chunkserver file reader keeps until readers have copied it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "qar_common/core/block_size.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/timeout.h"
#include "read/data_cache_block.h"
#include "read/map_with_order.h"
#include "read/range_coverage.h"

namespace qar {

// A block taken over from a stripe, the record of which of its bytes were copied out, and its expiry
// (kLifetime after it was made, on the given clock). Making one from a block counts
// "FileReaderQar.blocks.fetched"; destroying one that still owns its buffer counts
// "FileReaderQar.blocks.used" when some bytes were copied out, else "FileReaderQar.blocks.unused".
// A moved-from block owns no buffer and counts nothing.
//
// Move-only; no lock: its owner (the file reader) guards the record and the expiry. The bytes never
// change once it is made, so that copyBytes may run on any threads at once, with or without that
// guard. The file reader holds it through a std::shared_ptr and a read copies out through a share of
// its own, so that an invalidation, a length refresh, the no-caching clear, the expiry or eviction may
// drop the block from the reader while a thread copies out of it: the share keeps it alive until the
// copy ends, and the bytes copied were the file's when the read started, as for any read that races a
// write. Such a copy is recorded into this block, not into one fetched again under the same key. The
// clock must outlive it. Copying out beyond the block is a fatal assertion; recording a copy (recordCopied)
// may throw std::bad_alloc, and nothing else throws.
class PrefetchedBlock {
 public:
  // How long a block that nobody reads is kept.
  static constexpr std::chrono::seconds kLifetime{2};

  explicit PrefetchedBlock(DataCacheBlock&& block, const Clock& clock = realClock());
  PrefetchedBlock(PrefetchedBlock&& other) noexcept = default;
  PrefetchedBlock& operator=(PrefetchedBlock&&) = delete;
  PrefetchedBlock(const PrefetchedBlock&) = delete;
  PrefetchedBlock& operator=(const PrefetchedBlock&) = delete;
  ~PrefetchedBlock();

  // Copies `size` bytes of the block's valid data, from `offset` on, to `destination`; records
  // nothing, so that an owner copies without its lock and records under it (the block's bytes never
  // change once it is made, its record does). offset + size must not exceed kQarBlockSize.
  void copyBytes(uint32_t offset, uint32_t size, uint8_t* destination) const;
  // Records `size` bytes from `offset` on as copied out.
  void recordCopied(uint32_t offset, uint32_t size) { coverage.cover(offset, size); }

  // Whether every byte of the block has been copied out.
  bool isReadEntirely() const { return coverage.isCoveredEntirely(); }
  bool expired() const { return expiry.expired(); }

  DataCacheBlock block;
  RangeCoverage coverage{kQarBlockSize};
  Timeout expiry;
};

// (chunk index, block index in the chunk).
using PrefetchedBlockKey = std::pair<uint32_t, uint32_t>;
// The blocks a file reader holds, shared so that a read copies out of one with the reader's lock
// released.
using PrefetchedBlocks = MapWithOrder<PrefetchedBlockKey, std::shared_ptr<PrefetchedBlock>>;

// Records `size` bytes from `offset` on as copied out of `block`, a share of the block that `held`
// kept under `key` when the copy was taken, and erases the block once it is read entirely. The record
// goes into `block` even when it was dropped meanwhile, so that it still counts as used; the entry is
// erased only while it is still `block`: one fetched again under `key` since has had nothing copied
// out of it. The caller holds the lock that guards `held` and the block's record. May throw
// std::bad_alloc (from the record), with nothing erased then.
void recordCopiedOut(PrefetchedBlocks& held, const PrefetchedBlockKey& key,
                     const std::shared_ptr<PrefetchedBlock>& block, uint32_t offset, uint32_t size);

}  // namespace qar
