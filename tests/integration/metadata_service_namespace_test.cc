// MetadataService against the test master: directory listings, links, creation, moves, removals and
// the replay-log record of every operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "integration/metadata_service_fixture.h"

namespace qar {

namespace metadata_service_test {

using testbed::ScriptAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace op = testbed::op;

class MetadataServiceNamespaceTest : public MetadataServiceFixture {
 protected:
  static std::vector<std::string> names(const std::vector<QarDirEntry>& entries) {
    std::vector<std::string> result;
    for (const QarDirEntry& e : entries) result.push_back(e.name);
    return result;
  }

  // Answers every listing with ".", "..", then `order` (files of inode 100 + position).
  void listInOrder(const std::vector<std::string>& order) {
    WireWriter fields;
    std::vector<std::string> all = {".", ".."};
    all.insert(all.end(), order.begin(), order.end());
    uint32_t inode = 100;
    for (const std::string& name : all) {
      testbed::NodeAttributes attributes;
      attributes.type = name.starts_with(".") && name.size() <= 2 ? 'd' : 'f';
      fields.shortString(name).u32(inode++);
      testbed::MetadataHandlers::writeAttributes(fields, attributes);
    }
    answerWith(op::kGetDir, legacyReply(op::kGetDir + 1, fields));
  }
};

TEST_F(MetadataServiceNamespaceTest, ListingsAreSortedAfterTheDotEntriesOnlyWhenAsked) {
  for (const bool sort : {true, false}) {
    startService([&](Configuration& c) { c.sortReaddir = sort; });
    make("/d", 'd');
    listInOrder({"b", "ab", "a", "B"});
    const std::vector<std::string> expected =
        sort ? std::vector<std::string>{".", "..", "B", "a", "ab", "b"}
             : std::vector<std::string>{".", "..", "b", "ab", "a", "B"};
    EXPECT_EQ(names(service_->readDir(kCaller, "/d")), expected) << sort;
    TearDown();
  }
}

TEST_F(MetadataServiceNamespaceTest, ListingFillsTheCacheWithRootKeysAndAppleDoubleNegatives) {
  startService();
  make("/x");
  make("/._x");
  make("/y");
  make("/d", 'd');
  service_->readDir(kCaller, "/");
  // "/" gives keys /name, not //name: every listed entry is answered from the cache.
  for (const char* path : {"/x", "/._x", "/y", "/d"}) {
    EXPECT_EQ(lookupsFor(path), 0u) << path;
  }
  // The companion of y is known to be missing; the one of x is listed; ._z, companion of nothing, is
  // absent from the whole listing.
  const uint64_t negativeHits = counterValue("MetadataService.fileAttributesCache.negative.hits");
  EXPECT_EQ(lookupsFor("/._y"), 0u);
  EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, "/._y"); }), 3);
  EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.hits"), negativeHits + 2);
  EXPECT_EQ(lookupsFor("/._z"), 0u);
  // ... until negative-lookup-cache-timeout passes.
  clock_.advance(10s);
  EXPECT_EQ(lookupsFor("/._y"), 1u);
  EXPECT_EQ(lookupsFor("/._z"), 1u);
}

// Listed names reach the caller and the cache keys decomposed; listed lengths are never below what
// this client has written.
TEST_F(MetadataServiceNamespaceTest, ListingsDecomposeNamesAndRaiseLengths) {
  startService();
  const uint32_t inode = make("/d/caf\xC3\xA9", 'f', 100);
  const uint32_t other = make("/d/plain", 'f', 100);
  data_.setBounds({{inode, 5000}, {other, 50}});
  const std::vector<QarDirEntry> entries = service_->readDir(kCaller, "/d");
  ASSERT_EQ(names(entries), (std::vector<std::string>{".", "..", "cafe\xCC\x81", "plain"}));
  EXPECT_EQ(entries[2].attributes.length, 5000u);
  EXPECT_EQ(entries[3].attributes.length, 100u);
  // The master knows only the composed name: a hit is the only way to answer the decomposed one.
  EXPECT_EQ(lookupsFor("/d/cafe\xCC\x81"), 0u);
  EXPECT_EQ(service_->getattr(kCaller, "/d/cafe\xCC\x81").attributes.length, 5000u);
}

TEST_F(MetadataServiceNamespaceTest, ListingCachesNothingWithoutAnAttributeLifetime) {
  startService([](Configuration& c) { c.fileAttributesCacheTimeout = 0s; });
  make("/d/x");
  service_->readDir(kCaller, "/d");
  EXPECT_EQ(lookupsFor("/d/x"), 1u);
  EXPECT_EQ(lookupsFor("/d/._x"), 1u);
}

