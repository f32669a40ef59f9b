#include "metadata/complete_listings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

MetadataServiceOptions listingOptions() {
  MetadataServiceOptions options;
  options.fileAttributesCacheTimeout = 30s;
  options.negativeLookupCacheTimeout = 10s;
  options.caseInsensitiveLookup = false;
  options.changeNotices = true;
  return options;
}

LookupCacheEntry directoryEntry(uint32_t inode) {
  LookupCacheEntry entry;
  entry.status = kOk;
  entry.result.inode = inode;
  entry.result.attributes.type = 'd';
  return entry;
}

// A lookup cache holding the directory "/d" (node 7) and the listings kept over it.
struct ListingsOverD {
  ListingsOverD() : options_(listingOptions()), cache_(clock_), listings_(cache_, options_, clock_) {
    cache_.put("/d", directoryEntry(7), 30s, cache_.generation());
    listings_.setNoticesSubscribed(true);
  }

  // A listing of "/d" naming "a", with `meanwhile` run while it is on its way.
  void listD(const std::function<void()>& meanwhile = {}) {
    const uint64_t lookupGeneration = cache_.generation();
    const uint64_t outdatedAtStart = listings_.outdated();
    const uint64_t outdatesAtStart = listings_.startListing("/d");
    const Clock::TimePoint askedAt = clock_.now();
    if (meanwhile) meanwhile();
    listings_.recordListing("/d", {"a"}, lookupGeneration, outdatedAtStart, outdatesAtStart, askedAt, CacheOwner{});
  }

  // A name made here in `directory`, its caches written as a creation writes them.
  void makeName(const std::string& directory, const std::string& name) {
    listings_.nameJoins(directory, name, [&](CompleteListings::Rewrite* written) {
      cache_.dropValueKeepingNode(directory, written);
    });
  }

  // The status the lookup cache holds for `key`, or 0 when it holds nothing.
  QarStatus cachedStatus(const std::string& key) {
    LookupCacheEntry entry;
    return cache_.get(key, &entry) ? entry.status : QarStatus(0);
  }

  ManualClock clock_;
  MetadataServiceOptions options_;
  MetadataCache<LookupCacheEntry> cache_;
  CompleteListings listings_;
};

using Action = std::function<void(ListingsOverD&)>;

