// The chunks a test chunkserver holds, apart from any protocol: (chunk id, version) -> bytes, and
// for every part the server is asked for its blocks and their CRCs, computed once so that serving
// a block costs only the send. Data part d of an N-part stripe holds the chunk blocks b with
// b mod N = d as its block b / N; parity part p holds row N + p of the coding matrix applied to
// each stripe; blocks past the end of the data read as zeros.
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_STORE_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/chunkserver/block_checksums.h"

namespace qar::testbed {

// Blocks in a whole chunk (64 MiB).
constexpr uint32_t kChunkserverChunkBlocks = 1024;

// The part whose ChunkPart::hash() this is.
ChunkPart partOfHash(uint16_t hash);

// The blocks of one chunk part as they go out. Immutable once built; any thread.
class PartBlocks {
 public:
  // How many blocks the part holds at most (a part of a full chunk).
  uint32_t capacity() const { return capacity_; }
  // Blocks before the zeros past the end of the data.
  uint32_t dataBlocks() const { return static_cast<uint32_t>(blocks_.size()); }
  // Part block k (below capacity()): its 65,536 bytes and their CRC-32C.
  const uint8_t* block(uint32_t k) const;
  uint32_t crc(uint32_t k) const;

 private:
  friend class ChunkContents;
  uint32_t capacity_ = 0;
  std::vector<const uint8_t*> blocks_;
  std::vector<uint32_t> crcs_;
  std::vector<uint8_t> own_;  // parity blocks; data blocks point into the chunk's bytes
};

// The bytes of one chunk (at most 64 MiB) and the blocks of its parts. Parts are built on first
// use, a parity part together with the other three parities of its width. Thread-safe; part()
// throws std::invalid_argument for a part outside the model (width above 21, index too big).
class ChunkContents {
 public:
  static constexpr uint32_t kMaxLength = kChunkserverChunkBlocks * kChunkserverBlockSize;

  // Throws std::invalid_argument when `bytes` exceed kMaxLength.
  explicit ChunkContents(std::vector<uint8_t> bytes);
  // `length` bytes that depend only on `seed` (the same as generateBytes).
  static std::shared_ptr<const ChunkContents> generated(uint32_t length, uint64_t seed);
  static std::vector<uint8_t> generateBytes(uint32_t length, uint64_t seed);

  uint32_t length() const { return length_; }
  // The chunk's bytes, followed by zeros up to a whole block.
  const uint8_t* bytes() const { return padded_.data(); }
  const PartBlocks& part(ChunkPart part) const;

 private:
  const uint8_t* chunkBlock(uint32_t b) const;
  void buildParity(uint8_t width) const;  // mutex_ held

  uint32_t length_;
  std::vector<uint8_t> padded_;
  mutable std::mutex mutex_;
  mutable std::map<uint16_t, std::unique_ptr<PartBlocks>> parts_;  // by ChunkPart::hash()
};

// What a store holds under chunk ids: one version each, with its contents and the parts served
// (all, or a chosen few). Thread-safe; contents may be shared between stores (one copy of the
// bytes for every server that holds parts of a chunk).
class ChunkStore {
 public:
  enum class Found { kYes,
                     kNoSuchChunk,
                     kWrongVersion,
                     kNoSuchPart };

  // Holds `contents` as chunk `chunkId` version `version`, replacing what was there. Empty
  // `parts`: every part; otherwise only those, built at once (so that the first read of a
  // benchmark costs no more than the others). Throws std::invalid_argument for a part outside the
  // model.
  void put(uint64_t chunkId, uint32_t version, std::shared_ptr<const ChunkContents> contents,
           std::vector<ChunkPart> parts = {});
  void put(uint64_t chunkId, uint32_t version, std::vector<uint8_t> bytes,
           std::vector<ChunkPart> parts = {});
  std::shared_ptr<const ChunkContents> putGenerated(uint64_t chunkId, uint32_t version,
                                                    uint32_t length, uint64_t seed,
                                                    std::vector<ChunkPart> parts = {});
  bool remove(uint64_t chunkId);
  // Removes the chunk only when it is held at `version`.
  bool remove(uint64_t chunkId, uint32_t version);
  // Holds the chunk's contents (and parts) at version `to` when it is held at `from`.
  bool changeVersion(uint64_t chunkId, uint32_t from, uint32_t to);
  // Keeps only the first `length` bytes of the chunk at `version` (the rest reads as zeros, every
  // part's parity made again), as a chunkserver cuts a chunk that a truncation ends inside; false
  // when the chunk is not held at that version.
  bool cut(uint64_t chunkId, uint32_t version, uint32_t length);
  void clear();

  // The version the chunk is held at, if any.
  std::optional<uint32_t> version(uint64_t chunkId) const;
  // Every chunk held, with its version, in id order.
  std::vector<std::pair<uint64_t, uint32_t>> chunks() const;

  // The contents of chunk `chunkId` at `version`, or null.
  std::shared_ptr<const ChunkContents> contents(uint64_t chunkId, uint32_t version) const;
  // Looks a part up; on kYes `holder` keeps the contents alive as long as `blocks` is used.
  Found find(uint64_t chunkId, uint32_t version, ChunkPart part,
             std::shared_ptr<const ChunkContents>& holder, const PartBlocks*& blocks) const;

 private:
  struct Entry {
    uint32_t version = 0;
    std::shared_ptr<const ChunkContents> contents;
    std::set<uint16_t> parts;  // by ChunkPart::hash(); empty: all
  };
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> chunks_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_CHUNK_STORE_H_
