// The master's answers about the chunks of one chunkserver file reader's file.
#pragma once

#include <chrono>
#include <cstdint>

#include "qar_common/core/clock.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/transient_map.h"
#include "read/stripe_reader.h"

namespace qar {

// The chunk information (id, version, locations) the master gave for chunks of one file, each kept
// for kLifetime. Has no lock: its owner's mutex guards it. The clock must outlive it. Throws
// std::bad_alloc only, and TransientMapException from at() for a chunk not kept (a broken invariant).
class ChunkLocations {
 public:
  static constexpr std::chrono::seconds kLifetime{10};

  explicit ChunkLocations(const Clock& clock) : infos_(kLifetime, clock) {}
  ChunkLocations(const ChunkLocations&) = delete;
  ChunkLocations& operator=(const ChunkLocations&) = delete;

  bool contains(uint32_t chunkIndex) const { return infos_.contains(chunkIndex); }
  const ChunkInfo& at(uint32_t chunkIndex) { return infos_.entryAt(chunkIndex).value; }
  // Keeps the answer about the chunk, in the place of what was kept, for a lifetime from now.
  const ChunkInfo& put(uint32_t chunkIndex, QarReadChunkResponse reply);
  void forget(uint32_t chunkIndex) { infos_.remove(chunkIndex); }
  void forgetAll();
  // Forgets the chunks that overlap the file's bytes [offset, end): a write there may make those
  // that did not exist, and moves those that did to a version of which a chunkserver that missed it
  // still holds the old one (a read of that one gets the bytes from before the write).
  void forgetOverlapping(uint64_t offset, uint64_t end, uint64_t chunkSize);
  void dropExpired() { infos_.removeExpiredItems(); }

 private:
  TransientMap<uint32_t, ChunkInfo> infos_;
};

}  // namespace qar
