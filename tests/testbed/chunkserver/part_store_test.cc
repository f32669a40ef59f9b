// The written chunk parts, in memory and in a directory alike: exact bytes and CRCs back, versions
// that share until written, release that frees the space, and a directory found again.
#include "testbed/chunkserver/part_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/chunkserver/block_checksums.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kBlock = PartStore::kBlockSize;
const PartKey kFirst{0x4142434445464748, 0x51525354, ChunkPart::getDataChunkPart(3, 1).hash()};
const PartKey kSecond{0x4142434445464748, 0x51525355, ChunkPart::getDataChunkPart(3, 1).hash()};

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 9));
  return bytes;
}

uint32_t crcOf(const std::vector<uint8_t>& bytes) { return crc32cOf(bytes.data(), bytes.size()); }

// A fresh directory under the system's temporary one, removed with the test.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "part-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Bytes the file system gave the files in it, and how many files there are.
  uint64_t allocated(size_t* files = nullptr) const {
    uint64_t bytes = 0;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      struct stat status {};
      if (::stat(entry.path().c_str(), &status) != 0) continue;
      bytes += static_cast<uint64_t>(status.st_blocks) * 512;
      ++count;
    }
    if (files) *files = count;
    return bytes;
  }

 private:
  std::string path_;
};

class PartStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  PartStoreTest() : store_(GetParam() ? PartStore::inDirectory(directory_.path()) : PartStore::inMemory()) {}

  // Block `block` of `key` as the store gives it back, with its CRC checked against its bytes; its
  // view in place must hold the same bytes and CRC.
  std::vector<uint8_t> readBack(const PartKey& key, uint32_t block) {
    std::vector<uint8_t> out(kBlock, 0xEE);
    uint32_t crc = 0;
    EXPECT_TRUE(store_->read(key, block, out.data(), crc));
    EXPECT_EQ(crcOf(out), crc) << "block " << block;
    PartStore::BlockView view;
    EXPECT_TRUE(store_->view(key, block, view));
    if (view.bytes != nullptr) {
      EXPECT_EQ(std::vector<uint8_t>(view.bytes, view.bytes + kBlock), out) << "view of block " << block;
    } else {
      ADD_FAILURE() << "no bytes in the view of block " << block;
    }
    EXPECT_EQ(view.crc, crc) << "view of block " << block;
    return out;
  }

  // Views the block as often as the store copies it before it views it in place.
  void viewUntilInPlace(const PartKey& key, uint32_t block) {
    for (uint8_t i = 0; i < PartStore::kViewsCopiedFirst; ++i) {
      PartStore::BlockView view;
      ASSERT_TRUE(store_->view(key, block, view));
    }
  }

  void write(const PartKey& key, uint32_t block, uint32_t offset, const std::vector<uint8_t>& bytes) {
    store_->write(key, block, offset, bytes.data(), static_cast<uint32_t>(bytes.size()), crcOf(bytes));
  }

  TemporaryDirectory directory_;
  std::shared_ptr<PartStore> store_;
};

TEST_P(PartStoreTest, WritesAndOverwritesReadBackExactWithZerosElsewhere) {
  struct Step {
    const char* name;
    uint32_t block;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Step> steps = {
      {"a whole block", 5, 0, bytesOf(kBlock, 1)},
      {"the middle of a new block", 9, 1000, bytesOf(3000, 2)},
      {"over part of the whole block", 5, 60000, bytesOf(5536, 3)},
      {"the end of the partly written block", 9, 65000, bytesOf(536, 4)},
      {"the last block of a part", PartStore::kMaxBlocks - 1, 0, bytesOf(kBlock, 5)},
  };
  std::vector<std::vector<uint8_t>> expected(PartStore::kMaxBlocks);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    write(kFirst, step.block, step.offset, step.bytes);
    std::vector<uint8_t>& block = expected[step.block];
    if (block.empty()) block.assign(kBlock, 0);
    std::copy(step.bytes.begin(), step.bytes.end(), block.begin() + step.offset);
    EXPECT_EQ(readBack(kFirst, step.block), block);
  }
  for (uint32_t block : {0u, 5u, 6u, 9u, PartStore::kMaxBlocks - 1}) {
    SCOPED_TRACE(block);
    const bool written = !expected[block].empty();
    EXPECT_EQ(store_->holdsBlock(kFirst, block), written);
    EXPECT_EQ(readBack(kFirst, block), written ? expected[block] : std::vector<uint8_t>(kBlock, 0));
  }
  EXPECT_TRUE(store_->holds(kFirst));
  EXPECT_FALSE(store_->holds(kSecond));
  std::vector<uint8_t> out(kBlock);
  uint32_t crc = 0;
  EXPECT_FALSE(store_->read(kSecond, 5, out.data(), crc));
}

