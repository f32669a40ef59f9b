/*
 * Exercises the process-wide registry of named counters and callbacks, the per-class counts of
 * live objects kept in it, and the composing of class names. The tests share one UsageStats
 * instance, so values outlive the test that wrote them. Counters whose names start with "objects."
 * also survive reset(), so tests that add to those by hand subtract the amount again, and tests on
 * CountedThing compare with a base value read at their start. A value is checked by taking a fresh
 * snapshot with getMap().
 */
#include "qar_common/core/usage_stats.h"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/stats_countable.h"

namespace qar {

namespace {

// Registered during static initialisation as the file owning a counted class does, then a snapshot
// taken by the next initialiser of this file, still before main.
[[maybe_unused]] const bool gRegisteredAtStartup =
    registerInstanceCounters({"objects.UsageStatsTestOwned", "objects.UsageStatsTestOwned::Part"});
// Has to stay below gRegisteredAtStartup: initialisers of one source file run in order of
// definition, and with the two swapped the snapshot could miss both names.
const std::map<std::string, unsigned long long> gSnapshotBeforeMain = UsageStats::getInstance().getMap();

TEST(StatsCountableTest, OwnersRegisterTheirInstanceCountersBeforeMain) {
  for (const char* name : {"objects.UsageStatsTestOwned", "objects.UsageStatsTestOwned::Part"}) {
    SCOPED_TRACE(name);
    // ASSERT rather than EXPECT, because at() on the next line would throw for a missing name.
    ASSERT_EQ(gSnapshotBeforeMain.count(name), 1u);
    EXPECT_EQ(gSnapshotBeforeMain.at(name), 0u);
  }
  // A second registration keeps the counter and its value, so owners may register in any order.
  auto& stats = UsageStats::getInstance();
  stats.registerCounter("objects.UsageStatsTestOwned") += 3;
  EXPECT_TRUE(registerInstanceCounters({"objects.UsageStatsTestOwned"}));
  EXPECT_EQ(stats.getMap().at("objects.UsageStatsTestOwned"), 3u);
  // Undone by hand: reset() keeps names starting with "objects.", so the 3 would otherwise stay
  // for the rest of the process.
  stats.registerCounter("objects.UsageStatsTestOwned") -= 3;
}

TEST(UsageStatsTest, SameNameGivesSameCounter) {
  auto& stats = UsageStats::getInstance();
  auto& first = stats.registerCounter("test.same-name");
  auto& second = stats.registerCounter("test.same-name");
  // Equal addresses prove there is one counter, so 2 added through one reference and 3 through the
  // other must read as 5.
  EXPECT_EQ(&first, &second);
  first += 2;
  second += 3;
  EXPECT_EQ(stats.getMap().at("test.same-name"), 5u);
  // A repeated registration keeps the value.
  EXPECT_EQ(stats.registerCounter("test.same-name").load(), 5u);
}

TEST(UsageStatsTest, ResetKeepsOnlyInstanceCounters) {
  auto& stats = UsageStats::getInstance();
  struct Case {
    const char* name;
    bool kept;
  };
  // The prefix that protects a counter from reset() is exactly "objects.", with its dot and in
  // lower case. The bare prefix therefore counts as an instance counter, while "objects" and
  // "Objects.BlockBuffer" do not.
  const Case cases[] = {
      {"objects.BlockBuffer", true},
      {"objects.", true},
      {"objects.TestThing", true},
      {"requests.total", false},
      {"objects", false},
      {"objectsX", false},
      {"objects_BlockBuffer", false},
      {"Objects.BlockBuffer", false},
      {"", false},
  };
  for (const auto& c : cases) {
    stats.registerCounter(c.name) += 7;
  }
  stats.reset();
  auto map = stats.getMap();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map.at(c.name), c.kept ? 7u : 0u);
    // Takes off what the snapshot read, 7 for a kept counter and 0 for a cleared one, so that no
    // addition outlives the test.
    stats.registerCounter(c.name) -= map.at(c.name);
  }
}

// The callback only hides the counter of the same name. The 4 stays underneath, reset() clears it
// while it is hidden, and removing the callback brings the counter back into view with 0. A name
// that has only a callback disappears from the snapshot on removal.
TEST(UsageStatsTest, CallbackWinsOverCounterUntilRemoved) {
  auto& stats = UsageStats::getInstance();
  stats.registerCounter("test.shadowed") += 4;
  stats.registerCallback("test.shadowed", [] { return 99ull; });
  stats.registerCallback("test.only-callback", [] { return 12ull; });
  auto map = stats.getMap();
  EXPECT_EQ(map.at("test.shadowed"), 99u);
  EXPECT_EQ(map.at("test.only-callback"), 12u);

  // A later function replaces the earlier one; reset leaves callbacks alone.
  stats.registerCallback("test.only-callback", [] { return 13ull; });
  stats.reset();
  EXPECT_EQ(stats.getMap().at("test.only-callback"), 13u);

  // nullptr and {} both make an empty std::function, which is the request to remove the callback.
  stats.registerCallback("test.shadowed", nullptr);
  stats.registerCallback("test.only-callback", {});
  map = stats.getMap();
  EXPECT_EQ(map.at("test.shadowed"), 0u);  // cleared by the reset above
  EXPECT_EQ(map.count("test.only-callback"), 0u);
  // Removing a callback that does not exist is harmless.
  stats.registerCallback("test.never-registered", {});
}

