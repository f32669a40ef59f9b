// Tests of the test master's in-memory namespace, without any wire: the sequences that the master
// operations rely on must behave as a master would.
#include "testbed/master/test_namespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/manual_clock.h"
#include "testbed/engine/wire_cursor.h"
#include "testbed/master/chunk_refusal.h"

namespace qar::testbed {

namespace {

class TestNamespaceTest : public ::testing::Test {
 protected:
  uint32_t mkdir(uint32_t parent, const std::string& name) {
    uint32_t inode = 0;
    EXPECT_EQ(ns_.create(parent, name, 'd', 0755, 0, 0, inode), ns_status::kOk);
    return inode;
  }
  uint32_t mkfile(uint32_t parent, const std::string& name) {
    uint32_t inode = 0;
    EXPECT_EQ(ns_.create(parent, name, 'f', 0644, 1000, 100, inode), ns_status::kOk);
    return inode;
  }
  std::vector<std::string> names(uint32_t directory) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    EXPECT_EQ(ns_.readDir(directory, entries), ns_status::kOk);
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.first);
    return result;
  }

  TestNamespace ns_;
};

TEST_F(TestNamespaceTest, CreateLookUpListRenameRemove) {
  const uint32_t a = mkdir(TestNamespace::kRootInode, "a");
  const uint32_t file = mkfile(a, "f");
  uint32_t found = 0;
  EXPECT_EQ(ns_.lookup(TestNamespace::kRootInode, "a/f", false, found), ns_status::kOk);
  EXPECT_EQ(found, file);
  EXPECT_EQ(ns_.lookup(TestNamespace::kRootInode, "/a/./f", false, found), ns_status::kOk);
  EXPECT_EQ(ns_.lookup(a, "../a", false, found), ns_status::kOk);
  EXPECT_EQ(found, a);
  EXPECT_EQ(ns_.lookup(TestNamespace::kRootInode, "A/F", false, found), ns_status::kNoSuchFile);
  EXPECT_EQ(ns_.lookup(TestNamespace::kRootInode, "A/F", true, found), ns_status::kOk);
  EXPECT_EQ(ns_.lookup(TestNamespace::kRootInode, "a/f/x", false, found), ns_status::kNotADirectory);

  uint32_t moved = 0;
  EXPECT_EQ(ns_.rename(a, "f", TestNamespace::kRootInode, "g", moved), ns_status::kOk);
  EXPECT_EQ(moved, file);
  EXPECT_EQ(names(TestNamespace::kRootInode), (std::vector<std::string>{"a", "g"}));
  EXPECT_TRUE(names(a).empty());

  EXPECT_EQ(ns_.rmdir(TestNamespace::kRootInode, "g", false), ns_status::kNotADirectory);
  EXPECT_EQ(ns_.unlink(TestNamespace::kRootInode, "a", false), ns_status::kNotPermitted);
  EXPECT_EQ(ns_.unlink(TestNamespace::kRootInode, "g", true), ns_status::kOk);
  EXPECT_EQ(names(TestNamespace::kRootInode).size(), 2u);
  EXPECT_EQ(ns_.unlink(TestNamespace::kRootInode, "g", false), ns_status::kOk);
  EXPECT_EQ(ns_.rmdir(TestNamespace::kRootInode, "a", false), ns_status::kOk);
  EXPECT_TRUE(names(TestNamespace::kRootInode).empty());
  NodeAttributes root;
  ASSERT_EQ(ns_.attributes(TestNamespace::kRootInode, root), ns_status::kOk);
  EXPECT_EQ(root.nlink, 2u);
}

