// The test master's change notifications and attribute forms, from raw sockets, so that the fake
// cannot drift from the protocol the client is tested against.
#include "testbed/master/change_notifier.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "qar_common/core/manual_clock.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/raw_session_test_util.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;
using Chain = std::vector<std::pair<uint32_t, std::string>>;

constexpr milliseconds kWait{5000};

class ChangeNotifierTest : public ::testing::Test {
 protected:
  void start(Clock* clock = &realClock()) {
    TestMasterOptions options;
    options.heartbeatPeriod = milliseconds(0);
    options.clock = clock;
    master_ = std::make_unique<TestMaster>(options);
    handlers_ = installMetadataHandlers(*master_);
    master_->start();
  }
  TestNamespace& model() { return handlers_->model(); }
  uint32_t make(uint32_t parent, const std::string& name, uint8_t type) {
    uint32_t inode = 0;
    EXPECT_EQ(model().create(parent, name, type, 0755, 0, 0, inode), ns_status::kOk);
    return inode;
  }
  // Every push made so far, once it went out.
  std::vector<PushedNotice> settledPushes() {
    ChangeNotifier& notifier = master_->notifications();
    EXPECT_TRUE(notifier.waitForPushed(notifier.made(), kWait));
    return notifier.pushed();
  }

  std::unique_ptr<TestMaster> master_;
  std::shared_ptr<MetadataHandlers> handlers_;
};

