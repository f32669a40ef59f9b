/*
 * Ties a block's buffer to its valid byte range and to the pool that counts the buffer. The pool
 * constructor or allocateFromPool acquires the buffer, expand copies bytes in and grows the range,
 * and releaseBuffer gives the buffer back from the destructor and from move assignment. Whenever a
 * counted buffer is held, pool_ must name the pool that counts it, or the release would go to the
 * wrong one.
 */
#include "read/data_cache_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.DataCacheBlock"});

}  // namespace

DataCacheBlock::DataCacheBlock(BlockBufferPool& pool, uint32_t chunkIndex, uint32_t blockIndex)
    : buffer(pool.acquireBlockBuffer()), chunkIndex(chunkIndex), blockIndex(blockIndex), pool_(&pool) {
  massert(buffer.isAllocated());
}

DataCacheBlock::DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex)
    : buffer(BlockBuffer::unallocated()), chunkIndex(chunkIndex), blockIndex(blockIndex) {}

// Whether a buffer is held decides about the release, not pool_: the source keeps its pool pointer
// and range, but its destructor finds no buffer to give back.
DataCacheBlock::DataCacheBlock(DataCacheBlock&& other) noexcept
    : Writable(),
      StatsCountable<DataCacheBlock>(std::move(other)),
      buffer(std::move(other.buffer)),
      chunkIndex(other.chunkIndex),
      blockIndex(other.blockIndex),
      offsetInBlock(other.offsetInBlock),
      sizeInBlock(other.sizeInBlock),
      pool_(other.pool_) {}

DataCacheBlock& DataCacheBlock::operator=(DataCacheBlock&& other) noexcept {
  if (this != &other) {
    // Has to come before pool_ is overwritten, so that the old buffer returns to the pool that
    // counted it.
    releaseBuffer();
    buffer = std::move(other.buffer);
    chunkIndex = other.chunkIndex;
    blockIndex = other.blockIndex;
    offsetInBlock = other.offsetInBlock;
    sizeInBlock = other.sizeInBlock;
    pool_ = other.pool_;
  }
  return *this;
}

DataCacheBlock::~DataCacheBlock() { releaseBuffer(); }

void DataCacheBlock::releaseBuffer() {
  if (!buffer.isAllocated()) {
    return;
  }
  if (pool_ != nullptr) {
    pool_->releaseBlockBuffer(std::move(buffer));
  } else {
    // No pool counts this buffer, so it is simply replaced and no count changes.
    buffer = BlockBuffer::unallocated();
  }
}

void DataCacheBlock::allocateFromPool(BlockBufferPool& pool) {
  massert(!buffer.isAllocated());
  buffer = pool.acquireBlockBuffer();
  pool_ = &pool;
}

bool DataCacheBlock::canExpand(uint32_t offsetInBlock, uint32_t sizeInBlock) const {
  // Summed in 64 bits, so that a range wrapping around 32 bits is refused too.
  if (uint64_t{offsetInBlock} + sizeInBlock > kQarBlockSize) {
    qarAssertionFailed(__FILE__, __LINE__, "offsetInBlock + sizeInBlock <= kQarBlockSize");
  }
  if (this->sizeInBlock == 0) {
    return true;
  }
  const uint32_t validEnd = this->offsetInBlock + this->sizeInBlock;
  // Both comparisons include equality, so adjacent ranges join. With [100, 200) valid, 200+50 is
  // accepted, while 201+10 would leave byte 200 as a hole.
  return offsetInBlock <= validEnd && offsetInBlock + sizeInBlock >= this->offsetInBlock;
}

void DataCacheBlock::expand(uint32_t offsetInBlock, uint32_t sizeInBlock, const void* data) {
  massert(canExpand(offsetInBlock, sizeInBlock));
  std::memcpy(buffer.data() + offsetInBlock, data, sizeInBlock);
  // The offset of an empty block says nothing about valid bytes and must stay out of the union:
  // from offset 0, a first range of 1000+9 would become [0, 1009) and include bytes never copied
  // in.
  if (this->sizeInBlock == 0) {
    this->offsetInBlock = offsetInBlock;
    this->sizeInBlock = sizeInBlock;
    return;
  }
  const uint32_t begin = std::min(this->offsetInBlock, offsetInBlock);
  const uint32_t end = std::max(this->offsetInBlock + this->sizeInBlock, offsetInBlock + sizeInBlock);
  this->offsetInBlock = begin;
  this->sizeInBlock = end - begin;
}

void DataCacheBlock::changePool(BlockBufferPool& pool) {
  massert(pool_ != nullptr);
  if (&pool == pool_) {
    return;
  }
  pool.takeOverBlockBuffer(*pool_);
  pool_ = &pool;
}

uint32_t DataCacheBlock::calculateCrc32(CrcPolynomial polynomial) const {
  return qarCrc32(data(), size(), polynomial);
}

}  // namespace qar
