// MetadataService and the master's metadata-change notifications: what each one tombstones, how it
// is counted, logged and handed on, the subscriptions, and the end of the service while they flood in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "integration/metadata_service_fixture.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {

// A friend of MetadataChangeNotifications: the next notification of an unknown version is reported
// again, as the first of the process.
class MetadataChangeNotificationsTestPeer {
 public:
  static void resetUnknownVersionWarning() { MetadataChangeNotifications::unknownVersionReported_ = false; }
};

namespace metadata_service_test {

using testbed::ScriptAction;
using ::testing::HasSubstr;
namespace op = testbed::op;

class MetadataServiceNotificationsTest : public MetadataServiceFixture {
 protected:
  // Paths cached positive, and paths cached as missing.
  const std::vector<std::string> kPositive = {"/a", "/a/b", "/a/b/x", "/a/bc", "/d", "/d/x", "/d/y"};
  const std::vector<std::string> kNegative = {"/a/b/neg", "/d/n", "/d/x/nope"};

  void makeTree() {
    make("/a/b/x");
    make("/a/bc");
    make("/d/x", 'd');
    make("/d/y");
  }

  void warmCaches() {
    for (const std::string& path : kPositive) service_->getattr(kCaller, path);
    for (const std::string& path : kNegative) EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, path); }), 3);
  }

  // The warmed paths whose next lookup reaches the master.
  std::set<std::string> reasked() {
    std::set<std::string> result;
    for (const auto* list : {&kPositive, &kNegative}) {
      for (const std::string& path : *list) {
        if (lookupsFor(path) != 0) result.insert(path);
      }
    }
    return result;
  }

  static MetadataService::Notification notification(uint32_t inode, std::string changedPath, std::string dirPath,
                                                    uint16_t events, uint32_t flags = 0) {
    MetadataService::Notification n;
    n.inode = inode;
    n.changedPath = std::move(changedPath);
    n.dirPath = std::move(dirPath);
    n.events = events;
    n.flags = flags;
    return n;
  }

  // A client whose post-registration routine subscribes for the root as the mount does, and the
  // service on it.
  // `prepare` runs before the session exists, so that its changes are pushed to nobody.
  void startSubscribedService(uint16_t subscriptionFlags, const std::function<void()>& prepare = {}) {
    consumer_.clear();
    startWatchedMaster();
    if (prepare) prepare();
    MasterClient& client = newClient();
    client_ = &client;
    makeService(client);
    rootRoutine_.push_back(service_->addPostRegisterRoutine([this, subscriptionFlags](Socket& socket, QarVersion) {
      service_->subscribeForChangesInRoot(socket, 0x7F, subscriptionFlags);
    }));
    service_->setMetadataChangeHandler(std::ref(consumer_));
    client.initializeSession();
    ASSERT_EQ(ns().subscriptions().size(), 1u);
    EXPECT_EQ(ns().subscriptions().at(0).inode, 1u);
    EXPECT_EQ(ns().subscriptions().at(0).flags, subscriptionFlags);
  }

  void TearDown() override {
    rootRoutine_.clear();
    MetadataServiceFixture::TearDown();
  }

  std::string lastLogLine() {
    std::string tail = changes_.inMemoryTail();
    if (tail.empty()) return "";
    tail.pop_back();  // the newline
    const size_t start = tail.find_last_of('\n');
    const std::string line = tail.substr(start == std::string::npos ? 0 : start + 1);
    // Drop the date and time ("YYYY-MM-DD HH:MM:SS.uuuuuu ").
    return line.substr(27);
  }

  RecordingConsumer consumer_;
  std::vector<ElementEraserGuard<MasterConnection::RoutineList>> rootRoutine_;
};

