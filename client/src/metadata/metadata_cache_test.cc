/*
 * Checks a cache that orders answers by a generation counter: a caller captures the generation
 * before fetching an answer, and put refuses the answer if the key, a path above it or its node
 * was written later. Scripted sequences cover keys, prefixes and lifetimes on string values, and
 * direct tests cover generations, key order and entry counts. The node tests use values that name
 * a node, so that a drop can reach all cached names of it. Two tests run several threads on one
 * cache and count only what must hold under every interleaving. Expiry is tested on a manual
 * clock, which makes the last valid microsecond testable.
 */
#include "metadata/metadata_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Half of the 60 s a tombstone lasts, so advancing by this much ends a value while a tombstone
// made at the same moment is still in force.
constexpr std::chrono::microseconds kLifetime = 30s;

// One step of a sequence run against a fresh cache on a manual clock.
struct Step {
  // kPut, kGet and kDrop compare a result with the step's expected field. The other kinds only
  // act, and their expected field is never read.
  enum Kind { kCapture,
              kPut,
              kGet,
              kDrop,
              kDropSubtree,
              kDropSubtreeWhere,
              kCleanup,
              kAdvance };
  Kind kind;
  std::string key;  // key or prefix
  // kPut: the value stored; kGet: the value expected on a hit; kDropSubtreeWhere: the value the
  // filter accepts.
  std::string value;
  // kPut: accepted; kGet: hit; kDrop: an entry was there.
  bool expected = false;
  // kCapture and kPut: which captured generation.
  int slot = 0;
  std::chrono::microseconds duration{0};  // kPut: lifetime; kAdvance: how far
};

// These helpers fill Step by position: kind, key, value, expected, slot, duration. A field added
// or moved in Step must be followed in all of them, or a value may silently land in the wrong
// field.
Step capture(int slot) { return {Step::kCapture, "", "", false, slot, {}}; }
// The slot says how old the answer is: it is put with the generation captured into that slot,
// however many writes came since.
Step put(std::string key, std::string value, int slot, bool accepted,
         std::chrono::microseconds lifetime = kLifetime) {
  return {Step::kPut, std::move(key), std::move(value), accepted, slot, lifetime};
}
Step hit(std::string key, std::string value) { return {Step::kGet, std::move(key), std::move(value), true, 0, {}}; }
// Carries no value, because on a miss the runner checks that the output was left alone.
Step miss(std::string key) { return {Step::kGet, std::move(key), "", false, 0, {}}; }
// A tombstone counts as existing too, so dropping the same key twice expects false or true for the
// first drop and true for the second.
Step drop(std::string key, bool existed) { return {Step::kDrop, std::move(key), "", existed, 0, {}}; }
Step dropSubtree(std::string prefix) { return {Step::kDropSubtree, std::move(prefix), "", false, 0, {}}; }
// The value stands in for a filter: the runner accepts the entries whose stored value equals it.
Step dropSubtreeWhere(std::string prefix, std::string value) {
  return {Step::kDropSubtreeWhere, std::move(prefix), std::move(value), false, 0, {}};
}
Step cleanup() { return {Step::kCleanup, "", "", false, 0, {}}; }
Step advance(std::chrono::microseconds by) { return {Step::kAdvance, "", "", false, 0, by}; }