// What a listing of "/d" says of "/d/<name>" after what happened while it was on its way and after it
// came.
TEST(CompleteListingsTest, ListingAnswersAbsentNamesUntilSomethingMayHaveChangedThem) {
  const Action nothing = [](ListingsOverD&) {};
  const struct {
    const char* what;
    Action onItsWay;
    Action afterwards;
    const char* key;
    bool absent;
  } cases[] = {
      {"a name not listed", nothing, nothing, "/d/b", true},
      {"a listed name", nothing, nothing, "/d/a", false},
      {"a name of a directory not listed", nothing, nothing, "/e/b", false},
      {"the directory itself", nothing, nothing, "/d", false},
      {"a name made here while on its way", [](auto& t) { t.makeName("/d", "c"); }, nothing, "/d/b", false},
      {"a name made here elsewhere while on its way", [](auto& t) { t.makeName("/e", "c"); }, nothing, "/d/b",
       true},
      {"a change notice while on its way", [](auto& t) { t.listings_.forgetAll(); }, nothing, "/d/b", false},
      {"a change notice after", nothing, [](auto& t) { t.listings_.forgetAll(); }, "/d/b", false},
      {"a name made here after: the name", nothing, [](auto& t) { t.makeName("/d", "c"); }, "/d/c", false},
      {"a name made here after: another name", nothing, [](auto& t) { t.makeName("/d", "c"); }, "/d/b", true},
      {"forgotten", nothing, [](auto& t) { t.listings_.forget("/d"); }, "/d/b", false},
      {"the directory dropped", nothing, [](auto& t) { t.cache_.dropEntry("/d"); }, "/d/b", false},
      {"the name dropped", nothing, [](auto& t) { t.cache_.dropEntry("/d/b"); }, "/d/b", false},
      {"almost the negative lifetime", nothing, [](auto& t) { t.clock_.advance(10s - 1us); }, "/d/b", true},
      {"the negative lifetime", nothing, [](auto& t) { t.clock_.advance(10s); }, "/d/b", false},
      // Without the master's notices a name made elsewhere would stay missing here.
      {"notices not subscribed", nothing, [](auto& t) { t.listings_.setNoticesSubscribed(false); }, "/d/b",
       false},
      {"a new registration asking again", [](auto& t) { t.listings_.setNoticesSubscribed(false); }, nothing,
       "/d/b", false},
      {"subscribed again after it", nothing,
       [](auto& t) {
         t.listings_.setNoticesSubscribed(false);
         t.listings_.setNoticesSubscribed(true);
       },
       "/d/b", false},
      {"subscribed again, listed again", nothing,
       [](auto& t) {
         t.listings_.setNoticesSubscribed(true);
         t.listD();
       },
       "/d/b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListingsOverD t;
    t.listD([&] { c.onItsWay(t); });
    c.afterwards(t);
    const QarStatus before = t.cachedStatus(c.key);
    EXPECT_EQ(t.listings_.absent(c.key, Caller::client()), c.absent);
    // An absent name's answer is a negative entry, which lives no longer than the listing.
    if (c.absent) {
      EXPECT_EQ(t.cachedStatus(c.key), kNoSuchFileOrDirectory);
      t.clock_.advance(10s);
      EXPECT_EQ(t.cachedStatus(c.key), QarStatus(0));
    } else {
      EXPECT_EQ(t.cachedStatus(c.key), before);
    }
  }
}

TEST(CompleteListingsTest, ListingFoundStaleIsForgottenAndAFailedOneNeverRecorded) {
  ListingsOverD t;
  MetadataCache<LookupCacheEntry>& cache_ = t.cache_;
  CompleteListings& listings_ = t.listings_;
  t.listD();
  cache_.dropEntry("/d");
  EXPECT_FALSE(listings_.absent("/d/b", Caller::client()));
  EXPECT_EQ(t.cachedStatus("/d/b"), QarStatus(0));
  cache_.put("/d", directoryEntry(7), 30s, cache_.generation());

  const uint64_t outdatesAtStart = listings_.startListing("/d");
  listings_.abandonListing("/d");
  // With nothing on its way any more, a name made here outdates nothing: a listing started at the
  // same count is kept.
  t.makeName("/d", "c");
  listings_.recordListing("/d", {"a"}, cache_.generation(), listings_.outdated(), outdatesAtStart, t.clock_.now(), CacheOwner{});
  EXPECT_TRUE(listings_.absent("/d/b", Caller::client()));
}

TEST(CompleteListingsTest, DirectoryMadeHereIsListedOnceWithinTheNegativeLifetime) {
  const struct {
    const char* what;
    Action between;
    const char* key;
    bool listed;
    const char* directory;
  } cases[] = {
      {"a name in it", [](auto&) {}, "/n/x", true, "/n"},
      {"a name deeper down", [](auto&) {}, "/n/x/y", false, ""},
      {"the directory itself", [](auto&) {}, "/n", false, ""},
      {"just before the lifetime", [](auto& t) { t.clock_.advance(10s - 1us); }, "/n/x", true, "/n"},
      {"at the lifetime", [](auto& t) { t.clock_.advance(10s); }, "/n/x", false, ""},
      {"removed", [](auto& t) { t.listings_.forgetMadeHereBelow("/n"); }, "/n/x", false, ""},
      {"an ancestor removed", [](auto& t) { t.listings_.forgetMadeHereBelow("/"); }, "/n/x", false, ""},
      {"a sibling removed", [](auto& t) { t.listings_.forgetMadeHereBelow("/m"); }, "/n/x", true, "/n"},
      {"a directory its name extends removed", [](auto& t) { t.listings_.forgetMadeHereBelow("/n"); }, "/nn/x",
       true, "/nn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ListingsOverD t;
    t.listings_.markMadeHere("/n");
    t.listings_.markMadeHere("/nn");
    t.listings_.markMadeHere("/m");
    c.between(t);
    std::string directory;
    EXPECT_EQ(t.listings_.takeMadeHere(c.key, directory), c.listed);
    EXPECT_EQ(directory, c.directory);
    // Once only, listed or not: a name there is looked up by itself from then on.
    if (c.listed) {
      EXPECT_FALSE(t.listings_.takeMadeHere(c.key, directory));
    }
  }
}

// Without change notices, with case-folded keys or without one of the lookup lifetimes, no listing is
// kept, no directory is marked, and a creation writes the caches with nowhere to record the write.
TEST(CompleteListingsOffTest, NothingIsKeptWhenListingsCannotStayTrue) {
  const struct {
    const char* what;
    void (*tune)(MetadataServiceOptions&);
  } cases[] = {
      {"no change notices", [](MetadataServiceOptions& o) { o.changeNotices = false; }},
      {"case-insensitive lookups", [](MetadataServiceOptions& o) { o.caseInsensitiveLookup = true; }},
      {"no attribute lifetime", [](MetadataServiceOptions& o) { o.fileAttributesCacheTimeout = 0s; }},
      {"no negative lifetime", [](MetadataServiceOptions& o) { o.negativeLookupCacheTimeout = 0s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetadataServiceOptions options = listingOptions();
    c.tune(options);
    ManualClock clock;
    MetadataCache<LookupCacheEntry> cache(clock);
    CompleteListings listings(cache, options, clock);
    EXPECT_FALSE(listings.on());
    listings.recordListing("/d", {"a"}, cache.generation(), listings.outdated(), listings.startListing("/d"),
                           clock.now(), CacheOwner{});
    EXPECT_FALSE(listings.absent("/d/b", Caller::client()));
    listings.markMadeHere("/n");
    std::string directory;
    EXPECT_FALSE(listings.takeMadeHere("/n/x", directory));
    int calls = 0;
    listings.nameJoins("/d", "c", [&](CompleteListings::Rewrite* written) {
      EXPECT_EQ(written, nullptr);
      ++calls;
    });
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace

}  // namespace qar
