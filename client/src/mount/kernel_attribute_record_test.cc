#include "mount/kernel_attribute_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using namespace std::chrono_literals;

// The name under which a test tells the kernel of a file, one per file.
std::string nameOf(uint32_t inode) { return "/f" + std::to_string(inode); }

class KernelAttributeRecordTest : public ::testing::Test {
 protected:
  // An open of `path` that finds the file `inode` at `length` and `mtime`, and its verdict.
  struct OpenCase {
    const char* name;
    const char* path;
    uint32_t inode;
    uint64_t length;
    uint32_t mtime;
    bool pagesMayBeStale, readsMayBeCut;
  };
  void expectVerdicts(const std::vector<OpenCase>& cases) const {
    for (const OpenCase& c : cases) {
      const KernelAttributeRecord::AtOpen verdict = record_.atOpen(c.path, c.inode, c.length, c.mtime);
      EXPECT_EQ(verdict.pagesMayBeStale, c.pagesMayBeStale) << c.name;
      EXPECT_EQ(verdict.readsMayBeCut, c.readsMayBeCut) << c.name;
    }
  }

  ManualClock clock_;
  KernelAttributeRecord record_{clock_, KernelCacheTimeouts()};
};

// What an open must do, by what the kernel was told against what the open found: its pages go
// when anything differs, and its reads go past its length only when the length differs. The kernel
// keeps one node per name: after another client put another file under a name (a rename over it,
// an unlink and a create), the node keeps the attributes of the file named before, however alike
// the two files look. Another name of a file the kernel was told of counts by the file.
TEST_F(KernelAttributeRecordTest, AnOpenComparesWithWhatTheKernelWasTold) {
  record_.told("/d/name", 7, 3000, 500);
  record_.told("/d/other", 9, 10, 400);
  expectVerdicts({
      {"unchanged", "/d/name", 7, 3000, 500, false, false},
      {"longer", "/d/name", 7, 70000, 501, true, true},
      {"shorter, same time", "/d/name", 7, 20, 500, true, true},
      {"same length, later time", "/d/name", 7, 3000, 502, true, false},
      {"never told", "/d/new", 8, 1, 1, false, false},
      {"another file under the name, alike", "/d/name", 8, 3000, 500, true, true},
      {"another file under the name, longer", "/d/name", 8, 70000, 501, true, true},
      {"a file told of under another name", "/d/name", 9, 10, 400, true, true},
      {"a second name of a told file", "/d/link", 7, 3000, 500, false, false},
      {"a second name, changed file", "/d/link", 7, 20, 500, true, true},
  });
}

// The kernel keeps a length until it asks again, however long ago it was told; the latest answer
// is what it keeps, also the latest under a name that another file took.
TEST_F(KernelAttributeRecordTest, TheLatestAnswerCountsWhateverItsAge) {
  record_.told(nameOf(7), 7, 3000, 500);
  clock_.advance(30s);
  EXPECT_TRUE(record_.atOpen(nameOf(7), 7, 70000, 501).readsMayBeCut);
  record_.told(nameOf(7), 7, 70000, 501);
  EXPECT_FALSE(record_.atOpen(nameOf(7), 7, 70000, 501).pagesMayBeStale);
  clock_.advance(30s);
  EXPECT_TRUE(record_.atOpen(nameOf(7), 8, 70000, 501).readsMayBeCut);
  record_.told(nameOf(7), 8, 70000, 501);
  EXPECT_FALSE(record_.atOpen(nameOf(7), 8, 70000, 501).pagesMayBeStale);
  EXPECT_TRUE(record_.atOpen(nameOf(7), 7, 70000, 501).readsMayBeCut);
}

// A descriptor that writes makes the kernel's length its own: the open after it has nothing to
// distrust until the kernel asks again. Other files, and descriptors gone, do not count.
TEST_F(KernelAttributeRecordTest, WritesThroughTheMountMakeTheKernelsLengthItsOwn) {
  record_.told(nameOf(7), 7, 3000, 500);
  record_.told(nameOf(9), 9, 10, 500);
  record_.opened(41, nameOf(7), 7);
  record_.opened(42, nameOf(9), 9);
  record_.released(42);
  record_.writtenThrough(42, 20);
  EXPECT_TRUE(record_.atOpen(nameOf(9), 9, 20, 501).readsMayBeCut);
  record_.writtenThrough(41, 80000);
  EXPECT_FALSE(record_.atOpen(nameOf(7), 7, 80000, 502).pagesMayBeStale);
  record_.told(nameOf(7), 7, 80000, 502);
  EXPECT_TRUE(record_.atOpen(nameOf(7), 7, 90000, 503).readsMayBeCut);
  record_.truncatedThrough(41);
  EXPECT_FALSE(record_.atOpen(nameOf(7), 7, 10, 504).pagesMayBeStale);
}