TEST(ChangeNoticeEncodingTest, EveryVersionHasItsFieldsAndLength) {
  const ChangeNotice notice{0x01020304, "/ab", "/c", 0x0506, 0x0708090A};
  const std::vector<uint8_t> header = {0x00, 0x00, 0x11, 0xCE};  // 4558
  const std::vector<uint8_t> inode = {0x01, 0x02, 0x03, 0x04};
  const std::vector<uint8_t> changedPath = {0, 0, 0, 4, '/', 'a', 'b', 0};
  const std::vector<uint8_t> dirPath = {0, 0, 0, 3, '/', 'c', 0};
  const std::vector<uint8_t> events = {0x05, 0x06};
  const std::vector<uint8_t> flags = {0x07, 0x08, 0x09, 0x0A};
  struct Case {
    uint32_t version;
    uint8_t length;  // bytes after the header, version word included
    std::vector<std::vector<uint8_t>> fields;
  };
  const Case cases[] = {
      {0, 10, {inode, events}},
      {1, 15 + 3, {inode, changedPath, events}},
      {2, 20 + 3 + 2, {inode, changedPath, dirPath, events}},
      {3, 24 + 3 + 2, {inode, changedPath, dirPath, events, flags}},
      {7, 24 + 3 + 2, {inode, changedPath, dirPath, events, flags}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    std::vector<uint8_t> expected = header;
    expected.insert(expected.end(), {0, 0, 0, c.length, 0, 0, 0, static_cast<uint8_t>(c.version)});
    for (const auto& field : c.fields) expected.insert(expected.end(), field.begin(), field.end());
    EXPECT_EQ(encodeChangeNotice(notice, c.version).bytes(), expected);
  }
}

TEST(ChangeNoticesForTest, MaskOriginPathsAndTheSubscribedNode) {
  // /d (5) /d/e (6) /d/e/f (7); the change is on f.
  const Chain chain = {{1, ""}, {5, "d"}, {6, "e"}, {7, "f"}};
  struct Case {
    std::string name;
    uint16_t events;
    uint32_t origin;
    NodeSubscription subscription;
    bool expected;
    ChangeNotice notice;  // when expected
  };
  const Case cases[] = {
      {"root without path", 0x01, 0, {11, 1, 0x43, 0x09}, true, {7, "", "/d/e", 0x01, 0x55}},
      {"root with path", 0x01, 0, {11, 1, 0x43, 0x0B}, true, {7, "/d/e/f", "/d/e", 0x01, 0x55}},
      {"relative to an ancestor", 0x02, 0, {11, 5, 0x02, 0x02}, true, {7, "/e/f", "/e", 0x02, 0x55}},
      {"the node itself", 0x04, 0, {11, 7, 0x04, 0x02}, true, {7, "/", "/", 0x04, 0x55}},
      {"mask keeps part", 0x30, 0, {11, 1, 0x10, 0x02}, true, {7, "/d/e/f", "/d/e", 0x10, 0x55}},
      {"mask keeps nothing", 0x08, 0, {11, 1, 0x43, 0x02}, false, {}},
      {"own change skipped", 0x01, 11, {11, 1, 0x43, 0x0B}, false, {}},
      {"own change asked for", 0x01, 11, {11, 1, 0x43, 0x0F}, true, {7, "/d/e/f", "/d/e", 0x01, 0x55}},
      {"another session's change", 0x01, 12, {11, 1, 0x43, 0x0B}, true, {7, "/d/e/f", "/d/e", 0x01, 0x55}},
      {"not on the chain", 0x01, 0, {11, 9, 0x43, 0x0B}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeChange change;
    change.events = c.events;
    change.originSession = c.origin;
    change.chain = chain;
    change.subscriptions = {c.subscription};
    const auto notices = noticesFor(change, 0x55);
    ASSERT_EQ(notices.size(), c.expected ? 1u : 0u);
    if (!c.expected) continue;
    EXPECT_EQ(notices[0].first, 11u);
    EXPECT_EQ(notices[0].second, c.notice);
  }
}

TEST(TestNamespaceChangesTest, EveryChangeReportsItsEventsAndPath) {
  TestNamespace ns;
  std::vector<std::pair<uint16_t, Chain>> seen;
  ns.addChangeListener([&](const NodeChange& change) { seen.emplace_back(change.events, change.chain); });
  uint32_t d = 0, f = 0, g = 0;
  ASSERT_EQ(ns.create(1, "d", 'd', 0755, 0, 0, d), ns_status::kOk);
  ASSERT_EQ(ns.create(d, "f", 'f', 0644, 0, 0, f), ns_status::kOk);
  ASSERT_EQ(ns.create(1, "g", 'f', 0644, 0, 0, g), ns_status::kOk);
  seen.clear();
  struct Case {
    std::string name;
    std::function<uint8_t()> change;
    std::vector<std::pair<uint16_t, Chain>> expected;
  };
  const Chain chainF = {{1, ""}, {d, "d"}, {f, "f"}};
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  uint32_t counts[3];
  const Case cases[] = {
      {"mode", [&] { return ns.setattr(f, 0x02, 0600, 0, 0, 0, 0); }, {{0x04, chainF}}},
      {"owner", [&] { return ns.setattr(f, 0x04, 0, 7, 0, 0, 0); }, {{0x04, chainF}}},
      {"times only", [&] { return ns.setattr(f, 0x60, 0, 0, 0, 5, 6); }, {}},
      {"acl", [&] { return ns.setAcl(f, 0, "u::rw-"); }, {{0x04, chainF}}},
      {"acl deleted", [&] { return ns.deleteAcl(f, 0); }, {{0x04, chainF}}},
      {"recursive mode", [&] { return ns.setModeRecursively(d, 0, 0700, counts); }, {{0x04, {{1, ""}, {d, "d"}}}, {0x04, chainF}}},
      {"length", [&] { return ns.truncate(f, 4096, oldLength, lockId); }, {{0x08, chainF}}},
      {"same length", [&] { return ns.truncate(f, 4096, oldLength, lockId); }, {}},
      {"xattr", [&] { return ns.setxattr(f, "user.a", "v", 0); }, {{0x40, chainF}}},
      {"xattr removed", [&] { return ns.setxattr(f, "user.a", "", 3); }, {{0x40, chainF}}},
      {"link", [&] { return ns.link(g, d, "h"); }, {{0x01, {{1, ""}, {d, "d"}, {g, "h"}}}}},
      {"rename", [&] { uint32_t i; return ns.rename(d, "f", 1, "k", i); }, {{0x10, chainF}, {0x20, {{1, ""}, {f, "k"}}}}},
      {"unlink", [&] { return ns.unlink(1, "k", false); }, {{0x02, {{1, ""}, {f, "k"}}}}},
      {"unlink dry run", [&] { return ns.unlink(1, "g", true); }, {}},
      {"rmdir", [&] { return ns.unlink(d, "h", false) == 0 ? ns.rmdir(1, "d", false) : 99; }, {{0x02, {{1, ""}, {d, "d"}, {g, "h"}}}, {0x02, {{1, ""}, {d, "d"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    ASSERT_EQ(c.change(), ns_status::kOk);
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(TestNamespaceChangesTest, AttributeFlagsFollowXattrsAclsAndStubs) {
  TestNamespace ns;
  uint32_t f = 0;
  ASSERT_EQ(ns.create(1, "f", 'f', 0644, 0, 0, f), ns_status::kOk);
  auto flags = [&] {
    NodeAttributes attributes;
    EXPECT_EQ(ns.attributes(f, attributes), ns_status::kOk);
    return attributes.flags;
  };
  EXPECT_EQ(flags(), NodeAttributes::kNoExtendedAttributes);
  ASSERT_EQ(ns.setxattr(f, "user.a", "v", 0), ns_status::kOk);
  EXPECT_EQ(flags(), 0u);
  ASSERT_EQ(ns.setxattr(f, "user.a", "", 3), ns_status::kOk);
  ASSERT_EQ(ns.setAcl(f, 0, "u::rw-"), ns_status::kOk);
  EXPECT_EQ(flags(), 0u);
  ASSERT_EQ(ns.deleteAcl(f, 0), ns_status::kOk);
  NodeObjectLink link;
  ASSERT_EQ(ns.createObjectLink(f, 0, {}, link), ns_status::kOk);
  EXPECT_EQ(flags(), NodeAttributes::kNoExtendedAttributes);
  ASSERT_EQ(ns.makeStub(f), ns_status::kOk);
  EXPECT_EQ(flags(), NodeAttributes::kNoExtendedAttributes | NodeAttributes::kInObjectStorage);
}

TEST_F(ChangeNotifierTest, AnotherSessionsChangeReachesTheSubscriberOnly) {
  start();
  const uint32_t d = make(1, "d", 'd');
  RawSession watcher(master_->port());
  RawSession changer(master_->port());
  RawSession bystander(master_->port());
  ASSERT_EQ(watcher.subscribe(1, 0x43, 0x0B), 0);
  ASSERT_EQ(changer.subscribe(d, 0x43, 0x0B), 0);  // its own change: not heard without 0x04

  const TestbedPacket created = changer.mknod(d, "x");
  WireReader reply = created.fields();
  reply.u32();
  const uint32_t x = reply.u32();

  std::optional<TestbedPacket> notice = watcher.nextNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->bytes(), encodeChangeNotice({x, "/d/x", "/d", 0x01, 0}, 3).bytes());
  const std::vector<PushedNotice> pushes = settledPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].sessionId, watcher.id());
  EXPECT_EQ(pushes[0].links, 1u);
  EXPECT_NE(bystander.id(), watcher.id());
}

TEST_F(ChangeNotifierTest, KnobsSetVersionFlagsAndTheTestIsAnotherClient) {
  start();
  RawSession watcher(master_->port());
  ASSERT_EQ(watcher.subscribe(1, 0x7F, 0x0F), 0);
  struct Case {
    uint32_t version;
    uint32_t flags;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0x01}, {3, 0x80000002}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    ChangeNotifierOptions options;
    options.version = c.version;
    options.flags = c.flags;
    master_->notifications().setOptions(options);
    const std::string name = "f" + std::to_string(n++);
    const uint32_t f = make(1, name, 'f');  // the test's change: origin 0, heard by everyone
    std::optional<TestbedPacket> notice = watcher.nextNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->bytes(), encodeChangeNotice({f, "/" + name, "/", 0x01, c.flags}, c.version).bytes());
  }
}

TEST_F(ChangeNotifierTest, OwnChangesWithFlagAndUnsubscribeStops) {
  start();
  RawSession session(master_->port());
  ASSERT_EQ(session.subscribe(1, 0x01, 0x04), 0);
  session.mknod(1, "mine");
  std::optional<TestbedPacket> notice = session.nextNotice();
  ASSERT_TRUE(notice);
  WireReader in = notice->fields();
  in.u32();
  EXPECT_EQ(in.string(), "");  // no path without 0x02
  EXPECT_EQ(in.string(), "/");
  ASSERT_EQ(session.unsubscribe(1), 0);
  EXPECT_EQ(session.unsubscribe(1), ns_status::kNoSuchFile);
  session.mknod(1, "later");
  EXPECT_EQ(master_->notifications().made(), 1u);
}

TEST_F(ChangeNotifierTest, DelayRunsOnTheClockAndHandWrittenPushesGoOut) {
  ManualClock clock;
  start(&clock);
  RawSession session(master_->port());
  ASSERT_EQ(session.subscribe(1, 0x43, 0x02), 0);
  ChangeNotifierOptions options;
  options.delay = milliseconds(3000);
  master_->notifications().setOptions(options);
  make(1, "late", 'f');
  master_->notifications().push(session.id(), {9, "/p", "/", 0x40, 3}, 2);
  master_->notifications().pushRaw(ChangeNotifier::kAllSessions, TestbedPacket(kMetadataChangedType, {0, 0, 0, 9}));
  ASSERT_TRUE(clock.waitForBlocked(1));
  EXPECT_EQ(master_->notifications().waiting(), 3u);
  EXPECT_TRUE(master_->notifications().pushed().empty());
  clock.advance(milliseconds(2999));
  EXPECT_EQ(master_->notifications().waiting(), 3u);
  clock.advance(milliseconds(1));
  std::vector<PushedNotice> pushes = settledPushes();
  ASSERT_EQ(pushes.size(), 3u);
  std::optional<TestbedPacket> first = session.nextNotice();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packetVersion(), 3u);
  std::optional<TestbedPacket> second = session.nextNotice();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes(), encodeChangeNotice({9, "/p", "/", 0x40, 3}, 2).bytes());
  std::optional<TestbedPacket> third = session.nextNotice();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes(), (std::vector<uint8_t>{0, 0, 0x11, 0xCE, 0, 0, 0, 4, 0, 0, 0, 9}));
}

// Which thread sent each push, and the inode it carried.
struct SendRecord {
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, uint32_t>> sends;
  ChangeNotifier::Send send() {
    return [this](uint32_t, const TestbedPacket& packet) {
      std::lock_guard<std::mutex> lock(mutex);
      sends.emplace_back(std::this_thread::get_id(), packet.fields().u32());
      return size_t{1};
    };
  }
  std::vector<std::pair<std::thread::id, uint32_t>> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return sends;
  }
};