// A time set to "now" carries both bits of that time and a value of 0 (touch sends 0x30 for the
// modification time): the current time wins over the value, whatever order the bits are read in.
TEST_F(TestNamespaceTest, SetattrAppliesTheTimesItsMaskNames) {
  constexpr uint32_t kNow = UINT32_MAX;  // expected: the current time
  constexpr uint32_t kStart = 1000;
  struct Case {
    uint8_t mask;
    uint32_t atime;
    uint32_t mtime;
    uint32_t wantAtime;
    uint32_t wantMtime;
  };
  const Case cases[] = {
      {0x30, 0, 0, kStart, kNow},
      {0x20, 0, 2222, kStart, 2222},
      {0x10, 0, 3333, kStart, kNow},
      {0xC0, 0, 0, kNow, kStart},
      {0x40, 4444, 0, 4444, kStart},
      {0x80, 5555, 0, kNow, kStart},
      {0xF0, 6666, 7777, kNow, kNow},
      {0x00, 8888, 9999, kStart, kStart},
  };
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  for (const Case& c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask));
    ASSERT_EQ(ns_.setattr(file, 0x60, 0, 0, 0, kStart, kStart), ns_status::kOk);
    const uint32_t before = static_cast<uint32_t>(::time(nullptr));
    ASSERT_EQ(ns_.setattr(file, c.mask, 0, 0, 0, c.atime, c.mtime), ns_status::kOk);
    const uint32_t after = static_cast<uint32_t>(::time(nullptr));
    NodeAttributes a;
    ASSERT_EQ(ns_.attributes(file, a), ns_status::kOk);
    for (auto [got, want] : {std::pair{a.atime, c.wantAtime}, std::pair{a.mtime, c.wantMtime}}) {
      if (want == kNow) {
        EXPECT_GE(got, before);
        EXPECT_LE(got, after);
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST_F(TestNamespaceTest, NamespaceRefusals) {
  const uint32_t a = mkdir(TestNamespace::kRootInode, "a");
  mkfile(a, "f");
  uint32_t inode = 0;
  EXPECT_EQ(ns_.create(TestNamespace::kRootInode, "a", 'f', 0644, 0, 0, inode), ns_status::kFileExists);
  EXPECT_EQ(ns_.create(TestNamespace::kRootInode, std::string(256, 'x'), 'f', 0644, 0, 0, inode),
            ns_status::kNameTooLong);
  EXPECT_EQ(ns_.create(77, "x", 'f', 0644, 0, 0, inode), ns_status::kNoSuchFile);
  EXPECT_EQ(ns_.rmdir(TestNamespace::kRootInode, "a", true), ns_status::kDirectoryNotEmpty);
  EXPECT_EQ(ns_.rename(TestNamespace::kRootInode, "a", a, "inside", inode), ns_status::kInvalidArgument);
  const uint32_t b = mkdir(TestNamespace::kRootInode, "b");
  mkfile(b, "g");
  EXPECT_EQ(ns_.rename(TestNamespace::kRootInode, "a", TestNamespace::kRootInode, "b", inode),
            ns_status::kDirectoryNotEmpty);
}

TEST_F(TestNamespaceTest, HardLinksAndSymlinks) {
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  ASSERT_EQ(ns_.link(file, TestNamespace::kRootInode, "g"), ns_status::kOk);
  NodeAttributes attributes;
  ASSERT_EQ(ns_.attributes(file, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.nlink, 2u);
  ASSERT_EQ(ns_.unlink(TestNamespace::kRootInode, "f", false), ns_status::kOk);
  ASSERT_EQ(ns_.attributes(file, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.nlink, 1u);

  uint32_t link = 0;
  ASSERT_EQ(ns_.symlink(TestNamespace::kRootInode, "s", "../target", 0, 0, link), ns_status::kOk);
  std::string target;
  ASSERT_EQ(ns_.readlink(link, target), ns_status::kOk);
  EXPECT_EQ(target, "../target");
  EXPECT_EQ(ns_.readlink(file, target), ns_status::kInvalidArgument);
}

TEST_F(TestNamespaceTest, ExtendedAttributeModes) {
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  struct Case {
    std::string name;
    uint8_t mode;
    uint8_t expected;
  } cases[] = {
      {"user.a", 2, ns_status::kAttributeNotFound},  // replace only, missing
      {"user.a", 1, ns_status::kOk},                 // create only
      {"user.a", 1, ns_status::kFileExists},         // create only, present
      {"user.a", 2, ns_status::kOk},                 // replace only, present
      {"user.b", 0, ns_status::kOk},                 // create or replace
      {"user.b", 3, ns_status::kOk},                 // remove
      {"user.b", 3, ns_status::kAttributeNotFound},  // remove, missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ns_.setxattr(file, c.name, "v", c.mode), c.expected) << c.name << " mode " << int(c.mode);
  }
  std::string list;
  ASSERT_EQ(ns_.listxattr(file, list), ns_status::kOk);
  EXPECT_EQ(list, std::string("user.a\0", 7));
}

// An access ACL sets the mode bits it stands for (the mask's in place of the group's); one of the
// owner, group and others alone is the mode and leaves no list behind. A default ACL or a value
// that is not a list leaves the mode alone.
TEST_F(TestNamespaceTest, AnAccessAclSetsTheModeItStandsFor) {
  auto acl = [](std::vector<std::pair<uint16_t, uint16_t>> entries) {
    std::string value("\x02\x00\x00\x00", 4);
    for (const auto& [tag, permissions] : entries) {
      const uint32_t id = tag == 0x02 ? 1001 : 0xFFFFFFFF;
      const uint8_t bytes[8] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(permissions),
                                0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
      value.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }
    return value;
  };
  const std::string minimal640 = acl({{0x01, 6}, {0x04, 4}, {0x20, 0}});
  const std::string extended = acl({{0x01, 7}, {0x02, 6}, {0x04, 4}, {0x10, 6}, {0x20, 1}});
  const uint32_t directory = mkdir(TestNamespace::kRootInode, "d");
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  ASSERT_EQ(ns_.setattr(file, 0x02, 04600, 0, 0, 0, 0), ns_status::kOk);
  struct Case {
    uint32_t inode;
    uint8_t type;
    std::string value;
    uint16_t mode;
    bool listKept;
  };
  const Case cases[] = {
      {file, 0, minimal640, 04640, false},
      {file, 0, extended, 04761, true},
      {file, 0, std::string("\x02\x00\x00\x00", 4), 04761, true},  // no entries: not a mode
      {directory, 1, minimal640, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inode) + " type " + std::to_string(c.type) + " " + std::to_string(c.value.size()) + " bytes");
    ASSERT_EQ(ns_.setAcl(c.inode, c.type, c.value), ns_status::kOk);
    NodeAttributes a;
    ASSERT_EQ(ns_.attributes(c.inode, a), ns_status::kOk);
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(ns_.hasAcl(c.inode, c.type), c.listKept);
  }
}

TEST_F(TestNamespaceTest, ConflictingLocks) {
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  EXPECT_EQ(ns_.lockFile(1, file, true), ns_status::kOk);
  EXPECT_EQ(ns_.lockFile(2, file, true), ns_status::kOk);
  EXPECT_EQ(ns_.lockFile(3, file, false), ns_status::kAlreadyLocked);
  EXPECT_EQ(ns_.unlockFile(1, file), ns_status::kOk);
  EXPECT_EQ(ns_.unlockFile(2, file), ns_status::kOk);
  EXPECT_EQ(ns_.lockFile(3, file, false), ns_status::kOk);

  const NodeRange exclusive{0, 0, 100};
  const NodeRange shared{1, 50, 150};
  EXPECT_EQ(ns_.updateRangeLocks(1, file, {exclusive}), ns_status::kOk);
  EXPECT_EQ(ns_.updateRangeLocks(2, file, {shared}), ns_status::kAlreadyLocked);
  EXPECT_EQ(ns_.conflictingRange(2, file, shared), exclusive);
  EXPECT_FALSE(ns_.conflictingRange(2, file, NodeRange{0, 100, 200}).has_value());
  EXPECT_FALSE(ns_.conflictingRange(1, file, shared).has_value());
  EXPECT_EQ(ns_.updateRangeLocks(1, file, {}), ns_status::kOk);
  EXPECT_EQ(ns_.updateRangeLocks(2, file, {shared}), ns_status::kOk);
  EXPECT_EQ(ns_.locks(file).size(), 2u);  // session 3's file lock and session 2's range
}

TEST_F(TestNamespaceTest, ChunkLocksAndTruncation) {
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
  EXPECT_NE(chunk.lockId, 0u);
  NodeChunk other;
  EXPECT_EQ(ns_.writeChunk(file, 0, 0, length, other), ns_status::kChunkLocked);
  EXPECT_EQ(ns_.writeChunkEnd(chunk.chunkId, file, chunk.lockId + 1, 1000), ns_status::kWrongLockId);
  ASSERT_EQ(ns_.writeChunkEnd(chunk.chunkId, file, chunk.lockId, 1000), ns_status::kOk);

  // Shrinking into a chunk takes two steps; growing or shrinking to a chunk boundary takes one.
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  ASSERT_EQ(ns_.truncate(file, 500, oldLength, lockId), ns_status::kOk);
  EXPECT_EQ(oldLength, 1000u);
  ASSERT_NE(lockId, 0u);
  NodeAttributes attributes;
  ns_.attributes(file, attributes);
  EXPECT_EQ(attributes.length, 1000u);
  EXPECT_EQ(ns_.truncateEnd(file, 500, lockId + 1), ns_status::kWrongLockId);
  ASSERT_EQ(ns_.truncateEnd(file, 500, lockId), ns_status::kOk);
  ns_.attributes(file, attributes);
  EXPECT_EQ(attributes.length, 500u);
  // The same end again (its answer lost in a failover) changes nothing and is answered as done;
  // an end that would change the length is not taken for one.
  EXPECT_EQ(ns_.truncateEnd(file, 500, lockId), ns_status::kOk);
  EXPECT_EQ(ns_.truncateEnd(file, 400, lockId), ns_status::kWrongLockId);
  ns_.attributes(file, attributes);
  EXPECT_EQ(attributes.length, 500u);

  // A session whose truncation's answer was lost in a failover asks again on another link and gets
  // the lock it holds; on the same link, or for another session, the chunk is locked.
  uint32_t sessionLock = 0;
  ASSERT_EQ(ns_.truncate(file, 300, oldLength, sessionLock, 7, 21), ns_status::kOk);
  ASSERT_NE(sessionLock, 0u);
  const struct {
    uint32_t session;
    uint64_t link;
    uint8_t status;
  } again[] = {{7, 21, ns_status::kChunkLocked}, {8, 22, ns_status::kChunkLocked}, {7, 22, ns_status::kOk}};
  for (const auto& row : again) {
    SCOPED_TRACE(std::to_string(row.session) + " on " + std::to_string(row.link));
    uint32_t asked = 0;
    EXPECT_EQ(ns_.truncate(file, 300, oldLength, asked, row.session, row.link), row.status);
    EXPECT_EQ(asked, row.status == ns_status::kOk ? sessionLock : 0u);
  }
  ASSERT_EQ(ns_.truncateEnd(file, 300, sessionLock), ns_status::kOk);

  ASSERT_EQ(ns_.truncate(file, 5000, oldLength, lockId), ns_status::kOk);
  EXPECT_EQ(lockId, 0u);
  ASSERT_EQ(ns_.truncate(file, 0, oldLength, lockId), ns_status::kOk);
  EXPECT_EQ(lockId, 0u);
  ASSERT_EQ(ns_.readChunk(file, 0, length, chunk), ns_status::kOk);
  EXPECT_EQ(chunk.chunkId, 0u);
}

// A length in the last chunk a 32-bit index names, or at its end, keeps the file's first chunk: the
// index after the last one does not wrap to 0.
TEST_F(TestNamespaceTest, ALengthAtTheLastChunkIndexKeepsTheFirstChunk) {
  const uint64_t end = ns_.chunkSize() << 32;
  for (const uint64_t to : {end - ns_.chunkSize() + 1, end - 1, end}) {
    SCOPED_TRACE(to);
    const uint32_t file = mkfile(TestNamespace::kRootInode, "f" + std::to_string(to));
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
    ASSERT_EQ(ns_.writeChunkEnd(chunk.chunkId, file, chunk.lockId, 1000), ns_status::kOk);
    uint64_t oldLength = 0;
    uint32_t lockId = 0;
    ASSERT_EQ(ns_.truncate(file, to, oldLength, lockId), ns_status::kOk);
    EXPECT_EQ(lockId, 0u);
    NodeChunk kept;
    ASSERT_EQ(ns_.readChunk(file, 0, length, kept), ns_status::kOk);
    EXPECT_EQ(kept.chunkId, chunk.chunkId);
    EXPECT_EQ(length, to);
  }
}

// A version of a chunk is released once no file refers to it any more, and a new version is
// reported before the old one goes; whatever still refers to a version keeps it.
TEST(TestNamespaceReleaseTest, VersionsAreReleasedWhenTheirLastReferenceGoes) {
  using Released = std::vector<std::pair<uint64_t, uint32_t>>;
  struct Case {
    const char* name;
    // Acts on a file "f" in the root whose chunks 0 and 1 were written once.
    std::function<void(TestNamespace&, uint32_t file)> act;
    std::vector<int> released;  // chunk indexes whose written version goes, in order
    // Chunk indexes whose truncation's version (the next one, locked) goes too, right after the
    // written one: the truncation's end cuts the chunk at a version of its own.
    std::vector<int> cutReleased = {};
  };
  const std::vector<Case> cases = {
      {"a new version of chunk 0",
       [](TestNamespace& ns, uint32_t file) {
         uint64_t length = 0;
         NodeChunk chunk;
         ASSERT_EQ(ns.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
       },
       {0}},
      {"truncated to one chunk",
       [](TestNamespace& ns, uint32_t file) {
         uint64_t oldLength = 0;
         uint32_t lockId = 0;
         ASSERT_EQ(ns.truncate(file, ns.chunkSize(), oldLength, lockId), ns_status::kOk);
       },
       {1}},
      {"truncated into chunk 0, in two steps",
       [](TestNamespace& ns, uint32_t file) {
         uint64_t oldLength = 0;
         uint32_t lockId = 0;
         ASSERT_EQ(ns.truncate(file, 500, oldLength, lockId), ns_status::kOk);
         ASSERT_EQ(ns.truncateEnd(file, 500, lockId), ns_status::kOk);
       },
       {0, 1},
       {0}},
      {"unlinked", [](TestNamespace& ns, uint32_t) { ASSERT_EQ(ns.unlink(1, "f", false), ns_status::kOk); }, {0, 1}},
      {"unlinked while open",
       [](TestNamespace& ns, uint32_t file) {
         ASSERT_EQ(ns.open(7, file), ns_status::kOk);
         ASSERT_EQ(ns.unlink(1, "f", false), ns_status::kOk);
       },
       {}},
      {"unlinked while open, then closed",
       [](TestNamespace& ns, uint32_t file) {
         ASSERT_EQ(ns.open(7, file), ns_status::kOk);
         ASSERT_EQ(ns.unlink(1, "f", false), ns_status::kOk);
         ASSERT_EQ(ns.release(7, file), ns_status::kOk);
       },
       {0, 1}},
      {"one of two names unlinked",
       [](TestNamespace& ns, uint32_t file) {
         ASSERT_EQ(ns.link(file, 1, "g"), ns_status::kOk);
         ASSERT_EQ(ns.unlink(1, "f", false), ns_status::kOk);
       },
       {}},
      {"replaced by a rename",
       [](TestNamespace& ns, uint32_t) {
         uint32_t other = 0;
         uint32_t moved = 0;
         ASSERT_EQ(ns.create(1, "other", 'f', 0644, 0, 0, other), ns_status::kOk);
         ASSERT_EQ(ns.rename(1, "other", 1, "f", moved), ns_status::kOk);
       },
       {0, 1}},
      {"chunk 1 removed", [](TestNamespace& ns, uint32_t file) { ASSERT_EQ(ns.removeChunk(file, 1), ns_status::kOk); }, {1}},
      {"chunk 0 placed over",
       [](TestNamespace& ns, uint32_t file) {
         ASSERT_EQ(ns.placeChunk(file, 0, NodeChunk{900, 3, 0}, {}), ns_status::kOk);
       },
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNamespace ns;
    uint32_t file = 0;
    ASSERT_EQ(ns.create(1, "f", 'f', 0644, 0, 0, file), ns_status::kOk);
    NodeChunk chunks[2];
    for (uint32_t index = 0; index < 2; ++index) {
      uint64_t length = 0;
      ASSERT_EQ(ns.writeChunk(file, index, 0, length, chunks[index]), ns_status::kOk);
      ASSERT_EQ(ns.writeChunkEnd(chunks[index].chunkId, file, chunks[index].lockId, (index + 1) * ns.chunkSize()),
                ns_status::kOk);
      EXPECT_EQ(ns.chunkReferences(chunks[index].chunkId, chunks[index].version), 1u);
      EXPECT_EQ(ns.chunkReferences(chunks[index].chunkId, chunks[index].version - 1), 0u);
    }
    std::vector<std::string> events;
    Released released;
    ns.setChunkVersionListener(
        [&](uint64_t id, uint32_t, uint32_t version, const std::vector<NodeChunkLocation>& locations,
            std::optional<uint32_t>) {
          events.push_back("version " + std::to_string(id) + "." + std::to_string(version));
          return locations;
        });
    ns.setChunkReleaseListener([&](uint64_t id, uint32_t version) {
      events.push_back("release " + std::to_string(id) + "." + std::to_string(version));
      released.emplace_back(id, version);
    });
    c.act(ns, file);
    Released expected;
    for (int index : c.released) {
      expected.emplace_back(chunks[index].chunkId, chunks[index].version);
      if (std::count(c.cutReleased.begin(), c.cutReleased.end(), index) == 1) {
        expected.emplace_back(chunks[index].chunkId, chunks[index].version + 1);
      }
    }
    EXPECT_EQ(released, expected);
    for (int index = 0; index < 2; ++index) {
      const bool gone = std::count(c.released.begin(), c.released.end(), index) == 1;
      EXPECT_EQ(ns.chunkReferences(chunks[index].chunkId, chunks[index].version), gone ? 0u : 1u) << index;
    }
    // A new version comes before the old one goes.
    for (const NodeChunk& chunk : chunks) {
      const std::string id = std::to_string(chunk.chunkId);
      auto made = std::find(events.begin(), events.end(), "version " + id + "." + std::to_string(chunk.version + 1));
      auto gone = std::find(events.begin(), events.end(), "release " + id + "." + std::to_string(chunk.version));
      if (made != events.end()) {
        EXPECT_LT(made, gone) << id;
      }
    }
  }
}

// A client whose master failed over after ending a lock but before its answer arrived sends the
// same end to the new master. Only the end of the lock given back last is answered again, and it
// changes nothing: the length that a truncation set since then stays.
TEST_F(TestNamespaceTest, TheEndOfTheLockGivenBackLastMayComeAgain) {
  enum class Resent { kLastLock,
                      kOlderLock,
                      kNeverGranted };
  struct Case {
    const char* name;
    Resent resent;
    bool lockedAgain;  // someone holds a new lock on the chunk when the end comes again
    uint8_t expected;
  };
  const Case cases[] = {
      {"the last end again", Resent::kLastLock, false, ns_status::kOk},
      {"an older end", Resent::kOlderLock, false, ns_status::kWrongLockId},
      {"a lock never granted", Resent::kNeverGranted, false, ns_status::kWrongLockId},
      {"the last end while locked again", Resent::kLastLock, true, ns_status::kWrongLockId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t file = mkfile(TestNamespace::kRootInode, c.name);
    uint64_t length = 0;
    NodeChunk older;
    ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, older), ns_status::kOk);
    ASSERT_EQ(ns_.writeChunkEnd(older.chunkId, file, older.lockId, 3000), ns_status::kOk);
    NodeChunk last;
    ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, last), ns_status::kOk);
    ASSERT_EQ(ns_.writeChunkEnd(last.chunkId, file, last.lockId, 2000), ns_status::kOk);
    uint64_t oldLength = 0;
    uint32_t truncateLock = 0;
    ASSERT_EQ(ns_.truncate(file, 100, oldLength, truncateLock), ns_status::kOk);
    ASSERT_NE(truncateLock, 0u);
    ASSERT_EQ(ns_.truncateEnd(file, 100, truncateLock), ns_status::kOk);
    NodeChunk other;
    if (c.lockedAgain) {
      ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, other), ns_status::kOk);
    }
    uint32_t lockId = last.lockId;
    if (c.resent == Resent::kOlderLock) lockId = older.lockId;
    if (c.resent == Resent::kNeverGranted) lockId = std::max({last.lockId, truncateLock, other.lockId}) + 1;
    EXPECT_EQ(ns_.writeChunkEnd(last.chunkId, file, lockId, 4000), c.expected);
    NodeAttributes attributes;
    ASSERT_EQ(ns_.attributes(file, attributes), ns_status::kOk);
    EXPECT_EQ(attributes.length, 100u);
  }
}

// A session whose master failed over before the answer to its lock request arrived asks the new
// master again with lock id 0, on another link: it gets the lock that it holds, unchanged. On the
// same link, or for anyone else, the chunk stays locked.
TEST_F(TestNamespaceTest, ASessionAskingAgainOnAnotherLinkGetsTheLockItHolds) {
  constexpr uint32_t kHolder = 7;
  constexpr uint64_t kGrantLink = 21;
  struct Case {
    const char* name;
    uint32_t askingSession;
    uint64_t askingLink;
    bool endedFirst;  // the holder gave the lock back before asking again
    uint8_t expected;
    bool sameLock;
  };
  const Case cases[] = {
      {"the holder on another link", kHolder, kGrantLink + 1, false, ns_status::kOk, true},
      {"the holder on the same link", kHolder, kGrantLink, false, ns_status::kChunkLocked, false},
      {"another session", kHolder + 1, kGrantLink + 1, false, ns_status::kChunkLocked, false},
      {"no session known", 0, kGrantLink + 1, false, ns_status::kChunkLocked, false},
      {"the holder after its end", kHolder, kGrantLink, true, ns_status::kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t file = mkfile(TestNamespace::kRootInode, c.name);
    uint64_t length = 0;
    NodeChunk held;
    ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, held, kHolder, kGrantLink), ns_status::kOk);
    if (c.endedFirst) {
      ASSERT_EQ(ns_.writeChunkEnd(held.chunkId, file, held.lockId, 10), ns_status::kOk);
    }
    NodeChunk again;
    EXPECT_EQ(ns_.writeChunk(file, 0, 0, length, again, c.askingSession, c.askingLink), c.expected);
    if (c.expected != ns_status::kOk) continue;
    EXPECT_EQ(again.chunkId, held.chunkId);
    EXPECT_EQ(again.lockId == held.lockId, c.sameLock);
    EXPECT_EQ(again.version, held.version + (c.sameLock ? 0 : 1));
    EXPECT_EQ(ns_.writeChunkEnd(again.chunkId, file, again.lockId, 20), ns_status::kOk);
  }
}

