// Accounting of the 64 KiB block buffers of one purpose, over one shared reserve of idle buffers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qar_common/block_buffer.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/pool.h"

namespace qar {

// Hands out block buffers for one purpose (received data, write data, recently written data) and
// counts how many of them are in use; the memory itself comes from, and goes back to, a reserve of
// idle buffers shared by every pool of the client, so that memory one purpose gives back is reused by
// another. The
// reserve is a stack: the most recently returned buffer goes out first, with its old contents; a newly
// allocated one holds whatever the heap left there. Whoever fills a buffer writes every byte it lets
// others read.
//
// The limit is the owner's: the pool never enforces it (acquiring never blocks and never fails for
// want of room); owners compare it with the blocks in use. Whenever the count changes, the watch
// (if any) is set to the memory in use in MiB, rounded down; whenever it goes down, the space-freed
// condition (if any) is notified.
//
// Owns its count; the watch, the condition and the reserve are not owned and must outlive the pool.
// Any thread: one mutex guards the pool, and no operation holds it together with the reserve's.
// acquireBlockBuffer throws std::bad_alloc when memory runs out; handing back an empty buffer is a
// fatal assertion; nothing else throws.
class BlockBufferPool {
 public:
  // `watch` may be null.
  BlockBufferPool(WatchStats::Watch* watch, Pool<BlockBuffer>& reserve);
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  BlockBuffer acquireBlockBuffer();
  // Returns the memory to the reserve (which frees it when it keeps enough idle buffers already).
  void releaseBlockBuffer(BlockBuffer blockBuffer);
  // Moves the accounting of one buffer from `other` to this pool; no buffer moves. `other` must not
  // be this pool.
  void takeOverBlockBuffer(BlockBufferPool& other);

  void setLimit(uint64_t limit);
  uint64_t limit() const;
  // Notified (all waiters) whenever the count goes down; null clears it.
  void setSpaceFreedCondition(std::condition_variable* condition);
  // Whether the blocks in use are below the limit: the write cache's test for room.
  bool hasFreeSpace() const;
  uint64_t blocksInUse() const;

 private:
  // Under mutex_.
  void updateWatchLocked();

  mutable std::mutex mutex_;
  uint64_t blocksInUse_ = 0;
  uint64_t limit_ = 0;
  std::condition_variable* spaceFreed_ = nullptr;
  WatchStats::Watch* const watch_;
  Pool<BlockBuffer>& reserve_;
};

}  // namespace qar
