// Extended attributes, ACLs and permissions of the metadata service against the test master: what
// the caches answer is told by the master's packet log (a cache hit sends no request).
#include <gtest/gtest.h>

#include <mutex>

#include "diagnostics/oplog.h"
#include "diagnostics/replay_log.h"
#include "integration/master_client_fixture.h"
#include "integration/metadata_service_test_support.h"
#include "master/master_exceptions.h"
#include "metadata/metadata_service.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace master_client_test;
using std::chrono::seconds;

// Each test starts a master, a client session and a MetadataService over them with startService,
// then puts nodes, attributes and ACLs into the master through ns(), behind the service's back, or
// through the service itself. It notes how many packets of a type the master has logged, makes its
// calls and compares the count again. Service statistics are static and keep growing from test to
// test, so they too are compared as differences. The service runs on a manual clock, which a test
// advances to age cache entries. Replay records are collected in the fixture under a mutex.
constexpr uint32_t kGetxattrType = op::kGetxattr;  // value, length and list requests alike
constexpr uint32_t kGetAclType = op::kGetAcl;
constexpr uint32_t kLookupType = op::kLookupPath;

// One call as the replay log's sink receives it, all three parts as text. The defaulted equality
// lets a test compare a whole record in one expectation.
struct ReplayRecord {
  std::string operation;
  std::string parameters;
  std::string result;
  bool operator==(const ReplayRecord&) const = default;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplayRecord; without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& out, const ReplayRecord& r) {
  return out << r.operation << "(" << r.parameters << ") -> " << r.result;
}

// The counters of the xattr and ACL caches, read together so a test compares whole sets.
struct CacheCounters {
  // The order is part of the contract: now(), operator- and the tests' literals fill these by
  // position, and since all have one type, a swapped pair would compile and compare the wrong
  // counters.
  uint64_t hits, misses, negativeHits, negativeMisses, aclHits, aclMisses;
  // The six loads are separate, so the set is consistent only while no other thread is counting;
  // the tests take it between their own calls.
  static CacheCounters now() {
    const MetadataServiceStatistics& s = MetadataService::statistics;
    return {s.xattrCacheHits.load(), s.xattrCacheMisses.load(), s.xattrCacheNegativeHits.load(),
            s.xattrCacheNegativeMisses.load(), s.aclCacheHits.load(), s.aclCacheMisses.load()};
  }
  // The earlier reading goes on the right: the fields are unsigned, and a reversed subtraction
  // would wrap to huge numbers.
  CacheCounters operator-(const CacheCounters& o) const {
    return {hits - o.hits, misses - o.misses, negativeHits - o.negativeHits,
            negativeMisses - o.negativeMisses, aclHits - o.aclHits, aclMisses - o.aclMisses};
  }
  // Compares all six, so an expected set also pins the counters that must not move: {0, 0, 2, 0,
  // 0, 0} fails on a stray ACL miss as well.
  bool operator==(const CacheCounters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CacheCounters& c) {
  return out << "{hits " << c.hits << ", misses " << c.misses << ", negative hits " << c.negativeHits
             << ", negative misses " << c.negativeMisses << ", acl hits " << c.aclHits << ", acl misses "
             << c.aclMisses << "}";
}

class MetadataServiceXattrsTest : public MasterClientFixture {
 protected:
  // The service goes first because it was built over client_, which belongs to the base fixture
  // and is torn down there.
  void TearDown() override {
    service_.reset();
    MasterClientFixture::TearDown();
  }

