#include "testbed/chunkserver/part_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "testbed/chunkserver/block_checksums.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kBlockSize = PartStore::kBlockSize;
constexpr uint32_t kMaxBlocks = PartStore::kMaxBlocks;

void checkRange(uint32_t block, uint32_t offset, uint32_t size) {
  if (block >= kMaxBlocks || offset > kBlockSize || size > kBlockSize - offset) {
    throw std::invalid_argument("no block " + std::to_string(block) + " bytes " + std::to_string(offset) + "+" +
                                std::to_string(size) + " in a chunk part");
  }
}

void checkBlock(uint32_t block) { checkRange(block, 0, 0); }

void checkCut(uint32_t length) {
  if (length > uint64_t{kMaxBlocks} * kBlockSize) {
    throw std::invalid_argument("no cut at " + std::to_string(length) + " bytes of a chunk part");
  }
}

// The first block past a part cut to `length` bytes.
uint32_t blocksKept(uint32_t length) { return static_cast<uint32_t>((uint64_t{length} + kBlockSize - 1) / kBlockSize); }

// The bytes of a block never written. Static storage, never freed: a link thread still sending them
// while the process exits reads nothing that a destructor gave back.
const uint8_t* zeroBlock() {
  static const uint8_t zeros[kBlockSize] = {};
  return zeros;
}

uint32_t zeroBlockCrc() {
  static const uint32_t crc = [] {
    return crc32cOf(zeroBlock(), kBlockSize);
  }();
  return crc;
}

// The calling thread's buffer for a block copied into a view, used again once the views that held it
// are gone: a new one would fault its pages in on every copy. Not zeroed: the copy fills every byte.
std::shared_ptr<uint8_t[]> copyBuffer() {
  thread_local std::shared_ptr<uint8_t[]> buffer;
  if (!buffer || buffer.use_count() > 1) {
    buffer.reset(new uint8_t[kBlockSize]);
  } else {
    // use_count() is a relaxed load. The last view may have been dropped on another thread, which
    // read the bytes before its release of the count: this orders the copy over them after that read.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return buffer;
}

// ---- in memory ----------------------------------------------------------------------------

struct MemoryBlock {
  uint32_t crc;
  uint8_t bytes[kBlockSize];
};

class MemoryPartStore : public PartStore {
 public:
  void create(const PartKey& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.try_emplace(key);
  }

  bool copy(const PartKey& from, const PartKey& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = parts_.find(from);
    if (found == parts_.end()) return false;
    if (from != to) parts_[to] = found->second;  // the blocks are shared until written
    return true;
  }

  void write(const PartKey& key, uint32_t block, uint32_t offset, const uint8_t* bytes, uint32_t size,
             uint32_t crc) override {
    checkRange(block, offset, size);
    const bool whole = offset == 0 && size == kBlockSize;
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<MemoryBlock>& slot = parts_[key][block];
    if (!slot || slot.use_count() > 1) {
      // Not value-initialised: only what no write covers gets zeros (or the shared block's bytes).
      std::shared_ptr<MemoryBlock> fresh(new MemoryBlock);
      if (!whole) {
        if (slot) {
          std::memcpy(fresh->bytes, slot->bytes, kBlockSize);
        } else {
          std::memset(fresh->bytes, 0, offset);
          std::memset(fresh->bytes + offset + size, 0, kBlockSize - offset - size);
        }
      }
      slot = std::move(fresh);
    }
    std::memcpy(slot->bytes + offset, bytes, size);
    slot->crc = whole ? crc : crc32cOf(slot->bytes, kBlockSize);
  }

  bool cut(const PartKey& key, uint32_t length) override {
    checkCut(length);
    bool tailHeld = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto part = parts_.find(key);
      if (part == parts_.end()) return false;
      part->second.erase(part->second.lower_bound(blocksKept(length)), part->second.end());
      tailHeld = length % kBlockSize != 0 && part->second.count(length / kBlockSize) == 1;
    }
    // A block shared with another version is copied by the write, which leaves that version's.
    if (tailHeld) write(key, length / kBlockSize, length % kBlockSize, zeroBlock(), kBlockSize - length % kBlockSize, 0);
    return true;
  }

  bool read(const PartKey& key, uint32_t block, uint8_t* out, uint32_t& crc) const override {
    BlockView held;
    if (!view(key, block, held)) return false;
    std::memcpy(out, held.bytes, kBlockSize);
    crc = held.crc;
    return true;
  }

  bool view(const PartKey& key, uint32_t block, BlockView& view) const override {
    checkBlock(block);
    std::lock_guard<std::mutex> lock(mutex_);
    auto part = parts_.find(key);
    if (part == parts_.end()) return false;
    auto found = part->second.find(block);
    if (found == part->second.end()) {
      view = BlockView{zeroBlock(), zeroBlockCrc(), nullptr};
    } else {
      // Shared with the view, the block is copied by the next write to it (see write).
      view = BlockView{found->second->bytes, found->second->crc, found->second};
    }
    return true;
  }

  bool holds(const PartKey& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return parts_.count(key) == 1;
  }

  bool holdsBlock(const PartKey& key, uint32_t block) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto part = parts_.find(key);
    return part != parts_.end() && part->second.count(block) == 1;
  }

  std::vector<PartKey> parts() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PartKey> keys;
    for (const auto& [key, blocks] : parts_) keys.push_back(key);
    return keys;
  }

  std::vector<PartKey> parts(uint64_t chunkId) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PartKey> keys;
    for (auto it = parts_.lower_bound(PartKey{chunkId, 0, 0}); it != parts_.end() && it->first.chunkId == chunkId; ++it) {
      keys.push_back(it->first);
    }
    return keys;
  }

  bool remove(const PartKey& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return parts_.erase(key) == 1;
  }

  bool release(uint64_t chunkId, uint32_t version) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto first = parts_.lower_bound(PartKey{chunkId, version, 0});
    auto last = first;
    while (last != parts_.end() && last->first.chunkId == chunkId && last->first.version == version) ++last;
    const bool any = first != last;
    parts_.erase(first, last);
    return any;
  }

  void clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    parts_.clear();
  }

  uint64_t bytesHeld() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<const MemoryBlock*> distinct;
    for (const auto& [key, blocks] : parts_) {
      for (const auto& [index, block] : blocks) distinct.insert(block.get());
    }
    return distinct.size() * sizeof(MemoryBlock);
  }

 private:
  mutable std::mutex mutex_;
  std::map<PartKey, std::map<uint32_t, std::shared_ptr<MemoryBlock>>> parts_;
};

