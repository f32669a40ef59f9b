/*
 * Tracks the latest contiguous written range and, while caching is on, keeps its bytes in a deque
 * of block-sized entries. write extends or restarts the range, tryRead counts the reads that fall
 * wholly inside it, and checkUsage turns that count into switching the deque on or off. Both write
 * and tryRead reach the stored bytes through getBlock, which finds an entry by its distance from
 * the range's start, so range and deque have to change together.
 */
#include "write/recent_writes_cache.h"

#include <algorithm>
#include <cstring>

#include "qar_common/core/block_size.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

struct RecentWritesCacheStatistics {
  UsageStats::Counter& enableCount = UsageStats::getInstance().registerCounter("RecentWritesCache.enable-count");
  UsageStats::Counter& disableCount = UsageStats::getInstance().registerCounter("RecentWritesCache.disable-count");
  UsageStats::Counter& dropped = UsageStats::getInstance().registerCounter("RecentWritesCache.dropped");
  UsageStats::Counter& enabledHit = UsageStats::getInstance().registerCounter("RecentWritesCache.enabled.hit");
  UsageStats::Counter& disabledHit = UsageStats::getInstance().registerCounter("RecentWritesCache.disabled.hit");
  UsageStats::Counter& enabledMiss = UsageStats::getInstance().registerCounter("RecentWritesCache.enabled.miss");
};

// The object is never deleted, so the counters can still be reached while other static objects are
// being destroyed.
RecentWritesCacheStatistics& statistics() {
  static RecentWritesCacheStatistics* const gStatistics = new RecentWritesCacheStatistics;
  return *gStatistics;
}
// Registered before main, so that the counters are listed before first use.
[[maybe_unused]] const RecentWritesCacheStatistics& gRegistered = statistics();

uint64_t blockStart(uint64_t offset) { return offset - offset % kQarBlockSize; }

// The instance counters of the classes this file owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.RecentWritesCache",
    "objects.RecentWritesCache::Entry",
});

}  // namespace

RecentWritesCache::Entry::Entry(BlockBufferPool& pool, const Clock& clock) : block(pool, 0, 0), created(clock) {}

RecentWritesCache::RecentWritesCache(uint64_t sizeInBytes, BlockBufferPool& pool, const Clock& clock)
    : pool_(pool),
      clock_(clock),
      maxBlocks_((sizeInBytes + kQarBlockSize - 1) / kQarBlockSize),
      usagePeriod_(kUsagePeriod, clock) {
  massert(maxBlocks_ > 0);
}

void RecentWritesCache::resetRange() { cachedOffsetBegin_ = cachedOffsetEnd_ = 0; }

void RecentWritesCache::switchOn() {
  ++statistics().enableCount;
  cache_.emplace();
  // The range tracked while off has no entries behind it; keeping it would let tryRead look for
  // bytes that were never stored.
  resetRange();
  // Counting the switch-on as a use keeps a cache turned on by enableCaching, without any read,
  // from going off at the next period end.
  ++usageCount_;
}

void RecentWritesCache::checkUsage() {
  if (!cache_ && usageCount_ >= kEnablingReads) switchOn();
  if (usagePeriod_.expired()) {
    if (cache_ && usageCount_ == 0) {
      ++statistics().disableCount;
      cache_.reset();
      resetRange();
    }
    usageCount_ = 0;
    usagePeriod_.reset();
  }
}

void RecentWritesCache::enableCaching() {
  if (!cache_) switchOn();
}

void RecentWritesCache::dropFront() {
  cache_->pop_front();
  cachedOffsetBegin_ = blockStart(cachedOffsetBegin_ + kQarBlockSize);
  massert(cachedOffsetBegin_ <= cachedOffsetEnd_);
}