// A thread that defers sends its own pushes when it says so, and nothing reaches the push thread's
// queue meanwhile; pushes of a thread that does not defer, and delayed pushes, go through the queue.
TEST(ChangeNotifierDeferralTest, ADeferringThreadSendsItsOwnPushesUnlessTheyAreDelayed) {
  struct Case {
    const char* name;
    bool defer;
    milliseconds delay;
    bool sentByThisThread;
  };
  const std::vector<Case> cases = {
      {"deferred", true, milliseconds(0), true},
      {"not deferring", false, milliseconds(0), false},
      {"deferred but delayed", true, milliseconds(7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    SendRecord record;
    ChangeNotifier notifier(record.send(), clock);
    ChangeNotifierOptions options;
    options.delay = c.delay;
    notifier.setOptions(options);
    if (c.defer) notifier.deferOnThisThread();
    notifier.push(21, ChangeNotice{0x0A0B0C0D, "/a", "/", 0x01, 0}, 3);
    EXPECT_EQ(notifier.made(), 1u);
    if (c.sentByThisThread) {
      EXPECT_EQ(notifier.waiting(), 0u);
      EXPECT_EQ(notifier.pushedCount(), 0u);
    }
    notifier.sendDeferred();
    if (c.sentByThisThread) {
      // Sent before sendDeferred() returned: no wait for another thread.
      EXPECT_EQ(notifier.pushedCount(), 1u);
    } else {
      clock.advance(c.delay);
      ASSERT_TRUE(notifier.waitForPushed(1, kWait));
    }
    const auto sends = record.taken();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].second, 0x0A0B0C0Du);
    EXPECT_EQ(sends[0].first == std::this_thread::get_id(), c.sentByThisThread);
    // The deferral ended with sendDeferred(): the next push goes through the queue.
    notifier.push(21, ChangeNotice{0x01020304, "/b", "/", 0x01, 0}, 3);
    clock.advance(c.delay);
    ASSERT_TRUE(notifier.waitForPushed(2, kWait));
    EXPECT_NE(record.taken().at(1).first, std::this_thread::get_id());
  }
}