  // A master answering with 47-byte packs, a session and the service over it; the product's cache
  // lifetimes unless `tune` changes them.
  void startService(const std::function<void(Configuration&)>& tune = {},
                    TestbedVersion version = kTestbedProtocolVersion) {
    // The product's lifetimes are set before `tune` runs, so what a test changes wins. The check
    // matters because calling an empty std::function throws, and most tests pass none.
    start(version, [&](Configuration& c) {
      useProductCacheLifetimes(c);
      if (tune) tune(c);
    });
    // Read, changed and written back, so the other reply forms stay as start() left them. The
    // flags in the attributes are what lets a getattr tell the service that a node has no extended
    // attributes.
    MetadataReplyForms forms = handlers_->forms();
    forms.attributeFlags = true;
    handlers_->setForms(forms);
    // Installed before the service exists, so that no operation goes unrecorded. The lock covers
    // the vector shared with records().
    replayLog_.setSink([this](const std::string& operation, const std::string& parameters, const std::string& result) {
      std::lock_guard<std::mutex> lock(recordsMutex_);
      records_.push_back({operation, parameters, result});
    });
    // The options are derived from the configuration at this point; a later change to
    // configuration_ would not pass through metadataServiceOptions again.
    service_ = std::make_unique<MetadataService>(dataService_, *client_, replayLog_, changes_, metadataServiceOptions(*configuration_), clock_);
  }

  // Creates the file directly at the master, so the service hears of it only when it next asks.
  // Parent 1 is the root directory. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value; if the creation fails, the caller goes on with whatever `inode`
  // holds.
  uint32_t makeFile(const std::string& name, uint32_t parent = 1) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(parent, name, 'f', 0644, kUid, kGid, inode), ns_status::kOk);
    return inode;
  }

  // Returns a copy made under the lock, so the caller can read it while further records arrive.
  std::vector<ReplayRecord> records() {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    return records_;
  }

  // Everything the service is built from is declared before service_: members are destroyed in
  // reverse order, so the service would go first even without the reset in TearDown.
  ManualClock clock_;
  NoDataService dataService_;
  ReplayLog replayLog_;
  Oplog<char> changes_{4096};
  std::mutex recordsMutex_;
  std::vector<ReplayRecord> records_;
  std::unique_ptr<MetadataService> service_;
};

TEST_F(MetadataServiceXattrsTest, MarkerOfANodeWithoutXattrsAnswersEverythingWithoutTheMaster) {
  startService();
  makeFile("f");
  service_->getattr(kCaller, "/f");  // the 47-byte pack says: no extended attributes
  // Counted after the getattr, so that only the calls below can add to it.
  const size_t requests = count(kGetxattrType);
  const CacheCounters before = CacheCounters::now();

  EXPECT_EQ(statusThrownBy([&] { service_->getxattr(kCaller, "/f", "user.a"); }), kAttributeNotFound);
  EXPECT_EQ(statusThrownBy([&] { service_->xattrLength(kCaller, "/f", "user.b"); }), kAttributeNotFound);
  EXPECT_TRUE(service_->listxattr(kCaller, "/f").empty());
  EXPECT_EQ(service_->xattrListLength(kCaller, "/f"), 0u);

  EXPECT_EQ(count(kGetxattrType), requests);
  // The two refused reads are the two negative hits; the two list calls are answered without a
  // request too, but move no counter.
  EXPECT_EQ(CacheCounters::now() - before, (CacheCounters{0, 0, 2, 0, 0, 0}));

  // The marker lives for the xattr time-out only.
  clock_.advance(seconds(2));
  EXPECT_EQ(statusThrownBy([&] { service_->getxattr(kCaller, "/f", "user.a"); }), kAttributeNotFound);
  EXPECT_EQ(count(kGetxattrType), requests + 1);
}

