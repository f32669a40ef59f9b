/*
 * Checks a map that keeps its entries in key order and in order of age at the same time. The first
 * test is driven by a table: each case lists operations that are replayed on a fresh map, after
 * which keyOrder reads the result by iterating and drainOldestFirst reads the age order by
 * emptying the map. The remaining tests cover range lookup, the iterator that erase returns, and
 * the fate of a value offered for a key that is already present.
 */
#include "read/map_with_order.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

using Key = std::pair<uint32_t, uint32_t>;  // (chunk index, block index), as the file reader uses it
using Map = MapWithOrder<Key, std::string>;

// One step of a sequence. The key matters to kInsert and kErase, the value and the expected
// outcome to kInsert alone.
struct Op {
  enum Kind { kInsert,
              kErase,
              kEraseOldest,
              kClear } kind;
  Key key{};
  std::string value;
  // For kInsert: whether the key is expected to be new.
  bool inserted = true;
};

Op insert(Key key, std::string value, bool inserted = true) { return {Op::kInsert, key, std::move(value), inserted}; }
Op erase(Key key) { return {Op::kErase, key, "", true}; }
Op eraseOldest() { return {Op::kEraseOldest, {}, "", true}; }
Op clear() { return {Op::kClear, {}, "", true}; }

struct OrderCase {
  std::string name;
  std::vector<Op> ops;
  std::vector<std::pair<Key, std::string>> inKeyOrder;
  std::vector<Key> oldestFirst;
};

std::vector<std::pair<Key, std::string>> keyOrder(const Map& map) {
  std::vector<std::pair<Key, std::string>> entries;
  for (auto it = map.begin(); it != map.end(); ++it) {
    entries.emplace_back(it->first, it->second.value);
  }
  return entries;
}

// Empties a copy of the age order by taking the oldest entry again and again.
std::vector<Key> drainOldestFirst(Map& map) {
  // The map is taken by reference and is empty on return, so whatever else a test wants from it
  // must be read first.
  std::vector<Key> keys;
  while (!map.empty()) {
    // The key is copied out before the erase destroys the entry it lives in.
    keys.push_back(map.oldest()->first);
    map.eraseOldest();
  }
  return keys;
}

TEST(MapWithOrderTest, KeyOrderAndAgeOrderAfterEachSequence) {
  // For the renewed entry, the inserts leave the ages as {0, 1}, {0, 0}, so eraseOldest drops {0,
  // 1} and {0, 0} survives with its first value "y".
  const std::vector<OrderCase> cases = {
      {"key order is chunk then block, age order is insertion",
       {insert({1, 0}, "c"), insert({0, 5}, "b"), insert({0, 1}, "a")},
       {{{0, 1}, "a"}, {{0, 5}, "b"}, {{1, 0}, "c"}},
       {{1, 0}, {0, 5}, {0, 1}}},
      {"a present key keeps its value and becomes the newest",
       {insert({0, 1}, "a"), insert({0, 2}, "b"), insert({0, 1}, "late", false)},
       {{{0, 1}, "a"}, {{0, 2}, "b"}},
       {{0, 2}, {0, 1}}},
      {"erasing from the middle leaves both orders intact",
       {insert({0, 1}, "a"), insert({0, 2}, "b"), insert({0, 3}, "c"), erase({0, 2})},
       {{{0, 1}, "a"}, {{0, 3}, "c"}},
       {{0, 1}, {0, 3}}},
      {"erasing the oldest follows age, not key",
       {insert({2, 0}, "x"), insert({0, 0}, "y"), insert({1, 0}, "z"), eraseOldest()},
       {{{0, 0}, "y"}, {{1, 0}, "z"}},
       {{0, 0}, {1, 0}}},
      {"a renewed entry is removed last",
       {insert({0, 0}, "y"), insert({0, 1}, "z"), insert({0, 0}, "again", false), eraseOldest()},
       {{{0, 0}, "y"}},
       {{0, 0}}},
      {"clear empties both, and a key may come back",
       {insert({0, 0}, "y"), insert({0, 1}, "z"), clear(), insert({0, 1}, "new")},
       {{{0, 1}, "new"}},
       {{0, 1}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::kInsert: {
          auto [it, inserted] = map.insert(op.key, op.value);
          EXPECT_EQ(op.inserted, inserted);
          EXPECT_EQ(op.key, it->first);
          break;
        }
        case Op::kErase:
          map.erase(map.find(op.key));
          break;
        case Op::kEraseOldest:
          map.eraseOldest();
          break;
        case Op::kClear:
          map.clear();
          break;
      }
    }
    EXPECT_EQ(c.inKeyOrder, keyOrder(map));
    EXPECT_EQ(c.inKeyOrder.size(), map.size());
    // Must follow the two checks above, since draining removes the entries they look at.
    EXPECT_EQ(c.oldestFirst, drainOldestFirst(map));
    EXPECT_EQ(map.end(), map.oldest());
  }
}