void RecentWritesCache::write(uint64_t offset, uint64_t size, const void* data) {
  checkUsage();
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint64_t capacity = maxBlocks_ * kQarBlockSize;
  if (size > capacity) {
    // Only the last bytes that fit are kept: with a capacity of 131,072, writing 196,608 bytes at
    // 1,611 continues as 131,072 bytes at 67,147.
    offset += size - capacity;
    bytes += size - capacity;
    size = capacity;
  }
  // This comes before the range check because dropping entries moves the range that the check
  // compares with.
  if (cache_) releaseExpiredResources();
  if (offset < cachedOffsetBegin_ || offset > cachedOffsetEnd_) {
    resetRange();
    // Entries are found by position, so the deque cannot hold a gap between the old range and the
    // new one.
    if (cache_) cache_->clear();
  }
  if (cache_) {
    while (size > 0) {
      // A piece ends at a block boundary at the latest: 100,000 bytes at 70,000 are copied as
      // 61,072 and then 38,928.
      const uint64_t piece = std::min<uint64_t>(size, kQarBlockSize - offset % kQarBlockSize);
      uint8_t* block = getBlock(offset);
      std::memcpy(block + offset % kQarBlockSize, bytes, piece);
      // The end moves only after the copy, so if getBlock throws, the range does not cover bytes
      // that were not stored.
      cachedOffsetEnd_ = std::max(cachedOffsetEnd_, offset + piece);
      offset += piece;
      bytes += piece;
      size -= piece;
    }
    return;
  }
  if (cachedOffsetBegin_ == cachedOffsetEnd_) {
    cachedOffsetBegin_ = offset;
    cachedOffsetEnd_ = offset + size;
  } else {
    cachedOffsetEnd_ = std::max(cachedOffsetEnd_, offset + size);
  }
  if (cachedOffsetEnd_ - cachedOffsetBegin_ > capacity) cachedOffsetBegin_ = cachedOffsetEnd_ - capacity;
}

bool RecentWritesCache::tryRead(uint64_t offset, uint64_t size, void* buffer) {
  if (cache_) releaseExpiredResources();
  if (offset >= cachedOffsetBegin_ && offset + size <= cachedOffsetEnd_) {
    ++usageCount_;
    if (cache_) {
      uint8_t* out = static_cast<uint8_t*>(buffer);
      while (size > 0) {
        const uint64_t piece = std::min<uint64_t>(size, kQarBlockSize - offset % kQarBlockSize);
        std::memcpy(out, getBlock(offset) + offset % kQarBlockSize, piece);
        offset += piece;
        out += piece;
        size -= piece;
      }
      ++statistics().enabledHit;
      return true;
    }
    ++statistics().disabledHit;
    // The read that reaches kEnablingReads switches caching on here but still misses, as nothing
    // has been stored yet.
    checkUsage();
    return false;
  }
  if (cache_) ++statistics().enabledMiss;
  checkUsage();
  return false;
}

void RecentWritesCache::dropCaches() {
  resetRange();
  if (cache_ && !cache_->empty()) {
    ++statistics().dropped;
    cache_->clear();
  }
}

// Entries are appended in order of creation, so the loop can stop at the first one young enough;
// an age of exactly 2 s still stays. Rewriting a block does not renew its age.
void RecentWritesCache::releaseExpiredResources() {
  if (!cache_) return;
  while (!cache_->empty() && cache_->front().created.elapsedTime() > kEntryLifetime) dropFront();
  if (cache_->empty()) resetRange();
}

uint8_t* RecentWritesCache::getBlock(uint64_t offset) {
  massert(cache_ != std::nullopt);
  if (cachedOffsetBegin_ == cachedOffsetEnd_) {
    massert(cache_->empty());
    cachedOffsetBegin_ = cachedOffsetEnd_ = offset;
    cache_->emplace_back(pool_, clock_);
    return cache_->back().block.buffer.data();
  }
  massert(offset >= cachedOffsetBegin_);
  massert(offset <= cachedOffsetEnd_);
  // With the range starting at 70,000, whose block starts at 65,536, offset 131,072 gives index 1.
  uint64_t blockIndex = (offset - blockStart(cachedOffsetBegin_)) / kQarBlockSize;
  massert(blockIndex <= cache_->size());
  if (blockIndex == cache_->size()) {
    cache_->emplace_back(pool_, clock_);
    // A range starting inside a block can span one block more than the capacity. The oldest entry
    // then goes, which shifts the others down by one, and the index with them.
    if (cache_->size() > maxBlocks_) {
      dropFront();
      --blockIndex;
    }
  }
  return (*cache_)[blockIndex].block.buffer.data();
}

}  // namespace qar