// ---- in a directory -----------------------------------------------------------------------
//
// A part's file begins with its block table (per block: u32 1 once written, u32 CRC-32C), then
// block k at kTableBytes + k * kBlockSize. Blocks never written are holes.

constexpr off_t kTableBytes = static_cast<off_t>(PartStore::blockOffset(0));
constexpr uint32_t kWritten = 1;
// Open part files kept for the next write or read; more are closed, the least recently used first
// (in use ones stay open until their user is done).
constexpr size_t kOpenFilesKept = PartStore::kOpenFilesKept;

std::runtime_error failure(const std::string& what, const std::string& path, int error = errno) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

void writeExactly(int fd, const void* bytes, size_t size, off_t at, const std::string& path) {
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t done = ::pwrite(fd, from, size, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw failure("cannot write", path);
    from += done;
    size -= static_cast<size_t>(done);
    at += done;
  }
}

// Reads up to `size` bytes; what lies past the end of the file reads as zeros.
void readPadded(int fd, void* bytes, size_t size, off_t at, const std::string& path) {
  uint8_t* to = static_cast<uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t done = ::pread(fd, to, size, at);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) throw failure("cannot read", path);
    if (done == 0) {
      std::memset(to, 0, size);
      return;
    }
    to += done;
    size -= static_cast<size_t>(done);
    at += done;
  }
}