// Steps share one cache, so each depends on what the earlier ones left. In the sequence on an
// expired live entry, the second put of /a replaces the first and moves the generation from 0 to
// 1. One second later /a has expired but is still stored at 1, so /a/b with captured generation 0
// is refused. The get of /a then erases it, and the same put of /a/b passes.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// In the first sequence slot 0 holds generation 0. Dropping the absent /a leaves a tombstone at 1,
// so /a/b/c captured at 0 is refused. Slot 1 then holds 1, which is not older than the tombstone,
// and the put passes. /ab/c is accepted even from slot 0, since /a is no directory on its path.
// Keys with an attribute name need the s suffix: a plain literal would end at the zero byte and
// leave just the path.
const std::vector<Sequence> kSequences = {
    {"an ancestor's tombstone refuses older answers below it, newer ones pass",
     {capture(0), drop("/a", false), put("/a/b/c", "old", 0, false), miss("/a/b/c"), capture(1),
      put("/a/b/c", "new", 1, true), hit("/a/b/c", "new"), put("/ab/c", "sibling", 0, true)}},
    {"a tombstone on the root guards only the root",
     {capture(0), drop("/", false), put("/x", "x", 0, true), hit("/x", "x"), put("/", "root", 0, false)}},
    {"a path's tombstone refuses its attribute keys, not those of a longer name",
     {capture(0), drop("/a/b", false), put("/a/b\0user.x"s, "attr", 0, false),
      put("/a/bc\0user.x"s, "other", 0, true), hit("/a/bc\0user.x"s, "other"), capture(1),
      put("/a/b\0user.x"s, "attr", 1, true), hit("/a/b\0user.x"s, "attr")}},
    {"an attribute key's tombstone does not refuse its path",
     {capture(0), drop("/a/b\0user.x"s, false), put("/a/b", "path", 0, true), hit("/a/b", "path")}},
    {"a subtree drop covers every key with the prefix, /ab included, and inserts nothing",
     {capture(0), put("/a", "a", 0, true), put("/a/x", "ax", 0, true), put("/ab", "ab", 0, true),
      put("/b", "b", 0, true), put("/", "root", 0, true), dropSubtree("/a"), miss("/a"), miss("/a/x"),
      miss("/ab"), hit("/b", "b"), hit("/", "root"), put("/a/x/y", "late", 0, false),
      put("/c/d", "absent before the drop", 0, true), drop("/ab", true), drop("/c", false)}},
    {"a filtered subtree drop tombstones only what the filter accepts",
     {capture(0), put("/d/neg", "negative", 0, true), put("/d/pos", "positive", 0, true),
      put("/e/neg", "negative", 0, true), dropSubtreeWhere("/d", "negative"), miss("/d/neg"),
      hit("/d/pos", "positive"), hit("/e/neg", "negative")}},
    {"a lifetime of 0 stores an entry that the next get misses and erases",
     {capture(0), put("/a", "a", 0, true, 0us), miss("/a"), drop("/a", false)}},
    {"equal generations do not refuse, but the replacement advances the generation",
     {capture(0), put("/a", "first", 0, true), put("/a", "second", 0, true), hit("/a", "second"),
      put("/a", "third", 0, false), put("/a/b", "below", 0, false), hit("/a", "second"), capture(1),
      put("/a", "fourth", 1, true), hit("/a", "fourth")}},
    {"a dropped live entry is a tombstone: found, missed, refusing",
     {capture(0), put("/a", "a", 0, true), capture(1), drop("/a", true), miss("/a"), drop("/a", true),
      put("/a", "stale", 1, false), capture(2), put("/a", "fresh", 2, true), hit("/a", "fresh")}},
    {"a tombstone refuses for 60 s, and after that until cleanup erases it",
     {capture(0), drop("/a", false), advance(59s), cleanup(), put("/a/b", "b", 0, false), advance(1s),
      put("/a/b", "b", 0, false), put("/a", "a", 0, false), cleanup(), put("/a/b", "b", 0, true),
      hit("/a/b", "b"), drop("/a", false)}},
    {"an expired live entry refuses older answers until a get erases it",
     {capture(0), put("/a", "1", 0, true), put("/a", "2", 0, true, 1s), advance(1s),
      put("/a/b", "b", 0, false), miss("/a"), put("/a/b", "b", 0, true), hit("/a/b", "b")}},
    {"an entry expires when its lifetime has passed exactly; cleanup keeps younger ones",
     {capture(0), put("/a", "a", 0, true, 10s), put("/b", "b", 0, true, 20s), advance(10s - 1us),
      hit("/a", "a"), advance(1us), cleanup(), drop("/a", false), hit("/b", "b"), advance(10s),
      miss("/b")}},
    {"a drop of an absent key refuses answers captured before it only",
     {capture(0), drop("/k", false), capture(1), put("/k", "stale", 0, false), put("/k/l", "stale", 0, false),
      put("/k", "fresh", 1, true), hit("/k", "fresh")}},
};

// GoogleTest finds this through the namespace of Sequence and prints the parameter with it;
// otherwise a failure would show the object's raw bytes.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

// Holds no state: clock, cache and captured generations are locals of the test body, so no
// sequence sees another's entries.
class MetadataCacheSequenceTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(MetadataCacheSequenceTest, Runs) {
  // Declared before the cache that reads it, so that it is destroyed after it.
  ManualClock clock;
  MetadataCache<std::string> cache(clock);
  std::map<int, uint64_t> captured;
  SCOPED_TRACE(GetParam().name);
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " key '" + step.key + "'");
    switch (step.kind) {
      case Step::kCapture:
        // A slot captured again takes the newer generation, and later puts from that slot count as
        // newer answers.
        captured[step.slot] = cache.generation();
        break;
      case Step::kPut:
        // Without this check the subscript below would create a missing slot with generation 0,
        // and a mistake in the script would pass for a very old answer.
        ASSERT_TRUE(captured.contains(step.slot));
        EXPECT_EQ(step.expected, cache.put(step.key, step.value, step.duration, captured[step.slot]));
        break;
      case Step::kGet: {
        // A marker that no sequence stores, so a miss that wrote to the output, even an empty
        // string, would show.
        std::string out = "untouched";
        EXPECT_EQ(step.expected, cache.get(step.key, &out));
        EXPECT_EQ(step.expected ? step.value : "untouched", out);
        break;
      }
      case Step::kDrop:
        EXPECT_EQ(step.expected, cache.dropEntry(step.key));
        break;
      case Step::kDropSubtree:
        cache.dropSubtree(step.key);
        break;
      case Step::kDropSubtreeWhere:
        // The filter looks at the value alone; the prefix has already limited the keys. That is
        // why /e/neg survives a filtered drop of /d although its value matches.
        cache.dropSubtreeWithFilter(step.key, [&](const std::string&, const std::string& value) {
          return value == step.value;
        });
        break;
      case Step::kCleanup:
        cache.cleanup();
        break;
      case Step::kAdvance:
        // Time moves only here, so a lifetime of 10 s can be tested at 10 s less 1 us, still a
        // hit, and at exactly 10 s, expired.
        clock.advance(step.duration);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, MetadataCacheSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           // Test names may hold only letters, digits and underscores, which rules
                           // out the descriptive names. The index is unique, but a sequence
                           // inserted in the middle renumbers those after it; the trace in the
                           // test body gives the readable name.
                           return "Sequence" + std::to_string(info.index);
                         });