// A write through the mount grows the kernel's length to its end and leaves the kernel's time and
// pages its own; a length the kernel kept from before another client's change stays distrusted.
TEST_F(KernelAttributeRecordTest, AWriteThroughTheMountGrowsTheKernelsLength) {
  record_.told(nameOf(13), 13, 3000, 700);
  record_.opened(51, nameOf(13), 13);
  record_.writtenThrough(51, 200);  // the file is 5000 bytes long: another client grew it
  EXPECT_TRUE(record_.atOpen(nameOf(13), 13, 5000, 701).readsMayBeCut);
  EXPECT_FALSE(record_.atOpen(nameOf(13), 13, 3000, 701).pagesMayBeStale);
  record_.writtenThrough(51, 5000);
  EXPECT_FALSE(record_.atOpen(nameOf(13), 13, 5000, 702).readsMayBeCut);
  record_.writtenThrough(51, 6000);
  EXPECT_TRUE(record_.atOpen(nameOf(13), 13, 5000, 702).readsMayBeCut);
}

// Each name of a file is a node of its own in the kernel, which keeps what it was told under that
// name: a later answer under another name (the file changed meanwhile) changes nothing of it. A
// write through one name grows that name's length, not the other's.
TEST_F(KernelAttributeRecordTest, EachNameOfAFileKeepsWhatItWasToldUnderIt) {
  record_.told("/d/name", 7, 3000, 500);
  record_.told("/d/link", 7, 70000, 501);
  expectVerdicts({
      {"the first name, as the other name was told", "/d/name", 7, 70000, 501, true, true},
      {"the first name, as it was told", "/d/name", 7, 3000, 500, false, false},
      {"the other name, as the first name was told", "/d/link", 7, 3000, 500, true, true},
      {"the other name, as it was told", "/d/link", 7, 70000, 501, false, false},
      {"the other name, same length, other time", "/d/link", 7, 70000, 502, true, false},
  });
  record_.opened(5, "/d/link", 7);
  record_.writtenThrough(5, 90000);
  EXPECT_FALSE(record_.atOpen("/d/link", 7, 90000, 503).readsMayBeCut);
  EXPECT_TRUE(record_.atOpen("/d/name", 7, 90000, 503).readsMayBeCut);
}

// A grant drops the kernel's copy in every node its file is open through here, found by node when
// the kernel's request named it and by name otherwise; other files and released descriptors count
// not, and each node and name comes once. A node leads back to a descriptor open through it.
TEST_F(KernelAttributeRecordTest, TheKernelsCopiesOfAnOpenFileAreItsDescriptorsNodesElseNames) {
  record_.opened(61, "/d/a", 7);
  record_.openedThrough(61, 0x101);
  record_.opened(62, "/d/b", 7);
  record_.openedThrough(62, 0x102);
  record_.opened(63, "/d/a", 7);
  record_.openedThrough(63, 0x101);
  record_.opened(64, "/d/c", 7);
  record_.opened(65, "/d/c", 7);
  record_.opened(66, "/d/other", 8);
  record_.openedThrough(66, 0x103);
  record_.opened(67, "/d/gone", 7);
  record_.openedThrough(67, 0x104);
  record_.released(67);
  const struct {
    uint64_t descriptor;
    std::vector<uint64_t> nodes;
    std::vector<std::string> names;
    bool ownNodeKnown;
  } cases[] = {
      {61, {0x101, 0x102}, {"/d/c"}, true},
      {64, {0x101, 0x102}, {"/d/c"}, false},
      {66, {0x103}, {}, true},
      {67, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor);
    KernelAttributeRecord::KernelCopies copies = record_.kernelCopiesOfOpenFile(c.descriptor);
    std::sort(copies.nodes.begin(), copies.nodes.end());
    EXPECT_EQ(copies.nodes, c.nodes);
    EXPECT_EQ(copies.namesWithoutNode, c.names);
    EXPECT_EQ(copies.ownNodeKnown, c.ownNodeKnown);
  }
  // Told once its descriptor is in use (a created file's, by its first lock).
  record_.openedThrough(64, 0x105);
  KernelAttributeRecord::KernelCopies copies = record_.kernelCopiesOfOpenFile(64);
  std::sort(copies.nodes.begin(), copies.nodes.end());
  EXPECT_EQ(copies.nodes, (std::vector<uint64_t>{0x101, 0x102, 0x105}));
  EXPECT_EQ(copies.namesWithoutNode, std::vector<std::string>{"/d/c"});
  EXPECT_TRUE(copies.ownNodeKnown);
  // The kernel asks for a node's attributes: a descriptor open through it answers, a released one
  // not.
  const struct {
    uint64_t node;
    std::optional<uint64_t> descriptor;
  } byNode[] = {{0x102, 62}, {0x103, 66}, {0x104, std::nullopt}, {0x106, std::nullopt}};
  for (const auto& c : byNode) EXPECT_EQ(record_.descriptorOpenedThrough(c.node), c.descriptor) << c.node;
}