TEST(MapWithOrderTest, LowerBoundFindsTheFirstKeyNotBelow) {
  Map map;
  for (Key key : {Key{0, 3}, Key{0, 7}, Key{2, 0}}) {
    map.insert(key, "v");
  }
  // {0, 8} lies above both entries of chunk 0, so the answer moves on to {2, 0}; {2, 1} lies above
  // the last key and gives end().
  const struct {
    Key from;
    bool found;
    Key key;
  } cases[] = {
      {{0, 0}, true, {0, 3}},
      {{0, 3}, true, {0, 3}},
      {{0, 4}, true, {0, 7}},
      {{0, 8}, true, {2, 0}},
      {{1, 0}, true, {2, 0}},
      {{2, 1}, false, {}},
  };
  for (const auto& c : cases) {
    auto it = map.lower_bound(c.from);
    // Fatal on a mismatch, so that end() is not dereferenced below.
    ASSERT_EQ(c.found, it != map.end()) << c.from.first << "," << c.from.second;
    if (c.found) {
      EXPECT_EQ(c.key, it->first);
    }
  }
  // find wants an exact match, where lower_bound gives {0, 7} for the same key.
  EXPECT_EQ(map.end(), map.find(Key{0, 4}));
}

TEST(MapWithOrderTest, EraseReturnsTheNextEntryInKeyOrder) {
  Map map;
  for (Key key : {Key{0, 3}, Key{0, 1}, Key{0, 2}}) {
    map.insert(key, "v");
  }
  auto next = map.erase(map.find(Key{0, 1}));
  ASSERT_NE(map.end(), next);
  EXPECT_EQ((Key{0, 2}), next->first);
  // {0, 3} is the last by key but the oldest by age, so end() shows that erase follows key order.
  EXPECT_EQ(map.end(), map.erase(map.find(Key{0, 3})));
  EXPECT_EQ((Key{0, 2}), map.oldest()->first);
}

// The value offered for a present key is destroyed by insert, and the stored one is never touched.
TEST(MapWithOrderTest, ADiscardedValueIsDestroyedAtInsertAndTheStoredOneStays) {
  MapWithOrder<int, std::unique_ptr<int>> map;
  auto first = std::make_unique<int>(1);
  int* stored = first.get();
  map.insert(7, std::move(first));
  auto second = std::make_shared<int>(2);
  // Holds no share, so it expires as soon as the map lets go of the value moved into it.
  std::weak_ptr<int> watch = second;
  MapWithOrder<int, std::shared_ptr<int>> shared;
  shared.insert(7, std::make_shared<int>(1));
  shared.insert(7, std::move(second));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(1, *shared.find(7)->second.value);
  auto [it, inserted] = map.insert(7, std::make_unique<int>(3));
  EXPECT_FALSE(inserted);
  // Comparing addresses shows that the very same object stayed, not merely an equal value.
  EXPECT_EQ(stored, it->second.value.get());
}

}  // namespace

}  // namespace qar
