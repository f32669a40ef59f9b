/*
 * Tests ChunkReadPlan with hand-written location lists, first as a whole and then one step at a
 * time. A table of cases gives the expected width and the positions of the locations to keep, and
 * one test runs every case through the constructor and getters. The later tests call the
 * availability, width and filter steps directly on a plan whose own contents do not matter, since
 * those methods work from their arguments alone. The last one checks the assertion in getParts.
 */
#include "qar_common/chunk_read_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qar {

namespace {

// A location on server 10.0.0.<server>, port 9422.
ChunkPartWithAddress at(uint8_t server, ChunkPart part) {
  // Different server numbers keep locations of the same part distinguishable, so a comparison
  // shows which duplicate was kept and in what order.
  return ChunkPartWithAddress(NetworkAddress(0x0A000000u | server, 9422), part);
}
ChunkPart standard() { return ChunkPart::getStandardChunkPart(); }
// Accepts values outside the geometry, such as width 22 or index 127, which the cases about
// skipped parts rely on.
ChunkPart data(uint8_t width, uint8_t index) { return ChunkPart(width, false, index); }
ChunkPart parity(uint8_t width, uint8_t index) { return ChunkPart(width, true, index); }

// One input list with the result expected of it. An unreadable case has width -1 and an empty
// chosen list.
struct PlanCase {
  const char* name;
  std::vector<ChunkPartWithAddress> locations;
  int32_t width;
  bool readableFromDataParts;
  // Positions in `locations` of the chosen locations.
  std::vector<size_t> chosen;
};

std::vector<PlanCase> planCases() {
  return {
      {"no locations", {}, -1, false, {}},
      {"standard copies win over every stripe",
       {at(1, data(2, 0)), at(2, standard()), at(3, data(2, 1)), at(4, parity(2, 0)), at(5, standard())},
       1,
       true,
       {1, 4}},
      {"all data of width 2 and of width 3: the narrower",
       {at(1, data(3, 0)), at(2, data(3, 1)), at(3, data(3, 2)), at(4, data(2, 0)), at(5, data(2, 1))},
       2,
       true,
       {3, 4}},
      {"complete data of width 3 over a rebuildable width 2",
       {at(1, data(2, 0)), at(2, parity(2, 0)), at(3, data(3, 0)), at(4, data(3, 1)), at(5, data(3, 2))},
       3,
       true,
       {2, 3, 4}},
      {"width 4 from three data and two parity parts",
       {at(1, data(4, 0)), at(2, data(4, 1)), at(3, data(4, 3)), at(4, parity(4, 0)), at(5, parity(4, 1))},
       4,
       false,
       {0, 1, 2, 3, 4}},
      {"duplicates never count twice",
       {at(1, data(3, 0)), at(2, data(3, 0)), at(3, data(3, 1)), at(4, data(3, 1))},
       -1,
       false,
       {}},
      {"every duplicate of the chosen width is kept, in input order",
       {at(1, data(3, 1)), at(2, parity(3, 0)), at(3, data(3, 0)), at(4, data(3, 1)), at(5, data(2, 0)),
        at(6, parity(3, 0))},
       3,
       false,
       {0, 1, 2, 3, 5}},
      // Outside the stripe geometry: skipped, so none counts towards a width nor is handed on.
      {"width 0", {at(1, data(0, 0)), at(2, data(0, 1)), at(3, parity(0, 0))}, -1, false, {}},
      {"width 22, every data index",
       [] {
         std::vector<ChunkPartWithAddress> locations;
         for (uint8_t k = 0; k < 22; ++k) {
           locations.push_back(at(k, data(22, k)));
         }
         return locations;
       }(),
       -1,
       false,
       {}},
      {"width 200 next to a readable stripe",
       {at(1, data(200, 0)), at(2, data(2, 0)), at(3, parity(200, 1)), at(4, data(2, 1))},
       2,
       true,
       {1, 3}},
      {"data index not below the width", {at(1, data(3, 0)), at(2, data(3, 1)), at(3, data(3, 3))}, -1, false, {}},
      {"data index 127 of width 21", {at(1, data(21, 127)), at(2, data(2, 0)), at(3, data(2, 1))}, 2, true, {1, 2}},
      {"parity index 4", {at(1, data(3, 0)), at(2, data(3, 1)), at(3, parity(3, 4))}, -1, false, {}},
      {"parity index 127 left out of a readable stripe",
       {at(1, data(2, 0)), at(2, parity(2, 127)), at(3, parity(2, 0))},
       2,
       false,
       {0, 2}},
  };
}

TEST(ChunkReadPlanTest, ChoosesTheWidthAndKeepsItsLocations) {
  for (const PlanCase& c : planCases()) {
    SCOPED_TRACE(c.name);
    ChunkReadPlan plan(c.locations);
    EXPECT_EQ(c.width, plan.getStripeWidth());
    // The table has no field for readability: a case is readable exactly when it keeps some
    // location.
    EXPECT_EQ(!c.chosen.empty(), plan.isReadable());
    EXPECT_EQ(c.readableFromDataParts, plan.isReadableFromDataParts());
    // getParts() fails an assertion on an unreadable plan, which would end the whole test run.
    if (plan.isReadable()) {
      std::vector<ChunkPartWithAddress> expected;
      // Built from positions in the input, so the comparison covers order and duplicates as well
      // as membership.
      for (size_t i : c.chosen) {
        expected.push_back(c.locations[i]);
      }
      EXPECT_EQ(expected, plan.getParts());
    }
  }
}

TEST(ChunkReadPlanTest, AvailabilityBitsPerWidth) {
  // Data part 3 of width 4 appears twice but sets one bit, 0x8. Data index 7 of width 3 and parity
  // index 4 of width 5 are out of range, so those widths must stay 0.
  const std::vector<ChunkPartWithAddress> locations = {
      at(1, data(4, 3)),
      at(2, parity(4, 2)),
      at(3, data(4, 3)),
      at(4, standard()),
      at(5, data(21, 20)),
      at(6, parity(21, 3)),
      at(7, data(3, 7)),
      at(8, parity(5, 4)),
  };
  ChunkReadPlan plan(locations);
  auto [dataParts, parityParts] = plan.getAvailableLocations(locations);
  // Goes through all the entries, 0 to 21, so a bit set under a wrong width is caught too.
  for (size_t width = 0; width <= goal_limits::kMaxDataParts; ++width) {
    SCOPED_TRACE(width);
    unsigned long expectedData = width == 0 ? 0x1 : width == 4 ? 0x8
                                                : width == 21  ? 1ul << 20
                                                               : 0;
    unsigned long expectedParity = width == 4 ? 0x4 : width == 21 ? 0x8
                                                                  : 0;
    EXPECT_EQ(expectedData, dataParts[width].to_ulong());
    EXPECT_EQ(expectedParity, parityParts[width].to_ulong());
  }
}

TEST(ChunkReadPlanTest, StripeSizeRulesInOrder) {
  // An empty plan is enough to call the method on; the bits are passed in and grow from step to
  // step, each step keeping the earlier ones.
  ChunkReadPlan plan({});
  ChunkReadPlan::DataPartsAvailability dataParts{};
  ChunkReadPlan::ParityPartsAvailability parityParts{};
  EXPECT_EQ(-1, plan.chooseStripeSize(dataParts, parityParts));
  // Data parts 2, 3 and 4 of width 5; the parity bits on the next line add parts 0 and 1.
  dataParts[5] = 0b11100;
  parityParts[5] = 0b0011;
  EXPECT_EQ(5, plan.chooseStripeSize(dataParts, parityParts));  // 3 + 2 parts of 5
  parityParts[3] = 0b0111;
  EXPECT_EQ(3, plan.chooseStripeSize(dataParts, parityParts));  // parity alone rebuilds width 3
  // Sets all 21 data bits, so the pass for complete stripes finds width 21 before the rebuildable
  // widths 3 and 5 are considered.
  dataParts[21].set();
  EXPECT_EQ(21, plan.chooseStripeSize(dataParts, parityParts));  // no rebuild over a narrower one
  dataParts[1].set(0);                                           // entry 1 means nothing
  EXPECT_EQ(21, plan.chooseStripeSize(dataParts, parityParts));
  // The standard copy is tested before any stripe, so it wins over the complete width 21 as well.
  dataParts[0].set(0);
  EXPECT_EQ(1, plan.chooseStripeSize(dataParts, parityParts));
}

TEST(ChunkReadPlanTest, FilterPartsKeepsOneWidthInOrder) {
  const std::vector<ChunkPartWithAddress> locations = {
      at(1, data(3, 2)),
      at(2, standard()),
      at(3, parity(3, 0)),
      at(4, data(3, 5)),
      at(5, data(3, 2)),
  };
  ChunkReadPlan plan(locations);
  // Positions 0 and 4 hold the same part on two servers and both stay. Position 3 has the right
  // width but data index 5, not below 3, and is dropped.
  EXPECT_EQ((std::vector<ChunkPartWithAddress>{locations[0], locations[2], locations[4]}),
            plan.filterParts(locations, 3));
  // Width 1 selects the standard copy.
  EXPECT_EQ((std::vector<ChunkPartWithAddress>{locations[1]}), plan.filterParts(locations, 1));
  EXPECT_TRUE(plan.filterParts(locations, 4).empty());
}

TEST(ChunkReadPlanDeathTest, PartsOfAnUnreadablePlanAreAFailedAssertion) {
  // One data part of three and no parity: 1 is less than 3, so no width is chosen.
  ChunkReadPlan plan({at(1, data(3, 0))});
  // EXPECT_DEATH runs the call in a child process and matches its standard error against a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(plan.getParts(), "assertion failed: isReadable\\(\\)");
}

}  // namespace

}  // namespace qar