// The generation is what captured answers are compared with, so every needless advance would
// refuse good answers, and a missing one would let old answers in.
TEST(MetadataCacheTest, GenerationAdvancesOnReplacementsAndDropsOnly) {
  MetadataCache<std::string> cache;
  EXPECT_EQ(0u, cache.generation());
  ASSERT_TRUE(cache.put("/a", "a", kLifetime, 0));
  EXPECT_EQ(0u, cache.generation());  // a new key
  // The stored entry was written at 0, which is not later than the caller's 0, so the put passes.
  // As a replacement it then moves the generation to 1.
  ASSERT_TRUE(cache.put("/a", "b", kLifetime, 0));
  EXPECT_EQ(1u, cache.generation());
  // False means only that no entry was there. The drop still counts, since it leaves a tombstone
  // against answers already on their way.
  EXPECT_FALSE(cache.dropEntry("/b"));
  EXPECT_EQ(2u, cache.generation());
  cache.dropSubtree("/nothing");  // once per call, even without a match
  EXPECT_EQ(3u, cache.generation());
  std::string out;
  // Neither reading nor sweeping makes an answer outdated, so answers being fetched meanwhile stay
  // acceptable.
  cache.get("/a", &out);
  cache.cleanup();
  EXPECT_EQ(3u, cache.generation());
}

// A keeping drop reports what the key's entry had been written at and the drop's own generation;
// the live generation of a key is the one its last put left, gone with a drop or an expiry.
TEST(MetadataCacheTest, AKeepingDropReportsTheGenerationsBeforeAndOfItself) {
  ManualClock clock;
  MetadataCache<std::string> cache(clock);
  ASSERT_TRUE(cache.put("/other", "o", kLifetime, 0));
  ASSERT_TRUE(cache.put("/other", "o2", kLifetime, 0));  // generation 1
  ASSERT_TRUE(cache.put("/d", "d", kLifetime, 1));      // a new key keeps generation 1
  EXPECT_EQ(cache.liveGeneration("/d"), std::optional<uint64_t>(1));
  EXPECT_EQ(cache.liveGeneration("/absent"), std::nullopt);

  MetadataCache<std::string>::Rewrite first;
  cache.dropValueKeepingNode("/d", &first);
  EXPECT_EQ(first.before, std::optional<uint64_t>(1));
  EXPECT_EQ(first.after, 2u);
  EXPECT_EQ(cache.liveGeneration("/d"), std::nullopt);  // a tombstone

  MetadataCache<std::string>::Rewrite second;
  // The key's entry is now the tombstone written at 2, so the second drop's before equals the
  // first drop's after. A caller can tell from such a match that nothing else wrote the key
  // between the two.
  cache.dropValueKeepingNode("/d", &second);
  EXPECT_EQ(second.before, std::optional<uint64_t>(2));
  EXPECT_EQ(second.after, 3u);

  MetadataCache<std::string>::Rewrite none;
  // With no entry for the key there is no earlier generation to report, yet the drop still takes a
  // generation of its own, 4.
  cache.dropValueKeepingNode("/new", &none);
  EXPECT_EQ(none.before, std::nullopt);
  EXPECT_EQ(none.after, 4u);

  ASSERT_TRUE(cache.put("/d", "again", kLifetime, 4));  // replaces the tombstone: generation 5
  EXPECT_EQ(cache.liveGeneration("/d"), std::optional<uint64_t>(5));
  // No get or cleanup runs after this, so liveGeneration has to compare the lifetime with the
  // clock itself.
  clock.advance(kLifetime);
  EXPECT_EQ(cache.liveGeneration("/d"), std::nullopt);
}