// Which warmed entries each kind of notification tombstones through its paths; its node is cached
// under no name.
TEST_F(MetadataServiceNotificationsTest, EachNotificationTombstonesWhatItMadeStale) {
  constexpr uint32_t kUncachedNode = 9999;
  struct Case {
    const char* name;
    MetadataService::Notification n;
    std::set<std::string> reasked;
    bool dropSubtreeOnExternalChanges = false;
  };
  const Case cases[] = {
      {"inode only", notification(kUncachedNode, "", "", 0x02), {}},
      {"changed path deleted", notification(kUncachedNode, "/a/b", "", 0x02), {"/a/b", "/a/b/x", "/a/bc", "/a/b/neg"}},
      {"changed path created", notification(kUncachedNode, "/a/b", "", 0x01), {"/a/b/neg"}},
      {"changed path length", notification(kUncachedNode, "/a/b/x", "", 0x08), {"/a/b/x"}},
      {"changed path, a bit without a name", notification(kUncachedNode, "/a/b", "", 0x80), {"/a/b", "/a/b/x", "/a/bc", "/a/b/neg"}},
      {"directory created in", notification(kUncachedNode, "", "/d", 0x01), {"/d", "/d/n"}},
      {"directory deleted in", notification(kUncachedNode, "", "/d", 0x02), {"/d", "/d/x", "/d/y"}},
      {"directory moved from", notification(kUncachedNode, "", "/d", 0x10), {"/d"}},
      {"directory permissions", notification(kUncachedNode, "", "/d", 0x04), {}},
      {"directory created in, subtree dropped", notification(kUncachedNode, "", "/d", 0x01), {"/d/n", "/d/x/nope"}, true},
      {"caches kept by flag", notification(kUncachedNode, "/a/b", "/a", 0x02, 0x1), {}},
      {"both paths: the changed one counts", notification(kUncachedNode, "/d/y", "/d", 0x02), {"/d/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService([&](Configuration& conf) { conf.dropCacheSubtreeOnExternalChanges = c.dropSubtreeOnExternalChanges; });
    makeTree();
    warmCaches();
    service_->handleMetadataChangeNotification(c.n);
    EXPECT_EQ(reasked(), c.reasked);
    TearDown();
  }
}

TEST_F(MetadataServiceNotificationsTest, NotificationsAreCountedLoggedAndHandedOnUnchanged) {
  startService([](Configuration& c) { c.caseInsensitiveLookup = true; });
  make("/a/b/x");
  service_->setMetadataChangeHandler(std::ref(consumer_));
  struct Case {
    MetadataService::Notification n;
    const char* line;
    std::vector<const char*> counted;
    bool tombstonesX;
    const char* debug;
  };
  const Case cases[] = {
      {notification(11, "", "", 0x02), "11 D ", {"metawatch.delete"}, false, "Received external change notification in directory  (D)"},
      {notification(12, "/A/B", "/A", 0x13), "12 CDMF /A/B", {"metawatch.create", "metawatch.delete", "metawatch.move-from"}, true, "Received external change notification for /A/B (CDMF)"},
      {notification(13, "/a/b/x", "", 0x80), "13  /a/b/x", {}, true, "Received external change notification for /a/b/x ()"},
      {notification(14, "/a/b", "", 0x6C), "14 PLMTW /a/b", {"metawatch.perm-change", "metawatch.length-change", "metawatch.move-to", "metawatch.metafile-change"}, true, "Received external change notification for /a/b (PLMTW)"},
      {notification(15, "/caf\xC3\xA9", "", 0x01), "15 C /cafe\xCC\x81", {"metawatch.create"}, false, "Received external change notification for /cafe\xCC\x81 (C)"},
      {notification(16, "", "/d", 0x20), "16 MT ", {"metawatch.move-to"}, false, "Received external change notification in directory /d (MT)"},
      {notification(17, "", "/caf\xC3\xA9", 0x40), "17 W ", {"metawatch.metafile-change"}, false, "Received external change notification in directory /cafe\xCC\x81 (W)"},
  };
  const std::vector<std::string> all = {"metawatch.create", "metawatch.delete", "metawatch.perm-change",
                                        "metawatch.length-change", "metawatch.move-from", "metawatch.move-to",
                                        "metawatch.metafile-change"};
  service_->getattr(kCaller, "/a/b/x");
  size_t handed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::map<std::string, uint64_t> before;
    for (const std::string& name : all) before[name] = counterValue(name);
    const uint64_t total = counterValue("metawatch.total");
    {
      CapturedLog log;
      const int severity = LoggerProvider::internalInstance()->minSeverity();
      LoggerProvider::providerInstance().setMinSeverity(0);  // DEBUG
      service_->handleMetadataChangeNotification(c.n);
      LoggerProvider::providerInstance().setMinSeverity(severity);
      EXPECT_EQ(log.count(std::string("[DEBUG] ") + c.debug), 1u) << log.text();
    }
    EXPECT_EQ(lastLogLine(), c.line);
    for (const std::string& name : all) {
      const bool counted = std::find(c.counted.begin(), c.counted.end(), name) != c.counted.end();
      EXPECT_EQ(counterValue(name), before[name] + counted) << name;
    }
    EXPECT_EQ(counterValue("metawatch.total"), total + 1);
    // /A/B tombstones the folded key /a/b and what lies below it; the lookup caches it again.
    EXPECT_EQ(lookupsFor("/a/b/x"), size_t(c.tombstonesX));
    // The consumer sees the paths as the master sent them (decomposed), never folded.
    ASSERT_TRUE(consumer_.waitFor(++handed));
    MetadataService::Notification expected = c.n;
    if (expected.changedPath == "/caf\xC3\xA9") expected.changedPath = "/cafe\xCC\x81";
    if (expected.dirPath == "/caf\xC3\xA9") expected.dirPath = "/cafe\xCC\x81";
    EXPECT_EQ(consumer_.received().back(), expected);
  }
}

TEST_F(MetadataServiceNotificationsTest, AclEntriesAreDroppedByEventsThatChangeThem) {
  struct Case {
    uint16_t events;
    bool aclReasked;
    bool directoryOnly = false;  // the notification names only the directory /a
  };
  const Case cases[] = {{0x08, false}, {0x01, false}, {0x40, false}, {0x04, true}, {0x02, true}, {0x20, true}, {0x02, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.events) + (c.directoryOnly ? " in /a" : " on /a"));
    startService([](Configuration& conf) { conf.cacheAcls = true; });
    ASSERT_EQ(ns().setAcl(make("/a/b"), 0, "acl"), testbed::ns_status::kOk);
    service_->getAclXattr(kCaller, "/a/b", AclType::kAccess);
    service_->handleMetadataChangeNotification(
        c.directoryOnly ? notification(5, "", "/a", c.events) : notification(5, "/a", "", c.events));
    const size_t before = requests(op::kGetAcl);
    EXPECT_EQ(service_->getAclXattr(kCaller, "/a/b", AclType::kAccess), "acl");
    EXPECT_EQ(requests(op::kGetAcl) - before, size_t(c.aclReasked));
    TearDown();
  }
}