// Masters before 5.11.0 list links as links; a client that shows no links looks each one up again
// and leaves out the ones that no longer resolve.
TEST_F(MetadataServiceNamespaceTest, LinksAreLookedUpAgainOnOldMastersWhenTheClientShowsNone) {
  struct Case {
    TestbedVersion version;
    FollowSymlinksMode clientSymlinks;
    std::vector<std::string> names;
    size_t lookups;  // the directory's own, then one per link
  };
  const Case cases[] = {
      {{5, 10, 9}, FollowSymlinksMode::kNever, {".", "..", "f", "l1"}, 3},
      {{5, 10, 9}, FollowSymlinksMode::kServerDefault, {".", "..", "f", "l1", "l2"}, 1},
      {{5, 11, 0}, FollowSymlinksMode::kNever, {".", "..", "f", "l1", "l2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString() + " " + std::to_string(int(c.clientSymlinks)));
    startService([&](Configuration& conf) { conf.clientSymlinks = c.clientSymlinks; }, c.version);
    make("/d/f");
    uint32_t inode = 0;
    const uint32_t dir = make("/d", 'd');
    ASSERT_EQ(ns().symlink(dir, "l1", "f", 0, 0, inode), testbed::ns_status::kOk);
    ASSERT_EQ(ns().symlink(dir, "l2", "gone", 0, 0, inode), testbed::ns_status::kOk);
    master_->script().add(op::kLookupPath, ScriptAction::normal(), 2);
    master_->script().add(op::kLookupPath, ScriptAction::withStatus(3));
    const size_t before = requests(op::kLookupPath);
    EXPECT_EQ(names(service_->readDir(kCaller, "/d")), c.names);
    EXPECT_EQ(requests(op::kLookupPath) - before, c.lookups);
    master_->script().clear(op::kLookupPath);
    TearDown();
  }
}

TEST_F(MetadataServiceNamespaceTest, MknodRetriesTransientStatusesUntilTheRequestTimeout) {
  startService([](Configuration& c) { c.requestTimeout = 5s; });
  make("/d", 'd');
  clock_.setAutoAdvance(true);
  {
    CapturedLog log;
    master_->script().add(op::kMknod, ScriptAction::withStatus(12), 3);
    const QarNodeInfo node = service_->mknod(kCaller, "/d/f", 0644, 022, QarFileType::kFile, 0);
    EXPECT_NE(node.inode, 0u);
    EXPECT_EQ(requests(op::kMknod), 4u);
    // Attempts 1 and 2 back to back, then 2 s before each further one.
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s}));
    const std::string text = log.text();
    for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_THAT(text, HasSubstr("[WARNING] Failed to create file /d/f, will retry (attempt " +
                                  std::to_string(attempt) + "): " + errorString(QarStatus(12))));
    }
    EXPECT_THAT(text, ::testing::Not(HasSubstr("(attempt 4)")));
  }
  // To exhaustion: checked before each attempt, so the last one starts before 5 s have passed.
  master_->script().add(op::kMknod, ScriptAction::withStatus(12), testbed::FaultScript::kForever);
  const size_t before = requests(op::kMknod);
  const size_t sleepsBefore = clock_.sleeps().size();
  try {
    service_->mknod(kCaller, "/d/g", 0644, 022, QarFileType::kFile, 0);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), QarStatus(12));
    EXPECT_EQ(std::string(e.what()), "timeout while trying to create file /d/g (" + errorString(QarStatus(12)) + ")");
  }
  EXPECT_EQ(requests(op::kMknod) - before, 5u);
  EXPECT_EQ(clock_.sleeps().size() - sleepsBefore, 3u);
  EXPECT_EQ(records().back(), (ReplayRecord{"mknod", "path=/d/g, mode=420, umask=18, type=102, rdev=0", "EXCEPTION"}));
}

