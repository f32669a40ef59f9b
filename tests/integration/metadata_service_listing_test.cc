// MetadataService against the test master: what a listing and a creation bring serves the stats that
// follow them, until a change drops it, and a change racing them leaves nothing stale.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "integration/metadata_service_fixture.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {

namespace metadata_service_test {

namespace op = testbed::op;

class MetadataServiceListingTest : public MetadataServiceFixture {
 protected:
  void setLength(uint32_t inode, uint64_t length) {
    uint32_t lockId = 0;
    uint64_t oldLength = 0;
    ns().truncate(inode, length, oldLength, lockId);
    ns().truncateEnd(inode, length, lockId);
  }

  static MetadataService::Notification notification(uint32_t inode, const std::string& dirPath,
                                                    const std::string& changedPath, uint16_t events) {
    MetadataService::Notification n;
    n.inode = inode;
    n.dirPath = dirPath;
    n.changedPath = changedPath;
    n.events = events;
    return n;
  }

  // Routes `request` through the master's own handlers behind a gate: the reply is made when the
  // request arrives and sent when the gate opens (bounded, so that a failed test cannot hold the
  // master's thread). Returns the gate's arrival and release.
  struct Gate {
    std::promise<void> arrived;
    std::promise<void> release;
  };
  std::shared_ptr<Gate> holdReplies(uint32_t request) {
    auto real = std::make_shared<testbed::OperationTable>();
    installMetadataHandlers(*real, std::shared_ptr<testbed::TestNamespace>(std::shared_ptr<void>(), &ns()));
    auto gate = std::make_shared<Gate>();
    std::shared_future<void> released = gate->release.get_future().share();
    master_->operations().set(request, [real, gate, released](const testbed::OperationRequest& r) {
      std::vector<TestbedPacket> replies;
      real->answer(r, replies);
      gate->arrived.set_value();
      released.wait_for(10s);
      return replies;
    });
    realHandlers_.push_back(real);
    return gate;
  }

  // What a getattr of `path` answers: kOk or the status it threw.
  QarStatus statusOf(const std::string& path) {
    try {
      service_->getattr(kCaller, path);
      return kOk;
    } catch (const QarError& error) {
      return error.status();
    }
  }

  uint32_t inodeAtMaster(const std::string& directory, const std::string& name) {
    uint32_t parent = 0;
    uint32_t inode = 0;
    EXPECT_EQ(ns().lookup(1, directory, false, parent), testbed::ns_status::kOk);
    EXPECT_EQ(ns().lookup(parent, name, false, inode), testbed::ns_status::kOk);
    return inode;
  }

  // A name made elsewhere in the listed `directory` reads as absent until the change notice of its
  // creation comes; then it is found.
  void expectANoticeRevealsANameMadeElsewhere(const std::string& directory) {
    const uint32_t late = make(directory + "/late");
    EXPECT_EQ(statusOf(directory + "/late"), kNoSuchFileOrDirectory);
    service_->handleMetadataChangeNotification(notification(late, directory, "", 0x01));
    EXPECT_EQ(service_->getattr(kCaller, directory + "/late").inode, late);
  }

  // The body of ANameMadeElsewhereIsFoundOnceTheListingRunsOutOrIsDropped for one way of listing.
  void checkANameMadeElsewhereIsFound(bool madeHere);

  // Sends the listings held back on replyClock_ on every way out of a test, so that a failed
  // assertion does not leave a listing's caller waiting.
  struct SendsHeldListings {
    ManualClock& clock;
    ~SendsHeldListings() { clock.advance(1s); }
  };

  // The master reads replyClock_, which dies before the fixture's members.
  ~MetadataServiceListingTest() override { master_.reset(); }