// An open part file with its block table mapped: a block written costs one write call, its table
// entry none (the mapping is the file's page cache, so the entry outlives the process like the bytes
// do). A file opened while the store held no more parts than it keeps files open has its blocks
// mapped too (decided at open, see DirectoryPartStore::openLocked), and a block read from it is sent
// from the page cache with no read call (see DirectoryPartStore::view). The block mapping reaches
// past the end of the file (the blocks not yet written); only what lies below `length` is ever
// touched there, since a page past the end of a file cannot be read.
struct PartFile {
  // `mapBlocks`: the blocks are mapped too, not only the table.
  PartFile(int descriptor, const std::string& path, bool mapBlocks) : fd(descriptor), mappedBytes(mapBlocks ? kMappedBytes : kTableBytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw closing(failure("cannot examine", path));
    // The table of a part without blocks lies past the end of its file: a hole then.
    if (status.st_size < kTableBytes && ::ftruncate(fd, kTableBytes) != 0) throw closing(failure("cannot extend", path));
    length.store(static_cast<uint64_t>(std::max<off_t>(status.st_size, kTableBytes)), std::memory_order_relaxed);
    void* mapped = ::mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) throw closing(failure("cannot map", path));
    table = static_cast<uint32_t*>(mapped);
    if (mapBlocks) {
      blocks = static_cast<const uint8_t*>(mapped) + kTableBytes;
      views = std::make_unique<std::atomic<uint8_t>[]>(kMaxBlocks);
    }
  }
  ~PartFile() {
    ::munmap(table, mappedBytes);
    ::close(fd);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Counts a view of block `block` (of a file whose blocks are mapped); whether the block was viewed
  // often enough before to be viewed in the mapping now.
  bool viewedInPlace(uint32_t block) {
    std::atomic<uint8_t>& seen = views[block];
    uint8_t count = seen.load(std::memory_order_relaxed);
    if (count >= PartStore::kViewsCopiedFirst) return true;
    seen.compare_exchange_strong(count, static_cast<uint8_t>(count + 1), std::memory_order_relaxed);
    return false;
  }
  // Whether block `block` lies wholly within the file.
  bool covers(uint32_t block) const {
    return kTableBytes + uint64_t{block + 1} * kBlockSize <= length.load(std::memory_order_relaxed);
  }
  // Makes `end` part of the length once the bytes before it are written.
  void extendTo(uint64_t end) {
    uint64_t known = length.load(std::memory_order_relaxed);
    while (known < end && !length.compare_exchange_weak(known, end, std::memory_order_relaxed)) {
    }
  }

  static constexpr size_t kMappedBytes = kTableBytes + size_t{kMaxBlocks} * kBlockSize;
  const int fd;
  const size_t mappedBytes;
  uint32_t* table = nullptr;        // per block: kWritten once written, then its CRC-32C
  const uint8_t* blocks = nullptr;  // block k at k * kBlockSize; null when only the table is mapped
  // Per block of a file whose blocks are mapped: views so far, up to kViewsCopiedFirst.
  std::unique_ptr<std::atomic<uint8_t>[]> views;
  // The file's size as this store made it: it never shrinks while the file is open.
  std::atomic<uint64_t> length{0};
  bool exclusive = false;  // no other name shares the file (checked before the last write)

 private:
  std::runtime_error closing(std::runtime_error error) const {
    ::close(fd);
    return error;
  }
};

