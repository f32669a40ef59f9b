// One 64 KiB block of a chunk with its one valid byte range.
#pragma once

#include <cstdint>
#include <string>

#include "qar_common/block_buffer.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/stats_countable.h"
#include "read/block_buffer_pool.h"
#include "transport/writable.h"

namespace qar {

// A block of a chunk: its buffer, where it lies (chunk index in the file, block index in the chunk:
// data block b holds the chunk's bytes from b * kQarBlockSize on) and the one contiguous range of
// valid bytes in it, [offsetInBlock, offsetInBlock + sizeInBlock) (sizeInBlock 0: nothing valid).
// As a Writable it lets a packet writer send exactly the valid bytes from the buffer.
//
// Owns its buffer and gives it back, when destroyed, to the pool it is accounted to (`pool()`);
// every way of giving a block a buffer sets that pool. Move-only: the source keeps its indices and
// pool but no buffer. No lock: one owner at a time, or shared read-only once queued for sending.
// Misuse (a range past the block's end, expanding by a range that does not touch the valid one,
// giving a second buffer, changing the pool of a block without one) is a fatal assertion; acquiring
// a buffer throws std::bad_alloc when memory runs out.
class DataCacheBlock : public Writable, public StatsCountable<DataCacheBlock> {
 public:
  static std::string className() { return "DataCacheBlock"; }

  // With a buffer from `pool`, nothing valid yet.
  DataCacheBlock(BlockBufferPool& pool, uint32_t chunkIndex, uint32_t blockIndex);
  // Without a buffer and without a pool; allocateFromPool gives it one later.
  DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex);
  DataCacheBlock(DataCacheBlock&& other) noexcept;
  DataCacheBlock& operator=(DataCacheBlock&& other) noexcept;
  DataCacheBlock(const DataCacheBlock&) = delete;
  DataCacheBlock& operator=(const DataCacheBlock&) = delete;
  ~DataCacheBlock() override;

  void allocateFromPool(BlockBufferPool& pool);

  // The first valid byte and the number of valid bytes.
  const uint8_t* data() const override { return buffer.data() + offsetInBlock; }
  uint32_t size() const override { return sizeInBlock; }

  // Whether [offsetInBlock, offsetInBlock + sizeInBlock) may be merged into the valid range: an empty
  // block takes any range, otherwise the range must touch or overlap the valid one.
  bool canExpand(uint32_t offsetInBlock, uint32_t sizeInBlock) const;
  // Copies the bytes in at the offset (overwriting what they cover) and makes the valid range the
  // union of the old and the new one.
  void expand(uint32_t offsetInBlock, uint32_t sizeInBlock, const void* data);

  // Moves the accounting of the buffer to `pool` (the buffer stays here): a block read from
  // chunkservers can so be kept as write data. Changing to the block's own pool does nothing.
  void changePool(BlockBufferPool& pool);
  BlockBufferPool* pool() const { return pool_; }

  // Over the valid bytes only; throws NotImplementedException for an unknown polynomial.
  uint32_t calculateCrc32(CrcPolynomial polynomial) const;

  BlockBuffer buffer;
  uint32_t chunkIndex;
  uint32_t blockIndex;
  uint32_t offsetInBlock = 0;
  uint32_t sizeInBlock = 0;

 private:
  void releaseBuffer();

  BlockBufferPool* pool_ = nullptr;
};

}  // namespace qar