// A thread that defers for one notifier defers nothing of another: each notifier's pushes wait for
// that notifier's sendDeferred() only, whatever the thread does with the other one.
TEST(ChangeNotifierDeferralTest, AThreadsDeferralBelongsToOneNotifier) {
  SendRecord deferredRecord;
  SendRecord queuedRecord;
  ChangeNotifier deferring(deferredRecord.send(), realClock());
  ChangeNotifier queued(queuedRecord.send(), realClock());
  deferring.deferOnThisThread();
  deferring.push(3, ChangeNotice{0x31, "/a", "/", 0x01, 0}, 3);
  queued.push(4, ChangeNotice{0x41, "/b", "/", 0x01, 0}, 3);
  // The other notifier's push thread sends its push while this one's stays deferred.
  ASSERT_TRUE(queued.waitForPushed(1, kWait));
  EXPECT_NE(queuedRecord.taken().at(0).first, std::this_thread::get_id());
  EXPECT_EQ(deferring.pushedCount(), 0u);
  EXPECT_EQ(deferring.waiting(), 0u);
  // Ending the other's deferral (it has none) leaves this one's in place.
  queued.sendDeferred();
  EXPECT_EQ(deferring.pushedCount(), 0u);
  deferring.sendDeferred();
  EXPECT_EQ(deferring.pushedCount(), 1u);
  const auto sends = deferredRecord.taken();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].first, std::this_thread::get_id());
  EXPECT_EQ(sends[0].second, 0x31u);
}

