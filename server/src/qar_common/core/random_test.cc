#include "qar_common/core/random.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace qar {

namespace {

TEST(RndRangedTest, StaysInRangeAndReachesBothEnds) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int value = rndRanged(-3, 3);
    ASSERT_GE(value, -3);
    ASSERT_LE(value, 3);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(rndRanged(5, 5), 5);
}

TEST(RndRangedTest, ThreadsDrawTheirOwnSequences) {
  // Two threads seeded independently produce different sequences (equal ones would mean a
  // shared or unseeded engine; the chance of a coincidence over 20 draws is negligible).
  std::vector<int> first, second;
  std::thread a([&] { for (int i = 0; i < 20; ++i) first.push_back(rndRanged(0, 1 << 30)); });
  std::thread b([&] { for (int i = 0; i < 20; ++i) second.push_back(rndRanged(0, 1 << 30)); });
  a.join();
  b.join();
  EXPECT_NE(first, second);
}

TEST(RndRangedDeathTest, EmptyRangeIsAProgrammingError) {
  EXPECT_DEATH(rndRanged(2, 1), "assertion failed: low <= high");
}

}  // namespace

}  // namespace qar