// A second client changes the tree; the master pushes in each version, with and without paths.
TEST_F(MetadataServiceNotificationsTest, PushedNotificationsOfEveryVersion) {
  struct Case {
    uint32_t version;
    bool showPath;
    std::set<std::string> reasked;
    bool repeated;
  };
  // The removed node's name goes in every version: each one names the node.
  const Case cases[] = {
      {0, false, {"/d/x"}, false},
      {0, true, {"/d/x"}, false},
      {1, false, {"/d/x"}, false},
      {1, true, {"/d/x"}, false},
      {2, false, {"/d", "/d/x", "/d/y"}, true},
      {2, true, {"/d/x"}, true},
      {3, false, {"/d", "/d/x", "/d/y"}, true},
      {3, true, {"/d/x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.showPath ? " with paths" : " without paths"));
    uint32_t dir = 0;
    uint32_t removed = 0;
    startSubscribedService(c.showPath ? 0x0B : 0x09, [&] {
      dir = make("/d", 'd');
      removed = make("/d/x");
      make("/d/y");
      testbed::ChangeNotifierOptions options = master_->notifications().options();
      options.version = c.version;
      master_->notifications().setOptions(options);
    });
    for (const char* path : {"/d", "/d/x", "/d/y"}) service_->getattr(kCaller, path);
    EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, "/d/n"); }), 3);
    const uint64_t deletes = counterValue("metawatch.delete");
    // Another client removes /d/x.
    ASSERT_EQ(ns().unlink(dir, "x", false), testbed::ns_status::kOk);
    ASSERT_TRUE(consumer_.waitFor(1));
    EXPECT_EQ(counterValue("metawatch.delete"), deletes + 1);
    const bool withPath = c.showPath && c.version >= 1;
    EXPECT_EQ(lastLogLine(), std::to_string(removed) + " D " + (withPath ? "/d/x" : ""));
    const MetadataService::Notification got = consumer_.received().at(0);
    EXPECT_EQ(got.inode, removed);
    EXPECT_EQ(got.events, 0x02);
    EXPECT_EQ(got.changedPath, withPath ? "/d/x" : "");
    EXPECT_EQ(got.dirPath, c.version >= 2 ? "/d" : "");
    std::set<std::string> reaskedNow;
    for (const char* path : {"/d", "/d/x", "/d/y", "/d/n"}) {
      if (lookupsFor(path) != 0) reaskedNow.insert(path);
    }
    EXPECT_EQ(reaskedNow, c.reasked);
    // The repeat of a directory's notification falls due after the delay, before anything enqueued
    // later: a marker without a directory, pushed after the clock moved, comes last.
    clock_.advance(1200ms);
    master_->notifications().push(client_->currentSessionId(), testbed::ChangeNotice{99, "/m", "", 0x40, 0}, 1);
    const size_t expected = c.repeated ? 3 : 2;
    ASSERT_TRUE(consumer_.waitFor(expected));
    const std::vector<MetadataService::Notification> all = consumer_.received();
    EXPECT_EQ(all.size(), expected);
    if (c.repeated) {
      EXPECT_EQ(all.at(1), got);
    }
    EXPECT_EQ(all.back().inode, 99u);
    TearDown();
  }
}