// A view is sent after the store's lock is gone: what it points at lives as long as the view, even
// when its part is removed meanwhile, and its bytes match its CRC as long as no write races it. A
// write of its block leaves a view in memory, and a copied one, as it was; one in a file's mapping is
// marked changing (the write shows through its bytes, not its CRC: its sender must take them at
// once), and a view taken after the write has the new bytes under their CRC. Both kinds of view in a
// file: one of a block read for the first time (copied out) and one of a block read again and again
// (in place).
TEST_P(PartStoreTest, AViewOutlivesItsPartAndMatchesItsCrcUnlessMarkedChanging) {
  struct Case {
    const char* name;
    PartKey key;
    bool inPlace;  // the block is read again and again first: in a file, the view lies in its mapping
  };
  const Case cases[] = {
      {"copied", kFirst, false},
      {"in place", kSecond, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> first = bytesOf(kBlock, static_cast<uint8_t>(31 + 2 * c.inPlace));
    const std::vector<uint8_t> second = bytesOf(kBlock, static_cast<uint8_t>(32 + 2 * c.inPlace));
    write(c.key, 3, 0, first);
    if (c.inPlace) viewUntilInPlace(c.key, 3);
    PartStore::BlockView view;
    ASSERT_TRUE(store_->view(c.key, 3, view));
    ASSERT_NE(view.bytes, nullptr);
    EXPECT_EQ(view.crc, crcOf(first));
    EXPECT_EQ(std::vector<uint8_t>(view.bytes, view.bytes + kBlock), first);
    EXPECT_EQ(view.changing, GetParam() && c.inPlace);
    write(c.key, 3, 0, second);
    if (!view.changing) {
      EXPECT_EQ(std::vector<uint8_t>(view.bytes, view.bytes + kBlock), first);
      EXPECT_EQ(view.crc, crcOf(first));
    }
    PartStore::BlockView later;
    ASSERT_TRUE(store_->view(c.key, 3, later));
    EXPECT_EQ(later.crc, crcOf(second));
    EXPECT_EQ(std::vector<uint8_t>(later.bytes, later.bytes + kBlock), second);
    EXPECT_EQ(readBack(c.key, 3), second);

    EXPECT_TRUE(store_->remove(c.key));
    PartStore::BlockView gone;
    EXPECT_FALSE(store_->view(c.key, 3, gone));
    // Read after the removal: a view that did not hold its bytes would fault or show others here.
    EXPECT_EQ(std::vector<uint8_t>(later.bytes, later.bytes + kBlock), second);
    EXPECT_EQ(crc32cOf(later.bytes, kBlock), later.crc);
    if (!view.changing) {
      EXPECT_EQ(std::vector<uint8_t>(view.bytes, view.bytes + kBlock), first);
      EXPECT_EQ(crc32cOf(view.bytes, kBlock), view.crc);
    }
  }
}

// A block in a file is copied out by its first views, then viewed in the file's mapping: random reads
// that touch most blocks once do not fault a block's mapped pages in for each. A copy held by a view
// keeps its bytes while the thread copies other blocks; the thread's buffer is used again once no
// view holds it.
TEST_P(PartStoreTest, ABlockIsCopiedByItsFirstViewsIntoABufferUsedAgainThenViewedInPlace) {
  const std::vector<uint8_t> third = bytesOf(kBlock, 33);
  const std::vector<uint8_t> fourth = bytesOf(kBlock, 34);
  write(kFirst, 3, 0, third);
  write(kFirst, 4, 0, fourth);
  // The buffer of the copy the thread let go of last. Its ownership is compared, not its address: the
  // allocator hands a block just freed straight back, so a new buffer for every copy would often have
  // the address of the one let go.
  std::weak_ptr<const void> lastLetGo;
  for (uint8_t i = 0; i < PartStore::kViewsCopiedFirst; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    PartStore::BlockView held;
    ASSERT_TRUE(store_->view(kFirst, 3, held));
    EXPECT_FALSE(held.changing) << "viewed in place before it was read again";
    if (GetParam() && i > 0) {
      EXPECT_TRUE(!held.holder.owner_before(lastLetGo) && !lastLetGo.owner_before(held.holder))
          << "a new buffer for every copy";
    }
    {
      PartStore::BlockView other;
      ASSERT_TRUE(store_->view(kFirst, 4, other));
      EXPECT_NE(other.bytes, held.bytes) << "a copy went into a buffer a view still holds";
      EXPECT_EQ(std::vector<uint8_t>(other.bytes, other.bytes + kBlock), fourth);
      lastLetGo = other.holder;
    }
    if (GetParam()) {
      EXPECT_FALSE(lastLetGo.expired()) << "the thread did not keep the buffer a view let go of";
    }
    EXPECT_EQ(std::vector<uint8_t>(held.bytes, held.bytes + kBlock), third);
    EXPECT_EQ(held.crc, crcOf(third));
  }
  PartStore::BlockView inPlace;
  ASSERT_TRUE(store_->view(kFirst, 3, inPlace));
  EXPECT_EQ(inPlace.changing, GetParam()) << "a block read again and again is still copied";
  EXPECT_EQ(std::vector<uint8_t>(inPlace.bytes, inPlace.bytes + kBlock), third);
  EXPECT_EQ(inPlace.crc, crcOf(third));
}

TEST_P(PartStoreTest, ANewVersionSharesTheOldOnesBytesUntilEitherIsWritten) {
  const std::vector<uint8_t> old = bytesOf(kBlock, 11);
  write(kFirst, 2, 0, old);
  write(kFirst, 3, 0, old);
  ASSERT_TRUE(store_->copy(kFirst, kSecond));
  EXPECT_FALSE(store_->copy(PartKey{kFirst.chunkId, 7, kFirst.part}, kSecond));
  EXPECT_EQ(store_->newestVersion(kFirst.chunkId, ChunkPart::getDataChunkPart(3, 1)), kSecond.version);

  const std::vector<uint8_t> patch = bytesOf(100, 12);
  write(kSecond, 2, 200, patch);
  std::vector<uint8_t> patched = old;
  std::copy(patch.begin(), patch.end(), patched.begin() + 200);
  EXPECT_EQ(readBack(kSecond, 2), patched);
  EXPECT_EQ(readBack(kFirst, 2), old);
  write(kFirst, 3, 0, patch);
  EXPECT_EQ(readBack(kSecond, 3), old);

  // The old version goes; the new one keeps its bytes.
  EXPECT_TRUE(store_->release(kFirst.chunkId, kFirst.version));
  EXPECT_FALSE(store_->release(kFirst.chunkId, kFirst.version));
  EXPECT_FALSE(store_->holds(kFirst));
  EXPECT_EQ(readBack(kSecond, 2), patched);
  EXPECT_EQ(readBack(kSecond, 3), old);
  EXPECT_EQ(store_->parts(kFirst.chunkId), std::vector<PartKey>{kSecond});
}

TEST_P(PartStoreTest, ReleaseFreesWhatTheVersionTook) {
  const PartKey other{kFirst.chunkId, kFirst.version, ChunkPart::getParityChunkPart(3, 0).hash()};
  for (uint32_t block = 0; block < 16; ++block) write(kFirst, block, 0, bytesOf(kBlock, static_cast<uint8_t>(block)));
  write(other, 0, 0, bytesOf(kBlock, 99));
  write(kSecond, 0, 0, bytesOf(10, 98));
  EXPECT_GE(store_->bytesHeld(), 17u * kBlock);
  if (GetParam()) {
    EXPECT_GE(directory_.allocated(), 17u * kBlock);
  }

  // Every part of the version goes, the other version stays.
  EXPECT_TRUE(store_->release(kFirst.chunkId, kFirst.version));
  EXPECT_FALSE(store_->holds(other));
  EXPECT_LT(store_->bytesHeld(), uint64_t{2} * kBlock);
  if (GetParam()) {
    size_t files = 0;
    EXPECT_LT(directory_.allocated(&files), uint64_t{2} * kBlock);
    EXPECT_EQ(files, 1u);
  }
  store_->clear();
  EXPECT_EQ(store_->bytesHeld(), 0u);
  EXPECT_TRUE(store_->parts().empty());
  if (GetParam()) {
    EXPECT_EQ(directory_.allocated(), 0u);
  }
}

// More parts than the store keeps open at once, written in turns: each keeps its own blocks and
// CRCs, and what a part without writes holds is nothing.
TEST_P(PartStoreTest, ManyPartsWrittenInTurnsKeepTheirOwnBlocks) {
  constexpr uint32_t kParts = 150;
  auto keyOf = [](uint32_t i) { return PartKey{0x7100 + i, 3 + i, static_cast<uint16_t>(i % 7)}; };
  auto seedOf = [](uint32_t i, uint32_t block) { return static_cast<uint8_t>(i * 3 + block * 101); };
  for (uint32_t block : {4u, 1u}) {
    for (uint32_t i = 0; i < kParts; ++i) {
      if (i % 10 == 9) {
        store_->create(keyOf(i));
      } else {
        write(keyOf(i), block + i % 3, 0, bytesOf(kBlock, seedOf(i, block)));
      }
    }
  }
  for (uint32_t i = 0; i < kParts; ++i) {
    SCOPED_TRACE(i);
    for (uint32_t block : {4u, 1u}) {
      const bool written = i % 10 != 9;
      EXPECT_EQ(store_->holdsBlock(keyOf(i), block + i % 3), written);
      EXPECT_EQ(readBack(keyOf(i), block + i % 3), written ? bytesOf(kBlock, seedOf(i, block)) : std::vector<uint8_t>(kBlock, 0));
    }
    EXPECT_FALSE(store_->holdsBlock(keyOf(i), 0));
  }
  EXPECT_LT(store_->bytesHeld(), uint64_t{kParts} * 3 * kBlock);
}

// A cut keeps the part's first bytes: the blocks before the cut as they were, the rest of the block
// it falls in as zeros under their CRC, no block past it (until written again). Around a block
// border; another version sharing the bytes keeps them all, and so does a block viewed before.
TEST_P(PartStoreTest, ACutKeepsThePartsFirstBytesAndLeavesAnotherVersionWhole) {
  std::vector<std::vector<uint8_t>> old;
  for (uint8_t k = 0; k < 6; ++k) old.push_back(bytesOf(kBlock, static_cast<uint8_t>(40 + k)));
  for (uint32_t cutAt : {3 * kBlock - 1, 3 * kBlock, 3 * kBlock + 1}) {
    SCOPED_TRACE(cutAt);
    store_->clear();
    for (uint32_t k = 0; k < 6; ++k) write(kFirst, k, 0, old[k]);
    ASSERT_TRUE(store_->copy(kFirst, kSecond));
    PartStore::BlockView before;
    ASSERT_TRUE(store_->view(kSecond, 4, before));
    const std::vector<uint8_t> viewed(before.bytes, before.bytes + kBlock);
    ASSERT_TRUE(store_->cut(kSecond, cutAt));
    for (uint32_t k = 0; k < 6; ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      std::vector<uint8_t> expected(kBlock, 0);
      if (k * kBlock < cutAt) {
        const uint32_t kept = std::min(kBlock, cutAt - k * kBlock);
        std::copy(old[k].begin(), old[k].begin() + kept, expected.begin());
      }
      EXPECT_EQ(store_->holdsBlock(kSecond, k), k * kBlock < cutAt);
      EXPECT_EQ(readBack(kSecond, k), expected);
      EXPECT_EQ(readBack(kFirst, k), old[k]);
    }
    if (!before.changing) {
      EXPECT_EQ(std::vector<uint8_t>(before.bytes, before.bytes + kBlock), viewed);
    }
    // Written again past the cut, a block holds what was written and zeros, not what was there.
    const std::vector<uint8_t> patch = bytesOf(100, 9);
    write(kSecond, 5, 300, patch);
    std::vector<uint8_t> patched(kBlock, 0);
    std::copy(patch.begin(), patch.end(), patched.begin() + 300);
    EXPECT_EQ(readBack(kSecond, 5), patched);
  }
  EXPECT_FALSE(store_->cut(PartKey{kFirst.chunkId, 7, kFirst.part}, 10));
  EXPECT_THROW(store_->cut(kFirst, PartStore::kMaxBlocks * kBlock + 1), std::invalid_argument);
  ASSERT_TRUE(store_->cut(kFirst, 0));
  EXPECT_TRUE(store_->holds(kFirst));
  EXPECT_FALSE(store_->holdsBlock(kFirst, 0));
}

TEST_P(PartStoreTest, AnythingOutsideAPartIsRefused) {
  const std::vector<uint8_t> bytes = bytesOf(10, 1);
  EXPECT_THROW(write(kFirst, PartStore::kMaxBlocks, 0, bytes), std::invalid_argument);
  EXPECT_THROW(write(kFirst, 0, kBlock - 9, bytes), std::invalid_argument);
  std::vector<uint8_t> out(kBlock);
  uint32_t crc = 0;
  store_->create(kFirst);
  EXPECT_THROW(store_->read(kFirst, PartStore::kMaxBlocks, out.data(), crc), std::invalid_argument);
  EXPECT_FALSE(store_->holdsBlock(kFirst, 0));
}

INSTANTIATE_TEST_SUITE_P(Backings, PartStoreTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Directory" : "Memory";
                         });