  std::vector<std::shared_ptr<testbed::OperationTable>> realHandlers_;
  // The master's clock in tests that hold a reply back with a delay.
  ManualClock replyClock_;
};

// Every stat of a listed entry is answered by the listing until a change drops that entry; a listing
// made after the change serves them again.
TEST_F(MetadataServiceListingTest, AListingAnswersTheStatsOfItsEntriesUntilAChangeDropsThem) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&, uint32_t a, uint32_t b)> change;
    size_t lookupsOfA;
    size_t lookupsOfB;
  };
  const Case cases[] = {
      {"a local change of a", [](MetadataService& s, uint32_t, uint32_t) { s.invalidateCaches("/d/a"); }, 1, 0},
      {"a notified change of b's node",
       [](MetadataService& s, uint32_t, uint32_t b) { s.handleMetadataChangeNotification(notification(b, "/d", "", 0x04)); },
       0, 1},
      {"a notified change of a by its path",
       [](MetadataService& s, uint32_t a, uint32_t) {
         s.handleMetadataChangeNotification(notification(a, "/d", "/d/a", 0x08));
       },
       1, 0},
      {"a deletion notified in the directory",
       [](MetadataService& s, uint32_t, uint32_t) { s.handleMetadataChangeNotification(notification(99, "/d", "", 0x02)); },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    const uint32_t a = make("/d/a", 'f', 100);
    const uint32_t b = make("/d/b", 'f', 200);
    make("/d/s", 'd');
    const size_t listings = requests(op::kGetDir);
    service_->readDir(kCaller, "/d");
    EXPECT_EQ(requests(op::kGetDir), listings + 1);
    for (const char* path : {"/d/a", "/d/b", "/d/s"}) EXPECT_EQ(lookupsFor(path), 0u) << path;
    EXPECT_EQ(service_->getattr(kCaller, "/d/a").inode, a);
    EXPECT_EQ(service_->getattr(kCaller, "/d/b").attributes.length, 200u);

    c.change(*service_, a, b);
    EXPECT_EQ(lookupsFor("/d/a"), c.lookupsOfA);
    EXPECT_EQ(lookupsFor("/d/b"), c.lookupsOfB);

    c.change(*service_, a, b);
    service_->readDir(kCaller, "/d");
    for (const char* path : {"/d/a", "/d/b", "/d/s"}) EXPECT_EQ(lookupsFor(path), 0u) << path;
    TearDown();
  }
}

// A change made and reported while a listing's reply is on its way: the listing's older attributes
// of the changed entry are refused, and the next stat asks the master.
TEST_F(MetadataServiceListingTest, AChangeRacingAListingLeavesNothingStale) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&, uint32_t a)> report;
  };
  const Case cases[] = {
      {"a notification of the node",
       [](MetadataService& s, uint32_t a) { s.handleMetadataChangeNotification(notification(a, "/d", "", 0x08)); }},
      {"a notification of the path alone",
       [](MetadataService& s, uint32_t) { s.handleMetadataChangeNotification(notification(0, "/d", "/d/a", 0x08)); }},
      {"a local invalidation", [](MetadataService& s, uint32_t) { s.invalidateCaches("/d/a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    const uint32_t a = make("/d/a", 'f', 100);
    service_->getattr(kCaller, "/d");
    std::shared_ptr<Gate> gate = holdReplies(op::kGetDir);
    auto listing = std::async(std::launch::async, [&] { return service_->readDir(kCaller, "/d"); });
    ASSERT_EQ(gate->arrived.get_future().wait_for(10s), std::future_status::ready);
    setLength(a, 777);
    c.report(*service_, a);
    gate->release.set_value();
    const std::vector<QarDirEntry> entries = listing.get();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].attributes.length, 100u);  // what the master had when it listed
    EXPECT_EQ(lookupsFor("/d/a"), 1u);
    EXPECT_EQ(service_->getattr(kCaller, "/d/a").attributes.length, 777u);
    TearDown();
  }
}

// Files made one after another in one directory resolve it once; each stat that follows a creation is
// answered by it, while the directory's own attributes are asked for again. Without an attribute
// lifetime every call reaches the master.
TEST_F(MetadataServiceListingTest, CreationsInADirectoryResolveItOnceAndAnswerTheStatsThatFollow) {
  for (const bool cacheOn : {true, false}) {
    SCOPED_TRACE(cacheOn);
    startService([&](Configuration& c) {
      if (!cacheOn) c.fileAttributesCacheTimeout = 0s;
    });
    make("/d", 'd');
    service_->getattr(kCaller, "/d");
    const size_t lookups = requests(op::kLookupPath);
    const size_t creations = requests(op::kMknod);
    for (const char* path : {"/d/n0", "/d/n1", "/d/n2"})
      service_->mknod(kCaller, path, 0644, 022, QarFileType::kFile, 0);
    EXPECT_EQ(requests(op::kMknod), creations + 3);
    EXPECT_EQ(requests(op::kLookupPath), lookups + (cacheOn ? 0 : 3));
    for (const char* path : {"/d/n0", "/d/n1", "/d/n2"}) {
      EXPECT_EQ(lookupsFor(path), cacheOn ? 0u : 1u) << path;
      uint32_t parent = 0;
      uint32_t inode = 0;
      ASSERT_EQ(ns().lookup(1, "d", false, parent), testbed::ns_status::kOk);
      ASSERT_EQ(ns().lookup(parent, std::string(path).substr(3), false, inode), testbed::ns_status::kOk);
      EXPECT_EQ(service_->getattr(kCaller, path).inode, inode);
    }
    EXPECT_EQ(lookupsFor("/d"), 1u);
    TearDown();
  }
}