// A notifier gone while a thread still deferred pushes for it, and another made in the very same
// storage: the thread's old deferral is not the new notifier's, so the new one sends none of the old
// pushes, only its own.
TEST(ChangeNotifierDeferralTest, ANotifierMadeWhereAnotherWasSendsNoneOfItsDeferredPushes) {
  SendRecord oldRecord;
  SendRecord newRecord;
  std::optional<ChangeNotifier> notifier;
  notifier.emplace(oldRecord.send(), realClock());
  const ChangeNotifier* const storage = &*notifier;
  notifier->deferOnThisThread();
  notifier->push(6, ChangeNotice{0x61, "/old", "/", 0x01, 0}, 3);
  notifier.reset();
  notifier.emplace(newRecord.send(), realClock());
  ASSERT_EQ(&*notifier, storage) << "the new notifier must live where the old one did";
  // No deferral of its own yet: what the thread deferred before is not sent by this one.
  notifier->sendDeferred();
  EXPECT_EQ(notifier->pushedCount(), 0u);
  notifier->deferOnThisThread();
  notifier->push(7, ChangeNotice{0x71, "/new", "/", 0x01, 0}, 3);
  notifier->sendDeferred();
  EXPECT_EQ(notifier->pushedCount(), 1u);
  const auto sends = newRecord.taken();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].second, 0x71u);
  EXPECT_TRUE(oldRecord.taken().empty());
}

// pushed() keeps the latest pushes only, however many went out; pushedCount() counts them all.
TEST(ChangeNotifierDeferralTest, PushedKeepsTheLatestPushesOnly) {
  SendRecord record;
  ChangeNotifier notifier(record.send(), realClock());
  ChangeNotifierOptions options;
  options.pushedKept = 3;
  notifier.setOptions(options);
  notifier.deferOnThisThread();
  for (uint32_t inode = 101; inode <= 105; ++inode) notifier.push(7, ChangeNotice{inode, "", "/", 0x02, 0}, 0);
  notifier.sendDeferred();
  EXPECT_EQ(notifier.pushedCount(), 5u);
  const std::vector<PushedNotice> kept = notifier.pushed();
  ASSERT_EQ(kept.size(), 3u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].packet.fields().u32(), 103 + i);
    EXPECT_EQ(kept[i].sessionId, 7u);
  }
}

