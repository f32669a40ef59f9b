#include "write/write_cache.h"

#include "qar_common/core/watch_stats.h"

namespace qar {

BlockBufferPool& WriteCache::getBlockBufferPool() {
  // Never destroyed: blocks may give their buffers back during static destruction.
  static BlockBufferPool* const gPool =
      new BlockBufferPool(&WatchStats::getInstance().registerWatch(kOccupiedCacheWatch));
  return *gPool;
}

}  // namespace qar
