/*
 * Fills one TestNamespace with nodes, chunks and session state, passes its dump() to load() on a
 * fresh namespace, and checks that the two behave alike. The fixture builds the volume; the first
 * test flattens both trees into lists and compares them, then probes what a walk does not reach.
 * The second test adds state held by sessions and runs a table of cases, each against its own
 * loaded copy and clock, so that one case's changes cannot reach the next. The last test feeds
 * load() damaged bytes and checks that it throws with the target's earlier content still there.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qar_common/core/manual_clock.h"
#include "testbed/engine/wire_cursor.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {
namespace {

// Every inode's attributes, path and data layout as a client would find them by walking the tree.
struct Walked {
  std::string path;
  uint32_t inode = 0;
  NodeAttributes attributes;
  std::string target;
  std::vector<std::pair<uint64_t, uint32_t>> chunks;  // id, version of chunks 0..3
  std::string xattr;
  // Memberwise, so the three timestamps in the attributes count too: a load that stamped nodes
  // anew, rather than restoring their times, would show up as a difference.
  bool operator==(const Walked&) const = default;
};

// Depth first, a directory ahead of its entries and those in the order readDir gives, so a changed
// entry order also makes two walks unequal. A file with two names is recorded once under each
// path. It returns void because ASSERT_EQ needs that; a failed one leaves just this level of the
// recursion.
void walk(const TestNamespace& ns, uint32_t inode, const std::string& path, std::vector<Walked>& out) {
  Walked node;
  node.path = path;
  node.inode = inode;
  EXPECT_EQ(ns.attributes(inode, node.attributes), ns_status::kOk) << path;
  if (node.attributes.type == 'l') ns.readlink(inode, node.target);
  if (node.attributes.type == 'f') {
    for (uint32_t index = 0; index < 4; ++index) {
      uint64_t length = 0;
      // Declared inside the loop so that an index without a chunk cannot repeat the id and version
      // read for the index before it.
      NodeChunk chunk;
      ns.readChunk(inode, index, length, chunk);
      node.chunks.emplace_back(chunk.chunkId, chunk.version);
    }
  }
  // The status is ignored on purpose: a node without the attribute is normal and keeps the empty
  // string.
  ns.getxattr(inode, "user.tag", node.xattr);
  out.push_back(node);
  if (node.attributes.type != 'd') return;
  std::vector<std::pair<std::string, uint32_t>> entries;
  ASSERT_EQ(ns.readDir(inode, entries), ns_status::kOk);
  for (const auto& [name, child] : entries) walk(ns, child, path + "/" + name, out);
}

std::vector<Walked> walked(const TestNamespace& ns) {
  std::vector<Walked> out;
  walk(ns, TestNamespace::kRootInode, "", out);
  return out;
}

// A volume with a node of every kind, two written chunks, one chunk placed at its own locations,
// a goal, a quota, ACLs and extended attributes, one file removed while open.
class TestNamespaceDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.setChunkSizeBits(18);
    ASSERT_EQ(source_.create(TestNamespace::kRootInode, "dir", 'd', 0750, 7, 8, dir_), ns_status::kOk);
    // Set before "data" is created, since a new file takes its goal from the directory it is made
    // in.
    ASSERT_EQ(source_.setGoal(dir_, {goal_}), ns_status::kOk);
    ASSERT_EQ(source_.create(dir_, "data", 'f', 0640, 7, 8, file_), ns_status::kOk);
    // Index 1 is left as a hole, which the second test later uses for its write in flight. Both
    // writes are ended here, 11 bytes short of their chunk's end, so they leave an ended lock id
    // behind and no lock held.
    for (uint32_t index : {0u, 2u}) {
      uint64_t length = 0;
      NodeChunk chunk;
      ASSERT_EQ(source_.writeChunk(file_, index, 0, length, chunk, 3), ns_status::kOk);
      ASSERT_EQ(source_.writeChunkEnd(chunk.chunkId, file_, chunk.lockId, (index + 1) * source_.chunkSize() - 11),
                ns_status::kOk);
    }
    // Id 900 at version 4 has its own location instead of the goal's, which puts an entry in the
    // dump's table of own locations.
    ASSERT_EQ(source_.placeChunk(file_, 3, NodeChunk{900, 4}, {placed_}), ns_status::kOk);
    // The length is explicit because the value holds a zero byte: 4 + 1 + 5 = 10. Built from the
    // bare literal, the string would stop at "blue" and the test would not notice a dump that cuts
    // values at a zero.
    ASSERT_EQ(source_.setxattr(file_, "user.tag", std::string("blue\0green", 10), 0), ns_status::kOk);
    ASSERT_EQ(source_.setAcl(dir_, 1, "acl-bytes"), ns_status::kOk);
    uint32_t inode = 0;
    ASSERT_EQ(source_.symlink(dir_, "link", "../elsewhere", 9, 10, inode), ns_status::kOk);
    // Gives the file a second name, so the walk meets one inode at two paths while its chunks
    // still belong to a single node.
    ASSERT_EQ(source_.link(file_, TestNamespace::kRootInode, "hard"), ns_status::kOk);
    ASSERT_EQ(source_.create(TestNamespace::kRootInode, "fifo", 'q', 0600, 11, 12, inode), ns_status::kOk);
    ASSERT_EQ(source_.setSpecialIds(dir_, 5, {21, 22}), ns_status::kOk);
    source_.setQuota(NodeQuota{1, 7, {101, 102, 103, 104, 105, 106}});
    ASSERT_EQ(source_.create(TestNamespace::kRootInode, "open-gone", 'f', 0600, 0, 0, openGone_), ns_status::kOk);
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(source_.writeChunk(openGone_, 0, 0, length, chunk, 3), ns_status::kOk);
    ASSERT_EQ(source_.writeChunkEnd(chunk.chunkId, openGone_, chunk.lockId, 5), ns_status::kOk);
    openGoneChunk_ = {chunk.chunkId, chunk.version};
    // The open must come before the unlink. With a link count of 0, an opener is what keeps the
    // node through load(), which erases non-directories that have neither links nor openers.
    ASSERT_EQ(source_.open(3, openGone_), ns_status::kOk);
    ASSERT_EQ(source_.unlink(TestNamespace::kRootInode, "open-gone", false), ns_status::kOk);
  }

  TestNamespace source_;
  // One location is a data part and the other a parity part, so the dump writes both part kinds 1
  // and 2. The ports differ so that a check on the port alone tells the goal from the chunk's own
  // placement.
  const NodeChunkLocation goal_{0x7F000001, 9431, ChunkPart::getDataChunkPart(4, 1)};
  const NodeChunkLocation placed_{0x7F000002, 9432, ChunkPart::getParityChunkPart(4, 1)};
  uint32_t dir_ = 0;
  uint32_t file_ = 0;
  uint32_t openGone_ = 0;
  std::pair<uint64_t, uint32_t> openGoneChunk_;
};

TEST_F(TestNamespaceDumpTest, ALoadedDumpServesTheSameVolume) {
  TestNamespace loaded;
  std::vector<std::pair<uint64_t, uint32_t>> released;
  // Installed before load() so that a chunk wrongly released during the load itself would be
  // recorded as well.
  loaded.setChunkReleaseListener([&](uint64_t id, uint32_t version) { released.emplace_back(id, version); });
  loaded.load(source_.dump());

  std::vector<Walked> expected = walked(source_);
  EXPECT_EQ(walked(loaded), expected);
  // Keeps two equally empty walks from passing as equal. The six are the root, "dir", "data",
  // "link", "hard" and "fifo"; "open-gone" has no name left to be found by.
  ASSERT_GE(expected.size(), 6u);
  EXPECT_EQ(loaded.chunkSizeBits(), 18);
  // The file removed while open lives on for its opener, whose session the dump's reader keeps too,
  // and goes with its chunk at the last close.
  NodeAttributes attributes;
  // Looked up by inode number, since the file no longer has a path.
  EXPECT_EQ(loaded.attributes(openGone_, attributes), ns_status::kOk);
  EXPECT_TRUE(released.empty());
  ASSERT_EQ(loaded.release(3, openGone_), ns_status::kOk);
  EXPECT_EQ(loaded.attributes(openGone_, attributes), ns_status::kNoSuchFile);
  EXPECT_EQ(released, (std::vector<std::pair<uint64_t, uint32_t>>{openGoneChunk_}));

  EXPECT_EQ(loaded.chunkLocations(900).size(), 1u);
  EXPECT_EQ(loaded.chunkLocations(900)[0].port, placed_.port);
  EXPECT_EQ(loaded.chunkLocations(900)[0].part, placed_.part);
  std::string acl;
  EXPECT_EQ(loaded.getAcl(dir_, 1, acl), ns_status::kOk);
  EXPECT_EQ(acl, "acl-bytes");
  std::vector<uint32_t> ids;
  EXPECT_EQ(loaded.specialIds(dir_, 5, ids), ns_status::kOk);
  EXPECT_EQ(ids, (std::vector<uint32_t>{21, 22}));
  EXPECT_EQ(loaded.quota(1, 7).values[5], 106u);
  NodeChunk first;
  uint64_t length = 0;
  ASSERT_EQ(loaded.readChunk(file_, 0, length, first), ns_status::kOk);
  // One reference, although the file has two names: load() clears the counts and takes one per
  // chunk entry of each node, and both names lead to the same node.
  EXPECT_EQ(loaded.chunkReferences(first.chunkId, first.version), 1u);

  // New files take the directory's goal and new inode and chunk ids, never one the dump holds.
  uint32_t fresh = 0;
  ASSERT_EQ(loaded.create(dir_, "fresh", 'f', 0644, 0, 0, fresh), ns_status::kOk);
  // "open-gone" was the last node created in the source, so passing its number shows that the
  // inode counter was carried over and not restarted.
  EXPECT_GT(fresh, openGone_);
  NodeChunk chunk;
  ASSERT_EQ(loaded.writeChunk(fresh, 0, 0, length, chunk, 4), ns_status::kOk);
  EXPECT_GT(chunk.chunkId, 900u);
  ASSERT_EQ(loaded.chunkLocations(chunk.chunkId).size(), 1u);
  EXPECT_EQ(loaded.chunkLocations(chunk.chunkId)[0].port, goal_.port);
}

// Reduces the locks to plain tuples so that those of two namespaces can be compared with ==. The
// order in which locks() lists them counts in the comparison.
std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> locksOf(const TestNamespace& ns, uint32_t inode) {
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> locks;
  for (const NodeLock& lock : ns.locks(inode)) {
    locks.emplace_back(lock.sessionId, lock.range.flags, lock.range.start, lock.range.end);
  }
  return locks;
}

// What the sessions of a master hold when it stops, and the shadow that takes over loads its dump:
// a write lock in flight, open files, whole-file and range locks, subscriptions. A client's writes
// and locks go on at the new master as if nothing had happened. Each kind of state is checked on a
// fresh load, on a clock of its own that lets the locks' time run.
TEST_F(TestNamespaceDumpTest, TheMasterThatLoadsTheDumpKeepsWhatTheSessionsHold) {
  constexpr uint32_t kWriter = 5;
  constexpr uint32_t kReader = 6;
  constexpr uint32_t kWatcher = 7;
  constexpr uint32_t kOther = 8;
  constexpr auto kLockTime = std::chrono::seconds(100);
  ManualClock sourceClock;
  source_.setChunkLockTime(sourceClock, kLockTime);
  uint64_t length = 0;
  NodeChunk inFlight;
  // Session 5 takes the lock on link 11 and does not end it, so the dump holds a lock with time
  // still to run.
  ASSERT_EQ(source_.writeChunk(file_, 1, 0, length, inFlight, kWriter, 11), ns_status::kOk);
  ASSERT_NE(inFlight.lockId, 0u);
  NodeChunk ended;
  ASSERT_EQ(source_.readChunk(file_, 0, length, ended), ns_status::kOk);
  // Without this check the later case could end lock id 0 and prove nothing about an ended lock.
  ASSERT_NE(ended.endedLockId, 0u);
  ASSERT_EQ(source_.open(kWriter, file_, 0x02), ns_status::kOk);
  // Opened twice by the same session, so that the dump has to keep a count and not just the fact
  // that the session has the file open.
  ASSERT_EQ(source_.open(kReader, file_, 0x01), ns_status::kOk);
  ASSERT_EQ(source_.open(kReader, file_, 0x01), ns_status::kOk);
  ASSERT_EQ(source_.lockFile(kReader, file_, true), ns_status::kOk);
  const NodeRange mandatory{0x4, 100, 200};
  ASSERT_EQ(source_.updateRangeLocks(kWriter, file_, {NodeRange{0, 0, 50}, mandatory}), ns_status::kOk);
  ASSERT_EQ(source_.subscribe(NodeSubscription{kWatcher, dir_, 0x0F, 0x02}), ns_status::kOk);
  uint32_t created = 0;
  ASSERT_EQ(source_.create(dir_, "made", 'f', 0600, 0, 0, created, 0, {}, kWriter, 11), ns_status::kOk);
  // 40 s of the lock's 100 go before the dump.
  sourceClock.advance(std::chrono::seconds(40));
  const std::vector<uint8_t> dumped = source_.dump();

  // Assertions inside a check return from that check alone, so the remaining cases still run after
  // one fails.
  struct Case {
    const char* what;
    std::function<void(TestNamespace&, ManualClock&)> check;
  };
  const std::vector<Case> cases = {
      {"the write lock in flight is its holder's to end",
       [&](TestNamespace& ns, ManualClock&) {
         NodeChunk other;
         EXPECT_EQ(ns.writeChunk(file_, 1, 0, length, other, kOther, 1), ns_status::kChunkLocked);
         EXPECT_EQ(ns.writeChunkEnd(inFlight.chunkId, file_, inFlight.lockId, 5000), ns_status::kOk);
         NodeAttributes attributes;
         ASSERT_EQ(ns.attributes(file_, attributes), ns_status::kOk);
         // At least, not exactly: the fixture has already ended a write in chunk 2, far beyond
         // 5000, and an end at a smaller length must not shorten the file.
         EXPECT_GE(attributes.length, 5000u);
       }},
      {"the holder renews its lock by id, which moves the chunk to a new version",
       [&](TestNamespace& ns, ManualClock&) {
         NodeChunk renewed;
         ASSERT_EQ(ns.writeChunk(file_, 1, inFlight.lockId, length, renewed, kWriter, 11), ns_status::kOk);
         EXPECT_EQ(renewed.lockId, inFlight.lockId);
         EXPECT_EQ(renewed.version, inFlight.version + 1);
         EXPECT_EQ(renewed.chunkId, inFlight.chunkId);
       }},
      {"the holder asking again on a new link (the same number as the old one) gets its lock back",
       [&](TestNamespace& ns, ManualClock&) {
         NodeChunk again;
         // load() sets the stored link to 0, so 11 does not match it even though the old link had
         // that number. The session gets the same lock at the same version, unlike a renewal by
         // id, which raises the version by one.
         ASSERT_EQ(ns.writeChunk(file_, 1, 0, length, again, kWriter, 11), ns_status::kOk);
         EXPECT_EQ(again.lockId, inFlight.lockId);
         EXPECT_EQ(again.version, inFlight.version);
       }},
      {"the lock keeps others out for the time it had left, no longer",
       [&](TestNamespace& ns, ManualClock& clock) {
         NodeChunk other;
         // The dump stores time left, 100 - 40 = 60 s, and load() adds it to the new clock's now.
         // At 59 s the lock still holds; at exactly 60 s it is over.
         clock.advance(std::chrono::seconds(59));
         EXPECT_EQ(ns.writeChunk(file_, 1, 0, length, other, kOther, 1), ns_status::kChunkLocked);
         clock.advance(std::chrono::seconds(1));
         ASSERT_EQ(ns.writeChunk(file_, 1, 0, length, other, kOther, 1), ns_status::kOk);
         EXPECT_NE(other.lockId, inFlight.lockId);
       }},
      {"an end of the lock ended last is answered as done",
       [&](TestNamespace& ns, ManualClock&) {
         EXPECT_EQ(ns.writeChunkEnd(ended.chunkId, file_, ended.endedLockId, 1), ns_status::kOk);
       }},
      {"new locks get ids never given before",
       [&](TestNamespace& ns, ManualClock&) {
         NodeChunk fresh;
         // Index 5 has no chunk yet, so a new lock must be given. The one in flight was the last
         // id handed out before the dump, which makes it the number to exceed.
         ASSERT_EQ(ns.writeChunk(file_, 5, 0, length, fresh, kOther, 1), ns_status::kOk);
         EXPECT_GT(fresh.lockId, inFlight.lockId);
       }},
      {"open files, each open counted",
       [&](TestNamespace& ns, ManualClock&) {
         // The reader's two opens are listed as one entry, and it takes two releases to remove it.
         EXPECT_EQ(ns.openers(file_), (std::vector<uint32_t>{kWriter, kReader}));
         ASSERT_EQ(ns.release(kReader, file_), ns_status::kOk);
         EXPECT_EQ(ns.openers(file_), (std::vector<uint32_t>{kWriter, kReader}));
         ASSERT_EQ(ns.release(kReader, file_), ns_status::kOk);
         EXPECT_EQ(ns.openers(file_), (std::vector<uint32_t>{kWriter}));
       }},
      {"whole-file and range locks",
       [&](TestNamespace& ns, ManualClock&) {
         // The source is not changed after the dump, so it can still serve as the expected value
         // here.
         EXPECT_EQ(locksOf(ns, file_), locksOf(source_, file_));
         // The reader holds the file shared, which keeps out an exclusive lock but lets another
         // shared one in.
         EXPECT_EQ(ns.lockFile(kOther, file_, false), ns_status::kAlreadyLocked);
         EXPECT_EQ(ns.lockFile(kOther, file_, true), ns_status::kOk);
         const std::optional<NodeRange> conflict = ns.conflictingRange(kOther, file_, NodeRange{0, 150, 160});
         ASSERT_TRUE(conflict.has_value());
         // The conflict reported is the whole held range, 100 to 200, not its overlap with the 150
         // to 160 asked for.
         EXPECT_EQ(*conflict, mandatory);
       }},
      {"the mandatory ranges' change count goes on",
       [&](TestNamespace& ns, ManualClock&) {
         std::vector<uint64_t> changes;
         ns.addLockListener([&](const LockEvent& event) {
           if (event.kind == LockEvent::Kind::kMandatoryLocksChanged) changes.push_back(event.changeId);
         });
         ASSERT_EQ(ns.updateRangeLocks(kWriter, file_, {NodeRange{0, 0, 50}}), ns_status::kOk);
         // Setting the mandatory range before the dump was change 1, so dropping it now is change
         // 2. A count lost in the dump would give 1 again.
         EXPECT_EQ(changes, (std::vector<uint64_t>{2}));
       }},
      {"the last create of a session, asked again on a new link (the same number as the old one)",
       [&](TestNamespace& ns, ManualClock&) {
         uint32_t asked = 0;
         // Another session asking for the same name is refused, which shows that the answer below
         // comes from the record of the writer's last create and not from a lenient create.
         EXPECT_EQ(ns.create(dir_, "made", 'f', 0600, 0, 0, asked, 0, {}, kOther, 11), ns_status::kFileExists);
         EXPECT_EQ(ns.create(dir_, "made", 'f', 0600, 0, 0, asked, 0, {}, kWriter, 11), ns_status::kOk);
         EXPECT_EQ(asked, created);
       }},
      {"subscriptions",
       [&](TestNamespace& ns, ManualClock&) {
         EXPECT_EQ(ns.subscriptions(), source_.subscriptions());
         ASSERT_EQ(ns.subscriptions().size(), 1u);
         EXPECT_EQ(ns.unsubscribe(kWatcher, dir_), ns_status::kOk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    TestNamespace loaded;
    // Must precede load(), which reads the namespace's clock to turn the time left into an expiry.
    // The clock is declared ahead of the namespace so that it is destroyed after it.
    loaded.setChunkLockTime(clock, kLockTime);
    loaded.load(dumped);
    c.check(loaded, clock);
  }
}

TEST_F(TestNamespaceDumpTest, BytesThatAreNoDumpLeaveTheModelAlone) {
  const std::vector<uint8_t> good = source_.dump();
  std::vector<uint8_t> otherMagic = good;
  otherMagic[0] ^= 0x01;
  std::vector<uint8_t> otherFormat = good;
  // Byte 7 is the low byte of the big-endian format number that follows the four magic bytes; 9 is
  // none of the formats load() accepts.
  otherFormat[7] = 9;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> hugeCount = good;
  // Offset 25 is 4 (magic) + 4 (format) + 4 (next inode) + 8 (next chunk id) + 4 (next lock id) +
  // 1 (chunk size bits).
  hugeCount[25] = 0xFF;  // the node count's top byte: more nodes than bytes left
  // The dump one byte short fails at its last field and the one a byte too long at the check for
  // the end, so these two prove that nothing is replaced until the whole input has been read.
  const std::vector<std::vector<uint8_t>> cases = {
      {}, otherMagic, otherFormat, {good.begin(), good.end() - 1}, {good.begin(), good.begin() + good.size() / 2},
      longer, hugeCount};
  for (size_t i = 0; i < cases.size(); ++i) {
    TestNamespace target;
    uint32_t kept = 0;
    ASSERT_EQ(target.create(TestNamespace::kRootInode, "kept", 'f', 0644, 0, 0, kept), ns_status::kOk);
    EXPECT_THROW(target.load(cases[i]), WireFormatError) << "case " << i;
    uint32_t found = 0;
    // The target's own file is the witness: a load that had begun to replace the nodes would have
    // lost it, as the dump has no "kept".
    EXPECT_EQ(target.lookup(TestNamespace::kRootInode, "kept", false, found), ns_status::kOk) << "case " << i;
    EXPECT_EQ(found, kept);
  }
}

}  // namespace
}  // namespace qar::testbed