// A session whose master failed over before the answer to its create arrived asks the new master
// again, on another link: it gets the node it made, once. On the same link, for anyone else, for
// another name or type, or once the session created something else, the name exists.
TEST_F(TestNamespaceTest, ASessionAskingAgainOnAnotherLinkGetsTheNodeItCreated) {
  constexpr uint32_t kCreator = 7;
  constexpr uint64_t kCreateLink = 21;
  struct Case {
    const char* name;
    uint32_t askingSession;
    uint64_t askingLink;
    uint8_t askedType;
    bool createdSinceThen;
    uint8_t expected;
  };
  const Case cases[] = {
      {"the creator on another link", kCreator, kCreateLink + 1, 'f', false, ns_status::kOk},
      {"the creator on the same link", kCreator, kCreateLink, 'f', false, ns_status::kFileExists},
      {"another session", kCreator + 1, kCreateLink + 1, 'f', false, ns_status::kFileExists},
      {"no session known", 0, kCreateLink + 1, 'f', false, ns_status::kFileExists},
      {"another type", kCreator, kCreateLink + 1, 'd', false, ns_status::kFileExists},
      {"the creator after another create", kCreator, kCreateLink + 1, 'f', true, ns_status::kFileExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t made = 0;
    ASSERT_EQ(ns_.create(TestNamespace::kRootInode, c.name, 'f', 0640, 3, 4, made, 0, {}, kCreator, kCreateLink),
              ns_status::kOk);
    if (c.createdSinceThen) {
      uint32_t other = 0;
      ASSERT_EQ(ns_.create(TestNamespace::kRootInode, std::string(c.name) + " too", 'f', 0640, 3, 4, other, 0, {},
                           kCreator, kCreateLink),
                ns_status::kOk);
    }
    uint32_t asked = 0;
    EXPECT_EQ(ns_.create(TestNamespace::kRootInode, c.name, c.askedType, 0640, 3, 4, asked, 0, {}, c.askingSession,
                         c.askingLink),
              c.expected);
    EXPECT_EQ(asked, c.expected == ns_status::kOk ? made : 0u);
    // Answered once: asked again, the name exists.
    EXPECT_EQ(ns_.create(TestNamespace::kRootInode, c.name, c.askedType, 0640, 3, 4, asked, 0, {}, c.askingSession,
                         c.askingLink),
              ns_status::kFileExists);
  }
  // The node asked for again is the one made, not a second one.
  std::vector<std::pair<std::string, uint32_t>> entries;
  ASSERT_EQ(ns_.readDir(TestNamespace::kRootInode, entries), ns_status::kOk);
  EXPECT_EQ(entries.size(), std::size(cases) + 1);
}

TEST_F(TestNamespaceTest, WithheldWriteLocationsOnceOrAlways) {
  std::vector<bool> taken;
  ns_.withholdWriteLocations(2);
  for (int i = 0; i < 3; ++i) taken.push_back(ns_.takeWithheldWriteLocations());
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
  ns_.withholdWriteLocations(-1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ns_.takeWithheldWriteLocations());
  ns_.withholdWriteLocations(0);
  EXPECT_FALSE(ns_.takeWithheldWriteLocations());
}

// With chunks of 2^17 bytes, a truncation to 200,000 bytes falls inside chunk 1 and drops chunk 2;
// a length set by a test leaves the chunks alone, and a removed chunk reads as a hole.
// New files and directories take their directory's goal; a file's new chunks lie where its goal
// says, while a file from before the goal and one outside keep the common locations.
TEST_F(TestNamespaceTest, NewChunksFollowTheirDirectorysGoal) {
  const std::vector<NodeChunkLocation> common = ns_.chunkLocations();
  const uint32_t ec = mkdir(TestNamespace::kRootInode, "ec");
  const uint32_t before = mkfile(ec, "before");
  const std::vector<NodeChunkLocation> goal = {
      {0x7F000001, 9501, ChunkPart::getDataChunkPart(2, 0)},
      {0x7F000001, 9502, ChunkPart::getDataChunkPart(2, 1)},
      {0x7F000001, 9503, ChunkPart::getParityChunkPart(2, 0)}};
  ASSERT_EQ(ns_.setGoal(ec, goal), ns_status::kOk);
  const uint32_t inside = mkfile(mkdir(ec, "sub"), "f");
  const uint32_t outside = mkfile(TestNamespace::kRootInode, "f");
  auto locationsOfNewChunk = [&](uint32_t inode, uint32_t index) {
    uint64_t length = 0;
    NodeChunk chunk;
    EXPECT_EQ(ns_.writeChunk(inode, index, 0, length, chunk), ns_status::kOk);
    return ns_.chunkLocations(chunk.chunkId);
  };
  auto ports = [](const std::vector<NodeChunkLocation>& locations) {
    std::vector<std::pair<uint16_t, uint16_t>> result;
    for (const NodeChunkLocation& l : locations) result.emplace_back(l.port, l.part.hash());
    return result;
  };
  EXPECT_EQ(ports(locationsOfNewChunk(inside, 0)), ports(goal));
  EXPECT_EQ(ports(locationsOfNewChunk(inside, 3)), ports(goal));
  EXPECT_EQ(ports(locationsOfNewChunk(before, 0)), ports(common));
  EXPECT_EQ(ports(locationsOfNewChunk(outside, 0)), ports(common));
  EXPECT_EQ(ns_.setGoal(outside, goal), ns_status::kNotADirectory);
  EXPECT_EQ(ns_.setGoal(999, goal), ns_status::kNoSuchFile);
}

TEST_F(TestNamespaceTest, ChunkSizeBitsLengthsAndHoles) {
  ns_.setChunkSizeBits(17);
  EXPECT_EQ(ns_.chunkSize(), 131'072u);
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  uint64_t length = 0;
  NodeChunk chunk;
  for (uint32_t index = 0; index < 3; ++index) {
    ASSERT_EQ(ns_.writeChunk(file, index, 0, length, chunk), ns_status::kOk);
    ASSERT_EQ(ns_.writeChunkEnd(chunk.chunkId, file, chunk.lockId, 300'000), ns_status::kOk);
  }
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  ASSERT_EQ(ns_.truncate(file, 200'000, oldLength, lockId), ns_status::kOk);
  ASSERT_NE(lockId, 0u);
  ASSERT_EQ(ns_.truncateEnd(file, 200'000, lockId), ns_status::kOk);
  ASSERT_EQ(ns_.readChunk(file, 1, length, chunk), ns_status::kOk);
  EXPECT_NE(chunk.chunkId, 0u);
  ASSERT_EQ(ns_.readChunk(file, 2, length, chunk), ns_status::kOk);
  EXPECT_EQ(chunk.chunkId, 0u);

  ASSERT_EQ(ns_.setLength(file, 7'000'000), ns_status::kOk);
  ASSERT_EQ(ns_.removeChunk(file, 0), ns_status::kOk);
  ASSERT_EQ(ns_.readChunk(file, 0, length, chunk), ns_status::kOk);
  EXPECT_EQ(length, 7'000'000u);
  EXPECT_EQ(chunk.chunkId, 0u);
  ASSERT_EQ(ns_.readChunk(file, 1, length, chunk), ns_status::kOk);
  EXPECT_NE(chunk.chunkId, 0u);
  EXPECT_EQ(ns_.setLength(77, 1), ns_status::kNoSuchFile);
  EXPECT_EQ(ns_.removeChunk(TestNamespace::kRootInode, 0), ns_status::kInvalidArgument);
}

TEST_F(TestNamespaceTest, SnapshotCopiesSubtree) {
  const uint32_t a = mkdir(TestNamespace::kRootInode, "a");
  const uint32_t file = mkfile(a, "f");
  ns_.setxattr(file, "user.x", "1", 0);
  ASSERT_EQ(ns_.snapshot(a, TestNamespace::kRootInode, "copy", false), ns_status::kOk);
  EXPECT_EQ(ns_.snapshot(a, TestNamespace::kRootInode, "copy", false), ns_status::kFileExists);
  EXPECT_EQ(ns_.snapshot(a, a, "inside", false), ns_status::kInvalidArgument);
  uint32_t copied = 0;
  ASSERT_EQ(ns_.lookup(TestNamespace::kRootInode, "copy/f", false, copied), ns_status::kOk);
  EXPECT_NE(copied, file);
  std::string value;
  EXPECT_EQ(ns_.getxattr(copied, "user.x", value), ns_status::kOk);
  EXPECT_EQ(value, "1");
}

// A client that died holding a write lock must not keep the chunk from everyone else for ever: the
// lock keeps others out for the lock time, on the master's clock, from its grant or last renewal.
TEST_F(TestNamespaceTest, WriteLocksExpireAfterTheLockTime) {
  ManualClock clock;
  ns_.setChunkLockTime(clock, std::chrono::seconds(10));
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  uint64_t length = 0;
  NodeChunk first;
  ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, first), ns_status::kOk);
  NodeChunk other;
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(ns_.writeChunk(file, 0, 0, length, other), ns_status::kChunkLocked);
  uint64_t oldLength = 0;
  uint32_t truncateLock = 0;
  ASSERT_EQ(ns_.writeChunkEnd(first.chunkId, file, first.lockId, 1000), ns_status::kOk);
  ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, first), ns_status::kOk);
  // Taken again at 9 s and renewed by its holder at 18 s, the lock lasts until 28 s.
  clock.advance(std::chrono::seconds(9));
  NodeChunk renewed;
  ASSERT_EQ(ns_.writeChunk(file, 0, first.lockId, length, renewed), ns_status::kOk);
  EXPECT_EQ(renewed.lockId, first.lockId);
  // A renewal follows a failed write: the chunk moves to a new version.
  EXPECT_EQ(renewed.version, first.version + 1);
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(ns_.writeChunk(file, 0, 0, length, other), ns_status::kChunkLocked);
  EXPECT_EQ(ns_.truncate(file, 10, oldLength, truncateLock), ns_status::kChunkLocked);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, other), ns_status::kOk);
  EXPECT_NE(other.lockId, first.lockId);
  EXPECT_EQ(other.version, renewed.version + 1);
  EXPECT_EQ(ns_.writeChunkEnd(first.chunkId, file, first.lockId, 2000), ns_status::kWrongLockId);
  EXPECT_EQ(ns_.writeChunkEnd(other.chunkId, file, other.lockId, 3000), ns_status::kOk);

  // An expired lock that nobody took is still its holder's to end.
  NodeChunk late;
  ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, late), ns_status::kOk);
  clock.advance(std::chrono::seconds(11));
  EXPECT_EQ(ns_.writeChunkEnd(late.chunkId, file, late.lockId, 4000), ns_status::kOk);
  NodeAttributes attributes;
  ASSERT_EQ(ns_.attributes(file, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.length, 4000u);
}

// A snapshot's copy refers to its source's chunks; the first write to either gets that file a copy
// of the chunk under a new id (the listener has the chunkservers make it), and the chunk goes when
// the last file referring to it does.
TEST_F(TestNamespaceTest, SnapshotsShareChunksUntilOneIsWritten) {
  struct Copy {
    uint64_t source;
    uint32_t sourceVersion;
    uint64_t chunk;
    uint32_t version;
  };
  std::vector<Copy> copies;
  std::vector<std::pair<uint64_t, uint32_t>> released;
  ns_.setChunkReleaseListener([&](uint64_t chunk, uint32_t version) { released.emplace_back(chunk, version); });
  ns_.setChunkCopyListener([&](uint64_t source, uint32_t sourceVersion, uint64_t chunk, uint32_t version,
                               const std::vector<NodeChunkLocation>& locations) {
    copies.push_back(Copy{source, sourceVersion, chunk, version});
    return locations;
  });
  const uint32_t file = mkfile(TestNamespace::kRootInode, "f");
  uint64_t length = 0;
  NodeChunk written;
  for (uint32_t index : {0u, 1u}) {
    ASSERT_EQ(ns_.writeChunk(file, index, 0, length, written), ns_status::kOk);
    ASSERT_EQ(ns_.writeChunkEnd(written.chunkId, file, written.lockId, 100), ns_status::kOk);
  }
  NodeChunk original;
  ASSERT_EQ(ns_.readChunk(file, 0, length, original), ns_status::kOk);
  ASSERT_EQ(ns_.snapshot(file, TestNamespace::kRootInode, "copy", false), ns_status::kOk);
  ASSERT_EQ(ns_.snapshot(file, TestNamespace::kRootInode, "copy2", false), ns_status::kOk);
  uint32_t copy = 0;
  ASSERT_EQ(ns_.lookup(TestNamespace::kRootInode, "copy", false, copy), ns_status::kOk);
  NodeChunk copied;
  ASSERT_EQ(ns_.readChunk(copy, 0, length, copied), ns_status::kOk);
  EXPECT_EQ(copied.chunkId, original.chunkId);
  EXPECT_EQ(copied.version, original.version);
  EXPECT_EQ(ns_.chunkReferences(original.chunkId, original.version), 3u);
  EXPECT_TRUE(copies.empty());

  // The source is written: it gets a copy of its own, the snapshots keep the chunk.
  NodeChunk rewritten;
  ASSERT_EQ(ns_.writeChunk(file, 0, 0, length, rewritten), ns_status::kOk);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].source, original.chunkId);
  EXPECT_EQ(copies[0].sourceVersion, original.version);
  EXPECT_EQ(copies[0].chunk, rewritten.chunkId);
  EXPECT_EQ(rewritten.version, copies[0].version + 1);
  EXPECT_NE(rewritten.chunkId, original.chunkId);
  EXPECT_EQ(ns_.chunkReferences(original.chunkId, original.version), 2u);
  EXPECT_EQ(ns_.chunkReferences(rewritten.chunkId, rewritten.version), 1u);
  ASSERT_EQ(ns_.readChunk(copy, 0, length, copied), ns_status::kOk);
  EXPECT_EQ(copied.chunkId, original.chunkId);
  EXPECT_EQ(copied.version, original.version);
  // Renewing that lock copies nothing more.
  ASSERT_EQ(ns_.writeChunk(file, 0, rewritten.lockId, length, rewritten), ns_status::kOk);
  EXPECT_EQ(copies.size(), 1u);

  // Deleting the source keeps the copies' chunks; deleting the last copy lets them go.
  const NodeChunk own = rewritten;
  NodeChunk second;
  ASSERT_EQ(ns_.readChunk(file, 1, length, second), ns_status::kOk);
  released.clear();
  ASSERT_EQ(ns_.unlink(TestNamespace::kRootInode, "f", false), ns_status::kOk);
  EXPECT_EQ(released, (std::vector<std::pair<uint64_t, uint32_t>>{{own.chunkId, own.version}}));
  EXPECT_EQ(ns_.chunkReferences(rewritten.chunkId, rewritten.version), 0u);
  EXPECT_EQ(ns_.chunkReferences(original.chunkId, original.version), 2u);
  ASSERT_EQ(ns_.unlink(TestNamespace::kRootInode, "copy", false), ns_status::kOk);
  ASSERT_EQ(ns_.lookup(TestNamespace::kRootInode, "copy2", false, copy), ns_status::kOk);
  ASSERT_EQ(ns_.readChunk(copy, 1, length, copied), ns_status::kOk);
  EXPECT_EQ(ns_.chunkReferences(copied.chunkId, copied.version), 1u);
  EXPECT_EQ(ns_.chunkReferences(original.chunkId, original.version), 1u);
  // Open when removed, a file keeps its chunks until its last close.
  ASSERT_EQ(ns_.open(7, copy, 0x01), ns_status::kOk);
  ASSERT_EQ(ns_.unlink(TestNamespace::kRootInode, "copy2", false), ns_status::kOk);
  EXPECT_EQ(ns_.chunkReferences(original.chunkId, original.version), 1u);
  EXPECT_EQ(released.size(), 1u);
  ASSERT_EQ(ns_.release(7, copy), ns_status::kOk);
  EXPECT_EQ(ns_.chunkReferences(original.chunkId, original.version), 0u);
  EXPECT_EQ(ns_.chunkReferences(copied.chunkId, copied.version), 0u);
  EXPECT_EQ(released, (std::vector<std::pair<uint64_t, uint32_t>>{{own.chunkId, own.version},
                                                                  {original.chunkId, original.version},
                                                                  {second.chunkId, second.version}}));
  EXPECT_EQ(copies.size(), 1u);
}

