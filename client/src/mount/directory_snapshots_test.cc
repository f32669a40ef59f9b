#include "mount/directory_snapshots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qar_common/core/usage_stats.h"

namespace qar {
namespace {

std::vector<DirectorySnapshot::Entry> listing(const std::string& extra = "") {
  std::vector<DirectorySnapshot::Entry> entries = {
      {".", 21, S_IFDIR | 0755}, {"..", 22, S_IFDIR | 0711}, {"one", 23, S_IFREG | 0644}, {"two", 24, S_IFREG | 0604}};
  if (!extra.empty()) entries.push_back({extra, 25, S_IFREG | 0600});
  return entries;
}

unsigned long long liveSnapshots() { return UsageStats::getInstance().getMap()["objects.DirectorySnapshot"]; }

// Handles of one directory and one user listing the same names hold one copy; another user, another
// directory or other names get their own.
TEST(DirectorySnapshotsTest, EqualListingsOfOneDirectoryAndUserShareOneSnapshot) {
  DirectorySnapshots snapshots;
  const unsigned long long before = liveSnapshots();
  const auto first = snapshots.share(7, 1000, 100, listing());
  const auto second = snapshots.share(7, 1000, 100, listing());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(liveSnapshots(), before + 1);

  struct Case {
    const char* what;
    uint32_t inode, uid, gid;
    std::string extra;
  } const cases[] = {
      {"another uid", 7, 1001, 100, ""},
      {"another gid", 7, 1000, 101, ""},
      {"root", 7, 0, 0, ""},
      {"another directory", 8, 1000, 100, ""},
      {"a name more", 7, 1000, 100, "three"},
  };
  for (const Case& c : cases) {
    const auto other = snapshots.share(c.inode, c.uid, c.gid, listing(c.extra));
    EXPECT_NE(other.get(), first.get()) << c.what;
    EXPECT_EQ(other->entries(), listing(c.extra)) << c.what;
  }
  // The listing with a name more serves later handles while the handles of the first keep theirs.
  const auto withMore = snapshots.share(7, 1000, 100, listing("three"));
  const auto later = snapshots.share(7, 1000, 100, listing("three"));
  EXPECT_EQ(later.get(), withMore.get());
  EXPECT_EQ(later.use_count(), 2);  // the table holds none of it
  EXPECT_EQ(first->entries(), listing());
  EXPECT_EQ(first.use_count(), 2);
}

// The last handle's release frees the listing; the table keeps no copy, and its empty slots are swept.
TEST(DirectorySnapshotsTest, TheLastHandleFreesTheListingAndSlotsAreSwept) {
  DirectorySnapshots snapshots;
  const unsigned long long before = liveSnapshots();
  auto held = snapshots.share(7, 1000, 100, listing());
  std::weak_ptr<const DirectorySnapshot> watch = held;
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(liveSnapshots(), before);
  // A listing after the release is a new snapshot that the next equal one shares.
  const auto again = snapshots.share(7, 1000, 100, listing());
  EXPECT_EQ(snapshots.share(7, 1000, 100, listing()).get(), again.get());

  for (uint32_t inode = 100; inode < 1100; ++inode) snapshots.share(inode, 1000, 100, listing());
  EXPECT_EQ(liveSnapshots(), before + 1);
  EXPECT_LE(snapshots.slots(), 128u);
}

}  // namespace
}  // namespace qar