TEST_F(MetadataServiceNotificationsTest, MalformedAndUnknownPacketsApplyNothing) {
  startSubscribedService(0x0B, [&] { make("/d/x"); });
  service_->getattr(kCaller, "/d/x");
  const uint32_t session = client_->currentSessionId();
  const uint64_t total = counterValue("metawatch.total");
  MetadataChangeNotificationsTestPeer::resetUnknownVersionWarning();
  {
    CapturedLog captured;
    // Two of an unknown version: one WARNING, the link stays, nothing is applied.
    for (int i = 0; i < 2; ++i) {
      WireWriter body;
      body.u32(9).string("/d/x").string("/d").u16(0x02).u32(0).u32(0);
      master_->notifications().pushRaw(session, TestbedPacket::make(4558, 7, body));
    }
    // A valid one behind them shows that they were read.
    master_->notifications().push(session, testbed::ChangeNotice{10, "", "", 0x40, 0}, 0);
    ASSERT_TRUE(consumer_.waitFor(1));
    EXPECT_EQ(consumer_.received().at(0).inode, 10u);
    EXPECT_EQ(captured.count("[WARNING] Ignoring metadata change notifications of unknown version 7"), 1u);
  }
  EXPECT_EQ(counterValue("metawatch.total"), total + 1);
  EXPECT_EQ(lookupsFor("/d/x"), 0u);

  // A version-1 packet with a byte too many: the link that carried it is dropped, nothing applied.
  const std::string logBefore = changes_.inMemoryTail();
  WireWriter body;
  body.u32(9).string("/d/x").u16(0x02).u8(0);
  master_->notifications().pushRaw(session, TestbedPacket::make(4558, 1, body));
  ASSERT_TRUE(master_->notifications().waitForPushed(4, 10s));
  ASSERT_TRUE(master_->waitForConnections(
      [](const std::vector<ConnectionSnapshot>& connections) {
        for (const ConnectionSnapshot& c : connections) {
          if (!c.open && c.sessionId != 0) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(counterValue("metawatch.total"), total + 1);
  EXPECT_EQ(changes_.inMemoryTail(), logBefore);
  EXPECT_EQ(lookupsFor("/d/x"), 0u);
  EXPECT_EQ(consumer_.received().size(), 1u);
}

// After a refused reclaim the new session gets the root subscription and the recorded ones again,
// the recorded ones in ascending order of their inodes.
TEST_F(MetadataServiceNotificationsTest, SubscriptionsAreSentAgainToANewSession) {
  uint32_t first = 0, second = 0, third = 0;
  startSubscribedService(0x09, [&] {
    first = make("/s1", 'd');
    second = make("/s2", 'd');
    third = make("/s3", 'd');
  });
  service_->subscribeForChanges(third, 0x01, 0x09);
  service_->subscribeForChanges(first, 0x02, 0x0B);
  service_->subscribeForChanges(second, 0x40, 0x09);
  service_->subscribeForChanges(second, 0x43, 0x09);  // replaces the record
  service_->unsubscribeFromChanges(third);
  EXPECT_EQ(statusThrownBy([&] { service_->subscribeForChanges(999999, 0x01, 0x09); }), 3);
  master_->log().clear();
  master_->sessions().forgetAll();
  master_->closeAllConnections();
  ASSERT_TRUE(master_->log().waitForCount(op::kSubscribe, 3, 10s));
  std::vector<std::pair<uint32_t, uint16_t>> sent;
  for (const testbed::LoggedPacket& p : master_->log().ofType(op::kSubscribe)) {
    const size_t at = p.packet.fieldOffset() + 4;  // after the message id
    const auto& d = p.packet.data;
    const uint32_t inode = (d[at] << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
    const uint16_t events = uint16_t((d[at + 4] << 8) | d[at + 5]);
    sent.emplace_back(inode, events);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, uint16_t>>{{first, 0x02}, {second, 0x43}, {1, 0x7F}}));
}

// Lookups, invalidations and notifications at once (run under ThreadSanitizer too); whatever the
// interleaving, nothing fetched before the last invalidation survives it.
TEST_F(MetadataServiceNotificationsTest, LookupsInvalidationsAndNotificationsRace) {
  startService();
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back("/d/f" + std::to_string(i));
    make(paths.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) service_->getattr(kCaller, paths[(i + t) % paths.size()]);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) service_->invalidateCaches(paths[i % paths.size()]);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      service_->handleMetadataChangeNotification(
          i % 2 == 0 ? notification(1, paths[i % paths.size()], "/d", 0x04) : notification(1, "", "/d", 0x02));
    }
  });
  for (std::thread& thread : threads) thread.join();
  service_->handleMetadataChangeNotification(notification(1, "/d", "", 0x02));
  for (const std::string& path : paths) EXPECT_EQ(lookupsFor(path), 1u) << path;
  for (const std::string& path : paths) EXPECT_EQ(lookupsFor(path), 0u) << path;
}