TEST_F(MetadataServiceNamespaceTest, RefusedCreationsSendNothing) {
  startService([](Configuration& c) { c.clientSymlinks = FollowSymlinksMode::kNever; });
  make("/d/f");
  service_->getattr(kCaller, "/d/f");
  auto sent = [&] { return requests(op::kMknod) + requests(op::kSymlink) + requests(op::kLookupPath); };
  const size_t before = sent();
  EXPECT_EQ(statusThrownBy([&] { service_->mknod(kCaller, "/d/x", 0755, 0, QarFileType::kDirectory, 0); }), 6);
  EXPECT_EQ(statusThrownBy([&] { service_->symlink(kCaller, "/d/l", "f"); }), 39);
  EXPECT_EQ(sent(), before);
  // Reading links still works.
  uint32_t inode = 0;
  ASSERT_EQ(ns().symlink(make("/d", 'd'), "old", "f", 0, 0, inode), testbed::ns_status::kOk);
  EXPECT_EQ(service_->readlink(kCaller, "/d/old"), "f");
}

TEST_F(MetadataServiceNamespaceTest, RmdirOfALinkRemovesTheLinkAndOfAFileFails) {
  startService();
  const uint32_t dir = make("/d", 'd');
  make("/d/file");
  make("/d/sub", 'd');
  uint32_t inode = 0;
  ASSERT_EQ(ns().symlink(dir, "link", "sub", 0, 0, inode), testbed::ns_status::kOk);
  service_->rmdir(kCaller, "/d/link");
  EXPECT_EQ(ns().lookup(dir, "link", false, inode), testbed::ns_status::kNoSuchFile);
  EXPECT_EQ(statusThrownBy([&] { service_->rmdir(kCaller, "/d/file"); }), 2);
  EXPECT_EQ(ns().lookup(dir, "file", false, inode), testbed::ns_status::kOk);
}

// A directory made here is answered from what its creation returned; moved names are asked for again.
TEST_F(MetadataServiceNamespaceTest, NewNamesAreCachedAndMovedNamesAreAskedForAgain) {
  startService();
  make("/d/src/inner");
  make("/d/srcX");
  const uint32_t made = service_->mkdir(kCaller, "/d/new", 0755, 022, false).inode;
  EXPECT_EQ(lookupsFor("/d/new"), 0u);
  EXPECT_EQ(service_->getattr(kCaller, "/d/new").inode, made);
  for (const char* path : {"/d", "/d/src", "/d/src/inner", "/d/srcX"}) service_->getattr(kCaller, path);
  const size_t before = requests(op::kLookupPath);
  service_->rename(kCaller, "/d/src", "/d/dst");
  // The parents are one directory, resolved once, from the cache.
  EXPECT_EQ(requests(op::kLookupPath), before);
  EXPECT_EQ(lookupsFor("/d/src/inner"), 1u);
  EXPECT_EQ(lookupsFor("/d/srcX"), 1u);  // shares the byte prefix
  EXPECT_EQ(lookupsFor("/d/dst"), 1u);
  EXPECT_EQ(lookupsFor("/d/dst/inner"), 1u);
}

TEST_F(MetadataServiceNamespaceTest, SymlinkTargetsAreCachedByNode) {
  startService();
  uint32_t inode = 0;
  ASSERT_EQ(ns().symlink(make("/d", 'd'), "l", "t\xC3\xA9", 0, 0, inode), testbed::ns_status::kOk);
  const uint64_t hits = counterValue("MetadataService.symlinkCache.hits");
  const uint64_t misses = counterValue("MetadataService.symlinkCache.misses");
  const std::string decomposed = "te\xCC\x81";
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), decomposed);
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), decomposed);
  EXPECT_EQ(requests(op::kReadlink), 1u);
  EXPECT_EQ(counterValue("MetadataService.symlinkCache.hits"), hits + 1);
  EXPECT_EQ(counterValue("MetadataService.symlinkCache.misses"), misses + 1);
  // A cleanup pass removes the target once its lifetime has passed.
  clock_.advance(std::chrono::minutes(10));
  service_->cleanupCaches();
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), decomposed);
  EXPECT_EQ(requests(op::kReadlink), 2u);
}

