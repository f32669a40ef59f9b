// The most recently written byte range of one file, kept so that it can be read back at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/timer.h"
#include "read/block_buffer_pool.h"
#include "read/data_cache_block.h"

namespace qar {

// Remembers the latest contiguous written range of one file (at most its capacity, rounded up to
// whole 64 KiB blocks) and switches itself on and off by use: while off it only tracks the range;
// once three reads fall into the range within one period it also keeps copies of what is written
// next, each block for at most 2 s; a whole period without such a read switches it off and frees
// its memory. Entries are aligned to file blocks: entry i holds the bytes from the block of the
// range's start plus i blocks.
//
// Owns its entries, whose buffers come from a pool of their own without limit. No lock: every call
// runs under the write cache's mutex. A capacity of 0 is a fatal assertion; copying into new entries
// throws std::bad_alloc when memory runs out.
class RecentWritesCache : public StatsCountable<RecentWritesCache> {
 public:
  static std::string className() { return "RecentWritesCache"; }

  static constexpr std::chrono::nanoseconds kUsagePeriod = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kEntryLifetime = std::chrono::seconds(2);
  // Reads into the range within a period that switch caching on.
  static constexpr uint64_t kEnablingReads = 3;

  struct Entry : public StatsCountable<Entry> {
    static std::string className() { return "RecentWritesCache::Entry"; }
    Entry(BlockBufferPool& pool, const Clock& clock);
    DataCacheBlock block;
    Timer created;
  };

  // `pool` (without limit, notification or watch; not counted against the write buffers' limit) and
  // `clock` must outlive the cache.
  RecentWritesCache(uint64_t sizeInBytes, BlockBufferPool& pool, const Clock& clock);

  void write(uint64_t offset, uint64_t size, const void* data);
  // True when the whole range was copied from entries; nothing is copied otherwise.
  bool tryRead(uint64_t offset, uint64_t size, void* buffer);
  // Forgets the range and drops every entry; caching stays on or off as it was.
  void dropCaches();
  // Drops entries older than their lifetime.
  void releaseExpiredResources();
  void enableCaching();

  bool isCaching() const { return cache_.has_value(); }
  uint64_t cachedOffsetBegin() const { return cachedOffsetBegin_; }
  uint64_t cachedOffsetEnd() const { return cachedOffsetEnd_; }
  size_t entryCount() const { return cache_ ? cache_->size() : 0; }
  uint64_t maxBlocks() const { return maxBlocks_; }

 private:
  void checkUsage();
  void switchOn();
  void resetRange();
  void dropFront();
  uint8_t* getBlock(uint64_t offset);

  BlockBufferPool& pool_;
  const Clock& clock_;
  uint64_t maxBlocks_;
  std::optional<std::deque<Entry>> cache_;
  uint64_t cachedOffsetBegin_ = 0;
  uint64_t cachedOffsetEnd_ = 0;
  Timeout usagePeriod_;
  uint64_t usageCount_ = 0;
};

}  // namespace qar
