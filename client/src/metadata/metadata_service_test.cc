/*
 * Checks the parts of the metadata service that need no master: the binding of counters to names,
 * the letters for event masks, and the folding, comparing and splitting of paths. The counter test
 * works on the process-wide counters and leaves them raised, so it compares against a snapshot
 * instead of expecting zeros. The other tests are tables or small cases on values of their own.
 */
#include "metadata/metadata_service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qar_common/core/usage_stats.h"

namespace qar {

// Every counter of the service is shown from the start, and each field is the counter of its name.
TEST(MetadataServiceStatisticsTest, TwentyTwoCountersAndFourEntryCountersExistByName) {
  MetadataServiceStatistics& s = MetadataService::statistics;
  // In the order of kNames, since the loop below pairs the two by index.
  UsageStats::Counter* const fields[22] = {
      &s.fileAttributesCacheHits,
      &s.fileAttributesCacheMisses,
      &s.fileAttributesCacheNegativeHits,
      &s.fileAttributesCacheNegativeMisses,
      &s.aclCacheHits,
      &s.aclCacheMisses,
      &s.xattrCacheHits,
      &s.xattrCacheMisses,
      &s.xattrCacheNegativeHits,
      &s.xattrCacheNegativeMisses,
      &s.symlinkCacheHits,
      &s.symlinkCacheMisses,
      &s.metawatchCreate,
      &s.metawatchDelete,
      &s.metawatchPermChange,
      &s.metawatchLengthChange,
      &s.metawatchMoveFrom,
      &s.metawatchMoveTo,
      &s.metawatchMetafileChange,
      &s.metawatchTotal,
      &s.lookupsTimedOut,
      &s.lookupsFailedWithoutSession,
  };
  // Taken before any increment: it serves both as the base for the differences and as proof that
  // the names exist without the test having used them.
  const std::map<std::string, unsigned long long> before = UsageStats::getInstance().getMap();
  for (int i = 0; i < 22; ++i) {
    const std::string name = MetadataServiceStatistics::kNames[i];
    // Fatal, because at() below would throw for a name that is not there.
    ASSERT_EQ(before.count(name), 1u) << name;
    *fields[i] += uint64_t(i) + 1;
    // Each field gets a different amount, so a field bound to the wrong counter shows: index 3
    // must raise its own name by exactly 4. Were fields 0 and 1 swapped, the first step would
    // leave name 0 unchanged and fail.
    EXPECT_EQ(UsageStats::getInstance().getMap().at(name), before.at(name) + i + 1) << name;
  }
  // The names the statistics file shows, in their order.
  const char* const expected[22] = {
      "MetadataService.fileAttributesCache.hits",
      "MetadataService.fileAttributesCache.misses",
      "MetadataService.fileAttributesCache.negative.hits",
      "MetadataService.fileAttributesCache.negative.misses",
      "MetadataService.aclCache.hits",
      "MetadataService.aclCache.misses",
      "MetadataService.xattrCache.hits",
      "MetadataService.xattrCache.misses",
      "MetadataService.xattrCache.negative.hits",
      "MetadataService.xattrCache.negative.misses",
      "MetadataService.symlinkCache.hits",
      "MetadataService.symlinkCache.misses",
      "metawatch.create",
      "metawatch.delete",
      "metawatch.perm-change",
      "metawatch.length-change",
      "metawatch.move-from",
      "metawatch.move-to",
      "metawatch.metafile-change",
      "metawatch.total",
      "MetadataService.lookups.timedOut",
      "MetadataService.lookups.failedWithoutSession",
  };
  // The loop above reads its names from kNames itself and would accept a misspelt one; these
  // literals pin the spelling and the order.
  for (int i = 0; i < 22; ++i) EXPECT_EQ(std::string(MetadataServiceStatistics::kNames[i]), expected[i]) << i;
  // The cache entry types are counted too, one name for each stored type, and must also be in the
  // early snapshot.
  for (const char* entry : {"LookupCacheEntry", "std::string", "QarVolumeStats", "XattrCacheEntry"}) {
    const std::string name = std::string("objects.MetadataCache<") + entry + ">::Entry";
    EXPECT_EQ(before.count(name), 1u) << name;
  }
  EXPECT_EQ(MetadataCache<MetadataService::LookupCacheEntry>::Entry::className(),
            "MetadataCache<LookupCacheEntry>::Entry");
  EXPECT_EQ(MetadataCache<MetadataService::XattrCacheEntry>::Entry::className(),
            "MetadataCache<XattrCacheEntry>::Entry");
}

// Letters follow the table and unknown bits add nothing: 0x13 is 0x01, 0x02 and 0x10, giving
// "CDMF", while 0xFFA0 holds just one known bit, 0x20, giving "MT".
TEST(MetadataServiceTest, EventLettersInTableOrder) {
  const struct {
    uint16_t events;
    const char* letters;
  } cases[] = {{0x00, ""}, {0x13, "CDMF"}, {0x7F, "CDPLMFMTW"}, {0x80, ""}, {0x48, "LW"}, {0xFFA0, "MT"}};
  for (const auto& c : cases) EXPECT_EQ(MetadataService::stringifyEvents(c.events), c.letters) << c.events;
}

TEST(MetadataServiceTest, PathForLookupFoldsOnlyWhenAskedAndComparesRequestedPaths) {
  const std::string mixed = "/Dir/File";
  const std::string lower = "/dir/file";
  MetadataService::PathForLookup sensitive(mixed, false);
  MetadataService::PathForLookup insensitive(mixed, true);
  MetadataService::PathForLookup other(lower, true);
  EXPECT_EQ(sensitive.cacheCase(), "/Dir/File");
  EXPECT_EQ(insensitive.cacheCase(), "/dir/file");
  EXPECT_EQ(insensitive.originalCase(), "/Dir/File");
  EXPECT_EQ(other.cacheCase(), insensitive.cacheCase());
  // Equality looks at the path as requested, not at the cache key: these two share a key yet
  // differ, and the next pair is equal although only one of them folds.
  EXPECT_FALSE(insensitive == other);
  EXPECT_TRUE(insensitive == sensitive);
  // Folding touches ASCII letters only: the capital accented letter here keeps its UTF-8 bytes
  // even when folding is asked for.
  const std::string nonAscii = "/\xC3\x89t\xC3\xA9";
  MetadataService::PathForLookup kept(nonAscii, true);
  EXPECT_EQ(kept.cacheCase(), nonAscii);

  // Trailing and doubled slashes vanish from the parent and the name, so "/a/b/" splits into "/a"
  // and "b". The root is its own parent and has an empty name.
  const struct {
    const char* path;
    const char* parent;
    const char* name;
  } splits[] = {{"/a", "/", "a"}, {"/a/b/", "/a", "b"}, {"/a//b", "/a", "b"}, {"/", "/", ""}};
  for (const auto& c : splits) {
    const std::string path = c.path;
    MetadataService::SplitPathForLookup split(path, true);
    EXPECT_EQ(split.parentPath, c.parent) << c.path;
    EXPECT_EQ(split.parent.originalCase(), c.parent) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
    // The full path keeps the requested spelling, extra slashes included.
    EXPECT_EQ(split.path.originalCase(), c.path) << c.path;
  }
}

}  // namespace qar