class DirectoryPartStore : public PartStore {
 public:
  explicit DirectoryPartStore(std::string directory) : directory_(std::move(directory)) {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) throw failure("cannot make", directory_, error.value());
    DIR* listing = ::opendir(directory_.c_str());
    if (listing == nullptr) throw failure("cannot read", directory_);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (const std::optional<PartKey> key = partOfFile(name)) {
        held_.insert(*key);
      } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        ::unlink((directory_ + "/" + name).c_str());  // a copy a stop cut short
      }
    }
    ::closedir(listing);
  }

  void create(const PartKey& key) override {
    Locked lock(*this);
    if (held_.count(key) == 0) openLocked(key, true);
  }

  bool copy(const PartKey& from, const PartKey& to) override {
    Locked lock(*this);
    if (held_.count(from) == 0) return false;
    if (from == to) return true;
    dropLocked(to);
    // Another name for the same file: whichever is written first gets a copy of its own.
    if (::link(pathOf(from).c_str(), pathOf(to).c_str()) != 0) throw failure("cannot link", pathOf(to));
    held_.insert(to);
    auto open = open_.find(from);
    if (open != open_.end()) open->second.file->exclusive = false;
    return true;
  }

  void write(const PartKey& key, uint32_t block, uint32_t offset, const uint8_t* bytes, uint32_t size,
             uint32_t crc) override {
    checkRange(block, offset, size);
    std::shared_ptr<PartFile> file;
    {
      Locked lock(*this);
      file = writableLocked(key);
    }
    const std::string path = pathOf(key);
    const off_t start = kTableBytes + static_cast<off_t>(block) * kBlockSize;
    writeExactly(file->fd, bytes, size, start + offset, path);
    // Before the block's mark (released below): a reader that sees the block written sees its length.
    file->extendTo(static_cast<uint64_t>(start + offset + size));
    if (offset != 0 || size != kBlockSize) {
      std::vector<uint8_t> whole(kBlockSize);
      readPadded(file->fd, whole.data(), kBlockSize, start, path);
      crc = crc32cOf(whole.data(), kBlockSize);
    }
    // The CRC before the mark, so that a reader that sees the block written finds its CRC.
    std::atomic_ref<uint32_t>(file->table[2 * block + 1]).store(crc, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(file->table[2 * block]).store(kWritten, std::memory_order_release);
  }

  bool cut(const PartKey& key, uint32_t length) override {
    checkCut(length);
    std::shared_ptr<PartFile> file;
    {
      Locked lock(*this);
      if (held_.count(key) == 0) return false;
      file = writableLocked(key);
    }
    const uint32_t kept = blocksKept(length);
    for (uint32_t b = kept; b < kMaxBlocks; ++b) {
      if (written(*file, b)) std::atomic_ref<uint32_t>(file->table[2 * b]).store(0, std::memory_order_release);
    }
    // The file keeps its size: a block viewed in its mapping a moment ago may still be sent, and a
    // page past the end of a file cannot be read. Where holes cannot be made the bytes stay unused.
    const off_t from = kTableBytes + static_cast<off_t>(kept) * kBlockSize;
    const off_t size = static_cast<off_t>(file->length.load(std::memory_order_relaxed));
    if (size > from && ::fallocate(file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, size - from) != 0 &&
        errno != EOPNOTSUPP) {
      throw failure("cannot cut", pathOf(key));
    }
    const uint32_t last = length / kBlockSize;
    if (length % kBlockSize != 0 && written(*file, last)) {
      write(key, last, length % kBlockSize, zeroBlock(), kBlockSize - length % kBlockSize, 0);
    }
    return true;
  }

  bool read(const PartKey& key, uint32_t block, uint8_t* out, uint32_t& crc) const override {
    checkBlock(block);
    const std::shared_ptr<PartFile> file = heldFile(key);
    if (!file) return false;
    if (!written(*file, block)) {
      std::memset(out, 0, kBlockSize);
      crc = zeroBlockCrc();
      return true;
    }
    copyOut(key, *file, block, out, crc);
    return true;
  }

  bool view(const PartKey& key, uint32_t block, BlockView& view) const override {
    checkBlock(block);
    const std::shared_ptr<PartFile> file = heldFile(key);
    if (!file) return false;
    if (!written(*file, block)) {
      view = BlockView{zeroBlock(), zeroBlockCrc(), nullptr};
      return true;
    }
    // A file whose blocks are not mapped (see openLocked) is read with a read call, and so is a block
    // whose file ends inside it (its last write was short): its missing tail reads as zeros. So is a
    // block read only a few times yet: the first touch of its mapped pages costs several read calls
    // (see kViewsCopiedFirst), which only a block read again and again pays back.
    if (file->blocks == nullptr || !file->covers(block) || !file->viewedInPlace(block)) {
      std::shared_ptr<uint8_t[]> bytes = copyBuffer();
      uint32_t crc = 0;
      copyOut(key, *file, block, bytes.get(), crc);
      view = BlockView{bytes.get(), crc, bytes};
      return true;
    }
    // The CRC of this moment: a write of the block meanwhile shows through the bytes, so the sender
    // takes them at once or copies them (see BlockView::changing).
    const uint32_t crc = std::atomic_ref<uint32_t>(file->table[2 * block + 1]).load(std::memory_order_relaxed);
    view = BlockView{file->blocks + size_t{block} * kBlockSize, crc, file, true};
    return true;
  }

  bool holds(const PartKey& key) const override {
    Locked lock(*this);
    return held_.count(key) == 1;
  }

  bool holdsBlock(const PartKey& key, uint32_t block) const override {
    checkBlock(block);
    const std::shared_ptr<PartFile> file = heldFile(key);
    if (!file) return false;
    return written(*file, block);
  }

  std::vector<PartKey> parts() const override {
    Locked lock(*this);
    return std::vector<PartKey>(held_.begin(), held_.end());
  }

  std::vector<PartKey> parts(uint64_t chunkId) const override {
    Locked lock(*this);
    std::vector<PartKey> keys;
    for (auto it = held_.lower_bound(PartKey{chunkId, 0, 0}); it != held_.end() && it->chunkId == chunkId; ++it) {
      keys.push_back(*it);
    }
    return keys;
  }

  bool remove(const PartKey& key) override {
    Locked lock(*this);
    if (held_.count(key) == 0) return false;
    dropLocked(key);
    return true;
  }

  bool release(uint64_t chunkId, uint32_t version) override {
    Locked lock(*this);
    std::vector<PartKey> gone;
    for (auto it = held_.lower_bound(PartKey{chunkId, version, 0});
         it != held_.end() && it->chunkId == chunkId && it->version == version; ++it) {
      gone.push_back(*it);
    }
    for (const PartKey& key : gone) dropLocked(key);
    return !gone.empty();
  }

  void clear() override {
    Locked lock(*this);
    const std::set<PartKey> all = held_;
    for (const PartKey& key : all) dropLocked(key);
  }

  uint64_t bytesHeld() const override {
    Locked lock(*this);
    std::set<std::pair<dev_t, ino_t>> counted;  // names of one file count once
    uint64_t bytes = 0;
    for (const PartKey& key : held_) {
      struct stat status {};
      if (::stat(pathOf(key).c_str(), &status) != 0) continue;
      if (counted.insert({status.st_dev, status.st_ino}).second) bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    return bytes;
  }

  uint64_t timesOpened(const PartKey& key) const override {
    Locked lock(*this);
    auto found = opened_.find(key);
    return found == opened_.end() ? 0 : found->second;
  }

 private:
  static bool written(const PartFile& file, uint32_t block) {
    return std::atomic_ref<uint32_t>(file.table[2 * block]).load(std::memory_order_acquire) == kWritten;
  }
  // Reads written block `block` of the part's open file into `out`, with its CRC.
  void copyOut(const PartKey& key, const PartFile& file, uint32_t block, uint8_t* out, uint32_t& crc) const {
    readPadded(file.fd, out, kBlockSize, kTableBytes + static_cast<off_t>(block) * kBlockSize, pathOf(key));
    crc = std::atomic_ref<uint32_t>(file.table[2 * block + 1]).load(std::memory_order_relaxed);
  }
  std::string pathOf(const PartKey& key) const { return directory_ + "/" + fileName(key); }

  // The open file of a held part (opened when needed); null when the part is not held.
  std::shared_ptr<PartFile> heldFile(const PartKey& key) const {
    Locked lock(*this);
    if (held_.count(key) == 0) return nullptr;
    return openLocked(key, false);
  }

  // The open file of a part, opened (and made, with `create`) when needed. mutex_ held.
  std::shared_ptr<PartFile> openLocked(const PartKey& key, bool create) const {
    auto found = open_.find(key);
    if (found != open_.end()) {
      recency_.splice(recency_.end(), recency_, found->second.place);
      return found->second.file;
    }
    const std::string path = pathOf(key);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) throw failure("cannot open", path);
    ++opened_[key];
    held_.insert(key);
    // The least recently used goes: a part being read block by block in turn with others stays open
    // (any other choice closed and opened it again every few blocks when more parts than files kept
    // open are read at once, as with 1 MiB chunks). A user of the one closed keeps it open until done.
    if (open_.size() >= kOpenFilesKept) closeLocked(recency_.front());
    // The first touch of a mapped page costs several times a read call's copy of it (far more under a
    // hypervisor that builds its page tables on demand), and unmapping a whole part costs more than
    // its table alone: only a mapping that lives on pays that back. With more parts than files kept
    // open, files are closed and opened again in turn, and their blocks are read with read calls.
    const bool lasting = held_.size() <= kOpenFilesKept;
    auto file = std::make_shared<PartFile>(fd, path, lasting);
    open_[key] = OpenFile{file, recency_.insert(recency_.end(), key)};
    return file;
  }

  // Takes a part's file out of those kept open; it is closed once the lock is released and its last
  // user is done. mutex_ held. The key is a copy: callers pass the one kept in recency_, erased here.
  void closeLocked(PartKey key) const {
    auto found = open_.find(key);
    if (found == open_.end()) return;
    closing_.push_back(std::move(found->second.file));
    recency_.erase(found->second.place);
    open_.erase(found);
  }

  // The part's file, a file of its own (copied when it shares one with another version). mutex_ held.
  std::shared_ptr<PartFile> writableLocked(const PartKey& key) {
    std::shared_ptr<PartFile> file = openLocked(key, true);
    if (file->exclusive) return file;
    struct stat status {};
    if (::fstat(file->fd, &status) != 0) throw failure("cannot examine", pathOf(key));
    if (status.st_nlink > 1) {
      copyOutLocked(key, *file);
      closeLocked(key);
      file = openLocked(key, false);
    }
    file->exclusive = true;
    return file;
  }

  // Gives the part a file of its own: the table and the blocks written (the holes stay holes).
  void copyOutLocked(const PartKey& key, const PartFile& shared) {
    const std::string path = pathOf(key);
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw failure("cannot make", temporary);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } copy{fd};
    std::vector<uint8_t> buffer(kBlockSize);
    off_t at = 0;
    while (true) {
      const off_t data = ::lseek(shared.fd, at, SEEK_DATA);
      if (data < 0) break;  // ENXIO: no data past `at`
      const off_t hole = ::lseek(shared.fd, data, SEEK_HOLE);
      for (off_t from = data; from < hole;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(kBlockSize, hole - from));
        readPadded(shared.fd, buffer.data(), n, from, path);
        writeExactly(copy.fd, buffer.data(), n, from, temporary);
        from += static_cast<off_t>(n);
      }
      at = hole;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw failure("cannot replace", path);
  }

  // Forgets a part and removes its file. mutex_ held.
  void dropLocked(const PartKey& key) {
    if (held_.erase(key) == 0) return;
    closeLocked(key);
    opened_.erase(key);
    if (::unlink(pathOf(key).c_str()) != 0 && errno != ENOENT) throw failure("cannot remove", pathOf(key));
  }

  // The store's lock. Files closed under it are unmapped and closed once it is released: unmapping a
  // part whose blocks were mapped takes several hundred microseconds, which readers and writers of
  // other parts need not wait for.
  class Locked {
   public:
    explicit Locked(const DirectoryPartStore& store) : store_(store), lock_(store.mutex_) {}
    ~Locked() {
      std::vector<std::shared_ptr<PartFile>> closed;
      closed.swap(store_.closing_);
      lock_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const DirectoryPartStore& store_;
    std::unique_lock<std::mutex> lock_;
  };

  struct OpenFile {
    std::shared_ptr<PartFile> file;
    std::list<PartKey>::iterator place;  // in recency_
  };

  const std::string directory_;
  mutable std::mutex mutex_;
  mutable std::set<PartKey> held_;
  mutable std::map<PartKey, OpenFile> open_;
  mutable std::list<PartKey> recency_;  // the keys of open_, the least recently used first
  mutable std::vector<std::shared_ptr<PartFile>> closing_;  // closed once the lock is released
  mutable std::map<PartKey, uint64_t> opened_;  // of the parts held
};

}  // namespace