TEST_F(MetadataServiceNotificationsTest, AfterShutdownRecordedSubscriptionsAreNotSentAgain) {
  uint32_t node = 0;
  startSubscribedService(0x09, [&] { node = make("/s", 'd'); });
  service_->subscribeForChanges(node, 0x01, 0x09);
  service_->shutdown();
  service_->shutdown();  // harmless twice
  master_->log().clear();
  master_->sessions().forgetAll();
  master_->closeAllConnections();
  ASSERT_TRUE(master_->log().waitForCount(op::kSubscribe, 1, 10s));
  // The root subscription's routine is held by its caller and stays; nothing else is sent.
  ASSERT_TRUE(client_->waitForConnectionState([&] { return !client_->masterUuid().empty(); },
                                              std::chrono::steady_clock::now() + 10s));
  service_->getattr(kCaller, "/s");  // a request after the routines of the new session have run
  EXPECT_EQ(master_->log().count(op::kSubscribe), 1u);
}

// Notices the master made but never sent (lost with it) leave stale answers in the caches: a name
// made elsewhere stays absent in a listing and a negative entry, a changed length stays old. When
// the client learns of a change of master on the link it has (no new link, so no routine of a new
// link runs), all of it goes, and the next lookups and listings ask the master.
TEST_F(MetadataServiceNotificationsTest, AChangeOfMasterDropsWhatLostNoticesLeftStale) {
  startSubscribedService(0x0B, [&] { makeTree(); });
  warmCaches();
  service_->readDir(kCaller, "/d");
  EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, "/d/new"); }), 3);
  const uint64_t oldLength = service_->getattr(kCaller, "/a/bc").attributes.length;
  testbed::ChangeNotifier& pushes = master_->notifications();
  testbed::ChangeNotifierOptions lose = pushes.options();
  lose.lose = true;
  pushes.setOptions(lose);
  // Another client makes a name in /d and lengthens /a/bc.
  make("/d/new");
  make("/a/bc", 'f', 4099);
  ASSERT_TRUE(pushes.waitForPushed(pushes.made(), 10s));
  ASSERT_GE(pushes.pushed().size(), 2u);
  EXPECT_EQ(pushes.pushed().back().links, 0u) << "the notices went out";
  EXPECT_EQ(lookupsFor("/d/new"), 0u) << "the stale answer was not in the caches";
  EXPECT_EQ(service_->getattr(kCaller, "/a/bc").attributes.length, oldLength);

  test_deadline::EventCount changed;
  auto afterTheService = client_->addMasterChangeRoutine([&] { changed.add(); });
  afterTheService.enable();
  // The master steps down and takes over again on the same link: a change of master.
  master_->setRole(testbed::TestMasterRole::kShadow);
  master_->sendTopology();
  master_->setRole(testbed::TestMasterRole::kMaster);
  master_->sendTopology();
  ASSERT_TRUE(changed.waitForAtLeast(1));
  const std::set<std::string> warmed = {"/a", "/a/b", "/a/b/x", "/a/bc", "/d", "/d/x", "/d/y", "/a/b/neg", "/d/n",
                                        "/d/x/nope"};
  EXPECT_EQ(reasked(), warmed);
  EXPECT_EQ(service_->getattr(kCaller, "/a/bc").attributes.length, 4099u);
  EXPECT_EQ(service_->getattr(kCaller, "/d/new").attributes.type, 'f');
  size_t listed = 0;
  for (const QarDirEntry& entry : service_->readDir(kCaller, "/d")) {
    listed += static_cast<const std::string&>(entry.name) == "new" ? 1 : 0;
  }
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(consumer_.received().size(), 0u) << "a notice came after all";
}