TEST(PartStoreDirectoryTest, AStoreOverTheSameDirectoryFindsThePartsAgain) {
  TemporaryDirectory directory;
  const std::vector<uint8_t> whole = bytesOf(kBlock, 21);
  const std::vector<uint8_t> piece = bytesOf(777, 22);
  {
    std::shared_ptr<PartStore> store = PartStore::inDirectory(directory.path());
    store->write(kFirst, 1, 0, whole.data(), kBlock, crcOf(whole));
    store->write(kSecond, 7, 4000, piece.data(), 777, crcOf(piece));
    store->create(PartKey{9, 1, 0});
  }
  std::shared_ptr<PartStore> again = PartStore::inDirectory(directory.path());
  EXPECT_EQ(again->parts(), (std::vector<PartKey>{PartKey{9, 1, 0}, kFirst, kSecond}));
  std::vector<uint8_t> out(kBlock);
  uint32_t crc = 0;
  ASSERT_TRUE(again->read(kFirst, 1, out.data(), crc));
  EXPECT_EQ(out, whole);
  EXPECT_EQ(crc, crcOf(whole));
  ASSERT_TRUE(again->read(kSecond, 7, out.data(), crc));
  std::vector<uint8_t> expected(kBlock, 0);
  std::copy(piece.begin(), piece.end(), expected.begin() + 4000);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(crc, crcOf(expected));
  EXPECT_FALSE(again->holdsBlock(kSecond, 6));
}

