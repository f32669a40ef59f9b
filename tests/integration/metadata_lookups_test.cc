// MetadataLookups against the test master: what a lookup, a listing and a creation put into the
// caches answers the lookups that follow without the master, until a lifetime or a change notice
// ends it.
#include "metadata/metadata_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "control/special_file.h"
#include "integration/metadata_service_fixture.h"
#include "metadata/metadata_service_statistics.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/timed_out_calls.h"
#include "testbed/engine/fault_script.h"

namespace qar {

namespace metadata_service_test {

namespace op = testbed::op;

class MetadataLookupsTest : public MetadataServiceFixture {
 protected:
  void SetUp() override {
    MetadataServiceFixture::SetUp();
    startWatchedMaster();
    client_ = &connect();
    options_ = metadataServiceOptions(*configuration_);
    lookups_ = std::make_unique<MetadataLookups>(options_, data_, *client_, clock_);
    // As the master's taking the root's change subscription would.
    lookups_->setChangeNoticesSubscribed(true);
  }
  void TearDown() override {
    lookups_.reset();
    MetadataServiceFixture::TearDown();
  }

  // findPath's status for `path`, and how many lookups of the master it cost.
  std::pair<QarStatus, size_t> find(const std::string& path) {
    const size_t before = requests(op::kLookupPath);
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    QarLookupResult out;
    const QarStatus status = lookups_->findPath(kCaller, pfl, out);
    return {status, requests(op::kLookupPath) - before};
  }
  using Found = std::pair<QarStatus, size_t>;