TEST_F(MetadataServiceXattrsTest, SetxattrTombstonesTheMarkerAndTheValueIsCachedAfterwards) {
  startService();
  makeFile("f");
  service_->getattr(kCaller, "/f");
  const size_t requests = count(kGetxattrType);
  const CacheCounters before = CacheCounters::now();

  service_->setxattr(kCaller, "/f", "user.a", "value", SetxattrMode::kCreateOrReplace);
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "value");
  // The one request fetches the value: setxattr ends the "no attributes" answer but does not put
  // the new value into the cache.
  EXPECT_EQ(count(kGetxattrType), requests + 1);
  EXPECT_EQ(service_->xattrLength(kCaller, "/f", "user.a"), 5u);
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "value");
  EXPECT_EQ(count(kGetxattrType), requests + 1);
  // A failing set changes nothing in the cache.
  EXPECT_EQ(statusThrownBy([&] { service_->setxattr(kCaller, "/f", "user.a", "other", SetxattrMode::kCreateOnly); }),
            kFileExists);
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "value");
  EXPECT_EQ(count(kGetxattrType), requests + 1);
  // Lists are never cached.
  EXPECT_EQ(service_->listxattr(kCaller, "/f"), std::vector<std::string>{"user.a"});
  // The length of the list counts the terminating zero byte of each name: six characters of
  // "user.a" and one more.
  EXPECT_EQ(service_->xattrListLength(kCaller, "/f"), 7u);
  EXPECT_EQ(count(kGetxattrType), requests + 3);
  // The miss is the first read after the set. The hits are the length, the second read and the
  // read after the failed set; the list calls count nowhere.
  EXPECT_EQ(CacheCounters::now() - before, (CacheCounters{3, 1, 0, 0, 0, 0}));
}

TEST_F(MetadataServiceXattrsTest, RemovexattrLeavesNoNegativeEntryTheNextReadMakesOne) {
  startService();
  const uint32_t f = makeFile("f");
  // Set before the getattr, so the attributes the service caches do not mark the node as having
  // none.
  ASSERT_EQ(ns().setxattr(f, "user.a", "v", 0), ns_status::kOk);
  service_->getattr(kCaller, "/f");
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "v");
  const size_t requests = count(kGetxattrType);
  const CacheCounters before = CacheCounters::now();

  service_->removexattr(kCaller, "/f", "user.a");
  EXPECT_EQ(statusThrownBy([&] { service_->getxattr(kCaller, "/f", "user.a"); }), kAttributeNotFound);
  // This read had to ask, so the removal itself cached no "not found"; the same read below is then
  // answered from the entry this one made.
  EXPECT_EQ(count(kGetxattrType), requests + 1);
  EXPECT_EQ(statusThrownBy([&] { service_->getxattr(kCaller, "/f", "user.a"); }), kAttributeNotFound);
  EXPECT_EQ(count(kGetxattrType), requests + 1);
  // A cached "not found" of one name says nothing of another.
  ASSERT_EQ(ns().setxattr(f, "user.b", "w", 0), ns_status::kOk);
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.b"), "w");
  EXPECT_EQ(count(kGetxattrType), requests + 2);
  // A read that goes to the master counts by its answer: "user.a" not found is the negative miss,
  // "user.b" with a value is the miss. The negative hit is the repeated read of "user.a".
  EXPECT_EQ(CacheCounters::now() - before, (CacheCounters{0, 1, 1, 1, 0, 0}));
}