TEST(MetadataCacheTest, OneGetAnswersSeveralKeysInTheirOrder) {
  MetadataCache<std::string> cache;
  ASSERT_TRUE(cache.put("/a", "value of a", kLifetime, 0));
  ASSERT_TRUE(cache.put("/b", "value of b", kLifetime, 0));
  // Leaves a stored tombstone, which must read as a miss just like the key that was never stored.
  cache.dropEntry("/t");
  std::string b = "-", missing = "-", a = "-", tombstone = "-";
  // The result has one flag for each request, in the order asked and not in key order. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector<bool>{true, false, true, false}),
            cache.get({{"/b", &b}, {"/missing", &missing}, {"/a", &a}, {"/t", &tombstone}}));
  EXPECT_EQ("value of b", b);
  EXPECT_EQ("-", missing);
  EXPECT_EQ("value of a", a);
  EXPECT_EQ("-", tombstone);
}

TEST(MetadataCacheTest, KeysAreOrderedByUnsignedBytes) {
  // A prefix's keys are contiguous only when bytes above 0x7F sort after '/', as they do unsigned.
  MetadataCache<std::string> cache;
  // Unsigned, 0xC3 is 195 and sorts after both '/' (47) and 'z' (122). As a signed byte it would
  // be -61 and sort before them.
  const std::string accented = "/d/\xC3\xA9";
  ASSERT_TRUE(cache.put(accented, "e-acute", kLifetime, 0));
  ASSERT_TRUE(cache.put("/d/z", "z", kLifetime, 0));
  ASSERT_TRUE(cache.put("/e", "e", kLifetime, 0));
  // The trailing slash limits the drop to names below /d. A prefix of /d would also take /d itself
  // and names such as /dx.
  cache.dropSubtree("/d/");
  std::string out;
  EXPECT_FALSE(cache.get(accented, &out));
  EXPECT_FALSE(cache.get("/d/z", &out));
  EXPECT_TRUE(cache.get("/e", &out));
}

// Looks the counter up with at, which throws for an unknown name, so a wrong class name fails the
// test and does not read as a count of 0.
unsigned long long entryCount(const std::string& valueName) {
  return UsageStats::getInstance().getMap().at("objects.MetadataCache<" + valueName + ">::Entry");
}

TEST(MetadataCacheTest, EntriesAreCountedUnderTheirValueTypesName) {
  EXPECT_EQ("MetadataCache<std::string>::Entry", MetadataCache<std::string>::Entry::className());
  EXPECT_EQ("MetadataCache<QarVolumeStats>::Entry", MetadataCache<QarVolumeStats>::Entry::className());
  ManualClock clock;
  // Counts are compared with this starting value because the statistics are shared by the whole
  // process.
  const unsigned long long before = entryCount("QarVolumeStats");
  {
    // The cache gets its own scope so that the count can be read after its destruction, which must
    // release the tombstone still left in it.
    MetadataCache<QarVolumeStats> cache(clock);
    ASSERT_TRUE(cache.put("/", QarVolumeStats{1, 2, 3, 4, 5}, 1s, 0));
    cache.dropEntry("/x");
    // Two entries: the value at / and the tombstone that dropping the absent /x inserted.
    EXPECT_EQ(before + 2, entryCount("QarVolumeStats"));
    clock.advance(1s);
    cache.cleanup();
    EXPECT_EQ(before + 1, entryCount("QarVolumeStats"));  // the tombstone has 60 s
  }
  EXPECT_EQ(before, entryCount("QarVolumeStats"));
}

