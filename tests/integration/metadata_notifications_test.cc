// The master's change notifications end to end: a second session changes the tree on the test
// master, which notifies the session of the metadata service; the caches, counters, change log and
// consumer show what the service made of each notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "integration/master_client_fixture.h"
#include "integration/metadata_service_test_support.h"
#include "metadata/metadata_service.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace master_client_test;
using std::chrono::seconds;
using Notification = MetadataService::Notification;

constexpr uint16_t kAllEvents = 0x7F;
constexpr uint16_t kRootFlags = 0x09;  // what the mount always sets
constexpr uint16_t kShowPath = 0x02;
constexpr auto kRepeatDelay = seconds(1);
constexpr auto kPatience = seconds(10);

// The consumer of the dispatcher: keeps what it is handed.
class Consumer {
 public:
  void operator()(const Notification& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(n);
    changed_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return seen_.size() >= n; });
  }
  std::vector<Notification> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> seen_;
};

struct MetawatchCounters {
  uint64_t create, del, perm, length, moveFrom, moveTo, metafile, total;
  static MetawatchCounters now() {
    const MetadataServiceStatistics& s = MetadataService::statistics;
    return {s.metawatchCreate.load(), s.metawatchDelete.load(), s.metawatchPermChange.load(),
            s.metawatchLengthChange.load(), s.metawatchMoveFrom.load(), s.metawatchMoveTo.load(),
            s.metawatchMetafileChange.load(), s.metawatchTotal.load()};
  }
  MetawatchCounters operator-(const MetawatchCounters& o) const {
    return {create - o.create, del - o.del, perm - o.perm, length - o.length,
            moveFrom - o.moveFrom, moveTo - o.moveTo, metafile - o.metafile, total - o.total};
  }
  bool operator==(const MetawatchCounters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MetawatchCounters& c) {
  return out << "{C " << c.create << ", D " << c.del << ", P " << c.perm << ", L " << c.length << ", MF "
             << c.moveFrom << ", MT " << c.moveTo << ", W " << c.metafile << ", total " << c.total << "}";
}

// The lines of the change log without their time stamps (a date and a time).
std::vector<std::string> changeLines(const Oplog<char>& log) {
  std::vector<std::string> lines;
  const std::string tail = log.inMemoryTail();
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    const std::string line = tail.substr(start, end - start);
    const size_t blank = line.find(' ', line.find(' ') + 1);
    lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    start = end + 1;
  }
  return lines;
}

class MetadataNotificationsTest : public MasterClientFixture {
 protected:
  void TearDown() override {
    stopService();
    MasterClientFixture::TearDown();
  }

  void stopService() {
    routine_.reset();
    destroyMovingTheClock(service_, clock_, kRepeatDelay);
  }

  // A master whose notifications watch its namespace (packet version `version`), the tree
  // `prepare` makes in it, then the watched session: the service is built before the session
  // starts, and a routine run after every registration subscribes for the root, as the mount does.
  void startWatched(uint32_t version, uint16_t rootFlags, const std::function<void()>& prepare = {}) {
    startMaster(kTestbedProtocolVersion, [](Configuration& c) {
      useProductCacheLifetimes(c);
      c.metawatchRepeatDelay = kRepeatDelay;
    });
    master_->notifications().watch(handlers_->sharedModel());
    ChangeNotifierOptions notices;
    notices.version = version;
    master_->notifications().setOptions(notices);
    if (prepare) prepare();
    clients_.push_back(std::make_unique<MasterClient>([] {}, clientOptions()));
    watched_ = clients_.back().get();
    changes_ = std::make_unique<Oplog<char>>(1 << 16);
    changes_->enableInMemoryOplog();
    service_ = std::make_unique<MetadataService>(dataService_, *watched_, replayLog_, *changes_, metadataServiceOptions(*configuration_), clock_);
    service_->setMetadataChangeHandler([this](const Notification& n) { consumer_(n); });
    routine_ = std::make_unique<ElementEraserGuard<MasterConnection::RoutineList>>(
        service_->addPostRegisterRoutine([this, rootFlags](Socket& socket, QarVersion) {
          service_->subscribeForChangesInRoot(socket, kAllEvents, rootFlags);
        }));
    watched_->initializeSession();
  }

  // The subscriptions the test master holds for a session, by node.
  std::vector<uint32_t> subscribedNodes(uint32_t session) {
    std::vector<uint32_t> nodes;
    for (const NodeSubscription& s : ns().subscriptions()) {
      if (s.sessionId == session) nodes.push_back(s.inode);
    }
    return nodes;
  }

  // Whether a getattr of `path` reached the master; its status (0 when it succeeded).
  std::pair<bool, QarStatus> probe(const std::string& path) {
    const size_t before = count(op::kLookupPath);
    QarStatus status = kOk;
    try {
      service_->getattr(kCaller, path);
    } catch (const QarError& e) {
      status = e.status();
    }
    return {count(op::kLookupPath) != before, status};
  }