// A value, and the mark of a node without any, that the master gave the owner of a 0700 directory
// serve him and root from the cache; another user's read resolves the path at the master, which
// refuses him.
TEST_F(MetadataServiceXattrsTest, AnotherUserGetsNoCachedValueOfAFileHeCannotReach) {
  startService();
  // Switched on before any access, since the stranger's refusal below has to come from the
  // master's own check of the path.
  ns().setPermissionChecks(true);
  const Caller owner = kCaller;
  // Both ids differ from the owner's, so neither the owner nor the group bits of the directory
  // apply to him, and 0700 leaves others nothing.
  const Caller stranger{kUid + 1, kGid + 1, 0};
  uint32_t d = 0;
  ASSERT_EQ(ns().create(1, "d", 'd', 0700, kUid, kGid, d), ns_status::kOk);
  ASSERT_EQ(ns().setxattr(makeFile("f", d), "user.a", "v", 0), ns_status::kOk);
  makeFile("g", d);
  const struct {
    const char* what;
    const char* path;
    std::string value;  // empty: "attribute not found"
  } files[] = {{"a value", "/d/f", "v"}, {"no attribute at all", "/d/g", ""}};
  // Turns a thrown status into a value, so that a refusal and a successful read can be compared in
  // the same way.
  auto read = [&](const Caller& caller, const std::string& path) {
    try {
      return std::pair<int, std::string>(kOk, service_->getxattr(caller, path, "user.a"));
    } catch (const QarError& error) {
      return std::pair<int, std::string>(error.status(), "");
    }
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    const int found = file.value.empty() ? kAttributeNotFound : kOk;
    service_->getattr(owner, file.path);
    const std::pair<int, std::string> ownersRead(found, file.value);
    // For "/d/f" this read puts the value into the cache; for "/d/g" the getattr above has already
    // left the mark. The count below is taken only after both.
    EXPECT_EQ(read(owner, file.path), ownersRead);
    const size_t requests = count(kGetxattrType);
    const struct {
      const char* who;
      Caller caller;
      int status;
    } askers[] = {{"another user", stranger, kPermissionDenied}, {"root", Caller::client(), found}, {"the owner", owner, found}};
    for (const auto& asker : askers) {
      SCOPED_TRACE(asker.who);
      EXPECT_EQ(read(asker.caller, file.path).first, asker.status);
    }
    // Holds for the refused user as well: his read ends at the path lookup, before an attribute
    // request is sent.
    EXPECT_EQ(count(kGetxattrType), requests);
  }
}

TEST_F(MetadataServiceXattrsTest, NamesKeepTheirCaseWhilePathsAreFolded) {
  startService([](Configuration& c) { c.caseInsensitiveLookup = true; });
  const uint32_t f = makeFile("F");
  ASSERT_EQ(ns().setxattr(f, "X", "upper", 0), ns_status::kOk);
  ASSERT_EQ(ns().setxattr(f, "x", "lower", 0), ns_status::kOk);
  service_->getattr(kCaller, "/F");
  const size_t lookups = count(kLookupType);
  const size_t requests = count(kGetxattrType);

  EXPECT_EQ(service_->getxattr(kCaller, "/F", "X"), "upper");
  // The path in another case finds the node cached for "/F", while "x" is a separate entry from
  // "X" and needs its own request.
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "x"), "lower");
  EXPECT_EQ(count(kGetxattrType), requests + 2);
  // Path and name are now paired the other way round. All four combinations are served from two
  // entries, which shows that only the path is folded in the key.
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "X"), "upper");
  EXPECT_EQ(service_->getxattr(kCaller, "/F", "x"), "lower");
  EXPECT_EQ(count(kGetxattrType), requests + 2);
  EXPECT_EQ(count(kLookupType), lookups);
}

TEST_F(MetadataServiceXattrsTest, ZeroTimeoutAsksTheMasterEveryTime) {
  startService([](Configuration& c) { c.xattrCacheTimeout = std::chrono::microseconds(0); });
  const uint32_t f = makeFile("f");
  ASSERT_EQ(ns().setxattr(f, "user.a", "v", 0), ns_status::kOk);
  service_->getattr(kCaller, "/f");
  const size_t requests = count(kGetxattrType);
  const CacheCounters before = CacheCounters::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "v");
  EXPECT_EQ(count(kGetxattrType), requests + 3);
  // Three misses and no hit: with a zero lifetime even a value just fetched is not served again.
  EXPECT_EQ(CacheCounters::now() - before, (CacheCounters{0, 3, 0, 0, 0, 0}));
}