// Threads put, get and drop overlapping keys while others capture generations. Each thread checks
// the rule on its own keys: once its drop has returned, an answer captured before it is refused.
TEST(MetadataCacheTest, ConcurrentPutsGetsAndDropsKeepTheGenerationRule) {
  MetadataCache<std::string> cache;
  // The keys overlap on purpose: some lie on the paths of others, /a/bc shares only a string
  // prefix with /a/b, and one is an attribute key of /a/b.
  const std::vector<std::string> keys = {"/", "/a", "/a/b", "/a/b/c", "/a/bc", "/a/b\0x"s, "/d/e"};
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> violations{0};
  std::atomic<int> foreignValues{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // In the same round the six threads work on six different keys out of seven. As 7 and 4
        // have no common factor, a thread brings every key together with every case of the switch
        // within 28 rounds.
        const std::string& key = keys[(round + t) % keys.size()];
        const uint64_t captured = cache.generation();
        // The result is ignored: another thread may have written the key or its path since the
        // capture, and then a refusal is right.
        cache.put(key, key + "#" + std::to_string(t), kLifetime, captured);
        std::string out;
        // Values start with their key and a '#', whichever thread stored them. The '#' keeps a
        // value of /a/bc from passing for one of /a/b.
        if (cache.get(key, &out) && out.rfind(key + "#", 0) != 0) {
          ++foreignValues;
        }
        switch (round % 4) {
          case 0:
            cache.dropEntry(key);
            // Must fail whatever the other threads do: the drop wrote the key at a generation
            // above the captured one, and later writes of it can only be newer still.
            if (cache.put(key, "stale", kLifetime, captured)) {
              ++violations;
            }
            break;
          case 1:
            // A subtree drop inserts nothing for an absent key, so the check relies on the put
            // above. Either that put stored an entry, which the drop makes a tombstone, or a newer
            // write of the key or its path refused it, and that write refuses the name below as
            // well.
            cache.dropSubtree(key);
            if (cache.put(key + "/below", "stale", kLifetime, captured)) {
              ++violations;
            }
            break;
          case 2:
            // Only adds competing drops. Whether the thread's own key is hit depends on its
            // length, so there is no rule to check here.
            cache.dropSubtreeWithFilter(key, [](const std::string& k, const std::string&) { return k.size() % 2 == 0; });
            break;
          default:
            cache.cleanup();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(0, violations.load());
  EXPECT_EQ(0, foreignValues.load());
}

// A value that names a node, as a found lookup does; node 0 names none.
struct Named {
  static std::string className() { return "Named"; }
  // The cache indexes values by this, which is what dropNode and keysOfNode work on. The string
  // values above have no node.
  uint32_t nodeId() const { return node; }
  uint32_t node = 0;
  std::string tag;
};

// Works on a copy and returns it, so that tests compare which keys came back without relying on
// the order the cache reports them in.
std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(MetadataCacheNodeTest, ADropOfTheNodeReachesEveryNameAndRefusesOlderAnswersUnderNewNames) {
  ManualClock clock;
  MetadataCache<Named> cache(clock);
  const uint64_t before = cache.generation();
  ASSERT_TRUE(cache.put("/a", Named{7, "a"}, kLifetime, before));
  ASSERT_TRUE(cache.put("/d/b", Named{7, "b"}, kLifetime, before));
  ASSERT_TRUE(cache.put("/c", Named{8, "c"}, kLifetime, before));
  // Node 0 puts nothing in the index, so no drop of a node can take a negative entry away.
  ASSERT_TRUE(cache.put("/n", Named{0, "negative"}, kLifetime, before));
  EXPECT_EQ((std::vector<std::string>{"/a", "/d/b"}), sorted(cache.keysOfNode(7)));

  // Returns the keys it dropped, the same set keysOfNode gave just before.
  EXPECT_EQ((std::vector<std::string>{"/a", "/d/b"}), sorted(cache.dropNode(7)));
  Named out;
  EXPECT_FALSE(cache.get("/a", &out));
  EXPECT_FALSE(cache.get("/d/b", &out));
  EXPECT_TRUE(cache.get("/c", &out));
  EXPECT_TRUE(cache.get("/n", &out));
  EXPECT_TRUE(cache.keysOfNode(7).empty());
  // An answer fetched before the drop is refused under a name never cached, one naming another node
  // is not; one fetched after the drop is taken.
  EXPECT_FALSE(cache.put("/new", Named{7, "stale"}, kLifetime, before));
  EXPECT_TRUE(cache.put("/other", Named{9, "other"}, kLifetime, before));
  // Equals the generation of the drop, and equal generations do not refuse, so the fresh answer
  // passes both the node's refusal and its own key.
  const uint64_t after = cache.generation();
  EXPECT_TRUE(cache.put("/new", Named{7, "fresh"}, kLifetime, after));
  ASSERT_TRUE(cache.get("/new", &out));
  EXPECT_EQ("fresh", out.tag);
}

TEST(MetadataCacheNodeTest, ADropOfOneNameTakesTheNodesOtherNamesAndKeepsTheOneAsked) {
  ManualClock clock;
  MetadataCache<Named> cache(clock);
  for (const char* key : {"/a", "/b", "/c"}) ASSERT_TRUE(cache.put(key, Named{3, key}, kLifetime, 0));
  ASSERT_TRUE(cache.put("/x", Named{4, "x"}, kLifetime, 0));

  // The second argument names the key to spare, for a caller that has just learned something about
  // that name and wants only the node's other names gone.
  EXPECT_EQ((std::vector<std::string>{"/b", "/c"}), sorted(cache.dropNode(3, "/a")));
  Named out;
  EXPECT_TRUE(cache.get("/a", &out));
  EXPECT_FALSE(cache.get("/b", &out));
  EXPECT_EQ((std::vector<std::string>{"/a"}), cache.keysOfNode(3));

  std::vector<std::string> others;
  // The result tells whether the key itself had an entry; others receives the node's remaining
  // names, of which node 4 has none.
  EXPECT_TRUE(cache.dropEntryAndNode("/x", &others));
  EXPECT_TRUE(others.empty());
  // The generation has to be read afresh: an answer from generation 0 would be refused by the
  // tombstone on /b and by the earlier drop of node 3.
  ASSERT_TRUE(cache.put("/b", Named{3, "b again"}, kLifetime, cache.generation()));
  EXPECT_TRUE(cache.dropEntryAndNode("/a", &others));
  EXPECT_EQ((std::vector<std::string>{"/b"}), others);
  EXPECT_FALSE(cache.get("/a", &out));
  EXPECT_FALSE(cache.get("/b", &out));
  // A key without a live entry knows no node: only itself is dropped.
  ASSERT_TRUE(cache.put("/c", Named{3, "c again"}, kLifetime, cache.generation()));
  // True because the tombstone of /a counts as an entry, while /never has none. Were the
  // tombstone's former node 3 still followed, /c would be lost here.
  EXPECT_TRUE(cache.dropEntryAndNode("/a", &others));
  EXPECT_FALSE(cache.dropEntryAndNode("/never", &others));
  EXPECT_TRUE(cache.get("/c", &out));
}

TEST(MetadataCacheNodeTest, TheIndexFollowsReplacementsDropsAndExpiries) {
  ManualClock clock;
  MetadataCache<Named> cache(clock);
  ASSERT_TRUE(cache.put("/a", Named{1, "a"}, kLifetime, 0));
  // Moves /a from node 1 to node 2 in the index. Had the old link stayed, the drop of node 1 below
  // would take away a name that now belongs to node 2.
  ASSERT_TRUE(cache.put("/a", Named{2, "a renamed over"}, kLifetime, cache.generation()));
  EXPECT_TRUE(cache.dropNode(1).empty());
  Named out;
  EXPECT_TRUE(cache.get("/a", &out));
  EXPECT_EQ((std::vector<std::string>{"/a"}), cache.keysOfNode(2));

  cache.dropEntry("/a");
  EXPECT_TRUE(cache.keysOfNode(2).empty());
  ASSERT_TRUE(cache.put("/d/x", Named{5, "x"}, kLifetime, cache.generation()));
  cache.dropSubtree("/d");
  EXPECT_TRUE(cache.keysOfNode(5).empty());
  ASSERT_TRUE(cache.put("/e", Named{6, "e"}, 1s, cache.generation()));
  // The two names of node 6 leave the index in different ways: /e when cleanup sweeps it at 1 s,
  // /f when a get finds it expired at 2 s.
  ASSERT_TRUE(cache.put("/f", Named{6, "f"}, 2s, cache.generation()));
  clock.advance(1s);
  cache.cleanup();
  EXPECT_EQ((std::vector<std::string>{"/f"}), cache.keysOfNode(6));
  clock.advance(1s);
  EXPECT_FALSE(cache.get("/f", &out));
  EXPECT_TRUE(cache.keysOfNode(6).empty());
}

TEST(MetadataCacheNodeTest, ANodesRefusalLastsAsLongAsATombstone) {
  ManualClock clock;
  MetadataCache<Named> cache(clock);
  const uint64_t before = cache.generation();
  // No name of node 4 was ever cached, so no key gets a tombstone and the refusal below can come
  // only from the record kept for the node.
  cache.dropNode(4);
  clock.advance(MetadataCache<Named>::kTombstoneLifetime - 1us);
  cache.cleanup();
  EXPECT_FALSE(cache.put("/z", Named{4, "z"}, kLifetime, before));
  // Completes the lifetime exactly; the cleanup that follows then forgets the drop, and the same
  // old answer is taken.
  clock.advance(1us);
  cache.cleanup();
  EXPECT_TRUE(cache.put("/z", Named{4, "z"}, kLifetime, before));
}

// An answer about a name below a directory (a listing's "absent") depends on the path still leading
// to the same directories, not on their attributes: a write of an ancestor refuses it through
// putUnlessAncestorsRenamed only when it dropped the ancestor (a drop keeping its node does not
// count: a creation in a directory leaves the names of its subdirectories as they were) or made it
// name another node, while put refuses it after any write. The name's own key refuses after any
// write in both.
TEST(MetadataCacheNodeTest, AnAncestorRefreshedWithTheSameNodeRefusesOnlyPlainPuts) {
  // Each write runs between the capture and the put of /a/d/x. The table gives the outcome of
  // putUnlessAncestorsRenamed only, as that of put follows from whether the generation moved.
  struct Case {
    const char* name;
    std::function<void(MetadataCache<Named>&)> write;  // after the caller's generation was taken
    bool acceptedBelowUnlessRenamed;
  };
  const Case cases[] = {
      {"nothing", [](MetadataCache<Named>&) {}, true},
      {"the parent refreshed, same node", [](MetadataCache<Named>& m) { m.put("/a/d", Named{7, "d2"}, kLifetime, m.generation()); },
       true},
      {"the grandparent refreshed, same node",
       [](MetadataCache<Named>& m) { m.put("/a", Named{3, "a2"}, kLifetime, m.generation()); }, true},
      {"the parent's value dropped keeping its node", [](MetadataCache<Named>& m) { m.dropValueKeepingNode("/a/d"); },
       true},
      {"the grandparent's value dropped keeping its node, twice",
       [](MetadataCache<Named>& m) {
         // The second drop finds a tombstone instead of a value and must carry the remembered node
         // over, or the path would look changed.
         m.dropValueKeepingNode("/a");
         m.dropValueKeepingNode("/a");
       },
       true},
      {"the parent refreshed after a keeping drop",
       [](MetadataCache<Named>& m) {
         // The tombstone remembers node 7, so the put that follows can be recognised as naming the
         // same directory.
         m.dropValueKeepingNode("/a/d");
         m.put("/a/d", Named{7, "d2"}, kLifetime, m.generation());
       },
       true},
      {"the parent made to name another node after a keeping drop",
       [](MetadataCache<Named>& m) {
         // Here the remembered node 7 meets a put naming 8: the path now leads elsewhere, and the
         // listing's answer no longer applies.
         m.dropValueKeepingNode("/a/d");
         m.put("/a/d", Named{8, "e"}, kLifetime, m.generation());
       },
       false},
      {"a keeping drop of a parent dropped before",
       [](MetadataCache<Named>& m) {
         // The full drop gives up the node, and a keeping drop after it must not make the path
         // look unchanged again.
         m.dropEntry("/a/d");
         m.dropValueKeepingNode("/a/d");
       },
       false},

      {"the parent naming another node", [](MetadataCache<Named>& m) { m.put("/a/d", Named{8, "e"}, kLifetime, m.generation()); },
       false},
      {"the grandparent naming another node",
       [](MetadataCache<Named>& m) { m.put("/a", Named{9, "b"}, kLifetime, m.generation()); }, false},
      {"the parent dropped", [](MetadataCache<Named>& m) { m.dropEntry("/a/d"); }, false},
      {"the parent dropped, then put again with its node",
       [](MetadataCache<Named>& m) {
         // Naming node 7 again does not help: after a full drop, nothing shows that the name led
         // to the same directory all along.
         m.dropEntry("/a/d");
         m.put("/a/d", Named{7, "d"}, kLifetime, m.generation());
       },
       false},
      {"the parent's node dropped", [](MetadataCache<Named>& m) { m.dropNode(7); }, false},
      {"a subtree drop above", [](MetadataCache<Named>& m) { m.dropSubtree("/a"); }, false},
      {"the name itself dropped", [](MetadataCache<Named>& m) { m.dropEntry("/a/d/x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each method gets a fresh clock and cache, because the write under test changes the state
    // both start from.
    for (const bool unlessRenamed : {false, true}) {
      SCOPED_TRACE(unlessRenamed ? "putUnlessAncestorsRenamed" : "put");
      ManualClock clock;
      MetadataCache<Named> cache(clock);
      ASSERT_TRUE(cache.put("/a", Named{3, "a"}, kLifetime, cache.generation()));
      ASSERT_TRUE(cache.put("/a/d", Named{7, "d"}, kLifetime, cache.generation()));
      const uint64_t before = cache.generation();
      c.write(cache);
      // Every write here but the first "nothing" advances the generation.
      const bool anyWrite = cache.generation() != before;
      // The value names node 0, so no drop of a node can refuse it directly; a refusal comes from
      // the key or the path above it.
      const bool accepted = unlessRenamed
                                ? cache.putUnlessAncestorsRenamed("/a/d/x", Named{0, "absent"}, kLifetime, before)
                                : cache.put("/a/d/x", Named{0, "absent"}, kLifetime, before);
      EXPECT_EQ(accepted, unlessRenamed ? c.acceptedBelowUnlessRenamed : !anyWrite);
    }
  }
}

// A directory whose attributes a change inside it made stale still names its node for requests that
// send only the node id, until its value would have expired or anything else drops the key or node.
TEST(MetadataCacheNodeTest, AValueDroppedKeepingItsNodeStillNamesItUntilAnotherChange) {
  struct Case {
    const char* name;
    // Runs after the keeping drop of /d, at the clock time of the original put, so advancing by
    // the full lifetime lands exactly on the value's end. The tombstone itself then still has 30 s
    // left but no longer names the node.
    std::function<void(MetadataCache<Named>&, ManualClock&)> change;  // after the drop; may be none
    bool nodeStillNamed;
  };
  const Case cases[] = {
      {"nothing else", [](MetadataCache<Named>&, ManualClock&) {}, true},
      {"just before the value's end", [](MetadataCache<Named>&, ManualClock& c) { c.advance(kLifetime - 1us); },
       true},
      {"the value's end", [](MetadataCache<Named>&, ManualClock& c) { c.advance(kLifetime); }, false},
      {"a drop of the key", [](MetadataCache<Named>& m, ManualClock&) { m.dropEntry("/d"); }, false},
      {"a drop of its node", [](MetadataCache<Named>& m, ManualClock&) { m.dropNode(5); }, false},
      {"a drop of the key and node", [](MetadataCache<Named>& m, ManualClock&) { m.dropEntryAndNode("/d"); },
       false},
      {"a subtree drop above it", [](MetadataCache<Named>& m, ManualClock&) { m.dropSubtree("/"); }, false},
      {"a second keeping drop", [](MetadataCache<Named>& m, ManualClock&) { m.dropValueKeepingNode("/d"); },
       true},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    MetadataCache<Named> cache(clock);
    ASSERT_TRUE(cache.put("/d", Named{5, "d"}, kLifetime, 0));
    const uint64_t before = cache.generation();
    EXPECT_TRUE(cache.dropValueKeepingNode("/d"));
    Named out;
    EXPECT_FALSE(cache.get("/d", &out));
    // Answers fetched before the drop are refused for the key and below it, as after any drop.
    EXPECT_FALSE(cache.put("/d", Named{5, "stale"}, kLifetime, before));
    // The child names node 6, which nothing dropped, so its refusal can come only from the
    // tombstone on /d.
    EXPECT_FALSE(cache.put("/d/x", Named{6, "stale child"}, kLifetime, before));
    c.change(cache, clock);
    // getNode hands out the value stored before the drop, which is why the tag is still d and not
    // that of the refused stale put.
    EXPECT_EQ(cache.getNode("/d", &out), c.nodeStillNamed);
    if (c.nodeStillNamed) {
      EXPECT_EQ(out.tag, "d");
    }
    EXPECT_FALSE(cache.get("/d", &out));
  }
  // What was never live names nothing; a fresh answer replaces the tombstone and is found by both.
  ManualClock clock;
  MetadataCache<Named> cache(clock);
  // Nothing was stored, so the tombstone has no node to remember and getNode finds nothing either.
  EXPECT_FALSE(cache.dropValueKeepingNode("/e"));
  Named out;
  EXPECT_FALSE(cache.getNode("/e", &out));
  ASSERT_TRUE(cache.put("/e", Named{7, "e"}, kLifetime, cache.generation()));
  EXPECT_TRUE(cache.getNode("/e", &out));
  EXPECT_TRUE(cache.get("/e", &out));
}

// Threads cache names of a few nodes and drop nodes; once a drop has returned, an answer captured
// before it is refused under every name, and a dropped name is never found afterwards unless put again.
TEST(MetadataCacheNodeTest, ConcurrentPutsAndNodeDropsKeepTheGenerationRule) {
  MetadataCache<Named> cache;
  const std::vector<std::string> keys = {"/a", "/b", "/c/d", "/c/e", "/f"};
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string& key = keys[(round * 7 + t) % keys.size()];
        // A thread's node is fixed within each case: in case 0 the round is a multiple of 3, so
        // thread 4 always drops node 1 + 4 % 3 = 2. Six threads thus give each of the three nodes
        // two droppers.
        const uint32_t node = 1 + static_cast<uint32_t>((round + t) % 3);
        const uint64_t captured = cache.generation();
        cache.put(key, Named{node, key}, kLifetime, captured);
        switch (round % 3) {
          case 0:
            cache.dropNode(node);
            // Usually tries another key than the one just put, since the drop must refuse the
            // node's older answers under any name.
            if (cache.put(keys[(round + 1) % keys.size()], Named{node, "stale"}, kLifetime, captured)) ++violations;
            break;
          case 1:
            // The key is dropped even if another thread has made it name a different node by now,
            // so the stale put is refused in either case.
            cache.dropEntryAndNode(key);
            if (cache.put(key, Named{node, "stale"}, kLifetime, captured)) ++violations;
            break;
          default:
            cache.cleanup();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, violations.load());
  // What the index says is what the entries hold.
  for (uint32_t node = 1; node <= 3; ++node) {
    // The threads are done, so index and entries no longer move. A key listed for a node must have
    // a live entry that names it; a link left behind by a replacement or drop would fail one of
    // the two checks.
    for (const std::string& key : cache.keysOfNode(node)) {
      Named out;
      ASSERT_TRUE(cache.get(key, &out)) << key;
      EXPECT_EQ(node, out.node) << key;
    }
  }
}

}  // namespace

}  // namespace qar
