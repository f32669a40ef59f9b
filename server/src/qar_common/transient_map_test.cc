/*
 * Exercises TransientMap mainly through a table of scripted sequences, each run against a fresh
 * map on a manual clock. Small builder functions produce the steps, and one parameterised test
 * interprets them in order, so every step depends on the state left by those before it. Because
 * time is moved by explicit advance steps, expiry can be checked to the microsecond. Separate
 * tests cover predicate removal, the exception's details, a zero lifetime and move-only values.
 */
#include "qar_common/transient_map.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kLifetime = 10s;

// One step of a sequence run against a fresh map of kLifetime on a manual clock.
struct Step {
  enum Kind { kInsert,
              kFind,
              kAbsent,
              kRestart,
              kRemove,
              kPurge,
              kAdvance };
  Kind kind;
  uint32_t key = 0;
  // kInsert: the value offered; kFind: the value expected.
  std::string value;
  // kInsert: whether it was inserted.
  bool expected = false;
  std::chrono::microseconds by{0};  // kAdvance
};

// These builders fill Step by position, so reordering its fields means changing them too. Here
// `inserted` is the result expected from the map, not an instruction to it.
Step insert(uint32_t key, std::string value, bool inserted) { return {Step::kInsert, key, std::move(value), inserted, {}}; }
// The runner compares only the value for this kind; the true flag is not read.
Step find(uint32_t key, std::string value) { return {Step::kFind, key, std::move(value), true, {}}; }
Step absent(uint32_t key) { return {Step::kAbsent, key, "", false, {}}; }
Step restart(uint32_t key) { return {Step::kRestart, key, "", false, {}}; }
Step remove(uint32_t key) { return {Step::kRemove, key, "", false, {}}; }
Step purge() { return {Step::kPurge, 0, "", false, {}}; }
Step advance(std::chrono::microseconds by) { return {Step::kAdvance, 0, "", false, by}; }

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the sequence's name
// instead of its raw bytes.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

// Times are chosen to sit on either side of a deadline. In the first sequence the entry is due at
// 10 s: the purge at 9.999999 s keeps it and the one at exactly 10 s erases it, whereas a second
// insert that renewed the expiry would have kept it until 15 s. In the third, the restart at 8 s
// moves key 1's deadline to 18 s, while key 2, due at 10 s, is gone by the purge at 17.999999 s.
const std::vector<Sequence> kSequences = {
    {"a second insert keeps the first value and the first expiry",
     {insert(1, "first", true), advance(5s), insert(1, "second", false), find(1, "first"), advance(5s - 1us),
      purge(), find(1, "first"), advance(1us), purge(), absent(1)}},
    {"an expired entry is still found until a purge or a removal",
     {insert(1, "one", true), insert(2, "two", true), advance(kLifetime), find(1, "one"), find(2, "two"),
      remove(2), absent(2), purge(), absent(1), insert(1, "again", true), find(1, "again")}},
    {"restarting the timeout through entryAt gives a full lifetime from then",
     {insert(1, "one", true), insert(2, "two", true), advance(8s), restart(1), advance(kLifetime - 1us), purge(),
      find(1, "one"), absent(2), advance(1us), purge(), absent(1)}},
    {"removing an absent key does nothing",
     {insert(1, "one", true), remove(2), find(1, "one"), absent(2)}},
    {"a purge keeps the entries that have time left",
     {insert(1, "old", true), advance(4s), insert(2, "young", true), advance(6s), purge(), absent(1),
      find(2, "young")}},
};

class TransientMapSequenceTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(TransientMapSequenceTest, Runs) {
  SCOPED_TRACE(GetParam().name);
  ManualClock clock;
  // The map keeps a pointer to the clock, so the clock is declared first and destroyed last.
  TransientMap<uint32_t, std::string> map(kLifetime, clock);
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Scoped to one iteration, so a failure message names only the step that caused it.
    SCOPED_TRACE("step " + std::to_string(i) + " key " + std::to_string(step.key));
    switch (step.kind) {
      case Step::kInsert:
        EXPECT_EQ(step.expected, map.insert(step.key, step.value));
        break;
      case Step::kFind:
        // ASSERT ends the test here; continuing would make entryAt throw and hide the real
        // failure.
        ASSERT_TRUE(map.contains(step.key));
        EXPECT_EQ(step.value, map.entryAt(step.key).value);
        break;
      case Step::kAbsent:
        EXPECT_FALSE(map.contains(step.key));
        // Both lookups must agree that the key is gone, since each searches on its own.
        EXPECT_THROW(map.entryAt(step.key), TransientMapException);
        break;
      case Step::kRestart:
        // entryAt returns a reference, so this restarts the stored entry's timeout rather than a
        // copy's.
        map.entryAt(step.key).timeout.reset();
        break;
      case Step::kRemove:
        map.remove(step.key);
        break;
      case Step::kPurge:
        map.removeExpiredItems();
        break;
      case Step::kAdvance:
        clock.advance(step.by);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, TransientMapSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           // GoogleTest allows no spaces in test names, so the index is used here
                           // and the readable name appears through the trace.
                           return "Sequence" + std::to_string(info.index);
                         });

TEST(TransientMapTest, RemoveIfErasesTheMatchingEntriesExpiredOrNot) {
  ManualClock clock;
  TransientMap<int, std::string> map(std::chrono::microseconds(10), clock);
  map.insert(1, "keep");
  map.insert(2, "drop");
  // Keys 1 and 2 are now past their 10 µs lifetime, while 3 and 4 are inserted afterwards. Key 1
  // surviving shows that removeIf does not purge expired entries on the side, and key 3 going
  // shows that it also erases fresh ones.
  clock.advance(std::chrono::microseconds(20));
  map.insert(3, "drop");
  map.insert(4, "keep");
  map.removeIf([](int key, const std::string& value) { return value == "drop" && key < 4; });
  EXPECT_TRUE(map.contains(1));
  EXPECT_FALSE(map.contains(2));
  EXPECT_FALSE(map.contains(3));
  EXPECT_TRUE(map.contains(4));
}

TEST(TransientMapTest, AbsentEntryThrowsWithTheStatedTextAndStatus) {
  TransientMap<std::string, std::string> map(kLifetime);
  try {
    map.entryAt("missing");
    FAIL() << "entryAt of an absent key returned";
  } catch (const TransientMapException& e) {
    EXPECT_STREQ("the requested element does not exist", e.what());
    EXPECT_EQ(22, static_cast<int>(e.status()));
  }
}

TEST(TransientMapTest, LifetimeZeroExpiresEveryEntryAtOnce) {
  ManualClock clock;
  TransientMap<std::string, std::string> map(0us, clock);
  ASSERT_TRUE(map.insert("a", "1"));
  ASSERT_TRUE(map.insert("b", "2"));
  // No advance is needed: a deadline counts as reached when the clock equals it.
  EXPECT_TRUE(map.entryAt("a").timeout.expired());
  EXPECT_TRUE(map.contains("b"));  // expiry is never checked on access
  map.removeExpiredItems();
  EXPECT_FALSE(map.contains("a"));
  EXPECT_FALSE(map.contains("b"));
}

TEST(TransientMapTest, OwnerMayChangeAValueInPlaceAndHoldMoveOnlyValues) {
  TransientMap<std::string, std::unique_ptr<int>> map(kLifetime);
  ASSERT_TRUE(map.insert("k", std::make_unique<int>(7)));
  // The rejected pointer to 8 is discarded. The 8 expected below is the original 7 plus 1; a
  // replacement would have given 9.
  EXPECT_FALSE(map.insert("k", std::make_unique<int>(8)));
  *map.entryAt("k").value += 1;
  EXPECT_EQ(8, *map.entryAt("k").value);
}

}  // namespace

}  // namespace qar