  uint32_t inodeOf(const std::string& path) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().lookup(1, path, false, inode), ns_status::kOk);
    return inode;
  }

  ManualClock clock_;
  NoDataService dataService_;
  ReplayLog replayLog_;
  std::unique_ptr<Oplog<char>> changes_;
  Consumer consumer_;
  MasterClient* watched_ = nullptr;
  std::unique_ptr<MetadataService> service_;
  std::unique_ptr<ElementEraserGuard<MasterConnection::RoutineList>> routine_;
};

TEST_F(MetadataNotificationsTest, EveryVersionWithAndWithoutPathsInvalidatesWhatItNames) {
  struct Case {
    uint32_t version;
    bool showPath;
    bool changedPathSent;  // the entry's own path arrives
    bool dirPathSent;
  };
  const Case cases[] = {
      {0, false, false, false},
      {0, true, false, false},
      {1, false, false, false},
      {1, true, true, false},
      {2, false, false, true},
      {2, true, true, true},
      {3, false, false, true},
      {3, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.showPath ? " with paths" : " without paths"));
    stopService();
    stopAll();
    consumer_.clear();
    uint32_t d = 0, x = 0, e = 0;
    startWatched(c.version, kRootFlags | (c.showPath ? kShowPath : 0), [&] {
      ASSERT_EQ(ns().create(1, "d", 'd', 0755, kUid, kGid, d), ns_status::kOk);
      ASSERT_EQ(ns().create(d, "x", 'f', 0644, kUid, kGid, x), ns_status::kOk);
      ASSERT_EQ(ns().create(1, "e", 'f', 0644, kUid, kGid, e), ns_status::kOk);
    });
    ASSERT_EQ(subscribedNodes(watched_->currentSessionId()), std::vector<uint32_t>{1});
    // Cached: /d, /d/x, /e, and "no /d/y".
    for (const char* path : {"/d", "/d/x", "/e"}) ASSERT_EQ(probe(path), std::make_pair(true, kOk));
    ASSERT_EQ(probe("/d/y"), std::make_pair(true, kNoSuchFileOrDirectory));
    const MetawatchCounters before = MetawatchCounters::now();

    // A second session changes /d/x's mode (P), then creates /d/y (C).
    MasterClient& other = connect();
    other.setattr(kCaller, x, 0x02, 0600, 0, 0, 0, 0, kClientSugidClearMode);
    const uint32_t y = other.mknod(kCaller, d, "y", 0644, 0, QarFileType::kFile, 0).inode;
    ASSERT_TRUE(consumer_.waitFor(2));

    // P on /d/x drops it whichever paths came: every version names the node.
    EXPECT_EQ(probe("/d/x").first, true);
    // C drops the negative /d/y through its own path or as a negative child of /d.
    EXPECT_EQ(probe("/d/y"), (c.changedPathSent || c.dirPathSent ? std::make_pair(true, kOk)
                                                                 : std::make_pair(false, kNoSuchFileOrDirectory)));
    EXPECT_EQ(probe("/d").first, c.dirPathSent && !c.changedPathSent);
    EXPECT_EQ(probe("/e").first, false);

    EXPECT_EQ(MetawatchCounters::now() - before, (MetawatchCounters{1, 0, 1, 0, 0, 0, 0, 2}));
    const std::string xPath = c.changedPathSent ? "/d/x" : "";
    const std::string yPath = c.changedPathSent ? "/d/y" : "";
    EXPECT_EQ(changeLines(*changes_), (std::vector<std::string>{std::to_string(x) + " P " + xPath,
                                                                std::to_string(y) + " C " + yPath}));

    // Each notification once; a directory's newest one again after the repeat delay.
    clock_.advance(kRepeatDelay);
    const size_t expected = c.dirPathSent ? 3 : 2;
    ASSERT_TRUE(consumer_.waitFor(expected));
    const std::vector<Notification> seen = consumer_.seen();
    ASSERT_EQ(seen.size(), expected);
    EXPECT_EQ(seen[0].inode, x);
    EXPECT_EQ(seen[0].events, 0x04);
    EXPECT_EQ(seen[0].changedPath, xPath);
    EXPECT_EQ(seen[0].dirPath, c.dirPathSent ? "/d" : "");
    EXPECT_EQ(seen[1].inode, y);
    EXPECT_EQ(seen[1].events, 0x01);
    if (c.dirPathSent) {
      EXPECT_EQ(seen[2].inode, y);
      EXPECT_EQ(seen[2].events, 0x01);
    }
  }
}