// Files of this process open in `directory`. The descriptors name their files by canonical paths,
// so the directory's is compared (a temporary directory reached through a symbolic link would
// otherwise count none).
size_t filesOpenIn(const std::string& directory) {
  const std::filesystem::path canonical = std::filesystem::canonical(directory);
  size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.parent_path() == canonical) ++open;
  }
  return open;
}

// A part read block by block while a few looks at each block go to others, more of them in all than
// the store keeps files open (a sequential read of one chunk while the next ones are read ahead,
// with small chunks): its file is opened once, the others come and go, and no more files stay open
// than the store keeps.
TEST(PartStoreDirectoryTest, APartReadInTurnWithMoreOthersThanFilesKeptOpenIsNotOpenedAgain) {
  TemporaryDirectory directory;
  std::shared_ptr<PartStore> store = PartStore::inDirectory(directory.path());
  constexpr uint32_t kOthers = PartStore::kOpenFilesKept + 36;
  constexpr uint32_t kBlocksRead = 64;
  constexpr uint32_t kOthersPerBlock = 8;
  // The lowest key of all: a store that closed files in key order would close this one first.
  const PartKey reading{0x10, 1, 0};
  auto other = [](uint32_t i) { return PartKey{0x20 + i, 1, 0}; };
  for (uint32_t block = 0; block < kBlocksRead; ++block) {
    const std::vector<uint8_t> bytes = bytesOf(kBlock, static_cast<uint8_t>(60 + block));
    store->write(reading, block, 0, bytes.data(), kBlock, crcOf(bytes));
  }
  for (uint32_t i = 0; i < kOthers; ++i) {
    const std::vector<uint8_t> bytes = bytesOf(100, static_cast<uint8_t>(i));
    store->write(other(i), 0, 0, bytes.data(), 100, crcOf(bytes));
  }

  const uint64_t openedBefore = store->timesOpened(reading);
  uint32_t othersOpened = 0;
  for (uint32_t block = 0; block < kBlocksRead; ++block) {
    SCOPED_TRACE(block);
    {
      PartStore::BlockView view;
      ASSERT_TRUE(store->view(reading, block, view));
      EXPECT_EQ(std::vector<uint8_t>(view.bytes, view.bytes + kBlock), bytesOf(kBlock, static_cast<uint8_t>(60 + block)));
      EXPECT_EQ(view.crc, crc32cOf(view.bytes, kBlock));
    }
    for (uint32_t i = 0; i < kOthersPerBlock; ++i) {
      const PartKey looked = other((block * kOthersPerBlock + i) % kOthers);
      const uint64_t before = store->timesOpened(looked);
      EXPECT_TRUE(store->holdsBlock(looked, 0));
      othersOpened += static_cast<uint32_t>(store->timesOpened(looked) - before);
    }
  }
  // Opened once (the writes of the others closed it), however many blocks are read.
  EXPECT_LE(store->timesOpened(reading) - openedBefore, 1u);
  // The others come and go: the test reaches past what the store keeps open.
  EXPECT_GT(othersOpened, 0u);
  // The store keeps files open, so a count of none would mean the count sees nothing.
  const size_t open = filesOpenIn(directory.path());
  EXPECT_GT(open, 0u);
  EXPECT_LE(open, PartStore::kOpenFilesKept);
}