TEST_F(MetadataServiceXattrsTest, MissingNodeAtTheMasterInvalidatesThePath) {
  startService();
  const uint32_t old = makeFile("f");
  ASSERT_EQ(ns().setxattr(old, "user.a", "v", 0), ns_status::kOk);
  service_->getattr(kCaller, "/f");
  // Another client replaces the file: the cached node id is stale.
  ASSERT_EQ(ns().unlink(1, "f", false), ns_status::kOk);
  const uint32_t replacement = makeFile("f");
  const size_t lookups = count(kLookupType);

  // The request goes out with the old node id and fails at the master. The service passes the
  // error on and does not look the path up again by itself, hence the unchanged lookup count.
  EXPECT_EQ(statusThrownBy([&] { service_->getxattr(kCaller, "/f", "user.a"); }), kNoSuchFileOrDirectory);
  EXPECT_EQ(count(kLookupType), lookups);
  // The failure did drop the cached path, so this call looks it up anew and finds the new node.
  EXPECT_EQ(service_->getattr(kCaller, "/f").inode, replacement);
  EXPECT_EQ(count(kLookupType), lookups + 1);
}

TEST_F(MetadataServiceXattrsTest, InvalidationDropsAttributesOnlyWhereTheMarkerKeyHeldNothing) {
  startService([](Configuration& c) {
    // Both lifetimes outlast the 61 seconds the clock moves below, so the tombstone can go while
    // the cached value would still be valid.
    c.fileAttributesCacheTimeout = seconds(120);
    c.xattrCacheTimeout = seconds(120);
  });
  const uint32_t f = makeFile("f");
  ASSERT_EQ(ns().setxattr(f, "user.a", "v", 0), ns_status::kOk);
  auto cacheValue = [&] {
    service_->getattr(kCaller, "/f");
    EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "v");
  };
  cacheValue();
  // The lookup left a tombstone under the marker key; once it is gone, the key holds nothing.
  clock_.advance(seconds(61));
  service_->cleanupCaches();
  size_t requests = count(kGetxattrType);
  service_->invalidateCaches("/f");
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "v");
  // The value was still within its lifetime, so the extra request shows that the invalidation
  // dropped it.
  EXPECT_EQ(count(kGetxattrType), requests + 1);

  // Now the first invalidation's tombstone fences the node: a second one drops only the marker key,
  // and the value cached since stays.
  cacheValue();
  requests = count(kGetxattrType);
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "v");
  // Proves that the value is cached before the second invalidation; otherwise the last check could
  // not tell a kept value from one never stored.
  EXPECT_EQ(count(kGetxattrType), requests);
  service_->invalidateCaches("/f");
  EXPECT_EQ(service_->getxattr(kCaller, "/f", "user.a"), "v");
  EXPECT_EQ(count(kGetxattrType), requests);
}

TEST_F(MetadataServiceXattrsTest, AccessAclsAreCachedDefaultAclsNever) {
  startService([](Configuration& c) { c.cacheAcls = true; });
  uint32_t d = 0;
  ASSERT_EQ(ns().create(1, "d", 'd', 0755, kUid, kGid, d), ns_status::kOk);
  // The master's name space takes the type as a number: 0 is the access ACL, 1 the default one.
  ASSERT_EQ(ns().setAcl(d, 0, "access"), ns_status::kOk);
  ASSERT_EQ(ns().setAcl(d, 1, "default"), ns_status::kOk);
  const size_t requests = count(kGetAclType);
  const CacheCounters before = CacheCounters::now();

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(service_->getAclXattr(kCaller, "/d", AclType::kAccess), "access");
    EXPECT_EQ(service_->getAclXattr(kCaller, "/d", AclType::kDefault), "default");
  }
  // One request for the access ACL, whose second read is a hit, and two for the default ACL. The
  // default reads do not appear in the ACL counters either.
  EXPECT_EQ(count(kGetAclType), requests + 3);
  EXPECT_EQ(CacheCounters::now() - before, (CacheCounters{0, 0, 0, 0, 1, 1}));

  // Setting an ACL takes the cached one away.
  service_->setAcl(kCaller, "/d", AclType::kAccess, "changed");
  EXPECT_EQ(service_->getAclXattr(kCaller, "/d", AclType::kAccess), "changed");
  service_->deleteAcl(kCaller, "/d", AclType::kAccess);
  EXPECT_EQ(service_->getAclXattr(kCaller, "/d", AclType::kAccess), "");  // the master client's form of "none"
  // Two more than before, one read after the set and one after the deletion: both calls drop the
  // cached ACL, and neither stores a new one.
  EXPECT_EQ(count(kGetAclType), requests + 5);
}

