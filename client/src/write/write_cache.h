// The write-buffer pool: the one pool every 64 KiB buffer on its way to the chunkservers is taken from.
#pragma once

#include "read/block_buffer_pool.h"

namespace qar {

// Only the write-buffer pool so far; the cache of written data will be built around it.
//
// The pool counts the write cache's blocks, the blocks chunk writers make and the stripe writers'
// parity buffers. It never blocks and never fails on its limit: the limit is the write cache's
// admission rule alone, so that a writeback, a truncation or a parity calculation already under way
// always gets its buffers. Its watch "WriteCache.occupied-cache-MiB" reads the buffers in use / 16.
// Any thread.
class WriteCache {
 public:
  static constexpr const char* kOccupiedCacheWatch = "WriteCache.occupied-cache-MiB";

  // Made on the first call (from whichever user comes first) and kept until the process ends.
  static BlockBufferPool& getBlockBufferPool();
};

}  // namespace qar