std::string PartStore::fileName(const PartKey& key) {
  char name[64];
  std::snprintf(name, sizeof(name), "%016" PRIx64 "-%08" PRIx32 "-%04x.part", key.chunkId, key.version,
                static_cast<unsigned>(key.part));
  return name;
}

std::optional<PartKey> PartStore::partOfFile(const std::string& name) {
  unsigned long long chunkId = 0;
  unsigned version = 0;
  unsigned part = 0;
  char tail[8] = {};
  if (std::sscanf(name.c_str(), "%16llx-%8x-%4x%7s", &chunkId, &version, &part, tail) != 4) return std::nullopt;
  const PartKey key{chunkId, version, static_cast<uint16_t>(part)};
  // Only the name the store gives: no other spelling of the same numbers, nothing after ".part".
  if (std::string(tail) != ".part" || name != fileName(key)) return std::nullopt;
  return key;
}

bool PartStore::view(const PartKey& key, uint32_t block, BlockView& view) const {
  std::shared_ptr<uint8_t[]> bytes = copyBuffer();
  uint32_t crc = 0;
  if (!read(key, block, bytes.get(), crc)) return false;
  view = BlockView{bytes.get(), crc, bytes};
  return true;
}

std::shared_ptr<PartStore> PartStore::inMemory() { return std::make_shared<MemoryPartStore>(); }

std::shared_ptr<PartStore> PartStore::inDirectory(const std::string& directory) {
  return std::make_shared<DirectoryPartStore>(directory);
}

std::optional<uint32_t> PartStore::newestVersion(uint64_t chunkId, ChunkPart part) const {
  std::optional<uint32_t> newest;
  for (const PartKey& key : parts(chunkId)) {
    if (key.part == part.hash() && (!newest || key.version > *newest)) newest = key.version;
  }
  return newest;
}

}  // namespace qar::testbed