TEST_F(MetadataServiceNotificationsTest, FileSizeChangeTombstonesThePath) {
  startService();
  make("/f");
  service_->getattr(kCaller, "/f");
  EXPECT_TRUE(service_->handleFileSizeChangeNotification("/f"));
  EXPECT_FALSE(service_->handleFileSizeChangeNotification("/never"));
  EXPECT_EQ(lookupsFor("/f"), 1u);
  EXPECT_EQ(lookupsFor("/f"), 0u);
}

// A notification about a node, whatever its events and whichever paths came with it, tombstones the
// node under every name the client holds for it (here two hard links), and nothing else of it.
TEST_F(MetadataServiceNotificationsTest, ANotificationReachesEveryNameOfItsNode) {
  struct Case {
    const char* name;
    const char* changedPath;
    const char* dirPath;
    uint16_t events;
    std::set<std::string> reasked;
  };
  const Case cases[] = {
      {"node only, length", "", "", 0x08, {"/a/b/x", "/d/link"}},
      {"directory path only, length", "", "/a/b", 0x08, {"/a/b/x", "/d/link"}},
      {"directory path only, metafile", "", "/a/b", 0x40, {"/a/b/x", "/d/link"}},
      {"directory path only, permissions", "", "/a/b", 0x04, {"/a/b/x", "/d/link"}},
      {"changed path, length", "/a/b/x", "/a/b", 0x08, {"/a/b/x", "/d/link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    makeTree();
    const uint32_t x = make("/a/b/x");
    uint32_t d = 0;
    ASSERT_EQ(ns().lookup(1, "d", false, d), testbed::ns_status::kOk);
    ASSERT_EQ(ns().link(x, d, "link"), testbed::ns_status::kOk);
    warmCaches();
    service_->getattr(kCaller, "/d/link");
    service_->handleMetadataChangeNotification(notification(x, c.changedPath, c.dirPath, c.events));
    std::set<std::string> asked = reasked();
    if (lookupsFor("/d/link") != 0) asked.insert("/d/link");
    EXPECT_EQ(asked, c.reasked);
    TearDown();
  }
}

TEST_F(MetadataServiceNotificationsTest, DestructionWhileNotificationsFloodInEndsCleanly) {
  startSubscribedService(0x0B, [&] { make("/d/x"); });
  const uint32_t session = client_->currentSessionId();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint32_t i = 0; !stop; ++i) {
      master_->notifications().push(session, testbed::ChangeNotice{i, "/d/x", "/d", 0x02, 0}, 3);
      if (i % 64 == 63) master_->notifications().waitForPushed(i / 2, 10s);
    }
  });
  ASSERT_TRUE(consumer_.waitFor(100));
  rootRoutine_.clear();
  destroyService();
  const size_t pushed = master_->notifications().pushedCount();
  ASSERT_TRUE(master_->notifications().waitForPushed(pushed + 100, 10s));
  stop = true;
  flood.join();
  // The session outlives the service and still works.
  EXPECT_NO_THROW(client_->lookupAbsolutePath(kCaller, "/d/x"));
}

}  // namespace metadata_service_test

}  // namespace qar