// Masters that return the parents' new attributes with a removal or a move have them cached; with
// older masters the parents are dropped and asked for again.
TEST_F(MetadataServiceNamespaceTest, ParentsTakeTheAttributesTheMasterReturnsOrAreAskedForAgain) {
  struct Case {
    TestbedVersion version;
    size_t parentLookups;  // per parent, after each operation
  };
  const Case cases[] = {{kTestbedProtocolVersion, 0}, {{5, 0, 0}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    startService({}, c.version);
    make("/d/x");
    make("/d/s", 'd');
    make("/d/m");
    make("/e", 'd');
    for (const char* path : {"/d", "/e"}) service_->getattr(kCaller, path);
    service_->unlink(kCaller, "/d/x");
    EXPECT_EQ(lookupsFor("/d"), c.parentLookups);
    service_->rmdir(kCaller, "/d/s");
    EXPECT_EQ(lookupsFor("/d"), c.parentLookups);
    service_->rename(kCaller, "/d/m", "/e/m");
    EXPECT_EQ(lookupsFor("/d"), c.parentLookups);
    EXPECT_EQ(lookupsFor("/e"), c.parentLookups);
    // What the cache holds is what the master has now: /d lost a subdirectory.
    uint32_t inode = 0;
    testbed::NodeAttributes model;
    ASSERT_EQ(ns().lookup(1, "d", false, inode), testbed::ns_status::kOk);
    ASSERT_EQ(ns().attributes(inode, model), testbed::ns_status::kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d").attributes.nlink, model.nlink);
    TearDown();
  }
}

// The tools' operations: the snapshot's source is always looked up at the master, and what the
// snapshot or the stub changed is asked for again.
TEST_F(MetadataServiceNamespaceTest, SnapshotsAndStubsDropWhatTheyChanged) {
  startService();
  make("/d/a");
  service_->getattr(kCaller, "/d");
  service_->getattr(kCaller, "/d/a");
  EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, "/d/snap"); }), 3);
  const size_t before = requests(op::kLookupPath);
  service_->makeSnapshot(kCaller, "/d/snap", "/d/a", false);
  EXPECT_EQ(requests(op::kLookupPath), before + 1);  // the source, although cached
  EXPECT_EQ(requests(op::kMakeSnapshot), 1u);
  EXPECT_EQ(lookupsFor("/d"), 1u);
  EXPECT_EQ(lookupsFor("/d/snap"), 1u);
  EXPECT_EQ(service_->getattr(kCaller, "/d/snap").attributes.type, 'f');
  EXPECT_EQ(lookupsFor("/d/a"), 0u);

  master_->script().add(op::kMakeObjectStorageStub, ScriptAction::withStatus(0));  // no link to set up
  service_->makeObjectStorageStub(kCaller, "/d/a");
  EXPECT_EQ(requests(op::kMakeObjectStorageStub), 1u);
  EXPECT_EQ(lookupsFor("/d/a"), 1u);
}

// Expired targets are served until a purge: the "Metadata cache cleanup" thread makes one every
// second.
TEST_F(MetadataServiceNamespaceTest, TheCleanupThreadPurgesExpiredSymlinkTargets) {
  startService();
  uint32_t inode = 0;
  ASSERT_EQ(ns().symlink(make("/d", 'd'), "l", "t", 0, 0, inode), testbed::ns_status::kOk);
  // Idle: the cleanup thread waits for its next run, the dispatcher for work.
  ASSERT_TRUE(clock_.waitForPending(2));
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), "t");
  clock_.advance(std::chrono::minutes(10) - 1s);
  ASSERT_TRUE(clock_.waitForPending(2));
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), "t");
  EXPECT_EQ(requests(op::kReadlink), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(clock_.waitForPending(2));
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), "t");
  EXPECT_EQ(requests(op::kReadlink), 2u);
}

TEST_F(MetadataServiceNamespaceTest, SymlinkCacheOfLifetimeZeroNeverServesAndAMissingLinkIsDropped) {
  startService([](Configuration& c) { c.symlinkCacheTimeout = std::chrono::microseconds(0); });
  uint32_t inode = 0;
  ASSERT_EQ(ns().symlink(make("/d", 'd'), "l", "t", 0, 0, inode), testbed::ns_status::kOk);
  const uint64_t hits = counterValue("MetadataService.symlinkCache.hits");
  const uint64_t misses = counterValue("MetadataService.symlinkCache.misses");
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), "t");
  EXPECT_EQ(service_->readlink(kCaller, "/d/l"), "t");
  EXPECT_EQ(requests(op::kReadlink), 2u);
  EXPECT_EQ(counterValue("MetadataService.symlinkCache.hits"), hits);
  EXPECT_EQ(counterValue("MetadataService.symlinkCache.misses"), misses);
  // The node id came from the cache and is gone at the master: the path is looked up afresh.
  master_->script().add(op::kReadlink, ScriptAction::withStatus(3));
  EXPECT_EQ(statusThrownBy([&] { service_->readlink(kCaller, "/d/l"); }), 3);
  EXPECT_EQ(lookupsFor("/d/l"), 1u);
}

