/*
 * Exercises the handle table through its public methods: numbering, kind checks, the fixed bucket
 * count, clearing and removal. Control-file contexts are given a descriptor that counts its
 * destruction, which shows when the table lets go of what it owns. Errors of kind are compared as
 * status codes, while an unknown number is expected as std::out_of_range.
 */
#include "mount/fuse_file_contexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "qar_common/core/exceptions.h"

namespace qar {
namespace {

// Counts its own destruction, so that a test sees when a context let go of it.
class CountedDescriptor : public SpecialFile::Descriptor {
 public:
  explicit CountedDescriptor(int& destroyed) : destroyed_(destroyed) {}
  ~CountedDescriptor() override { ++destroyed_; }
  uint64_t pread(char*, uint64_t, uint64_t) override { return 0; }

 private:
  int& destroyed_;
};

// Returns kOk when nothing was thrown. An exception of another type passes through and fails the
// test.
QarStatus statusOf(const std::function<void()>& access) {
  try {
    access();
  } catch (const Exception& e) {
    return e.status();
  }
  return kOk;
}

TEST(FileContextsMapTest, HandlesCountUpAcrossKindsAndAreNeverReused) {
  FileContextsMap map;
  int destroyed = 0;
  FuseFileContext& file = map.addDescriptor(77);
  FuseFileContext& dir = map.addInode(5);
  FuseFileContext& special = map.addSpecial(std::make_unique<CountedDescriptor>(destroyed));
  EXPECT_EQ(file.id(), 0u);
  EXPECT_EQ(dir.id(), 1u);
  EXPECT_EQ(special.id(), 2u);
  EXPECT_EQ(map.getContext(0).descriptor(), 77u);
  EXPECT_EQ(map.getContext(1).inode(), 5u);
  EXPECT_EQ(&map.getContext(2).specialDescriptor(), &special.specialDescriptor());

  // The removed context is destroyed before the call returns, so the counter can be read at once;
  // the reference special must not be used after this.
  map.removeContext(map.getContext(2));
  EXPECT_EQ(destroyed, 1);
  map.removeContext(map.getContext(0));
  EXPECT_THROW(map.getContext(0), std::out_of_range);
  // Numbers 0 and 2 are free again, yet the next one is 3. The directory and this file make up the
  // size of 2.
  EXPECT_EQ(map.addDescriptor(78).id(), 3u);
  EXPECT_EQ(map.size(), 2u);
}

TEST(FileContextsMapTest, AnAccessorOfAnotherKindIsABadFileDescriptor) {
  FileContextsMap map;
  int destroyed = 0;
  const FuseFileContext& file = map.addDescriptor(1);
  const FuseFileContext& dir = map.addInode(2);
  const FuseFileContext& special = map.addSpecial(std::make_unique<CountedDescriptor>(destroyed));
  // Three kinds with the two accessors foreign to each make six cases.
  const std::vector<std::function<void()>> wrong = {
      [&] { file.inode(); },
      [&] { file.specialDescriptor(); },
      [&] { dir.descriptor(); },
      [&] { dir.specialDescriptor(); },
      [&] { special.descriptor(); },
      [&] { special.inode(); },
  };
  for (const auto& access : wrong) {
    EXPECT_EQ(statusOf(access), kInvalidFileDescriptor);
    EXPECT_EQ(qarStatusToUnixError(kInvalidFileDescriptor), EBADF);
  }
}

TEST(FileContextsMapTest, MoreHandlesThanBucketsShareBucketsWithoutRehashing) {
  FileContextsMap map;
  // Read from the map, not assumed, because the library may round the requested number up.
  const size_t buckets = map.bucketCount();
  EXPECT_GE(buckets, 10007u);
  // One more handle than buckets, however many the library made.
  const uint64_t handles = std::max<uint64_t>(buckets + 1, 10008);
  for (uint64_t i = 0; i < handles; ++i) map.addDescriptor(1000 + i);
  EXPECT_EQ(map.bucketCount(), buckets);
  for (uint64_t i = 0; i < handles; ++i) ASSERT_EQ(map.getContext(i).descriptor(), 1000 + i);
  map.removeContext(map.getContext(handles - 1));
  EXPECT_EQ(map.size(), handles - 1);
}

TEST(FileContextsMapTest, ClearingDestroysEveryContextAndNumbersGoOn) {
  FileContextsMap map;
  int destroyed = 0;
  map.addSpecial(std::make_unique<CountedDescriptor>(destroyed));
  map.addSpecial(std::make_unique<CountedDescriptor>(destroyed));
  map.addInode(3);
  map.clear();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(map.size(), 0u);
  const size_t buckets = map.bucketCount();
  EXPECT_GE(buckets, 10007u);
  // The three handles before the clear took 0 to 2.
  EXPECT_EQ(map.addInode(4).id(), 3u);
  // The new map never rehashes either.
  for (size_t i = 0; i < buckets; ++i) map.addInode(static_cast<uint32_t>(i));
  EXPECT_EQ(map.bucketCount(), buckets);
}

TEST(FileContextsMapTest, RemovingAnAbsentNumberChangesNothing) {
  FileContextsMap map;
  FileContextsMap other;
  map.addDescriptor(1);
  other.addInode(9);
  other.addInode(10);
  // Number 1 exists in other but not in map. Context 0 of other would not do here: removal goes by
  // number and would take map's own handle 0.
  map.removeContext(other.getContext(1));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.getContext(0).descriptor(), 1u);
  EXPECT_EQ(other.size(), 2u);
}

}  // namespace
}  // namespace qar
