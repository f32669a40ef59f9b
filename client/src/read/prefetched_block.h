// A fetched 64 KiB block that a chunkserver file reader keeps until readers have copied it out.
#pragma once

#include <chrono>
#include <cstdint>

#include "qar_common/core/block_size.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/timeout.h"
#include "read/data_cache_block.h"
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
// clock must outlive it. Copying out beyond the block is a fatal assertion; recording a copy (copyData,
// recordCopied) may throw std::bad_alloc, and nothing else throws.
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

  // Copies `size` bytes of the block's valid data, from `offset` on, to `destination` and records
  // them as copied out. offset + size must not exceed kQarBlockSize.
  void copyData(uint32_t offset, uint32_t size, uint8_t* destination);
  // The two halves of copyData, for an owner that copies without its lock and records under it: the
  // block's bytes never change once it is made, its record does.
  void copyBytes(uint32_t offset, uint32_t size, uint8_t* destination) const;
  void recordCopied(uint32_t offset, uint32_t size) { coverage.cover(offset, size); }

  // Whether every byte of the block has been copied out.
  bool isReadEntirely() const { return coverage.isCoveredEntirely(); }
  bool expired() const { return expiry.expired(); }

  DataCacheBlock block;
  RangeCoverage coverage{kQarBlockSize};
  Timeout expiry;
};

}  // namespace qar