TEST(UsageStatsTest, ThrowingCallbackEndsSnapshotAndReleasesTheMutex) {
  auto& stats = UsageStats::getInstance();
  stats.registerCallback("test.throws", []() -> unsigned long long { throw std::runtime_error("boom"); });
  EXPECT_THROW(stats.getMap(), std::runtime_error);
  // If the throw had left the mutex locked, this call would hang. The removal is also needed
  // because the callback would make each later getMap() in this process throw.
  stats.registerCallback("test.throws", {});
  EXPECT_EQ(stats.getMap().count("test.throws"), 0u);
}

TEST(UsageStatsTest, SnapshotIsInByteOrder) {
  auto& stats = UsageStats::getInstance();
  // Registered in the order b, B, a so that neither registration order nor an order ignoring case
  // could pass. By byte value 'B' (0x42) comes before 'a' (0x61) and 'b' (0x62).
  stats.registerCounter("test.order.b");
  stats.registerCounter("test.order.B");
  stats.registerCounter("test.order.a");
  std::vector<std::string> names;
  for (const auto& [name, value] : stats.getMap()) {
    // The shared registry also holds the names of other tests, so only this test's own prefix is
    // compared.
    if (name.starts_with("test.order.")) {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"test.order.B", "test.order.a", "test.order.b"}));
}

class CountedThing : public StatsCountable<CountedThing> {
 public:
  // The counter's name is this text with "objects." in front, here "objects.CountedThing".
  static std::string className() { return "CountedThing"; }
};

struct Holder {
  class Inner : public StatsCountable<Inner> {
   public:
    static std::string className() { return "Holder::Inner"; }
  };
};

// Constructed during static initialisation, possibly before the class-wide pointer is set.
const CountedThing gStaticThing;

// at() throws for an unregistered name, so a misspelt name fails the test instead of reading as 0.
unsigned long long counterValue(const std::string& name) { return UsageStats::getInstance().getMap().at(name); }

TEST(StatsCountableTest, CountsConstructionCopyMoveAndDestruction) {
  const std::string name = "objects.CountedThing";
  const auto base = counterValue(name);
  EXPECT_GE(base, 1u);  // gStaticThing
  {
    CountedThing a;
    EXPECT_EQ(counterValue(name), base + 1);
    CountedThing b(a);
    CountedThing c(std::move(a));  // the moved-from object still counts
    EXPECT_EQ(counterValue(name), base + 3);
    // Assignment neither creates nor destroys an object, so the count stays at base + 3 for a, b
    // and c.
    b = c;
    c = std::move(b);
    EXPECT_EQ(counterValue(name), base + 3);
    // Ten more objects on top of the three give base + 13. All of them die at the end of the
    // block.
    std::vector<CountedThing> many(10);
    EXPECT_EQ(counterValue(name), base + 13);
  }
  EXPECT_EQ(counterValue(name), base);
  {
    Holder::Inner inner;
    // Absolute values work here because no other Holder::Inner object exists in this file.
    EXPECT_EQ(counterValue("objects.Holder::Inner"), 1u);
  }
  EXPECT_EQ(counterValue("objects.Holder::Inner"), 0u);
}

// Four threads each make 10000 pairs, so 80000 constructions meet as many destructions. One lost
// update would leave the count off its base.
TEST(StatsCountableTest, ExactUnderConcurrentConstruction) {
  const auto base = counterValue("objects.CountedThing");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        CountedThing a;
        CountedThing b(a);
      }
    });
  }
  // Joining first ensures that the threads' objects are gone before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counterValue("objects.CountedThing"), base);
}

TEST(ClassInfoTest, ComposedNames) {
  EXPECT_EQ(ClassInfo<CountedThing>::name(), "CountedThing");
  EXPECT_EQ(ClassInfo<std::string>::name(), "std::string");
  // A wrapper's name is built around the name of its argument, which the next case repeats two
  // levels deep.
  EXPECT_EQ(ClassInfo<std::unique_ptr<Holder::Inner>>::name(), "std::unique_ptr<Holder::Inner>");
  EXPECT_EQ(ClassInfo<std::unique_ptr<std::unique_ptr<std::string>>>::name(),
            "std::unique_ptr<std::unique_ptr<std::string>>");
}

}  // namespace

}  // namespace qar
