#include "mount/directory_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qar {
namespace {

// What the kernel gets from one readdir: a buffer with room for `room` entries.
struct Chunk {
  explicit Chunk(size_t room) : room(room) {}
  size_t room;
  std::vector<std::string> names;
  std::vector<ino_t> inodes;
  std::vector<mode_t> modes;
  std::vector<off_t> offsets;
};

int fillChunk(void* buffer, const char* name, const struct stat* attributes, off_t offset) {
  auto* chunk = static_cast<Chunk*>(buffer);
  // No buffer the kernel asks to fill holds more than its size.
  if (chunk->names.size() == chunk->room || std::strlen(name) >= DirectorySnapshot::largestReaddirBuffer()) return 1;
  chunk->names.push_back(name);
  chunk->inodes.push_back(attributes->st_ino);
  chunk->modes.push_back(attributes->st_mode);
  chunk->offsets.push_back(offset);
  return 0;
}

std::vector<DirectorySnapshot::Entry> sevenEntries() {
  return {{".", 11, S_IFDIR | 0755}, {"..", 12, S_IFDIR | 0700}, {"alpha", 13, S_IFREG | 0644}, {"beta", 14, S_IFLNK | 0777}, {"gamma", 15, S_IFDIR | 0750}, {"delta", 16, S_IFREG | 0600}, {"epsilon", 17, S_IFIFO | 0640}};
}

// A stream read in chunks of three, each resumed at the offset the last entry of the one before
// carried, gives every entry once, in order, with its node and type.
TEST(DirectorySnapshotTest, ChunksResumedByOffsetGiveEveryEntryOnceInOrder) {
  const DirectorySnapshot snapshot(sevenEntries());
  std::vector<DirectorySnapshot::Entry> read;
  std::vector<off_t> offsets;
  off_t offset = 0;
  int calls = 0;
  for (;; ++calls) {
    ASSERT_LT(calls, 10) << "the stream does not end";
    Chunk chunk{3};
    snapshot.fill(offset, &chunk, fillChunk);
    if (chunk.names.empty()) break;
    for (size_t i = 0; i < chunk.names.size(); ++i) {
      read.push_back({chunk.names[i], static_cast<uint32_t>(chunk.inodes[i]), chunk.modes[i]});
      offsets.push_back(chunk.offsets[i]);
    }
    offset = chunk.offsets.back();
  }
  EXPECT_EQ(calls, 3);  // 3 + 3 + 1, then the empty one that ends the stream
  EXPECT_EQ(read, sevenEntries());
  EXPECT_EQ(offsets, (std::vector<off_t>{1, 2, 3, 4, 5, 6, 7}));
}

// A call at an offset starts at that entry (seekdir to what telldir gave); offsets at or past the end
// and negative ones give nothing.
TEST(DirectorySnapshotTest, AnOffsetStartsAtItsEntry) {
  const DirectorySnapshot snapshot(sevenEntries());
  struct Case {
    off_t offset;
    std::vector<std::string> names;
  } const cases[] = {
      {0, {".", "..", "alpha", "beta"}},
      {4, {"gamma", "delta", "epsilon"}},
      {6, {"epsilon"}},
      {7, {}},
      {8, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    Chunk chunk{4};
    snapshot.fill(c.offset, &chunk, fillChunk);
    EXPECT_EQ(chunk.names, c.names) << c.offset;
  }
}

// What libfuse 2.9 does with one directory handle's readdir calls (fuse_lib_readdir and fill_dir),
// kept to what decides which entries a call answers: a call at offset 0 starts again; a call that
// finds the handle's listing complete answers from it; otherwise the file system fills a buffer of
// the kernel's size, and an entry handed with an offset marks the call as one chunk, not the
// complete listing. Entries take the bytes of a FUSE directory entry (24 + name, 8-aligned).
class LibfuseHandleModel {
 public:
  explicit LibfuseHandleModel(size_t requestSize) : requestSize_(requestSize) {}

  std::vector<std::string> readdir(const DirectorySnapshot& snapshot, off_t offset) {
    if (offset == 0) complete_ = false;
    if (!complete_) {
      names_.clear();
      bytes_ = 0;
      complete_ = true;
      snapshot.fill(offset, this, fillDir);
    }
    if (!complete_) return names_;
    // A complete listing is answered by byte position; only an empty one comes up here.
    return offset < static_cast<off_t>(bytes_) ? names_ : std::vector<std::string>{};
  }

 private:
  static int fillDir(void* buffer, const char* name, const struct stat*, off_t offset) {
    auto* handle = static_cast<LibfuseHandleModel*>(buffer);
    const size_t size = (24 + std::strlen(name) + 7) / 8 * 8;
    if (offset != 0) {
      handle->complete_ = false;
      if (handle->bytes_ + size > handle->requestSize_) return 1;
    }
    handle->names_.push_back(name);
    handle->bytes_ += size;
    return 0;
  }

  const size_t requestSize_;
  bool complete_ = false;
  std::vector<std::string> names_;
  size_t bytes_ = 0;
};

// Through libfuse's handling of one handle: a stream read to its end, then sought back into
// (seekdir to what telldir gave), reads on from there, and so does a second seek after the end.
TEST(DirectorySnapshotTest, AStreamReadToItsEndCanBeSoughtBackInto) {
  const DirectorySnapshot snapshot(sevenEntries());
  LibfuseHandleModel handle{24 + 8 + 24 + 8};  // two short names a chunk
  std::vector<std::string> read;
  off_t offset = 0;
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 10) << "the stream does not end";
    const std::vector<std::string> chunk = handle.readdir(snapshot, offset);
    if (chunk.empty()) break;
    read.insert(read.end(), chunk.begin(), chunk.end());
    offset = static_cast<off_t>(read.size());
  }
  ASSERT_EQ(read.size(), 7u);
  EXPECT_EQ(handle.readdir(snapshot, 4), (std::vector<std::string>{"gamma", "delta"}));
  EXPECT_EQ(handle.readdir(snapshot, 7), std::vector<std::string>{});
  EXPECT_EQ(handle.readdir(snapshot, 6), std::vector<std::string>{"epsilon"});
  EXPECT_EQ(handle.readdir(snapshot, 0), (std::vector<std::string>{".", ".."}));
}

}  // namespace
}  // namespace qar
