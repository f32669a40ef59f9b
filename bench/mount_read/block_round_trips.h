// The floor of a miss: one block straight from a chunkserver, as the client asks for it, on a bare
// loopback socket; and a FUSE file system whose threads make those round trips themselves. Any
// thread may call these; failures are said on stderr and returned, nothing throws.
#ifndef QAR_BENCH_MOUNT_READ_BLOCK_ROUND_TRIPS_H_
#define QAR_BENCH_MOUNT_READ_BLOCK_ROUND_TRIPS_H_

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "integration/bench_mount_support.h"
#include "testbed/chunkserver/chunk_messages.h"

namespace qar::bench::mount_read {

// The subject that reads blocks straight from a chunkserver (see blockRoundTrips).
constexpr const char* kBlockRoundTrip = "chunkserver block round trip";
// The subject whose FUSE threads make the block round trips (see fuse_blocks).
constexpr const char* kFuseBlockRoundTrip = "FUSE + block round trip";

// The blocks of the plain big file on one chunkserver: its port and, for every standard copy it holds
// of more than one whole block (the small files' chunks hold one), the chunk id, version and whole
// blocks written, found from its part files' names and lengths.
struct ChunkserverBlocks {
  struct Chunk {
    uint64_t chunkId = 0;
    uint32_t version = 0;
    uint32_t blocks = 0;
  };
  uint16_t port = 0;
  std::vector<Chunk> chunks;
};

constexpr size_t kBlockReplyBytes =
    8 + testbed::chunk_message::kReadDataLength + 8 + testbed::chunk_message::kReadStatusLength;

ChunkserverBlocks blocksOnChunkserver(const mount_test::ClusterProcess& cluster, size_t server);

// A socket connected to the chunkserver on `port` with Nagle off, or -1 (said on stderr).
int connectToChunkserver(uint16_t port);

// One round trip on `fd` for block `block` of `chunk`, the reply received into `reply`
// (kBlockReplyBytes) and the block's CRC checked: whether a whole block under its CRC came back.
bool fetchBlock(int fd, const ChunkserverBlocks::Chunk& chunk, uint32_t block, std::vector<uint8_t>& reply);

// One job of `count` round trips to random blocks picked by `seed`; `beforeClose` runs before its
// socket closes. Reads done, 0 on failure.
size_t blockRoundTripJob(
    const ChunkserverBlocks& where, size_t count, uint64_t seed,
    const std::function<void()>& beforeClose = [] {});

// `jobs` concurrent jobs of `count` round trips each; `allDone` runs once every job has done its
// reads, while their threads and connections are still there. Reads done by all, 0 if any failed.
size_t blockRoundTrips(
    const std::vector<ChunkserverBlocks>& where, size_t jobs, size_t count, uint64_t seed,
    const std::function<void()>& allDone = [] {});

namespace fuse_blocks {
// The blocks the FUSE threads read; set before the file system is mounted.
const ChunkserverBlocks*& where();
// A read as a FUSE operation: a block round trip by the FUSE thread on a socket of its own.
int read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*);
}  // namespace fuse_blocks

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_BLOCK_ROUND_TRIPS_H_