TEST_F(MetadataServiceXattrsTest, AclsAreNotCachedByDefault) {
  startService();
  uint32_t d = 0;
  ASSERT_EQ(ns().create(1, "d", 'd', 0755, kUid, kGid, d), ns_status::kOk);
  ASSERT_EQ(ns().setAcl(d, 0, "access"), ns_status::kOk);
  const size_t requests = count(kGetAclType);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(service_->getAclXattr(kCaller, "/d", AclType::kAccess), "access");
  EXPECT_EQ(count(kGetAclType), requests + 2);
}

TEST_F(MetadataServiceXattrsTest, RootAclIsServedFromTheLastResultWithoutAMaster) {
  startService([](Configuration& c) {
    // Every lookup asks the master, so that its absence shows.
    c.fileAttributesCacheTimeout = std::chrono::microseconds(0);
    c.negativeLookupCacheTimeout = std::chrono::microseconds(0);
    // Keeps each call against the stopped master short, so the loop below can try several times
    // before its deadline.
    c.requestTimeout = std::chrono::milliseconds(300);
  });
  ASSERT_EQ(ns().setAcl(1, 0, "root access"), ns_status::kOk);
  ASSERT_EQ(ns().setAcl(1, 1, "root default"), ns_status::kOk);
  ASSERT_EQ(ns().setAcl(makeFile("x"), 0, "x access"), ns_status::kOk);
  EXPECT_EQ(service_->getAclXattr(kCaller, "/", AclType::kDefault), "root default");
  // The order of these reads matters: the access ACL is read last for "/", so it is the one
  // remembered. The read of "/x" after it does not replace it.
  EXPECT_EQ(service_->getAclXattr(kCaller, "/", AclType::kAccess), "root access");
  EXPECT_EQ(service_->getAclXattr(kCaller, "/x", AclType::kAccess), "x access");

  master_->stop();
  // A request already on its way when the link broke fails otherwise (a lost reply, which "/" does
  // not hide); once the client knows it has no session, every lookup fails for want of one.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  bool sessionGone = false;
  while (!sessionGone && std::chrono::steady_clock::now() < deadline) {
    // Only a MasterConnectionException ends the wait; any other client error means the loss is not
    // yet noticed, and the loop tries again.
    try {
      service_->getAclXattr(kCaller, "/x", AclType::kAccess);
    } catch (const MasterConnectionException&) {
      sessionGone = true;
    } catch (const MasterClientException&) {
    }
  }
  ASSERT_TRUE(sessionGone);
  // The last value read for "/", whatever its type.
  EXPECT_EQ(service_->getAclXattr(kCaller, "/", AclType::kDefault), "root access");
  EXPECT_THROW(service_->getAclXattr(kCaller, "/x", AclType::kAccess), MasterConnectionException);
}

TEST_F(MetadataServiceXattrsTest, PermissionsComeFromTheMasterUncached) {
  startService();
  const uint32_t f = makeFile("f");
  ASSERT_EQ(ns().setAcl(f, 0, "access"), ns_status::kOk);
  const size_t requests = count(op::kGetPermissions);
  for (int i = 0; i < 2; ++i) {
    const FilePermissions permissions = service_->getPermissions(kCaller, "/f");
    // Compared for equality, so a flag for a default ACL, which was never set, would fail here
    // too.
    EXPECT_EQ(permissions.flags, FilePermissions::kHasAccessAcl);
    EXPECT_EQ(permissions.attributes.mode, 0644);
    EXPECT_EQ(permissions.attributes.uid, kUid);
  }
  EXPECT_EQ(count(op::kGetPermissions), requests + 2);
  EXPECT_EQ(statusThrownBy([&] { service_->getPermissions(kCaller, "/missing"); }), kNoSuchFileOrDirectory);
}

