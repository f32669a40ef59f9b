// MetadataService against the test master: lookups, attributes and volume statistics.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "integration/metadata_service_fixture.h"
#include "master/master_exceptions.h"

namespace qar {

namespace metadata_service_test {

using testbed::ScriptAction;
namespace op = testbed::op;

class MetadataServiceLookupTest : public MetadataServiceFixture {};

// Only "No such file or directory" is remembered: a refusal (4) or a transient status (12) is the
// master's answer to one caller at one moment, and the next caller must reach the master.
TEST_F(MetadataServiceLookupTest, OnlyMissingPathsBecomeNegativeEntries) {
  startService();
  struct Case {
    uint8_t scriptedStatus;  // 0: the path is missing in the model
    bool cached;
  };
  const Case cases[] = {{0, true}, {4, false}, {12, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/neg" + std::to_string(n++);
    if (c.scriptedStatus != 0) {
      make(path);
      master_->script().add(op::kLookupPath, ScriptAction::withStatus(c.scriptedStatus));
    }
    const uint8_t expected = c.scriptedStatus != 0 ? c.scriptedStatus : 3;
    const uint64_t negativeMisses = counterValue("MetadataService.fileAttributesCache.negative.misses");
    const uint64_t negativeHits = counterValue("MetadataService.fileAttributesCache.negative.hits");
    const size_t before = requests(op::kLookupPath);
    EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, path); }), expected) << path;
    EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.misses"), negativeMisses + 1) << path;
    if (c.cached) {
      EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, path); }), expected) << path;
      EXPECT_EQ(requests(op::kLookupPath), before + 1) << path;
      EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.hits"), negativeHits + 1) << path;
    } else {
      EXPECT_EQ(service_->getattr(kCaller, path).attributes.type, 'f') << path;
      EXPECT_EQ(requests(op::kLookupPath), before + 2) << path;
      EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.hits"), negativeHits) << path;
    }
  }
  // The negative entry lives for negative-lookup-cache-timeout only.
  const size_t before = requests(op::kLookupPath);
  clock_.advance(10s);
  EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, "/neg0"); }), 3);
  EXPECT_EQ(requests(op::kLookupPath), before + 1);
}

// findAttributes returns a name that is not there as its status, counted, cached and logged as
// getattr's failure is; any other status the master answers is still thrown, and cached for nobody.
TEST_F(MetadataServiceLookupTest, FindAttributesReturnsAMissingNameAndThrowsEveryOtherStatus) {
  startService();
  struct Case {
    uint8_t scriptedStatus;  // 0: the path is missing in the model
  };
  const Case cases[] = {{0}, {4}, {12}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/find" + std::to_string(n++);
    SCOPED_TRACE(path);
    uint32_t inode = 0;
    if (c.scriptedStatus != 0) {
      inode = make(path);
      master_->script().add(op::kLookupPath, ScriptAction::withStatus(c.scriptedStatus));
    }
    const uint64_t negativeMisses = counterValue("MetadataService.fileAttributesCache.negative.misses");
    const uint64_t negativeHits = counterValue("MetadataService.fileAttributesCache.negative.hits");
    const size_t before = requests(op::kLookupPath);
    QarLookupResult out;
    if (c.scriptedStatus == 0) {
      EXPECT_EQ(service_->findAttributes(kCaller, path, out), kNoSuchFileOrDirectory);
      EXPECT_EQ(records().back(), (ReplayRecord{"getattr", "path=" + path, "ERROR status=3"}));
      EXPECT_EQ(service_->findAttributes(kCaller, path, out), kNoSuchFileOrDirectory);
      EXPECT_EQ(records().back().result, "ERROR status=3");
      EXPECT_EQ(requests(op::kLookupPath), before + 1);
      EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.hits"), negativeHits + 1);
      // The thrown form answers from the same negative entry.
      EXPECT_EQ(statusThrownBy([&] { service_->getattr(kCaller, path); }), kNoSuchFileOrDirectory);
      EXPECT_EQ(requests(op::kLookupPath), before + 1);
    } else {
      EXPECT_EQ(statusThrownBy([&] { service_->findAttributes(kCaller, path, out); }), c.scriptedStatus);
      EXPECT_EQ(records().back().result, "ERROR status=" + std::to_string(c.scriptedStatus));
      EXPECT_EQ(service_->findAttributes(kCaller, path, out), kOk);
      EXPECT_EQ(out.inode, inode);
      EXPECT_EQ(records().back().result, "OK");
      EXPECT_EQ(requests(op::kLookupPath), before + 2);
      EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.hits"), negativeHits);
    }
    EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.misses"), negativeMisses + 1);
  }
}