  MasterClient* client_ = nullptr;
  MetadataServiceOptions options_;
  std::unique_ptr<MetadataLookups> lookups_;
};

// With the master silent a lookup fails after its request time-out, and the kernel then looks the
// name up once more at once: that lookup tries the master briefly, so that a `stat` fails after one
// time-out, not two. A lookup of another path has its whole time.
TEST_F(MetadataLookupsTest, ALookupRightAfterATimedOutOneOfThePathTriesTheMasterBriefly) {
  constexpr std::chrono::seconds kTimeout{7};
  MasterClient::Options clientOnClock = clientOptions();
  clientOnClock.connection.clock = &clock_;
  clientOnClock.connection.login.requestTimeout = kTimeout;
  clients_.push_back(std::make_unique<MasterClient>([] {}, clientOnClock));
  clients_.back()->initializeSession();
  options_.requestTimeout = kTimeout;
  lookups_ = std::make_unique<MetadataLookups>(options_, data_, *clients_.back(), clock_);
  make("/d/f");
  make("/d/g");
  master_->script().add(op::kLookupPath, testbed::ScriptAction::drop(), testbed::FaultScript::kForever);
  const struct {
    const char* path;
    std::chrono::nanoseconds allowed;
  } lookups[] = {{"/d/f", kTimeout}, {"/d/f", TimedOutCalls::kProbe}, {"/d/g", kTimeout}};
  // A lookup that used its whole time gives its link up. Until the dispatcher has failed what that
  // link still holds, a request queued on it would end with the link's error rather than its own
  // time-out, so each lookup starts once the master's link is active again.
  MasterClient& session = *clients_.back();
  const auto masterLinkActive = [&session] {
    const std::unique_ptr<SpecialFile> file = session.getMasterConnectionsFile();
    std::istringstream rows(dynamic_cast<CachedReadSpecialFile&>(*file).getDataStringWithCache());
    for (std::string row; std::getline(rows, row);) {
      if (row.find("  Master  ") != std::string::npos && row.find("  Active  ") != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& lookup : lookups) {
    SCOPED_TRACE(lookup.path);
    ASSERT_TRUE(session.waitForConnectionState(masterLinkActive, std::chrono::steady_clock::now() +
                                                                     test_deadline::kPatience));
    const Clock::TimePoint start = clock_.now();
    std::future<std::string> failed = std::async(std::launch::async, [&] {
      try {
        find(lookup.path);
      } catch (const Exception& e) {
        return std::string(e.what());
      }
      return std::string("answered");
    });
    ASSERT_TRUE(clock_.waitForBlockedUntil(start + lookup.allowed, 1));
    EXPECT_EQ(failed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock_.advance(lookup.allowed);
    ASSERT_EQ(failed.wait_for(test_deadline::kPatience), std::future_status::ready);
    const std::string text = failed.get();
    EXPECT_NE(text.find("timeout w"), std::string::npos) << text;
  }
  master_->script().clear(op::kLookupPath);
}

TEST_F(MetadataLookupsTest, AnAnswerOfTheMasterServesUntilItsLifetimeEnds) {
  make("/d/f");
  const struct {
    const char* path;
    QarStatus status;
    std::chrono::microseconds lifetime;
  } cases[] = {
      {"/d/f", kOk, options_.fileAttributesCacheTimeout},
      {"/d/none", kNoSuchFileOrDirectory, options_.negativeLookupCacheTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(find(c.path), Found(c.status, 1));
    clock_.advance(c.lifetime - std::chrono::microseconds(1));
    EXPECT_EQ(find(c.path), Found(c.status, 0));
    clock_.advance(std::chrono::microseconds(1));
    EXPECT_EQ(find(c.path), Found(c.status, 1));
  }
}

TEST_F(MetadataLookupsTest, AListingAndACreationAnswerTheDirectorysNamesUntilAChangeNotice) {
  make("/d/a");
  const std::string d = "/d";
  PathForLookup directory(d, false);
  const std::vector<QarDirEntry> entries =
      lookups_->listDirectory(kCaller, directory, lookups_->lookupPath(kCaller, directory).inode);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const QarDirEntry& e) { return static_cast<const std::string&>(e.name) == "a"; }), 1);
  EXPECT_EQ(find("/d/a"), Found(kOk, 0));
  EXPECT_EQ(find("/d/b"), Found(kNoSuchFileOrDirectory, 0));

  // A creation here, as mkdir or mknod reports it: the new name is known, the others still absent.
  const MetadataLookups::CacheGenerations generations = lookups_->getCacheGenerations();
  QarNodeInfo made;
  made.inode = make("/d/c");
  made.attributes.type = 'f';
  const std::string c = "/d/c";
  SplitPathForLookup split(c, false);
  lookups_->nameCreated(kCaller, split, made, generations);
  EXPECT_EQ(find("/d/c"), Found(kOk, 0));
  EXPECT_EQ(find("/d/e"), Found(kNoSuchFileOrDirectory, 0));

  // A name made elsewhere: the absent names are asked again, the found ones stay.
  lookups_->applyChangeNotice(0, MetadataChangeEvents::kCreate, "", "/d");
  EXPECT_EQ(find("/d/e"), Found(kNoSuchFileOrDirectory, 1));
  EXPECT_EQ(find("/d/a"), Found(kOk, 0));
}

TEST_F(MetadataLookupsTest, AChangeNoticeDropsWhatItMayHaveChanged) {
  const uint32_t f = make("/d/f");
  make("/e/g");
  const struct {
    const char* what;
    uint32_t inode;
    uint16_t events;
    const char* changedPath;
    const char* dirPath;
    size_t lookupsAfter;
  } cases[] = {
      {"the node, without a path", f, MetadataChangeEvents::kLengthChange, "", "", 1},
      {"the path deleted", 0, MetadataChangeEvents::kDelete, "/d/f", "", 1},
      {"the parent's subtree", 0, MetadataChangeEvents::kPermChange, "/d", "", 1},
      {"a name made at the path", 0, MetadataChangeEvents::kCreate, "/d/f", "", 0},
      {"another directory", 0, MetadataChangeEvents::kDelete, "", "/e", 0},
      {"another node", f + 1, MetadataChangeEvents::kPermChange, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    find("/d/f");
    ASSERT_EQ(find("/d/f"), Found(kOk, 0));
    lookups_->applyChangeNotice(c.inode, c.events, c.changedPath, c.dirPath);
    EXPECT_EQ(find("/d/f"), Found(kOk, c.lookupsAfter));
  }
}

// The lengths a listing answers count this client's writes not yet stored when it was asked for:
// a write stored while the request is on its way leaves the bounds, yet the reply may predate it.
TEST_F(MetadataLookupsTest, AListingCountsTheWritesNotStoredWhenItWasAskedFor) {
  const uint32_t f = make("/d/f");
  data_.setBounds({{f, 100}});
  auto real = std::make_shared<testbed::OperationTable>();
  installMetadataHandlers(*real, std::shared_ptr<testbed::TestNamespace>(std::shared_ptr<void>(), &ns()));
  master_->operations().set(op::kGetDir, [this, real](const testbed::OperationRequest& r) {
    std::vector<TestbedPacket> replies;
    real->answer(r, replies);
    // Stored now, after the master listed the old length.
    data_.setBounds({});
    return replies;
  });
  const std::string d = "/d";
  PathForLookup directory(d, false);
  const std::vector<QarDirEntry> entries =
      lookups_->listDirectory(kCaller, directory, lookups_->lookupPath(kCaller, directory).inode);
  auto listed = std::find_if(entries.begin(), entries.end(), [&](const QarDirEntry& e) { return e.inode == f; });
  ASSERT_NE(listed, entries.end());
  EXPECT_EQ(listed->attributes.length, 100u);
  const std::string path = "/d/f";
  PathForLookup pfl(path, false);
  QarLookupResult cached;
  ASSERT_TRUE(lookups_->lookupPathInCaches(pfl, cached));
  EXPECT_EQ(cached.attributes.length, 100u);
}

// The master checks that the caller may search every directory of the path. What it answered one
// user serves that user and root from the caches; another user, or the same one acting with another
// group, asks the master, which refuses a stranger. So for a name put by a lookup, by a listing of
// its directory and by its creation.
TEST_F(MetadataLookupsTest, ANameFoundForOneUserIsServedFromTheCachesToHimAndRootOnly) {
  ns().setPermissionChecks(true);
  const Caller owner = kCaller;
  const Caller stranger{kUid + 1, kGid + 1, 0};
  const Caller ownerInAnotherGroup{kUid, kGid + 2, 0};
  // The status, the master's lookups and the cache hits of one lookup.
  using Answer = std::tuple<int, size_t, unsigned long long>;
  auto findAs = [&](const Caller& caller, const std::string& path) {
    const size_t asked = requests(op::kLookupPath);
    const unsigned long long hits = gMetadataServiceStatistics.fileAttributesCacheHits.load();
    PathForLookup pfl(path, options_.caseInsensitiveLookup);
    QarLookupResult out;
    QarStatus status = kOk;
    try {
      status = lookups_->findPath(caller, pfl, out);
    } catch (const QarError& error) {
      status = error.status();
    }
    return Answer(status, requests(op::kLookupPath) - asked,
                  gMetadataServiceStatistics.fileAttributesCacheHits.load() - hits);
  };
  const struct {
    const char* source;
    std::function<void(const std::string& directory, const std::string& path, uint32_t inode)> put;
  } sources[] = {
      {"a lookup", [&](const std::string&, const std::string& path,
                       uint32_t) { ASSERT_EQ(findAs(owner, path), Answer(kOk, 1, 0)); }},
      {"a listing",
       [&](const std::string& directory, const std::string&, uint32_t) {
         PathForLookup pfl(directory, false);
         lookups_->listDirectory(owner, pfl, lookups_->lookupPath(owner, pfl).inode);
       }},
      {"a creation",
       [&](const std::string&, const std::string& path, uint32_t inode) {
         QarNodeInfo made;
         made.inode = inode;
         made.attributes.type = 'f';
         SplitPathForLookup split(path, false);
         lookups_->nameCreated(owner, split, made, lookups_->getCacheGenerations());
       }},
  };
  const struct {
    const char* who;
    Caller caller;
    Answer answer;
  } askers[] = {
      {"another user", stranger, Answer(kPermissionDenied, 1, 0)},
      {"root", Caller::client(), Answer(kOk, 0, 1)},
      {"the owner", owner, Answer(kOk, 0, 1)},
      {"the owner with another group", ownerInAnotherGroup, Answer(kOk, 1, 0)},
  };
  for (size_t i = 0; i < std::size(sources); ++i) {
    SCOPED_TRACE(sources[i].source);
    const std::string directory = "/private" + std::to_string(i);
    const std::string path = directory + "/f";
    const uint32_t d = make(directory, 'd');
    ASSERT_EQ(ns().setattr(d, 0x02 | 0x04 | 0x08, 0700, owner.uid, owner.gid, 0, 0), ns_status::kOk);
    uint32_t f = 0;
    ASSERT_EQ(ns().create(d, "f", 'f', 0644, owner.uid, owner.gid, f), ns_status::kOk);
    sources[i].put(directory, path, f);
    for (const auto& asker : askers) {
      SCOPED_TRACE(asker.who);
      EXPECT_EQ(findAs(asker.caller, path), asker.answer);
    }
  }
}

// The root's lookup searches no directory: whoever's request cached it, it serves every user, and
// the entry stays the first one's.
TEST_F(MetadataLookupsTest, TheRootFoundForOneUserIsServedFromTheCachesToEveryone) {
  ns().setPermissionChecks(true);
  const Caller users[] = {kCaller, {kUid + 1, kGid + 1, 0}, {kUid + 2, kGid + 2, 0}, kCaller};
  for (size_t i = 0; i < std::size(users); ++i) {
    SCOPED_TRACE(i);
    const size_t asked = requests(op::kLookupPath);
    const unsigned long long hits = gMetadataServiceStatistics.fileAttributesCacheHits.load();
    const std::string path = "/";
    PathForLookup root(path, options_.caseInsensitiveLookup);
    QarLookupResult out;
    ASSERT_EQ(lookups_->findPath(users[i], root, out), kOk);
    EXPECT_EQ(requests(op::kLookupPath) - asked, i == 0 ? 1u : 0u);
    EXPECT_EQ(gMetadataServiceStatistics.fileAttributesCacheHits.load() - hits, i == 0 ? 0u : 1u);
  }
}

}  // namespace metadata_service_test

}  // namespace qar