TEST_F(MetadataServiceXattrsTest, PermissionsOfAnOldMasterAreRefusedWithoutARequest) {
  startService({}, TestbedVersion(5, 4, 3));
  makeFile("f");
  EXPECT_EQ(statusThrownBy([&] { service_->getPermissions(kCaller, "/f"); }), kOperationNotSupported);
  // Needs no earlier count to compare with: no such request may have reached this master at all.
  EXPECT_EQ(count(op::kGetPermissions), 0u);
}

TEST_F(MetadataServiceXattrsTest, EveryOperationWritesOneReplayRecord) {
  startService();
  makeFile("f");
  struct Case {
    std::function<void()> run;
    ReplayRecord expected;
  };
  MetadataService& s = *service_;
  // The cases run in order on one file, and each relies on those before it: replace-only fails
  // because "user.a" does not exist yet, the second getxattr because it was removed, and deleting
  // the default ACL because only an access ACL was set. Status 38 is "attribute not found", 3 "no
  // such file or directory". A space in a parameter is written as %20.
  const Case cases[] = {
      {[&] { s.setxattr(kCaller, "/f", "user.a", "v1", SetxattrMode::kReplaceOnly); },
       {"setxattr", "path=/f, attr=user.a, data=v1, mode=2", "ERROR status=38"}},
      {[&] { s.setxattr(kCaller, "/f", "user.a", "v1", SetxattrMode::kCreateOrReplace); },
       {"setxattr", "path=/f, attr=user.a, data=v1, mode=0", "OK"}},
      {[&] { s.getxattr(kCaller, "/f", "user.a"); }, {"getxattr", "path=/f, attr=user.a", "OK"}},
      {[&] { s.xattrLength(kCaller, "/f", "user.a"); }, {"xattrLength", "path=/f, attr=user.a", "OK"}},
      {[&] { s.xattrListLength(kCaller, "/f"); }, {"xattrListLength", "path=/f", "OK"}},
      {[&] { s.listxattr(kCaller, "/f"); }, {"listxattr", "path=/f", "OK"}},
      {[&] { s.removexattr(kCaller, "/f", "user.a"); }, {"removexattr", "path=/f, attr=user.a", "OK"}},
      {[&] { s.getxattr(kCaller, "/f", "user.a"); }, {"getxattr", "path=/f, attr=user.a", "ERROR status=38"}},
      {[&] { s.setAcl(kCaller, "/f", AclType::kAccess, "acl text"); },
       {"setAcl", "path=/f, type=0, aclAsXattr=acl%20text", "OK"}},
      {[&] { s.getAclXattr(kCaller, "/f", AclType::kAccess); }, {"getAclXattr", "path=/f, type=0", "OK"}},
      {[&] { s.deleteAcl(kCaller, "/f", AclType::kDefault); }, {"deleteAcl", "path=/f, type=1", "ERROR status=38"}},
      {[&] { s.getPermissions(kCaller, "/f"); }, {"getPermissions", "path=/f", "OK"}},
      {[&] { s.getPermissions(kCaller, "/none"); }, {"getPermissions", "path=/none", "ERROR status=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.operation + " " + c.expected.parameters);
    const size_t before = records().size();
    try {
      c.run();
    } catch (const QarError&) {
    }
    const std::vector<ReplayRecord> after = records();
    // Stops the test if the number is wrong, since back() would then be another operation's
    // record, or there might be none at all.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), c.expected);
  }
}

}  // namespace

}  // namespace qar
