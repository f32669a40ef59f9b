// The news, from this client's write-backs to its chunkserver readers, that a chunk moved to a new
// version.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// Tells the chunkserver readers of a file that a write-back of this client took a chunk's lock, so
// that none of them reads the chunk again with the version or the locations it knew before: a
// chunkserver that missed the new version still serves the old one to whoever asks for it (the read
// path's README, "Invalidation by a write").
//
// Owns nothing: listeners add themselves and remove themselves before they go. Any thread. A listener
// is told under the notices' mutex, so that one that removes itself is never told afterwards; it must
// take no lock that is held while a listener is added or removed, and never waits long. Throws
// std::bad_alloc only.
class ChunkVersionNotices {
 public:
  // What a write-back's lock made of a chunk: the id (a lock may give the chunk a new one) and the
  // version that a reader must be told of from then on.
  struct NewVersion {
    uint32_t chunkIndex = 0;
    uint64_t chunkId = 0;
    uint32_t version = 0;
  };

  class Listener {
   public:
    virtual void chunkVersionMoved(const NewVersion& moved) = 0;

   protected:
    ~Listener() = default;
  };

  ChunkVersionNotices() = default;
  ChunkVersionNotices(const ChunkVersionNotices&) = delete;
  ChunkVersionNotices& operator=(const ChunkVersionNotices&) = delete;

  void add(uint32_t inode, Listener& listener) EXCLUDES(mutex_);
  void remove(uint32_t inode, Listener& listener) EXCLUDES(mutex_);
  // Tells every listener of the file; returns at once when it has none.
  void versionMoved(uint32_t inode, const NewVersion& moved) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::unordered_multimap<uint32_t, Listener*> listeners_ GUARDED_BY(mutex_);
};

}  // namespace qar
