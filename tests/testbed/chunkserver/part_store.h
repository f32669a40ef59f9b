// The chunk parts a test chunkserver got through writes, by chunk id, version and part: 64 KiB
// blocks, each with the CRC-32C of its bytes. Kept in memory (unit tests) or in a directory, one
// sparse file per part and version whose blocks are written in place, so that a long-running
// cluster holds on disk what its files hold and nothing more, and finds it again after a restart.
#ifndef QAR_TESTS_TESTBED_CHUNKSERVER_PART_STORE_H_
#define QAR_TESTS_TESTBED_CHUNKSERVER_PART_STORE_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/chunk_part.h"

namespace qar::testbed {

// One part of one version of a chunk.
struct PartKey {
  uint64_t chunkId = 0;
  uint32_t version = 0;
  uint16_t part = 0;  // ChunkPart::hash()
  auto operator<=>(const PartKey&) const = default;
};

// Owns the parts (and, in a directory, their files). Thread-safe: any thread may call anything;
// writes of different blocks run at once. A version made from another shares its bytes until one
// of them is written (copy on write), so a new version of a chunk whose old one is released at
// once costs nothing. Block numbers must lie below kMaxBlocks and a write within one block: the
// caller checks what comes from the wire (std::invalid_argument otherwise). A directory that cannot
// be made, read or written throws std::runtime_error with the cause.
class PartStore {
 public:
  static constexpr uint32_t kBlockSize = 65536;
  static constexpr uint32_t kMaxBlocks = 1024;  // of a 64 MiB chunk's standard copy
  // Part files a store in a directory keeps open at once, at most (beyond those still in use).
  static constexpr size_t kOpenFilesKept = 64;
  // Views of a block of a mapped part file that copy it out with a read call before it is viewed in
  // place. Here the first touch of a block's mapped pages costs about five read calls of it (72 us
  // against 15; a view in place of a block touched before, 3): random reads, which mostly touch a
  // block once, pay that on nearly every read, and a block read this often has paid back its mapping.
  static constexpr uint8_t kViewsCopiedFirst = 8;

  // A store in a directory keeps a part in a file of this name: per block an 8-byte entry of its table
  // first, then block k at blockOffset(k), a hole when never written. The file reaches as far as the
  // writes of its blocks did.
  static std::string fileName(const PartKey& key);
  static constexpr uint64_t blockOffset(uint32_t block) {
    return uint64_t{kMaxBlocks} * 8 + uint64_t{block} * kBlockSize;
  }
  // The part whose file has this name; none for the name of any other file.
  static std::optional<PartKey> partOfFile(const std::string& name);

  // Parts in memory; gone with the store.
  static std::shared_ptr<PartStore> inMemory();
  // Parts in files under `directory` (made when missing); the parts already there are held.
  static std::shared_ptr<PartStore> inDirectory(const std::string& directory);

  virtual ~PartStore() = default;

  // Makes the part exist without data (its blocks read as zeros); nothing when it exists.
  virtual void create(const PartKey& key) = 0;
  // Makes `to` a copy of `from` (what was at `to` goes); false when `from` is not held.
  virtual bool copy(const PartKey& from, const PartKey& to) = 0;
  // Writes `size` bytes at `offset` of block `block` (the rest of a new block reads as zeros),
  // making the part when needed. `crc` is the CRC-32C of the bytes written (the caller checked it):
  // for a whole block it is the block's, so nothing is read back.
  virtual void write(const PartKey& key, uint32_t block, uint32_t offset, const uint8_t* bytes,
                     uint32_t size, uint32_t crc) = 0;
  // Keeps the part's first `length` bytes (at most kMaxBlocks whole blocks), as a chunkserver cuts
  // a part that a truncation ends inside: the blocks past them are no longer held (they read as
  // zeros), and the rest of the block they end in becomes zeros with its CRC made again. Another
  // version that shares the part's bytes keeps them. false when the part is not held.
  virtual bool cut(const PartKey& key, uint32_t length) = 0;
  // Fills `out` (kBlockSize bytes) with block `block` and `crc` with its CRC-32C; zeros (and their
  // CRC) for a block never written. false when the part is not held.
  virtual bool read(const PartKey& key, uint32_t block, uint8_t* out, uint32_t& crc) const = 0;

  // A block where it lies, to be sent without a copy: kBlockSize bytes and their CRC-32C, valid for
  // as long as `holder` lives.
  struct BlockView {
    const uint8_t* bytes = nullptr;
    uint32_t crc = 0;
    std::shared_ptr<const void> holder;
    // A later write of the block shows through `bytes` while `crc` stays the one of the moment the
    // view was taken: the bytes must be taken at once (copied, or sent in one call that does not
    // wait; see ChunkLinkWriter::sendGathered), not over as long as a slow reader makes a send last.
    bool changing = false;
  };
  // What read gives, in place where the store can. In memory a later write of the block leaves the
  // view as it was (the write takes a copy). In a directory a file opened while the store held more
  // parts than it keeps files open has only its table mapped (decided when the file is opened): its
  // blocks are copied out, and so is a block whose file ends inside it, and a block in its first
  // kViewsCopiedFirst views; any other block is viewed in the file's mapping, `changing`, with the
  // CRC it had when viewed. A copy goes into the calling thread's buffer, used again once no view
  // holds it; such a view may be dropped on any thread (a link thread that sent it, or another that
  // took it over): the next copy on the viewing thread reuses the buffer only after that drop and the
  // reads before it. false when the part is not held.
  virtual bool view(const PartKey& key, uint32_t block, BlockView& view) const;

  virtual bool holds(const PartKey& key) const = 0;
  virtual bool holdsBlock(const PartKey& key, uint32_t block) const = 0;
  // Every part held, in key order; those of one chunk.
  virtual std::vector<PartKey> parts() const = 0;
  virtual std::vector<PartKey> parts(uint64_t chunkId) const = 0;
  // The newest version of a chunk's part that is held.
  std::optional<uint32_t> newestVersion(uint64_t chunkId, ChunkPart part) const;

  // Frees one part; false when it was not held.
  virtual bool remove(const PartKey& key) = 0;
  // Frees every part of that version of the chunk; false when none was held.
  virtual bool release(uint64_t chunkId, uint32_t version) = 0;
  // Frees every part.
  virtual void clear() = 0;
  // Bytes the parts take (in a directory: what the file system gave their files).
  virtual uint64_t bytesHeld() const = 0;
  // How many times the part's file was opened since the part was made or found (none in memory): a
  // part read block by block should cost one.
  virtual uint64_t timesOpened(const PartKey&) const { return 0; }
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CHUNKSERVER_PART_STORE_H_