// After a creation the parent and the new name are asked for again; after a hard link the target
// too (its link count changed).
// Creations drop the parent's attributes and a link's target; mknod and mkdir cache the node they
// made (its negative entry replaced), symlink and link drop the new name.
TEST_F(MetadataServiceNamespaceTest, CreationsDropTheParentAndALinksTargetAndCacheWhatTheyMade) {
  startService();
  make("/d/t");
  MetadataService& s = *service_;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> create;
    bool targetDropped;
    bool newNameCached;
  };
  const Case cases[] = {
      {"symlink", [&](const std::string& path) { s.symlink(kCaller, path, "t"); }, false, false},
      {"link", [&](const std::string& path) { s.link(kCaller, path, "/d/t"); }, true, false},
      {"mknod", [&](const std::string& path) { s.mknod(kCaller, path, 0644, 022, QarFileType::kFile, 0); }, false,
       true},
      {"mkdir", [&](const std::string& path) { s.mkdir(kCaller, path, 0755, 022, false); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/d/new-") + c.name;
    s.getattr(kCaller, "/d");
    s.getattr(kCaller, "/d/t");
    EXPECT_EQ(statusThrownBy([&] { s.getattr(kCaller, path); }), 3);
    c.create(path);
    EXPECT_EQ(lookupsFor("/d"), 1u);
    EXPECT_EQ(lookupsFor(path), c.newNameCached ? 0u : 1u);
    EXPECT_EQ(lookupsFor("/d/t"), size_t(c.targetDropped));
    // What the cache answers is the master's node.
    uint32_t parent = 0;
    uint32_t inode = 0;
    ASSERT_EQ(ns().lookup(1, "d", false, parent), testbed::ns_status::kOk);
    ASSERT_EQ(ns().lookup(parent, path.substr(3), false, inode), testbed::ns_status::kOk);
    EXPECT_EQ(s.getattr(kCaller, path).inode, inode);
  }
}

// A master that refuses: "Index too big" (10) to a creation or a move is logged with the operation's
// text and passed on; "No such file or directory" (3) after a lookup from the cache takes the paths
// whose node ids the request used out of the cache before it is passed on.
TEST_F(MetadataServiceNamespaceTest, RefusalsAreLoggedOrDropThePathsThatWereResolved) {
  startService();
  make("/d/t");
  make("/d/x");
  make("/d/s", 'd');
  make("/e", 'd');
  MetadataService& s = *service_;
  struct Case {
    const char* name;
    uint32_t request;
    std::function<void()> run;
    std::string warning;                // for status 10; empty: not a creation or a move
    std::set<std::string> invalidated;  // for status 3
  };
  const std::string full = " because the parent directory has reached the maximum allowed number of ";
  const Case cases[] = {
      {"symlink",
       op::kSymlink,
       [&] { s.symlink(kCaller, "/d/l", "t"); },
       "Failed to create symbolic link /d/l" + full + "chilren.",
       {"/d"}},
      {"link",
       op::kLink,
       [&] { s.link(kCaller, "/d/h", "/d/t"); },
       "Failed to create link /d/t" + full + "children.",
       {"/d", "/d/t"}},
      {"mkdir",
       op::kMkdir,
       [&] { s.mkdir(kCaller, "/d/m", 0755, 022, false); },
       "Failed to create directory /d/m" + full + "chilren.",
       {"/d"}},
      {"mknod",
       op::kMknod,
       [&] { s.mknod(kCaller, "/d/n", 0644, 022, QarFileType::kFile, 0); },
       "Failed to create file /d/n" + full + "children.",
       {"/d"}},
      {"rename",
       op::kRename,
       [&] { s.rename(kCaller, "/d/t", "/e/u"); },
       "Failed to move /d/t into /e" + full + "chilren.",
       {"/e", "/d/t"}},
      {"readDir", op::kGetDir, [&] { s.readDir(kCaller, "/d"); }, "", {"/d"}},
      {"unlink", op::kUnlink, [&] { s.unlink(kCaller, "/d/x"); }, "", {"/d/x"}},
      {"rmdir", op::kRmdir, [&] { s.rmdir(kCaller, "/d/s"); }, "", {"/d/s"}},
      {"canRemoveNode", op::kCanUnlink, [&] { s.canRemoveNode(kCaller, "/d/x"); }, "", {"/d/x"}},
      {"removeNode", op::kUnlink, [&] { s.removeNode(kCaller, "/d/x"); }, "", {"/d/x"}},
  };
  const char* const warmed[] = {"/d", "/e", "/d/t", "/d/x", "/d/s"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : warmed) s.getattr(kCaller, path);
    if (!c.warning.empty()) {
      CapturedLog log;
      master_->script().add(c.request, ScriptAction::withStatus(10));
      EXPECT_EQ(statusThrownBy(c.run), 10);
      EXPECT_EQ(log.count("[WARNING] " + c.warning), 1u) << log.text();
      for (const char* path : warmed) EXPECT_EQ(lookupsFor(path), 0u) << path;
    }
    master_->script().add(c.request, ScriptAction::withStatus(3));
    EXPECT_EQ(statusThrownBy(c.run), 3);
    std::set<std::string> invalidated;
    for (const char* path : warmed) {
      if (lookupsFor(path) != 0) invalidated.insert(path);
    }
    EXPECT_EQ(invalidated, c.invalidated);
  }
}

