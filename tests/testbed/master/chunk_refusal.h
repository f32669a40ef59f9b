// Why the test master refused to let a chunk be written: what it knew of the chunk's copies when it
// answered "Chunk lost" or "Not enough chunk servers" to a write lock, its renewal or a two-step
// truncation. A refusal a client reports can then be traced to the servers' states at that moment;
// a client sees only the status, and the servers have moved on by the time anyone looks.
#ifndef QAR_TESTS_TESTBED_MASTER_CHUNK_REFUSAL_H_
#define QAR_TESTS_TESTBED_MASTER_CHUNK_REFUSAL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qar::testbed {

// One chunkserver as the master saw it for the refused chunk: a server the chunk is placed on, or
// one the master counts as holding some version of it.
struct NodeChunkServerState {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool placed = false;                  // the chunk's goal names it
  std::optional<uint32_t> heldVersion;  // the version the master counts it as holding, if any
  bool available = true;                // connected, as far as the master knows
  bool operator==(const NodeChunkServerState&) const = default;
};

// A value; describe() is the one line the master logs.
struct NodeChunkRefusal {
  enum class Reason {
    kHoldersAway,     // every server that holds the current version is unavailable
    kNoHolderMoved,   // servers hold the current version, and none of them made the next one
    kPlacementsAway,  // a new chunk, and every server it would be placed on is unavailable
  };
  uint8_t status = 0;   // what the client was answered
  std::string request;  // "write lock", "lock renewal", "truncation"
  uint32_t inode = 0;
  uint32_t index = 0;    // the chunk's index in the file
  uint64_t chunkId = 0;  // 0: the chunk does not exist yet
  uint32_t version = 0;  // the chunk's current version
  Reason reason = Reason::kHoldersAway;
  std::vector<NodeChunkServerState> servers;  // in (ip, port) order
  std::string describe() const;
};

// Called with every refusal, under the refusing model's lock; must not call a model nor set the
// listener.
using ChunkRefusalListener = std::function<void(const NodeChunkRefusal&)>;

// Where the refusals of every model in this process go: by default one line on standard error
// (a master side's log), stamped with the time of day. Replaces the listener (null: the default)
// and returns the one it replaced. Any thread; a refusal reported meanwhile goes to one of them.
ChunkRefusalListener setChunkRefusalListener(ChunkRefusalListener listener);
// Hands a refusal to the listener.
void reportChunkRefusal(const NodeChunkRefusal& refusal);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_CHUNK_REFUSAL_H_
