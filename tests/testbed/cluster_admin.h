// What a cluster's master side asks of its chunkservers when they run in processes of their own:
// hold a seeded chunk, make a chunk's new version before anything is written to it, copy a chunk
// a snapshot shared, forget a chunk, list what it holds (when it comes back), copy a chunk from
// another chunkserver. A master has its chunkservers do the same; here it is a small request of
// the testbed's own on the chunkserver's port, never sent by a client.
#ifndef QAR_TESTS_TESTBED_CLUSTER_ADMIN_H_
#define QAR_TESTS_TESTBED_CLUSTER_ADMIN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/chunkserver/chunk_store.h"
#include "testbed/chunkserver/test_chunkserver.h"

namespace qar::testbed {

namespace admin_message {
constexpr uint32_t kStatus = 9800;      // u8: 0 done, 1 refused
constexpr uint32_t kPut = 9801;         // chunk id, version, length, offset, parts, bytes
// chunk id, old version, version, u8 1 and the part named there, or 0; u8 1 and the u32 length the
// new version is cut to, or 0
constexpr uint32_t kNewVersion = 9802;
constexpr uint32_t kRelease = 9803;     // chunk id, version
constexpr uint32_t kCopy = 9804;        // source chunk id, source version, chunk id, version, part
constexpr uint32_t kList = 9805;        // nothing; answered by kHeld
constexpr uint32_t kHeld = 9806;        // u32 n, then n times chunk id u64, version u32
constexpr uint32_t kFetch = 9807;       // chunk id, version, part, blocks u32, source port u16
}  // namespace admin_message

// Lets `server` answer the requests above (a chunk arrives in pieces, at most
// kAdminPieceBytes each, and its named parts are kept with the written ones, on disk with a data
// directory, once its last piece is in; with no part named, the store holds every part; a new
// version (cut or not) and a release are TestChunkserver::newChunkVersion and releaseChunk, a copy copyChunk, a
// list heldChunks; a fetch reads the part's first `blocks` blocks from the chunkserver on the
// source port with the read protocol and keeps them as written ones, refused when the source
// does not serve them all).
void installAdminHandlers(TestChunkserver& server);

// The calls, each on a connection of its own; false when the server is unreachable, refused or
// silent past `timeout`. Any thread.
class ChunkserverAdmin {
 public:
  static constexpr uint32_t kAdminPieceBytes = 16u << 20;

  explicit ChunkserverAdmin(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : port_(port), timeout_(timeout) {}
  bool put(uint64_t chunkId, uint32_t version, const ChunkContents& contents, const std::vector<ChunkPart>& parts);
  // False also when the server refuses (it holds the chunk at another version).
  bool newVersion(uint64_t chunkId, uint32_t from, uint32_t version, std::optional<ChunkPart> part,
                  std::optional<uint32_t> cutAt = std::nullopt);
  bool release(uint64_t chunkId, uint32_t version);
  // False also when the server does not hold the source.
  bool copy(uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId, uint32_t version, const ChunkPart& part);
  // What the server holds (TestChunkserver::heldChunks); none when it does not answer.
  std::optional<std::vector<std::pair<uint64_t, uint32_t>>> list();
  // Has the server make its part from the same part at the chunkserver on `sourcePort`.
  bool fetch(uint64_t chunkId, uint32_t version, const ChunkPart& part, uint32_t blocks, uint16_t sourcePort);

 private:
  uint16_t port_;
  std::chrono::milliseconds timeout_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CLUSTER_ADMIN_H_