// A node leads back to its descriptor only while the kernel keeps names no longer than attributes:
// past the attributes' time-out a stat of a name still in the kernel's entries asks by its node
// as an fstat does, and a name another client removed must then be absent.
TEST_F(KernelAttributeRecordTest, ANodeLeadsToItsDescriptorOnlyWhileNamesTimeOutNoLaterThanAttributes) {
  const struct {
    double attributes, entries;
    bool found;
  } cases[] = {{1.0, 1.0, true}, {5.0, 2.0, true}, {0.0, 0.0, true}, {1.0, 30.0, false}, {0.0, 0.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attributes) + "/" + std::to_string(c.entries));
    KernelCacheTimeouts timeouts;
    timeouts.attributes = c.attributes;
    timeouts.entries = c.entries;
    KernelAttributeRecord record(clock_, timeouts);
    record.opened(71, "/d/held", 9);
    record.openedThrough(71, 0x2f1);
    EXPECT_EQ(record.descriptorOpenedThrough(0x2f1), c.found ? std::optional<uint64_t>(71) : std::nullopt);
    // The grant's drop by node does not depend on it.
    EXPECT_EQ(record.kernelCopiesOfOpenFile(71).nodes, std::vector<uint64_t>{0x2f1});
  }
}

// The table forgets old answers once it grows, and keeps recent ones: those the kernel may still
// hold, by the time-outs the mount asks for, are recent.
TEST_F(KernelAttributeRecordTest, OldAnswersGoWhenTheTableGrows) {
  struct Case {
    double attributes, entries;
    std::chrono::seconds age;
    bool kept;
  } const cases[] = {
      {1.0, 1.0, 59s, true},
      {1.0, 1.0, 61s, false},
      {120.0, 1.0, 61s, true},
      {120.0, 1.0, 239s, true},
      {120.0, 1.0, 241s, false},
      {0.5, 300.0, 599s, true},
      {0.5, 300.0, 601s, false},
      {1e30, 0.0, 86400s, true},
      {-3.0, -3.0, 61s, false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    KernelAttributeRecord record(clock, KernelCacheTimeouts{c.attributes, c.entries, 0.0});
    record.told(nameOf(1), 1, 10, 1);
    clock.advance(c.age);
    for (uint32_t inode = 2; inode < 5000; ++inode) record.told(nameOf(inode), inode, 10, 1);
    EXPECT_EQ(record.atOpen(nameOf(1), 1, 20, 2).readsMayBeCut, c.kept)
        << c.attributes << " " << c.entries << " " << c.age.count();
    EXPECT_TRUE(record.atOpen(nameOf(2), 2, 20, 2).readsMayBeCut);
    EXPECT_TRUE(record.atOpen(nameOf(4999), 4999, 20, 2).readsMayBeCut);
  }
}

// A mount that stats more files than the cap within the kernel's time-outs keeps at most the cap,
// the newest answers; the oldest go first. Until the kernel has surely asked again since the newest
// answer dropped, an open of a file the table lacks (dropped, or never told) is taken as one whose
// every attribute changed; after that, as one the kernel holds nothing of.
TEST_F(KernelAttributeRecordTest, PastTheCapTheOldestAnswersGoAndTheirFilesCountAsChanged) {
  constexpr uint32_t kTold = 3 * KernelAttributeRecord::kMostKept;
  for (uint32_t inode = 1; inode <= kTold; ++inode) {
    record_.told(nameOf(inode), inode, 7000 + inode, 500);
    clock_.advance(1us);
  }
  struct Case {
    uint32_t inode;
    bool known;
  } const cases[] = {{kTold, true}, {kTold - KernelAttributeRecord::kMostKept / 2 + 1, true}, {1, false}, {KernelAttributeRecord::kMostKept, false}, {kTold + 9, false}};
  for (const Case& c : cases) {
    const KernelAttributeRecord::AtOpen same = record_.atOpen(nameOf(c.inode), c.inode, 7000 + c.inode, 500);
    EXPECT_EQ(same.pagesMayBeStale, !c.known) << c.inode;
    EXPECT_EQ(same.readsMayBeCut, !c.known) << c.inode;
  }
  // A minute later (the default time-outs') the kernel asked again since: only what is kept counts.
  clock_.advance(61s);
  uint32_t kept = 0;
  for (uint32_t inode = 1; inode <= kTold + 9; ++inode) {
    const KernelAttributeRecord::AtOpen other = record_.atOpen(nameOf(inode), inode, 1, 500);
    EXPECT_EQ(other.pagesMayBeStale, other.readsMayBeCut) << inode;
    kept += other.readsMayBeCut;
    if (inode > kTold - KernelAttributeRecord::kMostKept / 2 && inode <= kTold) {
      EXPECT_TRUE(other.readsMayBeCut) << "a recent answer went: " << inode;
    }
  }
  EXPECT_LE(kept, KernelAttributeRecord::kMostKept);
  EXPECT_FALSE(record_.atOpen(nameOf(1), 1, 7001, 500).pagesMayBeStale);
}

}  // namespace
}  // namespace qar