// Pushes lost (a master that dies before they go out) reach no link, though they are made and
// recorded in order with no link; once the knob is off the next push goes out again.
TEST(ChangeNotifierDeferralTest, LostPushesReachNoLinkButAreRecorded) {
  SendRecord record;
  ChangeNotifier notifier(record.send(), realClock());
  ChangeNotifierOptions options;
  options.lose = true;
  notifier.setOptions(options);
  notifier.deferOnThisThread();
  notifier.push(8, ChangeNotice{0x81, "/lost-1", "/", 0x01, 0}, 3);
  notifier.pushRaw(9, TestbedPacket::make(4574, 0, WireWriter().u32(0x91)));
  notifier.sendDeferred();
  EXPECT_EQ(notifier.made(), 2u);
  EXPECT_EQ(notifier.pushedCount(), 2u);
  EXPECT_TRUE(record.taken().empty());
  const std::vector<PushedNotice> lost = notifier.pushed();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].sessionId, 8u);
  EXPECT_EQ(lost[0].packet.fields().u32(), 0x81u);
  EXPECT_EQ(lost[1].sessionId, 9u);
  EXPECT_EQ(lost[1].packet.type, 4574u);
  for (const PushedNotice& push : lost) EXPECT_EQ(push.links, 0u);
  options.lose = false;
  notifier.setOptions(options);
  notifier.push(10, ChangeNotice{0xA1, "/sent", "/", 0x01, 0}, 3);
  ASSERT_TRUE(notifier.waitForPushed(3, kWait));
  const auto sends = record.taken();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].second, 0xA1u);
}

// Pushes leave in the order they were made, whichever thread sends them: one another thread makes
// while this thread holds a deferred push waits in the queue until the deferred one went out.
// (Without the order the push thread sends the later push at once, mostly before the deferred one.)
TEST(ChangeNotifierDeferralTest, APushMadeAfterADeferredOneGoesOutAfterIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SendRecord record;
    ChangeNotifier notifier(record.send(), realClock());
    notifier.deferOnThisThread();
    notifier.push(5, ChangeNotice{0x11, "/a", "/", 0x01, 0}, 3);
    std::async(std::launch::async, [&] { notifier.push(5, ChangeNotice{0x22, "/b", "/", 0x01, 0}, 3); }).get();
    notifier.push(5, ChangeNotice{0x33, "/c", "/", 0x01, 0}, 3);  // behind the queued one: queued too
    notifier.sendDeferred();
    ASSERT_TRUE(notifier.waitForPushed(3, kWait));
    const auto sends = record.taken();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].second, 0x11u);
    EXPECT_EQ(sends[1].second, 0x22u);
    EXPECT_EQ(sends[2].second, 0x33u);
  }
}

// A change made by a request is notified from the request's thread behind its reply: the changer's
// own notice (subscribed with 0x04) comes after the reply, and the watcher's arrives too.
TEST_F(ChangeNotifierTest, ARequestsOwnNoticeFollowsItsReply) {
  start();
  RawSession changer(master_->port());
  RawSession watcher(master_->port());
  ASSERT_EQ(changer.subscribe(1, 0x43, 0x0F), 0);
  ASSERT_EQ(watcher.subscribe(1, 0x43, 0x0B), 0);
  const TestbedPacket created = changer.mknod(1, "mine");
  WireReader reply = created.fields();
  reply.u32();
  const uint32_t inode = reply.u32();
  EXPECT_EQ(changer.noticesSoFar(), 0u) << "a notice came before the reply";
  std::optional<TestbedPacket> own = changer.nextNotice();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->fields().u32(), inode);
  std::optional<TestbedPacket> seen = watcher.nextNotice();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->fields().u32(), inode);
  EXPECT_EQ(settledPushes().size(), 2u);
}