// A reply that cannot be decoded is no answer about the name, even when it is a status form whose
// status is "no such entry": it fails in the master client's words, counts as no negative miss, leaves
// no negative entry (the next lookup reaches the master) and drops the link.
TEST_F(MetadataServiceLookupTest, AnUndecodableLookupReplyFailsAndIsRememberedForNobody) {
  startService();
  struct Case {
    const char* path;
    bool present;      // in the model: a version-0 answer is then data read as a status form
    uint32_t version;  // of the answer
    std::string message;  // its start
  };
  const Case cases[] = {
      {"/bad0", false, 3, "MasterClient::lookupRelativePath failed\n  caused by: expected packet version 0, got 3"},
      {"/bad1", true, 0, "MasterClient::lookupRelativePath failed\n  caused by: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.present) make(c.path);
    master_->script().add(op::kLookupPath, ScriptAction::wrongVersion(c.version));
    const uint64_t negativeMisses = counterValue("MetadataService.fileAttributesCache.negative.misses");
    const uint64_t negativeHits = counterValue("MetadataService.fileAttributesCache.negative.hits");
    QarLookupResult out;
    const std::string message = messageThrownBy([&] { service_->findAttributes(kCaller, c.path, out); });
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_TRUE(waitForDroppedConnection(op::kLookupPath));
    EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.misses"), negativeMisses);
    const size_t before = requests(op::kLookupPath);
    EXPECT_EQ(service_->findAttributes(kCaller, c.path, out), c.present ? kOk : kNoSuchFileOrDirectory);
    EXPECT_EQ(requests(op::kLookupPath), before + 1);
    EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.negative.hits"), negativeHits);
  }
}

TEST_F(MetadataServiceLookupTest, LengthIsRaisedToLocallyWrittenDataAndSetattrAnswersWithTheMasters) {
  startService();
  const uint32_t inode = make("/f", 'f', 100);
  const uint32_t other = make("/g", 'f', 100);
  data_.setBounds({{other, 9000}, {inode, 5000}, {inode, 7000}});
  const uint64_t hits = counterValue("MetadataService.fileAttributesCache.hits");
  EXPECT_EQ(service_->getattr(kCaller, "/f").attributes.length, 5000u);  // the first matching pair counts
  data_.setBounds({{inode, 50}});
  EXPECT_EQ(service_->getattr(kCaller, "/g").attributes.length, 100u);  // a smaller bound changes nothing

  data_.setBounds({{inode, 6000}});
  const QarFileAttributes answered = service_->setattr(kCaller, "/f", 0x02, 0600, 0, 0, 0, 0, kClientSugidClearMode);
  EXPECT_EQ(answered.length, 100u);
  EXPECT_EQ(answered.mode & 0777, 0600);
  const size_t before = requests(op::kLookupPath);
  const QarLookupResult cached = service_->getattr(kCaller, "/f");
  EXPECT_EQ(requests(op::kLookupPath), before);
  EXPECT_EQ(cached.attributes.length, 6000u);
  EXPECT_EQ(cached.attributes.mode & 0777, 0600);
  // The lookups of setattr and of the last getattr.
  EXPECT_EQ(counterValue("MetadataService.fileAttributesCache.hits"), hits + 2);
}

// An open reply may predate a write-back that ended while the open was on its way: the data this
// client had not stored when it sent the open still raises the reply's length, or the cache would
// keep the master's old length (and a read of the file just written would end at it).
TEST_F(MetadataServiceLookupTest, AnOpenReplyCountsTheDataUnstoredWhenTheOpenWasSent) {
  startService();
  const uint32_t inode = make("/f", 'f', 0);
  data_.setBounds({{inode, 11}});
  const QarLookupResult cached = service_->getattr(kCaller, "/f");
  ASSERT_EQ(cached.attributes.length, 11u);
  const MetadataService::StateBeforeOpen before = service_->stateBeforeOpen();
  data_.setBounds({});
  QarFileAttributes opened = cached.attributes;
  opened.length = 0;
  EXPECT_FALSE(service_->refreshAttributesAtOpen(kCaller, "/f", cached, opened, before));
  EXPECT_EQ(service_->getattr(kCaller, "/f").attributes.length, 11u);

  // What the reply says beyond the bounds is taken.
  opened.length = 20;
  opened.mtime += 1;
  EXPECT_TRUE(service_->refreshAttributesAtOpen(kCaller, "/f", cached, opened, service_->stateBeforeOpen()));
  EXPECT_EQ(service_->getattr(kCaller, "/f").attributes.length, 20u);
}

// A path first looked up after another client's change holds what the open's reply says, while
// another name of the file may still hold what it was told before: the open brings that name up to
// the reply too, and tells that data cached before may be stale. With every name current, an open
// drops nothing.
TEST_F(MetadataServiceLookupTest, AnOpenThatFindsItsPathCurrentBringsTheFilesOtherNamesUpToIt) {
  startService();
  const uint32_t inode = make("/f", 'f', 100);
  ASSERT_EQ(ns().link(inode, 1, "l"), testbed::ns_status::kOk);
  EXPECT_EQ(service_->getattr(kCaller, "/l").attributes.length, 100u);
  // Another client makes the file longer.
  uint32_t lockId = 0;
  uint64_t oldLength = 0;
  ns().truncate(inode, 5000, oldLength, lockId);
  ns().truncateEnd(inode, 5000, lockId);
  const QarLookupResult cached = service_->getattr(kCaller, "/f");
  ASSERT_EQ(cached.attributes.length, 5000u);
  EXPECT_TRUE(service_->refreshAttributesAtOpen(kCaller, "/f", cached, cached.attributes, service_->stateBeforeOpen()));
  EXPECT_EQ(service_->getattr(kCaller, "/l").attributes.length, 5000u);

  EXPECT_FALSE(service_->refreshAttributesAtOpen(kCaller, "/f", cached, cached.attributes, service_->stateBeforeOpen()));
  EXPECT_EQ(lookupsFor("/l"), 0u);
  EXPECT_EQ(lookupsFor("/f"), 0u);
}

TEST_F(MetadataServiceLookupTest, SettingTheMtimeStopsWriteBackFromMovingItBeforeTheMasterIsAsked) {
  startService();
  const uint32_t inode = make("/f");
  // Each call to the data service: how many setattrs the master had seen by then.
  std::vector<size_t> setattrsSeen;
  data_.setOnDisable([&](uint32_t) { setattrsSeen.push_back(requests(op::kSetattr)); });
  struct Case {
    uint8_t mask;
    std::vector<size_t> calledAfter;  // setattrs of this case done before each call
  };
  // Write-back keeps the time from before the request on. 0x20 alone gives a time of the caller's,
  // which a later flush must keep too: marked once the master has taken it, so that a refused time
  // leaves the close's own update. With 0x10 the time is now.
  const Case cases[] = {{0x20, {0, 1}}, {0x10, {0}}, {0x30, {0}}, {0x40, {}}, {0x02, {}}};
  for (const Case& c : cases) {
    const size_t before = requests(op::kSetattr);
    setattrsSeen.clear();
    service_->setattr(kCaller, "/f", c.mask, 0644, 0, 0, 1000, 2000, kClientSugidClearMode);
    EXPECT_EQ(requests(op::kSetattr), before + 1) << int(c.mask);
    std::vector<size_t> calledAfter;
    for (size_t seen : setattrsSeen) calledAfter.push_back(seen - before);
    EXPECT_EQ(calledAfter, c.calledAfter) << int(c.mask);
  }
  EXPECT_EQ(data_.disabled(), (std::vector<uint32_t>{inode, inode, inode, inode}));
  EXPECT_EQ(data_.timesGiven(), (std::vector<bool>{false, true, false, false}));
}

TEST_F(MetadataServiceLookupTest, RootIsAnsweredFromTheLastResultWhileNoMasterCanBeHad) {
  startService([](Configuration& c) { c.requestTimeout = 300ms; });
  make("/x");
  // Nothing to fall back on before the first success.
  const QarLookupResult root = service_->getattr(kCaller, "/");
  EXPECT_EQ(root.inode, 1u);
  service_->getattr(kCaller, "/x");
  loseMaster();
  clock_.advance(31s);  // the cached entries have expired
  const QarLookupResult fallback = service_->getattr(kCaller, "/");
  EXPECT_EQ(fallback, root);
  EXPECT_THROW(service_->getattr(kCaller, "/x"), MasterConnectionException);
  EXPECT_EQ(records().back(), (ReplayRecord{"getattr", "path=/x", "EXCEPTION"}));
  EXPECT_EQ(records().at(records().size() - 2), (ReplayRecord{"getattr", "path=/", "OK"}));
}

TEST_F(MetadataServiceLookupTest, RootWithoutAnEarlierAnswerFailsWhileNoMasterCanBeHad) {
  startService([](Configuration& c) { c.requestTimeout = 300ms; });
  loseMaster();
  try {
    service_->getattr(kCaller, "/");
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << typeid(e).name() << ": " << e.what();
  }
}

// A change that arrives while an answer is on its way wins: the late answer is not cached, whether
// it comes from a lookup or from a setattr.
TEST_F(MetadataServiceLookupTest, NotificationDuringALookupLeavesATombstone) {
  struct Case {
    const char* name;
    uint32_t request;  // the request whose reply is held
    std::function<void(MetadataService&)> call;
  };
  const Case cases[] = {
      {"getattr", op::kLookupPath,
       [](MetadataService& s) { EXPECT_EQ(s.getattr(kCaller, "/d/f").attributes.type, 'f'); }},
      {"setattr", op::kSetattr,
       [](MetadataService& s) {
         EXPECT_EQ(s.setattr(kCaller, "/d/f", 0x02, 0600, 0, 0, 0, 0, kClientSugidClearMode).mode & 0777, 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService();
    make("/d/f");
    if (c.request != op::kLookupPath) service_->getattr(kCaller, "/d/f");  // the call's own lookup is a hit
    // The master's real handlers, behind one that holds the reply until released.
    testbed::OperationTable real;
    installMetadataHandlers(real, std::shared_ptr<testbed::TestNamespace>(std::shared_ptr<void>(), &ns()));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> arrived;
    master_->operations().set(c.request, [&, released](const testbed::OperationRequest& request) {
      std::vector<TestbedPacket> replies;
      real.answer(request, replies);
      arrived.set_value();
      released.wait_for(10s);  // bounded: a failed test must not hold the master thread
      return replies;
    });
    auto call = std::async(std::launch::async, [&] { c.call(*service_); });
    ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
    MetadataService::Notification n;
    n.inode = 7;
    n.dirPath = "/d";
    n.events = 0x02;  // a child of /d deleted
    service_->handleMetadataChangeNotification(n);
    release.set_value();
    call.get();
    master_->operations().set(c.request, [&](const testbed::OperationRequest& request) {
      std::vector<TestbedPacket> replies;
      real.answer(request, replies);
      return replies;
    });
    EXPECT_EQ(lookupsFor("/d/f"), 1u);
    EXPECT_EQ(lookupsFor("/d/f"), 0u);
    TearDown();
  }
}

TEST_F(MetadataServiceLookupTest, CaseInsensitiveLookupsShareOneEntry) {
  startService([](Configuration& c) { c.caseInsensitiveLookup = true; });
  make("/dir/file");
  EXPECT_EQ(lookupsFor("/Dir/File"), 1u);
  EXPECT_EQ(lookupsFor("/dir/file"), 0u);
  EXPECT_EQ(lookupsFor("/DIR/FILE"), 0u);
  // One invalidation, whatever the spelling, covers them all.
  service_->invalidateCaches("/DIR/file");
  EXPECT_EQ(lookupsFor("/dir/file"), 1u);
}

// A master that sends no name: the name is the last component as the lookup that filled the entry
// spelled it (only where lookups ignore case; elsewhere it stays empty).
TEST_F(MetadataServiceLookupTest, NamelessAnswersTakeTheLastComponentWhereCaseIsIgnored) {
  for (const bool caseInsensitive : {true, false}) {
    SCOPED_TRACE(caseInsensitive);
    startService([&](Configuration& c) { c.caseInsensitiveLookup = caseInsensitive; });
    testbed::MetadataReplyForms forms = handlers_->forms();
    forms.lookupVersion = 1;  // node information only
    handlers_->setForms(forms);
    make("/dir/File");
    EXPECT_EQ(service_->getattr(kCaller, "/dir/File").name, caseInsensitive ? "File" : "");
    service_->invalidateCaches("/dir/File");
    EXPECT_EQ(service_->getattr(kCaller, caseInsensitive ? "/DIR/FILE" : "/dir/File").name,
              caseInsensitive ? "FILE" : "");
    EXPECT_EQ(lookupsFor("/dir/file"), caseInsensitive ? 0u : 1u);
    if (caseInsensitive) {
      EXPECT_EQ(service_->getattr(kCaller, "/dir/file").name, "FILE");  // from the cache
    }
    TearDown();
  }
}

TEST_F(MetadataServiceLookupTest, BothLookupTimeoutsZeroBypassTheCache) {
  startService([](Configuration& c) {
    c.fileAttributesCacheTimeout = 0s;
    c.negativeLookupCacheTimeout = 0s;
  });
  make("/f");
  EXPECT_EQ(lookupsFor("/f"), 1u);
  EXPECT_EQ(lookupsFor("/f"), 1u);
  EXPECT_EQ(lookupsFor("/missing"), 1u);
  EXPECT_EQ(lookupsFor("/missing"), 1u);
}

TEST_F(MetadataServiceLookupTest, AccessInvalidatesAStaleNodeOnMissing) {
  startService();
  make("/f");
  EXPECT_EQ(service_->access(kCaller, "/f", 4).attributes.type, 'f');
  master_->script().add(op::kAccess, ScriptAction::withStatus(3));
  EXPECT_EQ(statusThrownBy([&] { service_->access(kCaller, "/f", 4); }), 3);
  EXPECT_EQ(records().back(), (ReplayRecord{"access", "path=/f, mask=4", "ERROR status=3"}));
  EXPECT_EQ(requests(op::kAccess), 2u);
  EXPECT_EQ(lookupsFor("/f"), 1u);
}

// setattr after a lookup from the cache: "No such file or directory" means the cached node id is
// stale; a change of mode, owner or group makes a cached access ACL stale (its mode bits follow).
TEST_F(MetadataServiceLookupTest, SetattrDropsAStaleNodeAndTheAclOfAModeOrOwnerChange) {
  startService([](Configuration& c) { c.cacheAcls = true; });
  const uint32_t inode = make("/f");
  ASSERT_EQ(ns().setAcl(inode, 0, "acl"), testbed::ns_status::kOk);
  service_->getattr(kCaller, "/f");
  master_->script().add(op::kSetattr, ScriptAction::withStatus(3));
  EXPECT_EQ(statusThrownBy([&] { service_->setattr(kCaller, "/f", 0x02, 0600, 0, 0, 0, 0, kClientSugidClearMode); }),
            3);
  EXPECT_EQ(records().back().result, "ERROR status=3");
  EXPECT_EQ(lookupsFor("/f"), 1u);

  struct Case {
    uint8_t mask;
    bool aclDropped;
  };
  const Case cases[] = {{0x02, true}, {0x04, true}, {0x08, true}, {0x40, false}, {0x10, false}};
  for (const Case& c : cases) {
    service_->getAclXattr(kCaller, "/f", AclType::kAccess);
    service_->setattr(kCaller, "/f", c.mask, 0644, 0, 0, 1000, 2000, kClientSugidClearMode);
    const size_t before = requests(op::kGetAcl);
    EXPECT_EQ(service_->getAclXattr(kCaller, "/f", AclType::kAccess), "acl");
    EXPECT_EQ(requests(op::kGetAcl) - before, size_t(c.aclDropped)) << int(c.mask);
  }
}

// ---- Volume statistics. ----

constexpr uint64_t kGiB = 1ULL << 30;
constexpr uint64_t kVolume = 1ULL << 40;

TEST_F(MetadataServiceLookupTest, StatisticsAreNarrowedByTheProjectOrElseTheGroupQuota) {
  struct Case {
    const char* name;
    bool showProjectQuota;
    bool showQuota;
    uint64_t projectLimit, projectUsed;
    uint64_t groupLimit, groupUsed;
    uint64_t total, available;
    size_t quotaRequests;
  };
  const Case cases[] = {
      {"project", true, true, 10 * kGiB, 4 * kGiB, 20 * kGiB, 1 * kGiB, 10 * kGiB, 6 * kGiB, 1},
      {"project over its limit", true, true, 4 * kGiB, 5 * kGiB, 0, 0, 5 * kGiB, 0, 1},
      {"no project limit: group", true, true, 0, 3 * kGiB, 20 * kGiB, 5 * kGiB, 20 * kGiB, 15 * kGiB, 2},
      {"project not shown: group", false, true, 10 * kGiB, 4 * kGiB, 20 * kGiB, 5 * kGiB, 20 * kGiB, 15 * kGiB, 1},
      {"no quota shown", false, false, 10 * kGiB, 4 * kGiB, 20 * kGiB, 5 * kGiB, kVolume, kVolume, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService([&](Configuration& conf) {
      conf.showProjectQuota = c.showProjectQuota;
      conf.showQuota = c.showQuota;
    });
    const uint32_t inode = make("/p/f");
    testbed::NodeQuota project;
    project.ownerType = 2;
    project.ownerId = inode;
    project.values[4] = c.projectLimit;
    project.values[5] = c.projectUsed;
    ns().setQuota(project);
    testbed::NodeQuota group;
    group.ownerType = 1;
    group.ownerId = 1;  // the mounted root
    group.values[4] = c.groupLimit;
    group.values[5] = c.groupUsed;
    ns().setQuota(group);
    const QarVolumeStats stats = service_->getStatistics(kCaller, "/p/f");
    EXPECT_EQ(stats.totalSpace, c.total);
    EXPECT_EQ(stats.availableSpace, c.available);
    EXPECT_EQ(stats.inodeCount, ns().inodeCount());
    EXPECT_EQ(requests(op::kGetQuota), c.quotaRequests);
    TearDown();
  }
}

TEST_F(MetadataServiceLookupTest, StatisticsAreCachedForTheStatfsTimeout) {
  struct Case {
    std::chrono::microseconds timeout;
    size_t requestsOfThreeCalls;  // two at once, one after 2 s
  };
  const Case cases[] = {{2s, 2}, {0s, 3}};
  for (const Case& c : cases) {
    startService([&](Configuration& conf) { conf.statfsCacheTimeout = c.timeout; });
    service_->getStatistics(kCaller, "/");
    service_->getStatistics(kCaller, "/");
    clock_.advance(2s);
    service_->getStatistics(kCaller, "/");
    EXPECT_EQ(requests(op::kFsStats), c.requestsOfThreeCalls) << c.timeout.count();
    TearDown();
  }
}

TEST_F(MetadataServiceLookupTest, ProjectQuotaOfAMissingPathInvalidatesIt) {
  startService([](Configuration& c) { c.showQuota = false; });
  make("/f");
  service_->getattr(kCaller, "/f");
  master_->script().add(op::kGetQuota, ScriptAction::withStatus(3));
  EXPECT_EQ(statusThrownBy([&] { service_->getStatistics(kCaller, "/f"); }), 3);
  EXPECT_EQ(records().back(), (ReplayRecord{"getStatistics", "path=/f", "ERROR status=3"}));
  EXPECT_EQ(lookupsFor("/f"), 1u);
  // Nothing was cached by the failure.
  const size_t before = requests(op::kFsStats);
  service_->getStatistics(kCaller, "/f");
  EXPECT_EQ(requests(op::kFsStats), before + 1);
}

}  // namespace metadata_service_test

}  // namespace qar