// What a reader of a store's directory from outside relies on (a bench reads the blocks of a live
// chunkserver's part files): the part a file's name names, and where in the file each block lies.
TEST(PartStoreDirectoryTest, APartsFileIsFoundByItsNameAndHoldsBlocksAtTheirOffsets) {
  TemporaryDirectory directory;
  std::shared_ptr<PartStore> store = PartStore::inDirectory(directory.path());
  const std::vector<uint8_t> block6 = bytesOf(kBlock, 71);
  const std::vector<uint8_t> piece = bytesOf(1234, 72);
  store->write(kFirst, 6, 0, block6.data(), kBlock, crcOf(block6));
  store->write(kFirst, 9, 500, piece.data(), 1234, crcOf(piece));

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) names.push_back(entry.path().filename());
  ASSERT_EQ(names, std::vector<std::string>{PartStore::fileName(kFirst)});
  EXPECT_EQ(PartStore::partOfFile(names[0]), kFirst);
  const std::string path = directory.path() + "/" + names[0];
  EXPECT_EQ(std::filesystem::file_size(path), PartStore::blockOffset(9) + 500 + 1234);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> found(kBlock);
  EXPECT_EQ(::pread(fd, found.data(), kBlock, static_cast<off_t>(PartStore::blockOffset(6))), static_cast<ssize_t>(kBlock));
  EXPECT_EQ(found, block6);
  found.resize(piece.size());
  EXPECT_EQ(::pread(fd, found.data(), piece.size(), static_cast<off_t>(PartStore::blockOffset(9) + 500)),
            static_cast<ssize_t>(piece.size()));
  EXPECT_EQ(found, piece);
  ::close(fd);

  // Only the names the store gives name a part.
  const std::string name = PartStore::fileName(kFirst);
  for (const std::string& other : {name + ".tmp", name.substr(0, name.size() - 1), "X" + name, std::string("plain-file"),
                                   std::string("4142434445464748-51525354-0001.part.x"),
                                   std::string("4142434445464748-51525354-1.part"),
                                   std::string("4142434445464748-5152535A-0001.part")}) {
    EXPECT_EQ(PartStore::partOfFile(other), std::nullopt) << other;
  }
  EXPECT_EQ(PartStore::partOfFile("00000000000000ab-000000cd-00ef.part"), (PartKey{0xab, 0xcd, 0xef}));
}

TEST(PartStoreDirectoryTest, AFileInThePlaceOfTheDirectoryIsAClearError) {
  TemporaryDirectory directory;
  const std::string file = directory.path() + "/plain-file";
  ASSERT_EQ(::close(::creat(file.c_str(), 0644)), 0);
  try {
    PartStore::inDirectory(file);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
}

}  // namespace

}  // namespace qar::testbed