// Every logged operation, its parameters as the replay log renders them, and its result.
TEST_F(MetadataServiceNamespaceTest, EveryOperationWritesOneReplayRecord) {
  startService();
  make("/d/a");
  struct Case {
    std::function<void()> run;
    std::vector<ReplayRecord> expected;
  };
  MetadataService& s = *service_;
  const Case cases[] = {
      {[&] { s.getattr(kCaller, "/d/a"); }, {{"getattr", "path=/d/a", "OK"}}},
      {[&] { s.access(kCaller, "/d/a", 4); }, {{"access", "path=/d/a, mask=4", "OK"}}},
      {[&] { s.setattr(kCaller, "/d/a", 0x02, 0600, 1, 2, 3, 4, kClientSugidClearMode); },
       {{"setattr", "path=/d/a, setMask=2, newMode=384, newUid=1, newGid=2, newAtime=3, newMtime=4, sugidClearMode=4",
         "OK"}}},
      {[&] { s.readDir(kCaller, "/d"); }, {{"readDir", "path=/d", "OK"}}},
      {[&] { s.symlink(kCaller, "/d/l", "a b,c=d"); },
       {{"symlink", "symlinkPath=/d/l, targetPath=a%20b%2Cc%3Dd", "OK"}}},
      {[&] { s.readlink(kCaller, "/d/l"); }, {{"readlink", "path=/d/l", "OK"}}},
      {[&] { s.link(kCaller, "/d/h", "/d/a"); }, {{"link", "linkPath=/d/h, targetPath=/d/a", "OK"}}},
      {[&] { s.mknod(kCaller, "/d/n", 0644, 022, QarFileType::kFile, 7); },
       {{"mknod", "path=/d/n, mode=420, umask=18, type=102, rdev=7", "OK"}}},
      {[&] { s.mkdir(kCaller, "/d/s", 0755, 022, true); },
       {{"mkdir", "path=/d/s, mode=493, umask=18, copySetGid=true", "OK"}}},
      {[&] { s.rename(kCaller, "/d/n", "/d/m"); }, {{"rename", "source=/d/n, target=/d/m", "OK"}}},
      {[&] { s.unlink(kCaller, "/d/m"); }, {{"unlink", "path=/d/m", "OK"}}},
      {[&] { s.rmdir(kCaller, "/d/s"); }, {{"rmdir", "path=/d/s", "OK"}}},
      {[&] { EXPECT_TRUE(s.canRemoveNode(kCaller, "/d/h")); }, {{"canRemoveNode", "path=/d/h", "OK"}}},
      {[&] { s.removeNode(kCaller, "/d/h"); }, {{"removeNode", "path=/d/h", "OK"}}},
      {[&] { s.getStatistics(kCaller, "/d"); }, {{"getStatistics", "path=/d", "OK"}}},
      {[&] { s.unlink(kCaller, "/d/none"); }, {{"unlink", "path=/d/none", "ERROR status=3"}}},
      {[&] { s.mknod(kCaller, "/d/q", 0755, 0, QarFileType::kDirectory, 0); },
       {{"mknod", "path=/d/q, mode=493, umask=0, type=100, rdev=0", "ERROR status=6"}}},
      {[&] { s.makeSnapshot(kCaller, "/d/snap", "/d/a", false); }, {}},
      {[&] { s.makeObjectStorageStub(kCaller, "/d/a"); }, {}},
      {[&] { s.invalidateCaches("/d/a"); }, {}},
      {[&] { s.invalidateCachesSubtree("/d"); }, {}},
  };
  for (const Case& c : cases) {
    clearRecords();
    try {
      c.run();
    } catch (const QarError&) {
    }
    EXPECT_EQ(records(), c.expected);
  }
}

}  // namespace metadata_service_test

}  // namespace qar
