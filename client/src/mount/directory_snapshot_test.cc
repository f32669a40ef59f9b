#include "mount/directory_snapshot.h"

#include <gtest/gtest.h>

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
  if (chunk->names.size() == chunk->room) return 1;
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

}  // namespace
}  // namespace qar