// The checks a master makes for a caller other than root, case by case. Dry runs (canUnlink,
// canRmdir) check as the real thing does without changing anything.
TEST_F(TestNamespaceTest, PermissionsAreCheckedForTheCaller) {
  const NodeCaller owner{1000, 100};
  const NodeCaller group{2000, 100};
  const NodeCaller other{65534, 65534};
  const NodeCaller root{0, 0};
  uint32_t d = 0, f = 0, shared = 0, t = 0, mine = 0, theirs = 0, made = 0;
  ASSERT_EQ(ns_.create(TestNamespace::kRootInode, "d", 'd', 0750, 1000, 100, d), ns_status::kOk);
  ASSERT_EQ(ns_.create(d, "f", 'f', 0640, 1000, 100, f), ns_status::kOk);
  ASSERT_EQ(ns_.create(d, "shared", 'f', 0660, 1000, 100, shared), ns_status::kOk);
  ASSERT_EQ(ns_.create(TestNamespace::kRootInode, "t", 'd', 01777, 0, 0, t), ns_status::kOk);
  ASSERT_EQ(ns_.create(t, "mine", 'f', 0666, 1000, 100, mine), ns_status::kOk);
  ASSERT_EQ(ns_.create(t, "theirs", 'f', 0666, 2000, 100, theirs), ns_status::kOk);
  // Until the checks are on, anyone may do anything.
  EXPECT_EQ(ns_.open(8, f, 0x03, other), ns_status::kOk);
  EXPECT_EQ(ns_.unlink(t, "theirs", true, owner), ns_status::kOk);
  ns_.setPermissionChecks(true);
  uint32_t found = 0;
  std::vector<std::pair<std::string, uint32_t>> entries;
  struct Case {
    const char* what;
    std::function<uint8_t()> call;
    uint8_t expected;
  };
  auto open = [&](uint32_t inode, uint8_t flags, NodeCaller c) { return [=, this] { return ns_.open(9, inode, flags, c); }; };
  auto lookup = [&](const char* path, NodeCaller c) {
    return [=, this, &found] { return ns_.lookup(TestNamespace::kRootInode, path, false, found, c); };
  };
  auto setattr = [&](uint32_t inode, uint8_t mask, uint32_t uid, uint32_t gid, NodeCaller c) {
    return [=, this] { return ns_.setattr(inode, mask, 0600, uid, gid, 5, 5, c); };
  };
  auto canUnlink = [&](uint32_t parent, const char* name, NodeCaller c) {
    return [=, this] { return ns_.unlink(parent, name, true, c); };
  };
  const Case cases[] = {
      {"owner reads", open(f, 0x01, owner), ns_status::kOk},
      {"owner writes", open(f, 0x03, owner), ns_status::kOk},
      {"group reads", open(f, 0x01, group), ns_status::kOk},
      {"group writes", open(f, 0x02, group), ns_status::kPermissionDenied},
      {"other reads", open(f, 0x01, other), ns_status::kPermissionDenied},
      {"root reads and writes", open(f, 0x03, root), ns_status::kOk},
      {"the open after a create", open(f, 0x06, other), ns_status::kOk},
      {"group searches", lookup("d/f", group), ns_status::kOk},
      {"other searches", lookup("d/f", other), ns_status::kPermissionDenied},
      {"other looks up the directory", lookup("d", other), ns_status::kOk},
      {"group lists", [&] { return ns_.readDir(d, entries, group); }, ns_status::kOk},
      {"other lists", [&] { return ns_.readDir(d, entries, other); }, ns_status::kPermissionDenied},
      {"group creates", [&] { return ns_.create(d, "g", 'f', 0644, 2000, 100, made, 0, group); },
       ns_status::kPermissionDenied},
      {"group removes", canUnlink(d, "f", group), ns_status::kPermissionDenied},
      {"owner removes", canUnlink(d, "f", owner), ns_status::kOk},
      {"group makes a directory", [&] { return ns_.create(d, "e", 'd', 0755, 2000, 100, made, 0, group); },
       ns_status::kPermissionDenied},
      {"sticky: one's own entry", canUnlink(t, "mine", owner), ns_status::kOk},
      {"sticky: another's entry", canUnlink(t, "theirs", owner), ns_status::kNotPermitted},
      {"sticky: root", canUnlink(t, "theirs", root), ns_status::kOk},
      {"sticky: renaming another's entry",
       [&] { return ns_.rename(t, "theirs", t, "moved", found, owner); }, ns_status::kNotPermitted},
      {"sticky: replacing another's entry",
       [&] { return ns_.rename(t, "mine", t, "theirs", found, owner); }, ns_status::kNotPermitted},
      {"renaming out of a directory without write",
       [&] { return ns_.rename(d, "f", t, "f", found, group); }, ns_status::kPermissionDenied},
      {"owner changes the mode", setattr(f, 0x02, 0, 0, owner), ns_status::kOk},
      {"group changes the mode", setattr(f, 0x02, 0, 0, group), ns_status::kNotPermitted},
      {"owner gives the file away", setattr(f, 0x04, 2000, 0, owner), ns_status::kNotPermitted},
      {"owner keeps the owner", setattr(f, 0x04, 1000, 0, owner), ns_status::kOk},
      {"root gives the file away", setattr(shared, 0x04, 3000, 0, root), ns_status::kOk},
      {"owner sets its own group", setattr(f, 0x08, 0, 100, owner), ns_status::kOk},
      {"owner sets another group", setattr(f, 0x08, 0, 7, owner), ns_status::kNotPermitted},
      {"writer touches", setattr(shared, 0x30, 0, 0, group), ns_status::kOk},
      {"reader touches", setattr(f, 0x30, 0, 0, group), ns_status::kPermissionDenied},
      {"writer sets an explicit time", setattr(shared, 0x20, 0, 0, group), ns_status::kNotPermitted},
      {"owner sets an explicit time", setattr(f, 0x60, 0, 0, owner), ns_status::kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // The owner made f 0600 above; the shared file is still 0660.
  EXPECT_EQ(ns_.access(f, 2000, 100, 4), ns_status::kPermissionDenied);
  EXPECT_EQ(ns_.access(shared, 2000, 100, 6), ns_status::kOk);
  EXPECT_EQ(ns_.access(shared, 65534, 65534, 4), ns_status::kPermissionDenied);
  // Dry runs and refusals changed nothing.
  EXPECT_EQ(names(d), (std::vector<std::string>{"f", "shared"}));
  EXPECT_EQ(names(t), (std::vector<std::string>{"mine", "theirs"}));
}

// Who may read which extended attributes, as Linux decides it: user.* values need read permission
// and are not on links, trusted.* is root's alone, and listing needs no permission.
TEST_F(TestNamespaceTest, AnotherUserReadsOnlyTheTagsHeMayRead) {
  const NodeCaller owner{1000, 100};
  const NodeCaller other{65534, 65534};
  uint32_t readable = 0, secret = 0, link = 0;
  ASSERT_EQ(ns_.create(TestNamespace::kRootInode, "readable", 'f', 0644, 1000, 100, readable), ns_status::kOk);
  ASSERT_EQ(ns_.create(TestNamespace::kRootInode, "secret", 'f', 0600, 1000, 100, secret), ns_status::kOk);
  ASSERT_EQ(ns_.symlink(TestNamespace::kRootInode, "link", "secret", 1000, 100, link), ns_status::kOk);
  for (const uint32_t inode : {readable, secret, link}) {
    ASSERT_EQ(ns_.setxattr(inode, "trusted.t", "trusted-value", 0), ns_status::kOk);
    ASSERT_EQ(ns_.setxattr(inode, "security.s", "security-value", 0), ns_status::kOk);
  }
  // Before the checks are on: the link's user.* name is one no check would let in.
  for (const uint32_t inode : {readable, secret, link}) {
    ASSERT_EQ(ns_.setxattr(inode, "user.u", "user-value", 0), ns_status::kOk);
  }
  ns_.setPermissionChecks(true);
  const struct {
    const char* what;
    uint32_t inode;
    const char* name;
    NodeCaller caller;
    uint8_t status;
    const char* value;
  } cases[] = {
      {"another user reads user.* of a 0644 file", readable, "user.u", other, ns_status::kOk, "user-value"},
      {"another user reads user.* of a 0600 file", secret, "user.u", other, ns_status::kPermissionDenied, ""},
      {"the owner reads user.* of his 0600 file", secret, "user.u", owner, ns_status::kOk, "user-value"},
      {"another user reads trusted.*", readable, "trusted.t", other, ns_status::kAttributeNotFound, ""},
      {"the owner reads trusted.*", secret, "trusted.t", owner, ns_status::kAttributeNotFound, ""},
      {"root reads trusted.*", secret, "trusted.t", NodeCaller{}, ns_status::kOk, "trusted-value"},
      {"another user reads security.* of a 0600 file", secret, "security.s", other, ns_status::kOk, "security-value"},
      {"the owner reads user.* of a link", link, "user.u", owner, ns_status::kAttributeNotFound, ""},
      {"root reads user.* of a link", link, "user.u", NodeCaller{}, ns_status::kAttributeNotFound, ""},
      {"another user reads a missing user.* he may not read", secret, "user.none", other,
       ns_status::kPermissionDenied, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(ns_.getxattr(c.inode, c.name, value, c.caller), c.status) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
  auto names = [&](uint32_t inode, const NodeCaller& caller) {
    std::string list;
    EXPECT_EQ(ns_.listxattr(inode, list, caller), ns_status::kOk);
    return list;
  };
  // Listing needs no read permission; only root sees trusted.* names.
  EXPECT_EQ(names(secret, other), std::string("security.s\0user.u\0", 18));
  EXPECT_EQ(names(secret, owner), std::string("security.s\0user.u\0", 18));
  EXPECT_EQ(names(secret, NodeCaller{}), std::string("security.s\0trusted.t\0user.u\0", 28));
}

// Who may set and remove which extended attributes, set and delete ACLs, and give a node another
// name, as a Linux file system decides it (protected hard links on). Files of uid 1000 (group 100)
// in a sticky 1777 directory; one attribute per case, so that a refusal that still changed
// something shows in the names left.
TEST_F(TestNamespaceTest, AnotherUserMayNotTagOrPinWhatHeMayNotWrite) {
  const NodeCaller owner{1000, 100};
  const NodeCaller group{2000, 100};
  const NodeCaller other{65534, 65534};
  const NodeCaller root{0, 0};
  uint32_t t = 0, readable = 0, writable = 0, secret = 0, setUid = 0, setGidExec = 0, setGidOnly = 0, his = 0,
           link = 0, stickyDir = 0;
  ASSERT_EQ(ns_.create(TestNamespace::kRootInode, "t", 'd', 01777, 0, 0, t), ns_status::kOk);
  const struct {
    const char* name;
    uint8_t type;
    uint16_t mode;
    uint32_t uid;
    uint32_t* inode;
  } nodes[] = {
      {"readable", 'f', 0644, 1000, &readable},
      {"writable", 'f', 0666, 1000, &writable},
      {"secret", 'f', 0600, 1000, &secret},
      {"set-uid", 'f', 04666, 1000, &setUid},
      {"set-gid-x", 'f', 02676, 1000, &setGidExec},
      {"set-gid", 'f', 02666, 1000, &setGidOnly},
      {"his", 'f', 0600, 65534, &his},
      {"sticky", 'd', 01777, 1000, &stickyDir},
  };
  for (const auto& n : nodes) ASSERT_EQ(ns_.create(t, n.name, n.type, n.mode, n.uid, 100, *n.inode), ns_status::kOk);
  ASSERT_EQ(ns_.symlink(t, "link", "readable", 1000, 100, link), ns_status::kOk);
  ASSERT_EQ(ns_.setxattr(writable, "trusted.root", "r", 0), ns_status::kOk);
  ASSERT_EQ(ns_.setxattr(readable, "user.kept", "k", 0), ns_status::kOk);
  ASSERT_EQ(ns_.setAcl(readable, 0, "acl-of-readable"), ns_status::kOk);
  // Until the checks are on, anyone may do anything.
  EXPECT_EQ(ns_.setxattr(secret, "user.early", "e", 0, other), ns_status::kOk);
  EXPECT_EQ(ns_.link(secret, t, "early", other), ns_status::kOk);
  ns_.setPermissionChecks(true);
  struct Case {
    const char* what;
    std::function<uint8_t()> call;
    uint8_t expected;
  };
  auto set = [&](uint32_t inode, const char* name, NodeCaller c) {
    return [=, this] { return ns_.setxattr(inode, name, "v", 0, c); };
  };
  auto remove = [&](uint32_t inode, const char* name, NodeCaller c) {
    return [=, this] { return ns_.setxattr(inode, name, "", 3, c); };
  };
  auto hardLink = [&](uint32_t inode, const char* name, NodeCaller c) {
    return [=, this] { return ns_.link(inode, t, name, c); };
  };
  const Case cases[] = {
      {"the owner sets user.*", set(readable, "user.owner", owner), ns_status::kOk},
      {"root sets user.*", set(readable, "user.root", root), ns_status::kOk},
      {"a reader of his group sets user.*", set(readable, "user.group", group), ns_status::kPermissionDenied},
      {"another user sets user.*", set(readable, "user.other", other), ns_status::kPermissionDenied},
      {"another user sets a name of no namespace", set(readable, "plain", other), ns_status::kPermissionDenied},
      {"another user removes user.*", remove(readable, "user.kept", other), ns_status::kPermissionDenied},
      {"another user removes a missing name", remove(readable, "user.none", other), ns_status::kPermissionDenied},
      {"another user who may write sets user.*", set(writable, "user.writer", other), ns_status::kOk},
      {"the owner sets trusted.*", set(readable, "trusted.owner", owner), ns_status::kNotPermitted},
      {"the owner sets security.*", set(readable, "security.owner", owner), ns_status::kNotPermitted},
      {"a writer removes root's trusted.*", remove(writable, "trusted.root", other), ns_status::kNotPermitted},
      {"root sets trusted.*", set(readable, "trusted.root", root), ns_status::kOk},
      {"root sets security.*", set(readable, "security.root", root), ns_status::kOk},
      {"the owner sets user.* on a link", set(link, "user.link", owner), ns_status::kNotPermitted},
      {"root sets user.* on a link", set(link, "user.link", root), ns_status::kNotPermitted},
      {"another user sets user.* on a sticky directory", set(stickyDir, "user.other", other),
       ns_status::kNotPermitted},
      {"the owner sets user.* on his sticky directory", set(stickyDir, "user.owner", owner), ns_status::kOk},
      {"another user sets an ACL", [&] { return ns_.setAcl(readable, 0, "acl-other", other); },
       ns_status::kNotPermitted},
      {"another user deletes an ACL", [&] { return ns_.deleteAcl(readable, 0, other); }, ns_status::kNotPermitted},
      {"the owner sets a default ACL", [&] { return ns_.setAcl(stickyDir, 1, "acl-owner", owner); }, ns_status::kOk},
      {"root deletes it", [&] { return ns_.deleteAcl(stickyDir, 1, root); }, ns_status::kOk},
      {"the owner links his file", hardLink(secret, "owner-secret", owner), ns_status::kOk},
      {"another user links a file he may read and write", hardLink(writable, "other-writable", other),
       ns_status::kOk},
      {"another user links his own file", hardLink(his, "other-his", other), ns_status::kOk},
      {"another user links a 0600 file", hardLink(secret, "other-secret", other), ns_status::kNotPermitted},
      {"another user links a file he may only read", hardLink(readable, "other-readable", other),
       ns_status::kNotPermitted},
      {"another user links a set-user-id file", hardLink(setUid, "other-set-uid", other), ns_status::kNotPermitted},
      {"another user links a set-group-id executable", hardLink(setGidExec, "other-set-gid-x", other),
       ns_status::kNotPermitted},
      {"another user links a set-group-id file without group execute", hardLink(setGidOnly, "other-set-gid", other),
       ns_status::kOk},
      {"another user links another's symbolic link", hardLink(link, "other-link", other), ns_status::kNotPermitted},
      {"another user links over a name that exists", hardLink(secret, "his", other), ns_status::kFileExists},
      {"root links a 0600 file", hardLink(secret, "root-secret", root), ns_status::kOk},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  auto xattrNames = [&](uint32_t inode) {
    std::string list;
    EXPECT_EQ(ns_.listxattr(inode, list), ns_status::kOk);
    return list;
  };
  EXPECT_EQ(xattrNames(readable), std::string("security.root\0trusted.root\0user.kept\0user.owner\0user.root\0", 58));
  EXPECT_EQ(xattrNames(writable), std::string("trusted.root\0user.writer\0", 25));
  EXPECT_EQ(xattrNames(stickyDir), std::string("user.owner\0", 11));
  EXPECT_EQ(xattrNames(link), "");
  std::string acl;
  EXPECT_EQ(ns_.getAcl(readable, 0, acl), ns_status::kOk);
  EXPECT_EQ(acl, "acl-of-readable");
  EXPECT_EQ(ns_.getAcl(stickyDir, 1, acl), ns_status::kAttributeNotFound);
  EXPECT_EQ(names(t), (std::vector<std::string>{"early", "his", "link", "other-his", "other-set-gid", "other-writable",
                                                "owner-secret", "readable", "root-secret", "secret", "set-gid",
                                                "set-gid-x", "set-uid", "sticky", "writable"}));
  NodeAttributes attributes;
  ASSERT_EQ(ns_.attributes(secret, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.nlink, 4u);  // secret, early, owner-secret, root-secret
}

// Which times a change stamps: of each directory it changes (modification and change), of the
// node it links, moves or changes, and of a node that keeps other names when one goes (change).
// Every case starts from /a/f (also /b/g, a hard link), /a/x and /b, all stamped at kBefore.
TEST(TestNamespaceTimesTest, EachChangeStampsTheTimesAMasterStamps) {
  constexpr uint32_t kBefore = 1000;
  constexpr uint32_t kAfter = 2000;
  struct Nodes {
    uint32_t a = 0, b = 0, f = 0, x = 0;
  };
  struct Case {
    const char* what;
    std::function<uint8_t(TestNamespace&, const Nodes&)> change;
    // Per node a, b, f and x: "" untouched, "c" its change time, "mc" both.
    std::vector<std::string> stamped;
  };
  uint32_t made = 0;
  const Case cases[] = {
      {"create", [&](TestNamespace& ns, const Nodes& n) { return ns.create(n.a, "new", 'f', 0644, 0, 0, made); }, {"mc", "", "", ""}},
      {"mkdir", [&](TestNamespace& ns, const Nodes& n) { return ns.create(n.b, "new", 'd', 0755, 0, 0, made); }, {"", "mc", "", ""}},
      {"mknod", [&](TestNamespace& ns, const Nodes& n) { return ns.create(n.a, "dev", 'c', 0644, 0, 0, made, 7); }, {"mc", "", "", ""}},
      {"symlink", [&](TestNamespace& ns, const Nodes& n) { return ns.symlink(n.b, "s", "f", 0, 0, made); }, {"", "mc", "", ""}},
      {"link", [](TestNamespace& ns, const Nodes& n) { return ns.link(n.x, n.b, "y"); }, {"", "mc", "", "c"}},
      {"unlink of one name of two", [](TestNamespace& ns, const Nodes& n) { return ns.unlink(n.a, "f", false); }, {"mc", "", "c", ""}},
      {"unlink of the last name", [](TestNamespace& ns, const Nodes& n) { return ns.unlink(n.a, "x", false); }, {"mc", "", "", "gone"}},
      {"an unlink's dry run", [](TestNamespace& ns, const Nodes& n) { return ns.unlink(n.a, "f", true); }, {"", "", "", ""}},
      {"rmdir", [](TestNamespace& ns, const Nodes&) { return ns.rmdir(TestNamespace::kRootInode, "c", false); }, {"", "", "", ""}},
      {"rename across directories",
       [&](TestNamespace& ns, const Nodes& n) { return ns.rename(n.a, "x", n.b, "x2", made); },
       {"mc", "mc", "", "c"}},
      {"rename within a directory",
       [&](TestNamespace& ns, const Nodes& n) { return ns.rename(n.a, "x", n.a, "x2", made); },
       {"mc", "", "", "c"}},
      {"rename over a name of a file with two",
       [&](TestNamespace& ns, const Nodes& n) { return ns.rename(n.a, "x", n.b, "g", made); },
       {"mc", "mc", "c", "c"}},
      {"rename of a directory", [&](TestNamespace& ns, const Nodes& n) {
         return ns.rename(TestNamespace::kRootInode, "b", n.a, "b", made);
       },
       {"mc", "c", "", ""}},
      {"rename onto itself", [&](TestNamespace& ns, const Nodes& n) { return ns.rename(n.b, "g", n.a, "f", made); }, {"", "", "", ""}},
      {"chmod", [](TestNamespace& ns, const Nodes& n) { return ns.setattr(n.x, 0x02, 0600, 0, 0, 0, 0); }, {"", "", "", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNamespace ns;
    uint32_t clock = kBefore;
    ns.setTimeSource([&clock] { return clock; });
    Nodes n;
    uint32_t g = 0, directory = 0;
    ASSERT_EQ(ns.create(TestNamespace::kRootInode, "a", 'd', 0755, 0, 0, n.a), ns_status::kOk);
    ASSERT_EQ(ns.create(TestNamespace::kRootInode, "b", 'd', 0755, 0, 0, n.b), ns_status::kOk);
    ASSERT_EQ(ns.create(TestNamespace::kRootInode, "c", 'd', 0755, 0, 0, directory), ns_status::kOk);
    ASSERT_EQ(ns.create(n.a, "f", 'f', 0644, 0, 0, n.f), ns_status::kOk);
    ASSERT_EQ(ns.create(n.a, "x", 'f', 0644, 0, 0, n.x), ns_status::kOk);
    ASSERT_EQ(ns.link(n.f, n.b, "g"), ns_status::kOk);
    ASSERT_EQ(ns.lookup(n.b, "g", false, g), ns_status::kOk);
    ASSERT_EQ(g, n.f);
    clock = kAfter;
    ASSERT_EQ(c.change(ns, n), ns_status::kOk);
    const uint32_t nodes[] = {n.a, n.b, n.f, n.x};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("node " + std::string(1, "abfx"[i]));
      NodeAttributes attributes;
      if (c.stamped[i] == "gone") {
        EXPECT_EQ(ns.attributes(nodes[i], attributes), ns_status::kNoSuchFile);
        continue;
      }
      ASSERT_EQ(ns.attributes(nodes[i], attributes), ns_status::kOk);
      EXPECT_EQ(attributes.mtime, c.stamped[i] == "mc" ? kAfter : kBefore);
      EXPECT_EQ(attributes.ctime, c.stamped[i].empty() ? kBefore : kAfter);
      EXPECT_EQ(attributes.atime, kBefore);
    }
    NodeAttributes root;
    ASSERT_EQ(ns.attributes(TestNamespace::kRootInode, root), ns_status::kOk);
    const bool rootChanged = std::string(c.what) == "rmdir" || std::string(c.what) == "rename of a directory";
    EXPECT_EQ(root.mtime, rootChanged ? kAfter : kBefore);
    EXPECT_EQ(root.ctime, rootChanged ? kAfter : kBefore);
  }
}

// The kernel asks for a file's set-user-id and set-group-id bits to go after a write by someone
// other than the owner (and on a truncation or chown): a setattr of the mode it had less those bits.
// A caller who may write the file may have exactly that; any other change of the mode stays the
// owner's.
TEST(TestNamespaceSetIdTest, AWriterMayTakeTheSetIdBitsAwayAndNothingElse) {
  const NodeCaller writer{2000, 200};
  const NodeCaller owner{1000, 100};
  struct Case {
    const char* what;
    uint16_t mode;  // the file's, owned by 1000:100
    uint16_t asked;
    NodeCaller caller;
    uint8_t expected;
  };
  const Case cases[] = {
      {"both bits go", 06777, 00777, writer, ns_status::kOk},
      {"set-user-id goes", 04777, 00777, writer, ns_status::kOk},
      {"set-group-id goes", 02777, 00777, writer, ns_status::kOk},
      {"one of both goes", 06777, 02777, writer, ns_status::kOk},
      {"a non-writer's", 06755, 00755, writer, ns_status::kNotPermitted},
      {"with another bit changed", 06777, 00775, writer, ns_status::kNotPermitted},
      {"one bit swapped for the other", 04777, 02777, writer, ns_status::kNotPermitted},
      {"a bit added", 00777, 04777, writer, ns_status::kNotPermitted},
      {"the same mode", 06777, 06777, writer, ns_status::kNotPermitted},
      {"another bit alone", 00777, 00775, writer, ns_status::kNotPermitted},
      {"the owner's", 06755, 00700, owner, ns_status::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNamespace ns;
    ns.setPermissionChecks(true);
    uint32_t file = 0;
    ASSERT_EQ(ns.create(TestNamespace::kRootInode, "f", 'f', c.mode, 1000, 100, file), ns_status::kOk);
    EXPECT_EQ(ns.setattr(file, 0x02, c.asked, 0, 0, 0, 0, c.caller), c.expected);
    NodeAttributes attributes;
    ASSERT_EQ(ns.attributes(file, attributes), ns_status::kOk);
    EXPECT_EQ(attributes.mode, c.expected == ns_status::kOk ? c.asked : c.mode);
  }
}

// A request carries one gid; the master's user database knows the caller's other groups. The owner
// may give a file any group he is in, and a group's permission bits are those of all its members.
TEST(TestNamespaceGroupsTest, ACallersOtherGroupsCountAsHis) {
  const NodeCaller owner{2000, 200};     // also in 300
  const NodeCaller member{3000, 500};    // in 300
  const NodeCaller outsider{4000, 400};  // in nothing else
  struct Case {
    const char* what;
    std::function<uint8_t(TestNamespace&, uint32_t)> call;
    uint8_t expected;
  };
  const Case cases[] = {
      {"the owner gives his other group",
       [&](TestNamespace& ns, uint32_t f) { return ns.setattr(f, 0x08, 0, 0, 300, 0, 0, owner); }, ns_status::kOk},
      {"the owner gives the request's group",
       [&](TestNamespace& ns, uint32_t f) { return ns.setattr(f, 0x08, 0, 0, 200, 0, 0, owner); }, ns_status::kOk},
      {"the owner gives a group he is not in",
       [&](TestNamespace& ns, uint32_t f) { return ns.setattr(f, 0x08, 0, 0, 400, 0, 0, owner); },
       ns_status::kNotPermitted},
      {"a member gives his own group, not owning the file",
       [&](TestNamespace& ns, uint32_t f) { return ns.setattr(f, 0x08, 0, 0, 500, 0, 0, member); },
       ns_status::kNotPermitted},
      {"a member reads by the group's bits", [&](TestNamespace& ns, uint32_t f) { return ns.open(1, f, 0x01, member); },
       ns_status::kOk},
      {"a member may not write by them", [&](TestNamespace& ns, uint32_t f) { return ns.open(1, f, 0x02, member); },
       ns_status::kPermissionDenied},
      {"an outsider reads by the others' bits",
       [&](TestNamespace& ns, uint32_t f) { return ns.open(1, f, 0x01, outsider); }, ns_status::kPermissionDenied},
      {"access for a member", [&](TestNamespace& ns, uint32_t f) { return ns.access(f, 3000, 500, 4); },
       ns_status::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNamespace ns;
    ns.setPermissionChecks(true);
    ns.setUserGroupSource([](uint32_t uid) {
      return uid == 2000 || uid == 3000 ? std::vector<uint32_t>{300} : std::vector<uint32_t>{};
    });
    uint32_t file = 0;
    ASSERT_EQ(ns.create(TestNamespace::kRootInode, "f", 'f', 0640, 2000, 300, file), ns_status::kOk);
    EXPECT_EQ(c.call(ns, file), c.expected);
  }
}

// A change to a node names it by the path it is found at: in its directory, by the first of its
// names there in name order (a hard link's other names too), whatever entries came and went.
// A node made in `parent`, of type 'd' or 'f'.
uint32_t madeIn(TestNamespace& ns, uint32_t parent, const std::string& name, uint8_t type) {
  uint32_t inode = 0;
  EXPECT_EQ(ns.create(parent, name, type, 0755, 0, 0, inode), ns_status::kOk);
  return inode;
}

TEST(TestNamespaceChainTest, AChangeNamesItsNodeByItsFirstNameInItsDirectory) {
  struct Case {
    const char* what;
    // Makes the tree under /d (and /e) and gives the node whose mode then changes.
    std::function<uint32_t(TestNamespace&, uint32_t d, uint32_t e)> make;
    std::vector<std::string> chain;
  };
  const uint32_t kRoot = TestNamespace::kRootInode;
  const std::vector<Case> cases = {
      {"a file among others", [](TestNamespace& ns, uint32_t d, uint32_t) {
         madeIn(ns, d, "a", 'f');
         const uint32_t file = madeIn(ns, d, "b", 'f');
         madeIn(ns, d, "c", 'f');
         return file;
       }, {"", "d", "b"}},
      {"a hard link with an earlier name", [kRoot](TestNamespace& ns, uint32_t d, uint32_t) {
         const uint32_t file = madeIn(ns, d, "m", 'f');
         EXPECT_EQ(ns.link(file, d, "a"), ns_status::kOk);
         EXPECT_EQ(ns.link(file, kRoot, "0"), ns_status::kOk);
         return file;
       }, {"", "d", "a"}},
      {"its earlier name unlinked", [](TestNamespace& ns, uint32_t d, uint32_t) {
         const uint32_t file = madeIn(ns, d, "m", 'f');
         EXPECT_EQ(ns.link(file, d, "a"), ns_status::kOk);
         EXPECT_EQ(ns.unlink(d, "a", false), ns_status::kOk);
         return file;
       }, {"", "d", "m"}},
      {"renamed in its directory", [](TestNamespace& ns, uint32_t d, uint32_t) {
         const uint32_t file = madeIn(ns, d, "b", 'f');
         uint32_t moved = 0;
         EXPECT_EQ(ns.rename(d, "b", d, "z", moved), ns_status::kOk);
         return file;
       }, {"", "d", "z"}},
      {"renamed over another file", [](TestNamespace& ns, uint32_t d, uint32_t) {
         const uint32_t file = madeIn(ns, d, "b", 'f');
         madeIn(ns, d, "c", 'f');
         uint32_t moved = 0;
         EXPECT_EQ(ns.rename(d, "b", d, "c", moved), ns_status::kOk);
         return file;
       }, {"", "d", "c"}},
      {"the file renamed over it", [](TestNamespace& ns, uint32_t d, uint32_t) {
         const uint32_t file = madeIn(ns, d, "b", 'f');
         EXPECT_EQ(ns.link(file, d, "c"), ns_status::kOk);
         madeIn(ns, d, "a", 'f');
         uint32_t moved = 0;
         EXPECT_EQ(ns.rename(d, "a", d, "b", moved), ns_status::kOk);
         return file;
       }, {"", "d", "c"}},
      {"in a directory moved elsewhere", [](TestNamespace& ns, uint32_t d, uint32_t e) {
         const uint32_t sub = madeIn(ns, d, "s", 'd');
         const uint32_t file = madeIn(ns, sub, "f", 'f');
         uint32_t moved = 0;
         EXPECT_EQ(ns.rename(d, "s", e, "t", moved), ns_status::kOk);
         return file;
       }, {"", "e", "t", "f"}},
      {"a snapshot over an older file", [](TestNamespace& ns, uint32_t d, uint32_t e) {
         const uint32_t source = madeIn(ns, d, "b", 'f');
         madeIn(ns, e, "copy", 'f');
         EXPECT_EQ(ns.snapshot(source, e, "copy", true), ns_status::kOk);
         uint32_t copy = 0;
         EXPECT_EQ(ns.lookup(e, "copy", false, copy), ns_status::kOk);
         return copy;
       }, {"", "e", "copy"}},
      {"after a dump and a load", [](TestNamespace& ns, uint32_t d, uint32_t) {
         const uint32_t file = madeIn(ns, d, "m", 'f');
         EXPECT_EQ(ns.link(file, d, "k"), ns_status::kOk);
         ns.load(ns.dump());
         return file;
       }, {"", "d", "k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNamespace ns;
    const uint32_t d = madeIn(ns, kRoot, "d", 'd');
    const uint32_t e = madeIn(ns, kRoot, "e", 'd');
    const uint32_t node = c.make(ns, d, e);
    std::vector<std::string> chain;
    const uint64_t listener = ns.addChangeListener([&](const NodeChange& change) {
      chain.clear();
      for (const auto& link : change.chain) chain.push_back(link.second);
    });
    ASSERT_EQ(ns.setattr(node, 0x02, 0600, 0, 0, 0, 0), ns_status::kOk);
    ns.removeChangeListener(listener);
    EXPECT_EQ(chain, c.chain);
  }
}

// Three chunkservers hold a written chunk; the listener reaches those not in `unreached`, as a
// world reaches the chunkservers that are neither stopped nor paused behind the model's back.
struct CopiesWorld {
  static constexpr uint32_t kIp = 0x7F000001;
  static constexpr uint16_t kA = 9501;
  static constexpr uint16_t kB = 9502;
  static constexpr uint16_t kC = 9503;

  struct Told {
    uint32_t from = 0;
    uint32_t version = 0;
    std::vector<uint16_t> ports;
    std::optional<uint32_t> cutAt;
  };

  CopiesWorld() {
    ns.setChunkLocations({at(kA), at(kB), at(kC)});
    ns.setChunkVersionListener(
        [this](uint64_t, uint32_t from, uint32_t version, const std::vector<NodeChunkLocation>& locations,
               std::optional<uint32_t> cutAt) {
          told.push_back(Told{from, version, portsOf(locations), cutAt});
          std::vector<NodeChunkLocation> reached;
          for (const NodeChunkLocation& l : locations) {
            if (unreached.count(l.port) == 0) reached.push_back(l);
          }
          return reached;
        });
    EXPECT_EQ(ns.create(TestNamespace::kRootInode, "f", 'f', 0644, 0, 0, file), ns_status::kOk);
    lock();
    unlock();
  }

  static NodeChunkLocation at(uint16_t port) { return NodeChunkLocation{kIp, port, ChunkPart()}; }
  static std::vector<uint16_t> portsOf(const std::vector<NodeChunkLocation>& locations) {
    std::vector<uint16_t> ports;
    for (const NodeChunkLocation& l : locations) ports.push_back(l.port);
    return ports;
  }
  // Locks the chunk (lockId 0: anew), as the next writer or a renewal does.
  void lock(uint32_t lockId = 0) {
    uint64_t length = 0;
    EXPECT_EQ(ns.writeChunk(file, 0, lockId, length, chunk), ns_status::kOk);
  }
  void unlock() { EXPECT_EQ(ns.writeChunkEnd(chunk.chunkId, file, chunk.lockId, 100), ns_status::kOk); }
  std::vector<uint16_t> locations() const { return portsOf(ns.chunkLocations(chunk.chunkId)); }
  std::optional<uint32_t> heldBy(uint16_t port) const {
    const std::optional<NodeChunkCopies> copies = ns.chunkCopies(chunk.chunkId);
    if (!copies) return std::nullopt;
    auto held = copies->held.find({kIp, port});
    if (held == copies->held.end()) return std::nullopt;
    return held->second;
  }

  TestNamespace ns;
  uint32_t file = 0;
  NodeChunk chunk;
  std::set<uint16_t> unreached;
  std::vector<Told> told;
};

// A new version goes to the servers that hold the current one, and only those that made it hold
// it; a renewed lock (after a failed write) moves the version too.
TEST(TestNamespaceCopiesTest, ANewVersionGoesOnlyToTheServersThatHoldTheCurrentOne) {
  using W = CopiesWorld;
  struct Case {
    const char* name;
    std::set<uint16_t> down;       // unavailable while the chunk is locked again
    std::set<uint16_t> unreached;  // up, but the listener does not reach them
    bool renew;                    // the holder renews its lock instead of a new lock
    std::vector<uint16_t> told;
    std::vector<uint16_t> locations;  // afterwards, every server up and reachable again
    uint32_t heldByB;                 // B's version, past the written one
  };
  const Case cases[] = {
      {"all up", {}, {}, false, {W::kA, W::kB, W::kC}, {W::kA, W::kB, W::kC}, 2},
      {"B down", {W::kB}, {}, false, {W::kA, W::kC}, {W::kA, W::kC}, 1},
      {"B not reached", {}, {W::kB}, false, {W::kA, W::kB, W::kC}, {W::kA, W::kC}, 1},
      {"a renewal, all up", {}, {}, true, {W::kA, W::kB, W::kC}, {W::kA, W::kB, W::kC}, 2},
      {"a renewal, B not reached", {}, {W::kB}, true, {W::kA, W::kB, W::kC}, {W::kA, W::kC}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesWorld world;
    const uint32_t written = world.chunk.version;
    world.lock();
    world.told.clear();
    for (uint16_t port : c.down) world.ns.setChunkserverAvailable(W::kIp, port, false);
    world.unreached = c.unreached;
    const uint32_t lockId = world.chunk.lockId;
    if (c.renew) {
      world.lock(lockId);
      EXPECT_EQ(world.chunk.lockId, lockId);
      EXPECT_EQ(world.chunk.version, written + 2);
    } else {
      world.unlock();
      world.lock();
    }
    ASSERT_EQ(world.told.size(), 1u);
    EXPECT_EQ(world.told[0].ports, c.told);
    EXPECT_EQ(world.told[0].from, world.chunk.version - 1);
    EXPECT_EQ(world.told[0].version, world.chunk.version);
    world.unlock();
    world.unreached.clear();
    for (uint16_t port : c.down) world.ns.setChunkserverAvailable(W::kIp, port, true);
    EXPECT_EQ(world.locations(), c.locations);
    EXPECT_EQ(world.heldBy(W::kB), written + c.heldByB);
    // The next version again goes to the current holders alone.
    world.lock();
    EXPECT_EQ(world.told.back().ports, c.locations);
    world.unlock();
  }
}

// While every server that holds a chunk's current version is away, a write lock is refused with a
// status clients retry, and the chunk keeps its version: moved on, it would be held by nobody, and
// the servers, back, would be told to drop the only copies of its bytes. A new chunk none of whose
// servers is up is refused likewise; with no placement at all, locks go out as before.
TEST(TestNamespaceCopiesTest, AChunkWhoseHoldersAreAllAwayKeepsItsVersion) {
  using W = CopiesWorld;
  enum class Move { kLock,
                    kRenewal,
                    kTruncation };
  struct Case {
    const char* name;
    Move move;
    uint32_t index;  // 1: a chunk not made yet
    uint8_t refusal;
  };
  const Case cases[] = {
      {"a new lock", Move::kLock, 0, ns_status::kChunkLost},
      {"a renewal", Move::kRenewal, 0, ns_status::kChunkLost},
      {"a new chunk", Move::kLock, 1, ns_status::kNotEnoughChunkservers},
      {"a two-step truncation", Move::kTruncation, 0, ns_status::kChunkLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesWorld world;
    if (c.move == Move::kRenewal) world.lock();
    const NodeChunk before = world.chunk;
    // The chunk as the move leaves it, and the status the move got.
    const auto move = [&](NodeChunk& after) {
      uint64_t length = 0;
      if (c.move != Move::kTruncation) {
        return world.ns.writeChunk(world.file, c.index, c.move == Move::kRenewal ? before.lockId : 0, length, after);
      }
      uint32_t lockId = 0;
      const uint8_t status = world.ns.truncate(world.file, 50, length, lockId);
      EXPECT_EQ(world.ns.readChunk(world.file, c.index, length, after), ns_status::kOk);
      EXPECT_EQ(after.lockId, lockId);
      return status;
    };
    world.told.clear();
    for (uint16_t port : {W::kA, W::kB, W::kC}) world.ns.setChunkserverAvailable(W::kIp, port, false);
    NodeChunk refused;
    EXPECT_EQ(move(refused), c.refusal);
    EXPECT_TRUE(world.told.empty());
    uint64_t length = 0;
    NodeChunk kept;
    ASSERT_EQ(world.ns.readChunk(world.file, c.index, length, kept), ns_status::kOk);
    EXPECT_EQ(kept.chunkId, c.index == 0 ? before.chunkId : 0u);
    EXPECT_EQ(kept.version, c.index == 0 ? before.version : 0u);
    EXPECT_EQ(kept.lockId, c.move == Move::kRenewal ? before.lockId : 0u);
    EXPECT_EQ(length, 100u);

    world.ns.setChunkserverAvailable(W::kIp, W::kB, true);
    NodeChunk granted;
    ASSERT_EQ(move(granted), ns_status::kOk);
    EXPECT_NE(granted.lockId, 0u);
    EXPECT_EQ(W::portsOf(world.ns.chunkLocations(granted.chunkId)), std::vector<uint16_t>{W::kB});
  }
  // Without any placement (write locks that name no locations) nothing is held, so nothing is away.
  TestNamespace bare;
  uint32_t file = 0;
  ASSERT_EQ(bare.create(TestNamespace::kRootInode, "f", 'f', 0644, 0, 0, file), ns_status::kOk);
  uint64_t length = 0;
  NodeChunk chunk;
  EXPECT_EQ(bare.writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
  EXPECT_EQ(bare.writeChunk(file, 0, chunk.lockId, length, chunk), ns_status::kOk);
}

// The end of a two-step truncation has the chunk's holders make its next version cut at the new
// end: the client wrote zeros only over the stripe the new end falls in, and what lay further must
// not come back when the file grows again. While no holder can make it the end is refused with a
// status clients retry, the lock stays and the file keeps its length, so that a later end succeeds.
TEST(TestNamespaceCopiesTest, TheEndOfATwoStepTruncationCutsTheChunkAtTheNewEnd) {
  using W = CopiesWorld;
  struct Case {
    const char* name;
    std::set<uint16_t> down;       // unavailable at the first end
    std::set<uint16_t> unreached;  // up, but the listener does not reach them at the first end
    uint8_t firstEnd;
    std::vector<uint16_t> cutBy;      // the servers told of the cut version
    std::vector<uint16_t> locations;  // afterwards, every server up and reachable again
  };
  const Case cases[] = {
      {"all up", {}, {}, ns_status::kOk, {W::kA, W::kB, W::kC}, {W::kA, W::kB, W::kC}},
      {"B not reached", {}, {W::kB}, ns_status::kOk, {W::kA, W::kB, W::kC}, {W::kA, W::kC}},
      {"every holder down", {W::kA, W::kB, W::kC}, {}, ns_status::kChunkLost, {W::kA, W::kB, W::kC}, {W::kA, W::kB, W::kC}},
      {"no holder reached", {}, {W::kA, W::kB, W::kC}, ns_status::kChunkLost, {W::kA, W::kB, W::kC}, {W::kA, W::kB, W::kC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesWorld world;
    uint64_t oldLength = 0;
    uint32_t lockId = 0;
    ASSERT_EQ(world.ns.truncate(world.file, 37, oldLength, lockId), ns_status::kOk);
    ASSERT_NE(lockId, 0u);
    ASSERT_EQ(world.told.size(), 2u);  // the first lock's, the truncation's
    EXPECT_EQ(world.told.back().cutAt, std::nullopt) << "the bytes past the new end stay until the end";
    uint64_t length = 0;
    NodeChunk locked;
    ASSERT_EQ(world.ns.readChunk(world.file, 0, length, locked), ns_status::kOk);

    world.told.clear();
    for (uint16_t port : c.down) world.ns.setChunkserverAvailable(W::kIp, port, false);
    world.unreached = c.unreached;
    EXPECT_EQ(world.ns.truncateEnd(world.file, 37, lockId), c.firstEnd);
    world.unreached.clear();
    for (uint16_t port : c.down) world.ns.setChunkserverAvailable(W::kIp, port, true);
    if (c.firstEnd != ns_status::kOk) {
      NodeChunk kept;
      ASSERT_EQ(world.ns.readChunk(world.file, 0, length, kept), ns_status::kOk);
      EXPECT_EQ(length, 100u);
      EXPECT_EQ(kept.version, locked.version);
      EXPECT_EQ(kept.lockId, lockId);
      world.told.clear();
      ASSERT_EQ(world.ns.truncateEnd(world.file, 37, lockId), ns_status::kOk);
    }
    ASSERT_EQ(world.told.size(), 1u);
    EXPECT_EQ(world.told[0].from, locked.version);
    EXPECT_EQ(world.told[0].version, locked.version + 1);
    EXPECT_EQ(world.told[0].ports, c.cutBy);
    EXPECT_EQ(world.told[0].cutAt, std::optional<uint32_t>(37));
    NodeChunk ended;
    ASSERT_EQ(world.ns.readChunk(world.file, 0, length, ended), ns_status::kOk);
    EXPECT_EQ(length, 37u);
    EXPECT_EQ(ended.version, locked.version + 1);
    EXPECT_EQ(ended.lockId, 0u);
    EXPECT_EQ(world.ns.chunkReferences(ended.chunkId, locked.version), 0u);
    EXPECT_EQ(W::portsOf(world.ns.chunkLocations(ended.chunkId)), c.locations);
  }
}

// The cut is the new end's offset within its chunk; the chunks before it are not touched.
TEST(TestNamespaceCopiesTest, ATruncationEndingInALaterChunkCutsThatChunkAtItsOffset) {
  TestNamespace ns;
  ns.setChunkSizeBits(16);
  std::vector<std::pair<uint64_t, std::optional<uint32_t>>> told;
  ns.setChunkVersionListener([&](uint64_t id, uint32_t, uint32_t, const std::vector<NodeChunkLocation>& locations,
                                 std::optional<uint32_t> cutAt) {
    told.emplace_back(id, cutAt);
    return locations;
  });
  uint32_t file = 0;
  ASSERT_EQ(ns.create(TestNamespace::kRootInode, "f", 'f', 0644, 0, 0, file), ns_status::kOk);
  NodeChunk chunks[3];
  for (uint32_t index = 0; index < 3; ++index) {
    uint64_t length = 0;
    ASSERT_EQ(ns.writeChunk(file, index, 0, length, chunks[index]), ns_status::kOk);
    ASSERT_EQ(ns.writeChunkEnd(chunks[index].chunkId, file, chunks[index].lockId, (index + 1) * 65'536), ns_status::kOk);
  }
  told.clear();
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  ASSERT_EQ(ns.truncate(file, 65'536 + 65'535, oldLength, lockId), ns_status::kOk);
  ASSERT_EQ(ns.truncateEnd(file, 65'536 + 65'535, lockId), ns_status::kOk);
  const std::vector<std::pair<uint64_t, std::optional<uint32_t>>> expected = {
      {chunks[1].chunkId, std::nullopt}, {chunks[1].chunkId, 65'535}};
  EXPECT_EQ(told, expected);
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(ns.readChunk(file, 0, length, chunk), ns_status::kOk);
  EXPECT_EQ(chunk.version, chunks[0].version);
  ASSERT_EQ(ns.readChunk(file, 2, length, chunk), ns_status::kOk);
  EXPECT_EQ(chunk.chunkId, 0u);
}

// Takes the process's chunk refusals for its lifetime.
class RefusalsCaught {
 public:
  explicit RefusalsCaught(ChunkRefusalListener listener) : previous_(setChunkRefusalListener(std::move(listener))) {}
  ~RefusalsCaught() { setChunkRefusalListener(previous_); }
  RefusalsCaught(const RefusalsCaught&) = delete;
  RefusalsCaught& operator=(const RefusalsCaught&) = delete;

 private:
  ChunkRefusalListener previous_;
};

// Every refusal of a chunk write tells the master's log why: the request, the chunk, the reason and
// what the model knew of each server (placed, version held, available).
TEST(TestNamespaceCopiesTest, ARefusedChunkWriteSaysWhy) {
  using W = CopiesWorld;
  using Reason = NodeChunkRefusal::Reason;
  struct Case {
    const char* name;
    std::set<uint16_t> away;
    std::set<uint16_t> unreached;
    bool renew;
    uint32_t index;
    uint8_t status;
    const char* request;
    Reason reason;
  };
  const Case cases[] = {
      {"holders away", {W::kA, W::kB, W::kC}, {}, false, 0, ns_status::kChunkLost, "write lock", Reason::kHoldersAway},
      {"holders silent", {W::kC}, {W::kA, W::kB}, true, 0, ns_status::kChunkLost, "lock renewal", Reason::kNoHolderMoved},
      {"a new chunk", {W::kA, W::kB, W::kC}, {}, false, 1, ns_status::kNotEnoughChunkservers, "write lock", Reason::kPlacementsAway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesWorld world;
    // C misses a version first, so that a stale copy shows.
    world.ns.setChunkserverAvailable(W::kIp, W::kC, false);
    world.lock();
    world.unlock();
    world.ns.setChunkserverAvailable(W::kIp, W::kC, true);
    if (c.renew) world.lock();
    const std::optional<uint32_t> staleOnC = world.heldBy(W::kC);
    ASSERT_TRUE(staleOnC.has_value());
    std::vector<NodeChunkRefusal> refusals;
    const RefusalsCaught caught([&](const NodeChunkRefusal& r) { refusals.push_back(r); });
    for (uint16_t port : c.away) world.ns.setChunkserverAvailable(W::kIp, port, false);
    world.unreached = c.unreached;
    uint64_t length = 0;
    NodeChunk refused;
    ASSERT_EQ(world.ns.writeChunk(world.file, c.index, c.renew ? world.chunk.lockId : 0, length, refused), c.status);
    ASSERT_EQ(refusals.size(), 1u);
    const NodeChunkRefusal& r = refusals[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.request, c.request);
    EXPECT_EQ(r.inode, world.file);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.reason, c.reason);
    const uint32_t current = world.chunk.version;
    if (c.index == 0) {
      EXPECT_EQ(r.chunkId, world.chunk.chunkId);
      EXPECT_EQ(r.version, current);
      const std::vector<NodeChunkServerState> servers = {
          {W::kIp, W::kA, true, current, c.away.count(W::kA) == 0},
          {W::kIp, W::kB, true, current, c.away.count(W::kB) == 0},
          {W::kIp, W::kC, true, *staleOnC, c.away.count(W::kC) == 0},
      };
      EXPECT_EQ(r.servers, servers);
    } else {
      EXPECT_EQ(r.chunkId, 0u);
      const std::vector<NodeChunkServerState> servers = {
          {W::kIp, W::kA, true, std::nullopt, false},
          {W::kIp, W::kB, true, std::nullopt, false},
          {W::kIp, W::kC, true, std::nullopt, false},
      };
      EXPECT_EQ(r.servers, servers);
    }
  }
  // The line itself, field by field.
  NodeChunkRefusal line{ns_status::kChunkLost, "lock renewal", 7, 3, 41, 6, Reason::kHoldersAway, {{W::kIp, W::kA, true, 6, false}, {W::kIp, W::kB, true, 5, true}, {W::kIp, W::kC, false, 6, true}}};
  EXPECT_EQ(line.describe(),
            "test master: refused the lock renewal of chunk 3 of inode 7 (chunk id 41, version 6) with status 8 "
            "(Chunk lost): every server holding version 6 is unavailable; servers: 127.0.0.1:9501 holds version 6, "
            "unavailable; 127.0.0.1:9502 holds version 5 (stale), available; 127.0.0.1:9503 holds version 6, "
            "available, not placed");
  line.reason = Reason::kNoHolderMoved;
  line.servers = {{W::kIp, W::kB, true, std::nullopt, true}};
  EXPECT_EQ(line.describe(),
            "test master: refused the lock renewal of chunk 3 of inode 7 (chunk id 41, version 6) with status 8 "
            "(Chunk lost): no server holding version 6 made version 7; servers: 127.0.0.1:9502 holds none, available");
}

// Holders that are up but keep silent (paused) never make the next version: a lock, its renewal or
// a two-step truncation that would move the chunk is refused with a status clients retry, and the
// chunk stays at the version they hold. Once one answers, the chunk moves on to it.
TEST(TestNamespaceCopiesTest, AChunkWhoseHoldersAllKeepSilentKeepsItsVersion) {
  using W = CopiesWorld;
  enum class Move { kLock,
                    kRenewal,
                    kTruncation };
  const struct {
    const char* name;
    Move move;
  } cases[] = {{"a new lock", Move::kLock}, {"a renewal", Move::kRenewal}, {"a truncation", Move::kTruncation}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesWorld world;
    if (c.move == Move::kRenewal) world.lock();
    uint64_t length = 0;
    NodeChunk before;
    ASSERT_EQ(world.ns.readChunk(world.file, 0, length, before), ns_status::kOk);
    const auto move = [&](NodeChunk& moved) {
      uint64_t fileLength = 0;
      if (c.move != Move::kTruncation) {
        return world.ns.writeChunk(world.file, 0, c.move == Move::kRenewal ? before.lockId : 0, fileLength, moved);
      }
      uint32_t lockId = 0;
      const uint8_t status = world.ns.truncate(world.file, 50, fileLength, lockId);
      EXPECT_EQ(world.ns.readChunk(world.file, 0, fileLength, moved), ns_status::kOk);
      EXPECT_EQ(moved.lockId, lockId);
      return status;
    };
    world.told.clear();
    world.unreached = {W::kA, W::kB, W::kC};
    NodeChunk refused;
    EXPECT_EQ(move(refused), ns_status::kChunkLost);
    ASSERT_EQ(world.told.size(), 1u);
    EXPECT_EQ(world.told[0].ports, (std::vector<uint16_t>{W::kA, W::kB, W::kC}));
    NodeChunk kept;
    ASSERT_EQ(world.ns.readChunk(world.file, 0, length, kept), ns_status::kOk);
    EXPECT_EQ(kept.chunkId, before.chunkId);
    EXPECT_EQ(kept.version, before.version);
    EXPECT_EQ(kept.lockId, before.lockId);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(world.locations(), (std::vector<uint16_t>{W::kA, W::kB, W::kC}));
    EXPECT_EQ(world.heldBy(W::kA), before.version);

    world.unreached = {W::kA, W::kC};
    NodeChunk moved;
    ASSERT_EQ(move(moved), ns_status::kOk);
    EXPECT_EQ(moved.version, before.version + 1);
    EXPECT_NE(moved.lockId, 0u);
    EXPECT_EQ(world.locations(), std::vector<uint16_t>{W::kB});
    EXPECT_EQ(world.heldBy(W::kB), before.version + 1);
  }
}

// A lock refused because the holders keep silent leaves a chunk the file shares with a snapshot
// shared, at the version the holders hold; the copy comes with the first lock they answer.
TEST(TestNamespaceCopiesTest, ARefusedLockLeavesASharedChunkShared) {
  using W = CopiesWorld;
  CopiesWorld world;
  ASSERT_EQ(world.ns.snapshot(world.file, TestNamespace::kRootInode, "copy", false), ns_status::kOk);
  uint64_t length = 0;
  NodeChunk before;
  ASSERT_EQ(world.ns.readChunk(world.file, 0, length, before), ns_status::kOk);
  ASSERT_EQ(world.ns.chunkReferences(before.chunkId, before.version), 2u);

  world.unreached = {W::kA, W::kB, W::kC};
  NodeChunk refused;
  EXPECT_EQ(world.ns.writeChunk(world.file, 0, 0, length, refused), ns_status::kChunkLost);
  NodeChunk kept;
  ASSERT_EQ(world.ns.readChunk(world.file, 0, length, kept), ns_status::kOk);
  EXPECT_EQ(kept.chunkId, before.chunkId);
  EXPECT_EQ(kept.version, before.version);
  EXPECT_EQ(world.ns.chunkReferences(before.chunkId, before.version), 2u);
  EXPECT_EQ(world.ns.chunkLocations(kept.chunkId).size(), 3u);

  world.unreached = {};
  NodeChunk moved;
  ASSERT_EQ(world.ns.writeChunk(world.file, 0, 0, length, moved), ns_status::kOk);
  EXPECT_NE(moved.chunkId, before.chunkId);
  EXPECT_EQ(moved.version, before.version + 1);
  EXPECT_EQ(world.ns.chunkReferences(before.chunkId, before.version), 1u);
  EXPECT_EQ(world.ns.chunkReferences(moved.chunkId, moved.version), 1u);
}

// A chunkserver that comes back lists what it holds and is told what to drop: a version the chunk
// moved past while it was away (after which it is no location of the chunk), a chunk no file refers
// to; what it holds at the current version, and what is newer than the model knows of, stays.
TEST(TestNamespaceCopiesTest, AServerThatComesBackDropsWhatItMissedAVersionOf) {
  using W = CopiesWorld;
  struct Case {
    const char* name;
    bool missedAVersion;       // B was down while the chunk moved on
    std::vector<int> listed;   // B's versions of the chunk, relative to the current one
    std::vector<int> dropped;  // relative to the current one
    bool listedAfterwards;
  };
  const Case cases[] = {
      {"held the current version", false, {0}, {}, true},
      {"missed a version", true, {-1}, {-1}, false},
      {"missed a version, listed nothing", true, {}, {-1}, false},
      {"an old version left over beside the current", false, {-2, 0}, {-2}, true},
      {"newer than the model knows of", false, {0, 3}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesWorld world;
    if (c.missedAVersion) world.ns.setChunkserverAvailable(W::kIp, W::kB, false);
    world.lock();
    world.unlock();
    world.ns.setChunkserverAvailable(W::kIp, W::kB, true);
    const uint32_t current = world.chunk.version;
    std::vector<NodeHeldChunk> listed;
    for (int v : c.listed) listed.push_back(NodeHeldChunk{world.chunk.chunkId, current + v});
    std::vector<NodeHeldChunk> expected;
    for (int v : c.dropped) expected.push_back(NodeHeldChunk{world.chunk.chunkId, current + v});
    EXPECT_EQ(world.ns.chunkserverReturned(W::kIp, W::kB, listed), expected);
    const std::vector<uint16_t> locations = world.locations();
    EXPECT_EQ(std::count(locations.begin(), locations.end(), W::kB), c.listedAfterwards ? 1 : 0);
    // Told once: a second return drops nothing more.
    if (c.listed.empty()) {
      EXPECT_TRUE(world.ns.chunkserverReturned(W::kIp, W::kB, {}).empty());
    }
  }
}

TEST(TestNamespaceCopiesTest, ChunksNoFileRefersToAreDroppedUnlessNewerThanTheModel) {
  using W = CopiesWorld;
  CopiesWorld world;
  const NodeChunk removed = world.chunk;
  ASSERT_EQ(world.ns.unlink(TestNamespace::kRootInode, "f", false), ns_status::kOk);
  EXPECT_FALSE(world.ns.chunkCopies(removed.chunkId));
  const NodeHeldChunk gone{removed.chunkId, removed.version};
  const NodeHeldChunk unknown{removed.chunkId + 100, 1};
  EXPECT_EQ(world.ns.chunkserverReturned(W::kIp, W::kA, {gone, unknown}), std::vector<NodeHeldChunk>{gone});
}

// A server that lacks the current version of a chunk placed on it gets a copy from one that holds
// it; a copy made of a version the chunk moved past meanwhile is not counted.
TEST(TestNamespaceCopiesTest, AMissingCopyIsMadeFromAServerThatHoldsTheCurrentVersion) {
  using W = CopiesWorld;
  CopiesWorld world;
  world.ns.setChunkserverAvailable(W::kIp, W::kB, false);
  world.lock();
  world.unlock();
  world.ns.setChunkserverAvailable(W::kIp, W::kB, true);
  EXPECT_TRUE(world.ns.missingCopies(W::kIp, W::kA).empty());
  const std::vector<NodeChunkRepair> repairs = world.ns.missingCopies(W::kIp, W::kB);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].chunkId, world.chunk.chunkId);
  EXPECT_EQ(repairs[0].version, world.chunk.version);
  EXPECT_EQ(repairs[0].source.port, W::kA);
  EXPECT_EQ(repairs[0].target.port, W::kB);
  EXPECT_FALSE(world.ns.copyMade(W::kIp, W::kB, world.chunk.chunkId, world.chunk.version - 1));
  EXPECT_EQ(world.locations(), (std::vector<uint16_t>{W::kA, W::kC}));
  EXPECT_TRUE(world.ns.copyMade(W::kIp, W::kB, world.chunk.chunkId, world.chunk.version));
  EXPECT_EQ(world.locations(), (std::vector<uint16_t>{W::kA, W::kB, W::kC}));
  EXPECT_TRUE(world.ns.missingCopies(W::kIp, W::kB).empty());
}

// A chunk locked for writing is not copied: the writes go to the lock's holders alone, and a copy
// taken meanwhile would miss some of them. Once the lock ends the copy is due.
TEST(TestNamespaceCopiesTest, AChunkLockedForWritingIsCopiedOnlyOnceItsLockEnds) {
  using W = CopiesWorld;
  CopiesWorld world;
  world.ns.setChunkserverAvailable(W::kIp, W::kB, false);
  world.lock();
  world.ns.setChunkserverAvailable(W::kIp, W::kB, true);
  EXPECT_TRUE(world.ns.missingCopies(W::kIp, W::kB).empty());
  world.unlock();
  const std::vector<NodeChunkRepair> repairs = world.ns.missingCopies(W::kIp, W::kB);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0].version, world.chunk.version);
}

// The versions the servers hold are part of the volume a master keeps across a restart.
TEST(TestNamespaceCopiesTest, TheCopiesSurviveADumpAndLoad) {
  using W = CopiesWorld;
  CopiesWorld world;
  world.unreached = {W::kC};
  world.lock();
  world.unlock();
  TestNamespace loaded;
  loaded.setChunkLocations({W::at(W::kA), W::at(W::kB), W::at(W::kC)});
  loaded.load(world.ns.dump());
  EXPECT_EQ(loaded.chunkCopies(world.chunk.chunkId), world.ns.chunkCopies(world.chunk.chunkId));
  EXPECT_EQ(CopiesWorld::portsOf(loaded.chunkLocations(world.chunk.chunkId)), (std::vector<uint16_t>{W::kA, W::kB}));
}

// A volume dumped before the copies were kept loads with its chunks untracked: every location
// counts as a holder until the chunk's next version.
TEST(TestNamespaceCopiesTest, ADumpWithoutCopiesLoadsItsChunksUntracked) {
  using W = CopiesWorld;
  CopiesWorld world;
  std::vector<uint8_t> bytes = world.ns.dump();
  // The format before, without the copies (one chunk, three servers) and the creates (none) at the
  // end.
  bytes[7] = 2;
  bytes.resize(bytes.size() - (4 + 8 + 4 + 4 + 3 * 10) - 4);
  TestNamespace loaded;
  loaded.setChunkLocations({W::at(W::kA), W::at(W::kB), W::at(W::kC)});
  loaded.load(bytes);
  EXPECT_FALSE(loaded.chunkCopies(world.chunk.chunkId));
  EXPECT_EQ(CopiesWorld::portsOf(loaded.chunkLocations(world.chunk.chunkId)),
            (std::vector<uint16_t>{W::kA, W::kB, W::kC}));
  bytes[7] = 5;
  EXPECT_THROW(loaded.load(bytes), WireFormatError);
}

}  // namespace

}  // namespace qar::testbed
