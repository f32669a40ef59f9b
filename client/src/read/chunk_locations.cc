#include "read/chunk_locations.h"

#include <utility>

#include "read/byte_ranges.h"

namespace qar {

const ChunkInfo& ChunkLocations::put(uint32_t chunkIndex, QarReadChunkResponse reply) {
  infos_.remove(chunkIndex);
  infos_.insert(chunkIndex, ChunkInfo{reply.chunkId, reply.chunkVersion, std::move(reply.locations)});
  return at(chunkIndex);
}

void ChunkLocations::forgetAll() {
  infos_.removeIf([](uint32_t, const ChunkInfo&) { return true; });
}

void ChunkLocations::forgetOverlapping(uint64_t offset, uint64_t end, uint64_t chunkSize) {
  // Walks the entries, not the chunk indexes of the range: a range to the end of the file spans 2^34
  // chunks of 64 MiB.
  const uint64_t firstChunk = offset / chunkSize;
  const uint64_t endChunk = divideRoundingUp(end, chunkSize);
  infos_.removeIf([&](uint32_t index, const ChunkInfo&) { return index >= firstChunk && index < endChunk; });
}

}  // namespace qar