// The replies of a batch leave before the notices of its changes go to other sessions: with the
// watcher's link held by a write far larger than what the sockets hold, which the watcher does not
// read yet, the changer still gets its reply; the watcher's notice follows once it reads.
TEST_F(ChangeNotifierTest, ABatchsRepliesLeaveBeforeItsNoticesToOtherSessions) {
  start();
  RawSession watcher(master_->port());
  RawSession changer(master_->port());
  ASSERT_EQ(watcher.subscribe(1, 0x43, 0x0B), 0);
  constexpr uint32_t kBulkType = 4559;
  const TestbedPacket bulk(kBulkType, std::vector<uint8_t>(size_t{32} << 20, 0x5A));
  auto held = std::async(std::launch::async, [&] { return master_->sendToSession(watcher.id(), bulk); });
  // Should an assertion end the test before the watcher read the bulk, the watcher's socket is
  // drained on the way out (within a bound), so that the bulk's write ends and the future with it.
  struct DrainUnlessRead {
    std::future<size_t>& held;
    int fd;
    bool read = false;
    ~DrainUnlessRead() {
      if (read) return;
      std::vector<uint8_t> sink(size_t{1} << 16);
      const auto until = std::chrono::steady_clock::now() + 4 * kWait;
      while (held.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < until) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) > 0 && ::recv(fd, sink.data(), sink.size(), 0) <= 0) return;
      }
    }
  } closer{held, watcher.client().fd()};
  // Once the bulk's first bytes are there, its write holds the watcher's link until the watcher reads.
  pollfd started{watcher.client().fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, static_cast<int>(kWait.count())), 1);

  WireWriter fields;
  fields.u32(1).shortString("made").u8('f').u16(0644).u16(0).u32(0).u32(0).u32(0);
  WireWriter body;
  body.u32(77).raw(fields.bytes());
  changer.client().send(TestbedPacket::make(op::kMknod, 0, body));
  const std::optional<TestbedPacket> reply = changer.client().receive(kWait);
  ASSERT_TRUE(reply) << "the reply waited behind the notice to another session";
  EXPECT_EQ(reply->type, op::kMknod + 1);
  EXPECT_EQ(reply->messageId(), std::optional<uint32_t>(77));

  const std::optional<TestbedPacket> first = watcher.client().receive(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, kBulkType);
  closer.read = true;
  EXPECT_EQ(held.get(), 1u);
  const std::optional<TestbedPacket> notice = watcher.nextNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->type, kMetadataChangedType);
  WireReader created = reply->fields();
  created.u32();
  EXPECT_EQ(notice->fields().u32(), created.u32());
}

TEST_F(ChangeNotifierTest, AttributePacksIn47ByteFormCarryTheModelsFlags) {
  start();
  const uint32_t f = make(1, "f", 'f');
  RawSession session(master_->port());
  auto packOf = [&](const std::string& path) {
    const TestbedPacket reply = session.lookup(path);
    // message id, inode, then the pack; the name follows.
    const size_t start = reply.fieldOffset() + 8;
    return std::vector<uint8_t>(reply.data.begin() + start, reply.data.end() - 6);
  };
  EXPECT_EQ(packOf("/f").size(), 35u);
  EXPECT_EQ(packOf("/f")[0], 'f');
  MetadataReplyForms forms = handlers_->forms();
  forms.attributeFlags = true;
  handlers_->setForms(forms);
  std::vector<uint8_t> pack = packOf("/f");
  ASSERT_EQ(pack.size(), 47u);
  EXPECT_EQ(pack[0], 'f' | 0x80);
  EXPECT_EQ(std::vector<uint8_t>(pack.begin() + 1, pack.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(pack.end() - 8, pack.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_EQ(model().setxattr(f, "user.a", "v", 0), ns_status::kOk);
  pack = packOf("/f");
  EXPECT_EQ(std::vector<uint8_t>(pack.end() - 8, pack.end()), (std::vector<uint8_t>(8, 0)));
  NodeObjectLink link;
  ASSERT_EQ(model().createObjectLink(f, 0, {}, link), ns_status::kOk);
  ASSERT_EQ(model().makeStub(f), ns_status::kOk);
  pack = packOf("/f");
  EXPECT_EQ(std::vector<uint8_t>(pack.end() - 8, pack.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2}));
}

}  // namespace

}  // namespace qar::testbed