TEST_F(MetadataNotificationsTest, FlagBitZeroLeavesTheCachesAlone) {
  uint32_t f = 0;
  startWatched(3, kRootFlags | kShowPath,
               [&] { ASSERT_EQ(ns().create(1, "f", 'f', 0644, kUid, kGid, f), ns_status::kOk); });
  ChangeNotifierOptions notices = master_->notifications().options();
  notices.flags = 0x01;
  master_->notifications().setOptions(notices);
  ASSERT_EQ(probe("/f"), std::make_pair(true, kOk));
  const MetawatchCounters before = MetawatchCounters::now();

  ASSERT_EQ(ns().setattr(f, 0x02, 0600, 0, 0, 0, 0), ns_status::kOk);  // the test, as another client
  ASSERT_TRUE(consumer_.waitFor(1));
  EXPECT_EQ(probe("/f").first, false);
  EXPECT_EQ(MetawatchCounters::now() - before, (MetawatchCounters{0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(consumer_.seen().at(0).flags, 0x01u);
  EXPECT_EQ(changeLines(*changes_).back(), std::to_string(f) + " P /f");
}

TEST_F(MetadataNotificationsTest, MalformedAndUnknownPacketsApplyNothing) {
  uint32_t f = 0;
  startWatched(3, kRootFlags | kShowPath,
               [&] { ASSERT_EQ(ns().create(1, "f", 'f', 0644, kUid, kGid, f), ns_status::kOk); });
  ASSERT_EQ(probe("/f"), std::make_pair(true, kOk));
  const uint32_t session = watched_->currentSessionId();
  const MetawatchCounters before = MetawatchCounters::now();
  ChangeNotifier& notifier = master_->notifications();
  const ChangeNotice dropF{f, "/f", "/", 0x02, 0};

  // A version this client cannot read is dropped and the link stays; a valid one after it (about a
  // node the client does not hold) shows that it was read past.
  notifier.push(session, dropF, 4);
  notifier.push(session, {f + 1000, "/g", "/", 0x04, 0}, 3);
  ASSERT_TRUE(consumer_.waitFor(1));
  EXPECT_EQ(consumer_.seen().size(), 1u);
  EXPECT_EQ(consumer_.seen()[0].changedPath, "/g");
  EXPECT_EQ(probe("/f").first, false);

  // Bytes left over after the fields of version 1: the link goes, nothing is applied.
  TestbedPacket longer = encodeChangeNotice(dropF, 1);
  longer.data.push_back(0);
  notifier.pushRaw(session, longer);
  auto sessionLink = [&](bool open) {
    return master_->waitForConnections(
        [&](const std::vector<ConnectionSnapshot>& connections) {
          for (const ConnectionSnapshot& connection : connections) {
            if (connection.sessionId == session && connection.open == open) return true;
          }
          return false;
        },
        kPatience);
  };
  ASSERT_TRUE(sessionLink(false));
  EXPECT_EQ(MetawatchCounters::now() - before, (MetawatchCounters{0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(changeLines(*changes_).size(), 1u);
  EXPECT_EQ(probe("/f").first, false);
  // The session comes back (reclaimed, so its subscription is kept) and hears the next change.
  ASSERT_TRUE(sessionLink(true));
  ASSERT_EQ(ns().unlink(1, "f", false), ns_status::kOk);
  ASSERT_TRUE(consumer_.waitFor(2));
  EXPECT_EQ(consumer_.seen()[1].events, 0x02);
  EXPECT_EQ(watched_->currentSessionId(), session);
}

TEST_F(MetadataNotificationsTest, NewSessionAfterARefusedReclaimSubscribesAgainInAscendingOrder) {
  uint32_t a = 0, b = 0, gone = 0;
  startWatched(3, kRootFlags, [&] {
    ASSERT_EQ(ns().create(1, "a", 'd', 0755, kUid, kGid, a), ns_status::kOk);
    ASSERT_EQ(ns().create(1, "b", 'd', 0755, kUid, kGid, b), ns_status::kOk);
    ASSERT_EQ(ns().create(1, "gone", 'd', 0755, kUid, kGid, gone), ns_status::kOk);
  });
  // Recorded in the order b, a; a withdrawn one is not sent again.
  service_->subscribeForChanges(b, 0x02, 0x08);
  service_->subscribeForChanges(gone, 0x02, 0x08);
  service_->subscribeForChanges(a, 0x01, 0x08);
  service_->unsubscribeFromChanges(gone);
  const uint32_t first = watched_->currentSessionId();
  EXPECT_EQ(subscribedNodes(first), (std::vector<uint32_t>{1, b, a}));

  const size_t subscribesBefore = count(op::kSubscribe);
  master_->script().addForVersion(testbed_type::kRegisterClient, 3, ScriptAction::withStatus(35));
  master_->closeAllConnections();
  ASSERT_TRUE(watched_->waitForConnectionState(
      [&] { return watched_->currentSessionId() != first && watched_->currentSessionId() != 0; },
      std::chrono::steady_clock::now() + kPatience));
  const uint32_t second = watched_->currentSessionId();
  ASSERT_TRUE(master_->log().waitForCount(op::kSubscribe, subscribesBefore + 3, kPatience));

  std::vector<uint32_t> sent;
  const std::vector<LoggedPacket> subscribes = master_->log().ofType(op::kSubscribe);
  for (size_t i = subscribesBefore; i < subscribes.size(); ++i) {
    WireReader in = subscribes[i].packet.fields();
    in.u32();
    sent.push_back(in.u32());
  }
  std::vector<uint32_t> recorded;
  for (uint32_t node : sent) {
    if (node != 1) recorded.push_back(node);
  }
  EXPECT_EQ(recorded, (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(sent.size(), 3u);
  std::vector<uint32_t> now = subscribedNodes(second);
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<uint32_t>{1, a, b}));
}

}  // namespace

}  // namespace qar
