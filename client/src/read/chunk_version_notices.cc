/*
 * Keeps a multimap from inode to listener pointers and calls the listeners of one inode while a
 * single mutex is held, so that removing and telling exclude each other.
 */
#include "read/chunk_version_notices.h"

namespace qar {

void ChunkVersionNotices::add(uint32_t inode, Listener& listener) {
  MutexLock lock(mutex_);
  listeners_.emplace(inode, &listener);
}

void ChunkVersionNotices::remove(uint32_t inode, Listener& listener) {
  MutexLock lock(mutex_);
  auto [begin, end] = listeners_.equal_range(inode);
  for (auto it = begin; it != end; ++it) {
    if (it->second == &listener) {
      // One entry goes per call: a listener added twice for the inode stays registered once.
      listeners_.erase(it);
      return;
    }
  }
}

void ChunkVersionNotices::versionMoved(uint32_t inode, const NewVersion& moved) {
  MutexLock lock(mutex_);
  auto [begin, end] = listeners_.equal_range(inode);
  for (auto it = begin; it != end; ++it) it->second->chunkVersionMoved(moved);
}

}  // namespace qar