// The directory's node stays known through creations in it only until a change of its own: then the
// next creation resolves it at the master.
TEST_F(MetadataServiceListingTest, AChangedDirectoryIsResolvedAgainByTheNextCreation) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&, uint32_t d)> change;
  };
  const Case cases[] = {
      {"its removal notified by path",
       [](MetadataService& s, uint32_t d) { s.handleMetadataChangeNotification(notification(d, "/", "/d", 0x02)); }},
      {"a change of its node notified",
       [](MetadataService& s, uint32_t d) { s.handleMetadataChangeNotification(notification(d, "/", "", 0x04)); }},
      {"a local invalidation", [](MetadataService& s, uint32_t) { s.invalidateCaches("/d"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    const uint32_t d = make("/d", 'd');
    service_->mknod(kCaller, "/d/first", 0644, 022, QarFileType::kFile, 0);
    c.change(*service_, d);
    const size_t lookups = requests(op::kLookupPath);
    service_->mknod(kCaller, "/d/second", 0644, 022, QarFileType::kFile, 0);
    EXPECT_EQ(requests(op::kLookupPath), lookups + 1);
    TearDown();
  }
}

// A directory the master listed knows all its names: an absent one is answered without the master,
// before and after creations of this client in it, while the names it holds are found.
TEST_F(MetadataServiceListingTest, AListedDirectoryAnswersItsAbsentNamesWithoutTheMaster) {
  startService();
  const uint32_t a = make("/d/a", 'f', 300);
  service_->readDir(kCaller, "/d");
  const size_t lookups = requests(op::kLookupPath);
  const size_t creations = requests(op::kMknod);
  EXPECT_EQ(statusOf("/d/x"), kNoSuchFileOrDirectory);
  EXPECT_EQ(statusOf("/d/x"), kNoSuchFileOrDirectory);
  service_->mknod(kCaller, "/d/x", 0644, 022, QarFileType::kFile, 0);
  EXPECT_EQ(statusOf("/d/y"), kNoSuchFileOrDirectory);
  service_->mknod(kCaller, "/d/y", 0644, 022, QarFileType::kFile, 0);
  EXPECT_EQ(statusOf("/d/z"), kNoSuchFileOrDirectory);
  EXPECT_EQ(service_->getattr(kCaller, "/d/x").inode, inodeAtMaster("d", "x"));
  EXPECT_EQ(service_->getattr(kCaller, "/d/y").inode, inodeAtMaster("d", "y"));
  EXPECT_EQ(service_->getattr(kCaller, "/d/a").inode, a);
  EXPECT_EQ(requests(op::kMknod), creations + 2);
  EXPECT_EQ(requests(op::kLookupPath), lookups);
}

// Without change notices nothing would tell of a name made elsewhere in a listed directory: the
// listing answers no absent name, the master does, and a name made elsewhere is found at once. So it
// is when notices are off, and when they are on but the master is too old to send them.
TEST_F(MetadataServiceListingTest, WithoutChangeNoticesAListingAnswersNoAbsentName) {
  const struct {
    const char* what;
    bool metawatch;
    TestbedVersion version;
  } cases[] = {
      {"notices off", false, kTestbedProtocolVersion},
      {"a master without notices", true, TestbedVersion{2, 10, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startService([&](Configuration& conf) { conf.metawatchEnabled = c.metawatch; }, c.version);
    make("/d/a", 'f', 300);
    service_->readDir(kCaller, "/d");
    const size_t lookups = requests(op::kLookupPath);
    EXPECT_EQ(statusOf("/d/x"), kNoSuchFileOrDirectory);
    EXPECT_EQ(requests(op::kLookupPath), lookups + 1);
    const uint32_t y = make("/d/y");
    EXPECT_EQ(statusOf("/d/y"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/y").inode, y);
    destroyService();
  }
}

// Notices stop with the session that subscribed for them, and those sent while the master link was
// down are lost: a name made elsewhere then is found on the new session, whose master is too old to
// give a subscription (its listings then answer no absent name), and on the reclaimed one, which
// takes the root's subscription again (a new listing answers again).
TEST_F(MetadataServiceListingTest, AListingAnswersNoAbsentNameAfterTheLinkWasLost) {
  const struct {
    const char* what;
    bool newSessionOnAnOlderMaster;
  } cases[] = {
      {"a new session with an older master", true},
      {"the session reclaimed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startService();
    // New sessions and reclaimed ones apart, so that the reclaim case shows a reclaim. Each runs
    // after the service's routines of its kind, which were added before it.
    test_deadline::EventCount registered, reclaimed;
    std::vector<ElementEraserGuard<MasterConnection::RoutineList>> routines;
    for (const auto role : {MasterConnection::kPostRegister, MasterConnection::kPostReconnect}) {
      test_deadline::EventCount& count = role == MasterConnection::kPostRegister ? registered : reclaimed;
      routines.push_back(client_->addRoutine(role, [&count](Socket&, QarVersion) { count.add(); }));
      routines.back().enable();
    }
    make("/d/a", 'f', 300);
    service_->readDir(kCaller, "/d");
    EXPECT_EQ(lookupsFor("/d/w"), 0u) << "the listing does not answer";
    // Counted by the master the session ends with.
    const size_t subscriptions = c.newSessionOnAnOlderMaster ? 0 : requests(op::kSubscribe);
    if (c.newSessionOnAnOlderMaster) {
      TestMasterOptions options;
      options.version = TestbedVersion{2, 10, 1};
      options.heartbeatPeriod = 500ms;
      options.port = master_->port();
      options.clock = masterClock_;
      master_->stop();
      master_ = std::make_unique<TestMaster>(options);
      handlers_ = installMetadataHandlers(*master_);
      master_->start();
      make("/d/a", 'f', 300);
    } else {
      master_->closeAllConnections();
    }
    const uint32_t x = make("/d/x");
    ASSERT_TRUE((c.newSessionOnAnOlderMaster ? registered : reclaimed).waitForAtLeast(1, 10s));
    EXPECT_EQ(statusOf("/d/x"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/x").inode, x);
    EXPECT_EQ(requests(op::kSubscribe) - subscriptions, c.newSessionOnAnOlderMaster ? 0u : 1u);
    service_->readDir(kCaller, "/d");
    EXPECT_EQ(lookupsFor("/d/v"), c.newSessionOnAnOlderMaster ? 1u : 0u);
    routines.clear();
    TearDown();
  }
}

// No change notice reaches this session here, as when one is still on its way: a name made
// elsewhere in a directory this client made, or made after a creation of its own in it, is found,
// since nothing here ever saw the directory's names: the first name it does not know lists the
// directory at the master.
TEST_F(MetadataServiceListingTest, ADirectoryMadeHereAsksTheMasterForNamesItNeverSaw) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&)> before;
  };
  const Case cases[] = {
      {"right after its creation", [](MetadataService&) {}},
      {"after a creation here in it",
       [](MetadataService& s) { s.mknod(kCaller, "/d/mine", 0644, 022, QarFileType::kFile, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    service_->mkdir(kCaller, "/d", 0755, 022, false);
    c.before(*service_);
    const uint32_t opened = make("/d/opened");
    const size_t asked = requests(op::kLookupPath) + requests(op::kGetDir);
    EXPECT_EQ(statusOf("/d/opened"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/opened").inode, opened);
    EXPECT_EQ(requests(op::kLookupPath) + requests(op::kGetDir), asked + 1);
    TearDown();
  }
}

// A program filling a directory it just made: the kernel looks each new name up before creating it.
// The first unknown name lists the directory (one request, as its lookup would be), and then each
// creation costs the master its creation alone, its stat nothing. Without a lifetime, and once the
// directory was made longer ago than a negative entry lives, every name is looked up.
TEST_F(MetadataServiceListingTest, CreationsInADirectoryMadeHereCostOneRequestEach) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> tune;
    std::chrono::seconds age;
    size_t listings;
    // Asked of the master (lookups and listings) by the three lookups of the new names.
    size_t askedForNames;
  };
  const Case cases[] = {
      {"made just now", {}, 0s, 1, 1},
      {"made as long ago as a negative entry lives", {}, 10s, 0, 3},
      {"no negative lookup lifetime", [](Configuration& c) { c.negativeLookupCacheTimeout = 0s; }, 0s, 0, 3},
      {"no attribute lifetime", [](Configuration& c) { c.fileAttributesCacheTimeout = 0s; }, 0s, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService(c.tune);
    service_->mkdir(kCaller, "/d", 0755, 022, false);
    clock_.advance(c.age);
    const size_t listings = requests(op::kGetDir);
    const size_t creations = requests(op::kMknod);
    size_t askedForNames = 0;
    for (const char* path : {"/d/n0", "/d/n1", "/d/n2"}) {
      const size_t before = requests(op::kLookupPath) + requests(op::kGetDir);
      EXPECT_EQ(statusOf(path), kNoSuchFileOrDirectory) << path;
      askedForNames += requests(op::kLookupPath) + requests(op::kGetDir) - before;
      service_->mknod(kCaller, path, 0644, 022, QarFileType::kFile, 0);
    }
    EXPECT_EQ(askedForNames, c.askedForNames);
    EXPECT_EQ(requests(op::kGetDir), listings + c.listings);
    EXPECT_EQ(requests(op::kMknod), creations + 3);
    if (c.listings != 0) {
      for (const char* name : {"n0", "n1", "n2"}) {
        EXPECT_EQ(lookupsFor(std::string("/d/") + name), 0u) << name;
        EXPECT_EQ(service_->getattr(kCaller, std::string("/d/") + name).inode, inodeAtMaster("d", name)) << name;
      }
      EXPECT_EQ(lookupsFor("/d/n3"), 0u);
      EXPECT_EQ(requests(op::kGetDir), listings + 1);
    }
    TearDown();
  }
}

// A directory made here that is then removed or moved away, itself or with an ancestor, no longer
// counts as made here: a directory another client makes at its old path may hold many names, and a
// name looked up in it is asked for alone rather than by listing the whole directory.
TEST_F(MetadataServiceListingTest, ADirectoryMadeHereThatWasRemovedOrMovedIsNotListedForAName) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&)> madeAndGone;
  };
  const Case cases[] = {
      {"removed",
       [](MetadataService& s) {
         s.mkdir(kCaller, "/p", 0755, 022, false);
         s.mkdir(kCaller, "/p/d", 0755, 022, false);
         s.rmdir(kCaller, "/p/d");
       }},
      {"moved away",
       [](MetadataService& s) {
         s.mkdir(kCaller, "/p", 0755, 022, false);
         s.mkdir(kCaller, "/p/d", 0755, 022, false);
         s.rename(kCaller, "/p/d", "/p/e");
       }},
      {"its parent moved away",
       [](MetadataService& s) {
         s.mkdir(kCaller, "/p", 0755, 022, false);
         s.mkdir(kCaller, "/p/d", 0755, 022, false);
         s.rename(kCaller, "/p", "/q");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    c.madeAndGone(*service_);
    const uint32_t other = make("/p/d/other");
    const size_t listings = requests(op::kGetDir);
    const size_t lookups = requests(op::kLookupPath);
    EXPECT_EQ(statusOf("/p/d/absent"), kNoSuchFileOrDirectory);
    EXPECT_EQ(requests(op::kGetDir), listings);
    EXPECT_EQ(requests(op::kLookupPath), lookups + 1);
    EXPECT_EQ(service_->getattr(kCaller, "/p/d/other").inode, other);
    TearDown();
  }
}

// The kernel looks a directory up again once its entry time-out has passed, in the middle of a
// program filling it: that refresh of the directory's attributes (here and of its parent) leaves the
// listing answering the names that follow. A directory found naming another node at the refresh
// (removed and made again elsewhere) ends it: its names are asked for again.
TEST_F(MetadataServiceListingTest, ARefreshOfTheListedDirectoryKeepsTheListingUnlessItsNodeChanged) {
  struct Case {
    const char* name;
    bool replacedElsewhere;
  };
  for (const Case c : {Case{"the same directory", false}, Case{"another directory at the path", true}}) {
    SCOPED_TRACE(c.name);
    startService();
    service_->mkdir(kCaller, "/p", 0755, 022, false);
    const uint32_t made = service_->mkdir(kCaller, "/p/d", 0755, 022, false).inode;
    EXPECT_EQ(statusOf("/p/d/n0"), kNoSuchFileOrDirectory);
    service_->mknod(kCaller, "/p/d/n0", 0644, 022, QarFileType::kFile, 0);
    uint32_t expected = made;
    if (c.replacedElsewhere) {
      uint32_t parent = 0;
      ASSERT_EQ(ns().lookup(1, "p", false, parent), testbed::ns_status::kOk);
      ASSERT_EQ(ns().unlink(made, "n0", false), testbed::ns_status::kOk);
      ASSERT_EQ(ns().rmdir(parent, "d", false), testbed::ns_status::kOk);
      expected = make("/p/d/n1");
    }
    uint32_t p = 0;
    ASSERT_EQ(ns().lookup(1, "p", false, p), testbed::ns_status::kOk);
    // As the kernel asks once its entries of both ran out: creations here made both stale. One
    // request each (the second may be the listing of "/p", made here and never listed).
    auto asked = [&] { return requests(op::kLookupPath) + requests(op::kGetDir); };
    const size_t before = asked();
    EXPECT_EQ(service_->getattr(kCaller, "/p").inode, p);
    EXPECT_EQ(service_->getattr(kCaller, "/p/d").inode, c.replacedElsewhere ? inodeAtMaster("p", "d") : made);
    EXPECT_EQ(asked(), before + 2);
    EXPECT_EQ(statusOf("/p/d/n1"), c.replacedElsewhere ? kOk : kNoSuchFileOrDirectory);
    EXPECT_EQ(asked(), before + 2 + (c.replacedElsewhere ? 1 : 0));
    if (c.replacedElsewhere) {
      EXPECT_EQ(service_->getattr(kCaller, "/p/d/n1").inode, expected);
    } else {
      service_->mknod(kCaller, "/p/d/n1", 0644, 022, QarFileType::kFile, 0);
      EXPECT_EQ(statusOf("/p/d/n2"), kNoSuchFileOrDirectory);
      EXPECT_EQ(asked(), before + 2);
      // The kept listing still gives way to a change notice: a name made elsewhere is then found.
      expectANoticeRevealsANameMadeElsewhere("/p/d");
    }
    TearDown();
  }
}

// A name made in a directory changes the directory's attributes, not the names below its
// subdirectories: their listings keep answering the absent names that follow, and every name made
// here, whatever kind of node, joins its own directory's listing. A name made elsewhere in a listed
// subdirectory is found once a change notice drops the listings.
TEST_F(MetadataServiceListingTest, ANameMadeInADirectoryKeepsTheListingsBelowIt) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&)> make;  // makes "/a/new"
    // The lookups of the stats of "/a/new" and "/a/sub/x" that follow: a link's entry is dropped,
    // and a hard link changes the link count of its target.
    size_t lookups;
  };
  const Case cases[] = {
      {"a file", [](MetadataService& s) { s.mknod(kCaller, "/a/new", 0644, 022, QarFileType::kFile, 0); }, 0},
      {"a directory", [](MetadataService& s) { s.mkdir(kCaller, "/a/new", 0755, 022, false); }, 0},
      {"a symbolic link", [](MetadataService& s) { s.symlink(kCaller, "/a/new", "/somewhere"); }, 1},
      {"a hard link", [](MetadataService& s) { s.link(kCaller, "/a/new", "/a/sub/x"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    const uint32_t x = make("/a/sub/x", 'f', 100);
    service_->readDir(kCaller, "/a");
    service_->readDir(kCaller, "/a/sub");
    auto asked = [&] { return requests(op::kLookupPath) + requests(op::kGetDir); };
    const size_t before = asked();
    c.make(*service_);
    EXPECT_EQ(statusOf("/a/sub/absent"), kNoSuchFileOrDirectory);
    EXPECT_EQ(statusOf("/a/absent"), kNoSuchFileOrDirectory);
    EXPECT_EQ(asked(), before);
    // The new name itself is found, and the listings stay.
    EXPECT_EQ(service_->getattr(kCaller, "/a/new").inode, inodeAtMaster("a", "new"));
    EXPECT_EQ(service_->getattr(kCaller, "/a/sub/x").inode, x);
    EXPECT_EQ(statusOf("/a/sub/absent2"), kNoSuchFileOrDirectory);
    EXPECT_EQ(statusOf("/a/absent2"), kNoSuchFileOrDirectory);
    EXPECT_EQ(asked(), before + c.lookups);
    expectANoticeRevealsANameMadeElsewhere("/a/sub");
    TearDown();
  }
}

// A name moved into a listed directory is found there for as long as the listing lasts, also once
// the moved entry's own attributes have run out (here sooner than a negative entry would).
TEST_F(MetadataServiceListingTest, ANameMovedIntoAListedDirectoryIsFoundAfterItsEntryRanOut) {
  for (const bool sameDirectory : {true, false}) {
    SCOPED_TRACE(sameDirectory ? "within the directory" : "from another directory");
    startService([](Configuration& c) { c.fileAttributesCacheTimeout = 1s; });
    const uint32_t moved = make(sameDirectory ? "/d/a" : "/e/a", 'f', 100);
    make("/d/b");
    service_->readDir(kCaller, "/d");
    service_->rename(kCaller, sameDirectory ? "/d/a" : "/e/a", "/d/moved");
    EXPECT_EQ(service_->getattr(kCaller, "/d/moved").inode, moved);
    clock_.advance(2s);
    EXPECT_EQ(statusOf("/d/moved"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/moved").inode, moved);
    EXPECT_EQ(statusOf("/d/a"), kNoSuchFileOrDirectory);
    TearDown();
  }
}

// A snapshot adds a name the listing lacks, as a move does. With a negative lifetime longer than a
// dropped entry's refusal lasts, nothing but the snapshot itself can end the listing in time.
TEST_F(MetadataServiceListingTest, ASnapshotIntoAListedDirectoryIsFoundOnceTheDroppedEntriesAreGone) {
  startService([](Configuration& c) {
    c.fileAttributesCacheTimeout = 1s;
    c.negativeLookupCacheTimeout = 300s;
  });
  make("/e/a", 'f', 100);
  make("/d/b");
  service_->readDir(kCaller, "/d");
  service_->makeSnapshot(kCaller, "/d/copy", "/e/a", false);
  // Past the 60 s for which dropped entries refuse what would name them again.
  clock_.advance(61s);
  EXPECT_EQ(statusOf("/d/copy"), kOk);
  EXPECT_EQ(statusOf("/d/absent"), kNoSuchFileOrDirectory);
}

// A name this client makes or moves into a directory while the directory's listing is on its way,
// asked for before the name existed, is not in that listing: the late listing must not be kept as
// the directory's every name, or the new name would read as absent once its own entry ran out (here
// sooner than a negative entry would). The master answers the listing when it comes and sends the
// reply only once the name was made and its reply handled here.
TEST_F(MetadataServiceListingTest, ANameMadeHereWhileAListingIsOnItsWayIsFoundAfterItsEntryRanOut) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&)> makeNew;  // makes "/d/new"
  };
  const Case cases[] = {
      {"a file", [](MetadataService& s) { s.mknod(kCaller, "/d/new", 0644, 022, QarFileType::kFile, 0); }},
      {"a directory", [](MetadataService& s) { s.mkdir(kCaller, "/d/new", 0755, 022, false); }},
      {"a move from another directory", [](MetadataService& s) { s.rename(kCaller, "/e/a", "/d/new"); }},
      {"a move within the directory", [](MetadataService& s) { s.rename(kCaller, "/d/a", "/d/new"); }},
  };
  masterClock_ = &replyClock_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService([](Configuration& conf) { conf.fileAttributesCacheTimeout = 1s; });
    make("/d/a");
    make("/e/a");
    service_->getattr(kCaller, "/d");
    const size_t listings = requests(op::kGetDir);
    master_->script().add(op::kGetDir, testbed::ScriptAction::delayed(1000ms));
    auto listing = std::async(std::launch::async, [&] { return service_->readDir(kCaller, "/d"); });
    SendsHeldListings sendsTheListing{replyClock_};
    ASSERT_TRUE(master_->log().waitForCount(op::kGetDir, listings + 1, 10s));
    c.makeNew(*service_);
    replyClock_.advance(1s);
    ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listing.get().size(), 3u);  // ".", ".." and what was there when the master listed
    const uint32_t made = inodeAtMaster("d", "new");
    EXPECT_EQ(service_->getattr(kCaller, "/d/new").inode, made);
    clock_.advance(2s);
    EXPECT_EQ(statusOf("/d/new"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/new").inode, made);
    TearDown();
  }
}

// A name made here outdates only the listings of its own directory that are on their way: a listing
// of another directory is kept and answers for its absent names.
TEST_F(MetadataServiceListingTest, ANameMadeHereOutdatesOnlyTheListingsOfItsDirectory) {
  masterClock_ = &replyClock_;
  startService([](Configuration& conf) { conf.fileAttributesCacheTimeout = 1s; });
  make("/d/a");
  make("/e/a");
  service_->getattr(kCaller, "/d");
  service_->getattr(kCaller, "/e");
  const size_t listings = requests(op::kGetDir);
  master_->script().add(op::kGetDir, testbed::ScriptAction::delayed(1000ms), 2);
  auto listingOfD = std::async(std::launch::async, [&] { return service_->readDir(kCaller, "/d"); });
  auto listingOfE = std::async(std::launch::async, [&] { return service_->readDir(kCaller, "/e"); });
  SendsHeldListings sendsTheListings{replyClock_};
  ASSERT_TRUE(master_->log().waitForCount(op::kGetDir, listings + 2, 10s));
  service_->mknod(kCaller, "/e/new", 0644, 022, QarFileType::kFile, 0);
  replyClock_.advance(1s);
  ASSERT_EQ(listingOfD.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(listingOfE.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listingOfD.get().size(), 3u);
  EXPECT_EQ(listingOfE.get().size(), 3u);
  EXPECT_EQ(lookupsFor("/d/absent"), 0u);
  EXPECT_EQ(lookupsFor("/e/absent"), 1u);
}

// What a listing shows absent is absent as of when the listing was asked for: a reply that took its
// time does not make the answer last longer than a negative lookup of that moment would.
TEST_F(MetadataServiceListingTest, AListingAnswersAbsentNamesForTheNegativeLifetimeFromItsRequest) {
  startService();
  make("/d/a");
  service_->getattr(kCaller, "/d");
  std::shared_ptr<Gate> gate = holdReplies(op::kGetDir);
  auto listing = std::async(std::launch::async, [&] { return service_->readDir(kCaller, "/d"); });
  ASSERT_EQ(gate->arrived.get_future().wait_for(10s), std::future_status::ready);
  clock_.advance(4s);
  gate->release.set_value();
  ASSERT_EQ(listing.get().size(), 3u);
  const uint32_t late = make("/d/late");
  clock_.advance(5s);
  EXPECT_EQ(lookupsFor("/d/late"), 0u);  // 9 s after the request: still the listing's answer
  EXPECT_EQ(statusOf("/d/late"), kNoSuchFileOrDirectory);
  clock_.advance(1s);
  EXPECT_EQ(statusOf("/d/late"), kOk);
  EXPECT_EQ(service_->getattr(kCaller, "/d/late").inode, late);
}

// A name another client makes in a known directory is found once the listing's knowledge runs out
// (the negative-lookup lifetime) or a change drops it; without either lifetime every
// lookup reaches the master. Alike for a listing asked for by readdir and for one that the first
// unknown name in a directory made here brought.
TEST_F(MetadataServiceListingTest, ANameMadeElsewhereIsFoundOnceTheListingRunsOutOrIsDropped) {
  for (const bool madeHere : {false, true}) {
    SCOPED_TRACE(madeHere ? "listed for a name unknown in a directory made here" : "listed by readdir");
    checkANameMadeElsewhereIsFound(madeHere);
  }
}

void MetadataServiceListingTest::checkANameMadeElsewhereIsFound(bool madeHere) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> tune;
    std::function<void(MetadataService&, ManualClock&, uint32_t x)> change;
    bool answeredAbsentBefore;
  };
  const auto nothing = [](MetadataService&, ManualClock&, uint32_t) {};
  const Case cases[] = {
      {"the negative lookup lifetime passes", {}, [](MetadataService&, ManualClock& clock, uint32_t) { clock.advance(10s); },
       true},
      {"a creation notified by the new entry's path", {},
       [](MetadataService& s, ManualClock&, uint32_t x) { s.handleMetadataChangeNotification(notification(x, "", "/d/x", 0x01)); },
       true},
      {"a creation notified in the directory", {},
       [](MetadataService& s, ManualClock&, uint32_t x) { s.handleMetadataChangeNotification(notification(x, "/d", "", 0x01)); },
       true},
      {"a local invalidation of the directory", {},
       [](MetadataService& s, ManualClock&, uint32_t) { s.invalidateCaches("/d"); }, true},
      {"no negative lookup lifetime", [](Configuration& c) { c.negativeLookupCacheTimeout = 0s; }, nothing, false},
      {"no attribute lifetime", [](Configuration& c) { c.fileAttributesCacheTimeout = 0s; }, nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService(c.tune);
    if (madeHere) {
      service_->mkdir(kCaller, "/d", 0755, 022, false);
      make("/d/a");
      EXPECT_EQ(statusOf("/d/first"), kNoSuchFileOrDirectory);
    } else {
      make("/d/a");
      service_->readDir(kCaller, "/d");
    }
    const uint32_t x = make("/d/x");
    // The listing is in use (or not): another absent name costs the master nothing.
    EXPECT_EQ(lookupsFor("/d/w"), c.answeredAbsentBefore ? 0u : 1u);
    clock_.advance(9s);
    c.change(*service_, clock_, x);
    EXPECT_EQ(statusOf("/d/x"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/x").inode, x);
    TearDown();
  }
}

// A creation refused because the name exists drops whatever said it was free; a write of the
// directory's entry between its listing and a creation here ends the listing, so that a name made
// elsewhere meanwhile is found.
TEST_F(MetadataServiceListingTest, ACreationLearnsOfANameMadeElsewhere) {
  struct Case {
    const char* name;
    std::function<void(MetadataService&)> step;
  };
  const Case cases[] = {
      {"the same name, refused",
       [](MetadataService& s) {
         try {
           s.mknod(kCaller, "/d/x", 0644, 022, QarFileType::kFile, 0);
           ADD_FAILURE() << "a second creation of /d/x succeeded";
         } catch (const QarError& error) {
           EXPECT_EQ(error.status(), kFileExists);
         }
       }},
      {"another name after the directory changed",
       [](MetadataService& s) {
         s.invalidateCaches("/d");
         s.mknod(kCaller, "/d/n", 0644, 022, QarFileType::kFile, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    make("/d/a");
    service_->readDir(kCaller, "/d");
    const uint32_t x = make("/d/x");
    c.step(*service_);
    EXPECT_EQ(statusOf("/d/x"), kOk);
    EXPECT_EQ(service_->getattr(kCaller, "/d/x").inode, x);
    TearDown();
  }
}

}  // namespace metadata_service_test

}  // namespace qar
