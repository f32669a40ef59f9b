/*
 * Checks which location is chosen for each part and which are left over, then the location map on
 * its own and the chooser's two preconditions. The choice is tested by a table: a row gives
 * locations and failure ages, and its results as positions in those locations. The test replays
 * the failures on a manual clock, runs the chooser and compares both results, order included.
 * Since that clock moves only when advanced, the 3 s limit can be tested to the nanosecond.
 */
#include "read/chunk_part_location_chooser.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;

NetworkAddress server(uint8_t n) { return NetworkAddress(0x0A000000u | n, static_cast<uint16_t>(9400 + n)); }
ChunkPartWithAddress at(uint8_t n, ChunkPart part) { return ChunkPartWithAddress(server(n), part); }
ChunkPart standard() { return ChunkPart::getStandardChunkPart(); }
ChunkPart data(uint8_t width, uint8_t index) { return ChunkPart::getDataChunkPart(width, index); }
ChunkPart parity(uint8_t width, uint8_t index) { return ChunkPart::getParityChunkPart(width, index); }

// Every location of the map, parts in order, each part's list in order.
std::vector<ChunkPartWithAddress> flatten(const ChunkPartLocationMap& map) {
  std::vector<ChunkPartWithAddress> all;
  for (const auto& [part, list] : map) {
    // A part whose list is empty adds nothing here, so such entries have to be checked with find()
    // or size().
    all.insert(all.end(), list.begin(), list.end());
  }
  return all;
}

struct Failure {
  uint8_t server;
  std::chrono::nanoseconds age;  // how long ago it was marked failed
};

// A position belongs in exactly one of the two lists, since the chooser hands back each location
// either as chosen or as remaining.
struct ChooserCase {
  const char* name;
  std::vector<ChunkPartWithAddress> locations;
  std::vector<Failure> failures;
  std::vector<size_t> chosen;     // positions in `locations`, in the order of choice
  std::vector<size_t> remaining;  // positions in `locations`, in part order
};

std::vector<ChooserCase> chooserCases() {
  // Remaining positions follow part order, not input order. In the row with all data healthy, data
  // part 0 is at 1 and 4 and data part 1 at 0 and 2: the first of each is chosen, giving 1, 0;
  // left over are 4, 2 and then the parity at 3.
  return {
      {"a failed server gives way to a healthy one",
       {at(1, standard()), at(2, standard())},
       {{1, 1s}},
       {1},
       {0}},
      {"of two failed servers the one failed over 3 s ago",
       {at(2, standard()), at(1, standard())},
       {{1, 5s}, {2, 1s}},
       {1},
       {0}},
      {"both failed within 3 s: the first listed",
       {at(1, standard()), at(2, standard())},
       {{1, 2s}, {2, 1s}},
       {0},
       {1}},
      {"exactly 3 s is not over 3 s",
       {at(2, standard()), at(1, standard())},
       {{1, 3s}, {2, 1s}},
       {0},
       {1}},
      {"a nanosecond over 3 s is",
       {at(2, standard()), at(1, standard())},
       {{1, 3s + 1ns}, {2, 1s}},
       {1},
       {0}},
      {"data parts first, then parity by index",
       {at(5, parity(3, 1)), at(4, parity(3, 0)), at(2, data(3, 1)), at(1, data(3, 0))},
       {},
       {3, 2, 1},
       {0}},
      {"a data part only on a failed server is replaced by parity",
       {at(1, data(3, 0)), at(2, data(3, 1)), at(3, data(3, 2)), at(4, parity(3, 0))},
       {{3, 1s}},
       {0, 1, 3},
       {2}},
      {"all data healthy: each part from its first listed server",
       {at(1, data(2, 1)), at(2, data(2, 0)), at(3, data(2, 1)), at(4, parity(2, 0)), at(5, data(2, 0))},
       {},
       {1, 0},
       {4, 2, 3}},
      {"a failed first copy is passed over for the part's next one",
       {at(1, data(2, 0)), at(2, data(2, 0)), at(3, data(2, 1))},
       {{1, 1s}},
       {1, 2},
       {0}},
      {"parity from a healthy server before data from one failed long ago",
       {at(1, data(2, 0)), at(2, data(2, 1)), at(3, parity(2, 0))},
       {{2, 10s}},
       {0, 2},
       {1}},
  };
}

TEST(ChunkPartLocationChooserTest, ChoosesOnePerPartByPreference) {
  for (const ChooserCase& c : chooserCases()) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ServerStatistics statistics(clock);
    std::vector<Failure> failures = c.failures;
    // The clock only goes forward, so the oldest failure has to be marked first.
    std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.age > b.age; });
    for (size_t i = 0; i < failures.size(); ++i) {
      statistics.markFailed(server(failures[i].server));
      // Advances by the gap to the next failure, and after the last one by its whole age. For ages
      // 5 s and 1 s: mark, advance 4 s, mark, advance 1 s, so both have their ages when the choice
      // is made.
      clock.advance(failures[i].age - (i + 1 < failures.size() ? failures[i + 1].age : 0ns));
    }

    auto [chosen, remaining] = ChunkPartLocationChooser(c.locations, statistics).chooseLocations();

    std::vector<ChunkPartWithAddress> expectedChosen;
    for (size_t i : c.chosen) {
      expectedChosen.push_back(c.locations[i]);
    }
    std::vector<ChunkPartWithAddress> expectedRemaining;
    for (size_t i : c.remaining) {
      expectedRemaining.push_back(c.locations[i]);
    }
    EXPECT_EQ(expectedChosen, chosen);
    EXPECT_EQ(expectedRemaining, flatten(remaining));
  }
}

TEST(ChunkPartLocationChooserTest, UnknownServerCountsAsHealthyAndGetsAnEntry) {
  ManualClock clock;
  ServerStatistics statistics(clock);
  auto [chosen, remaining] = ChunkPartLocationChooser({at(7, standard())}, statistics).chooseLocations();
  EXPECT_EQ(std::vector<ChunkPartWithAddress>{at(7, standard())}, chosen);
  // Counts locations rather than entries, because the part may keep an entry with an empty list.
  EXPECT_EQ(0u, remaining.locationCount());
  clock.advance(2s);
  // The entry dates from the lookup: one made only now would show no time passed.
  ServerStatsEntry& entry = statistics.getEntry(server(7));
  EXPECT_FALSE(entry.failed);
  EXPECT_EQ(2s, entry.timer.elapsedTime());
}

TEST(ChunkPartLocationMapTest, BuildAddAndExtract) {
  // The constructor keeps the repeated location, unlike addLocation below; data part 0 comes first
  // in the map though it was listed second.
  ChunkPartLocationMap map({at(1, data(3, 1)), at(2, data(3, 0)), at(1, data(3, 1)), at(3, data(3, 1))});
  EXPECT_EQ((std::vector<ChunkPartWithAddress>{at(2, data(3, 0)), at(1, data(3, 1)), at(1, data(3, 1)),
                                               at(3, data(3, 1))}),
            flatten(map));

  ChunkPartWithAddress& listed = map.addLocation(at(3, data(3, 1)));
  // Comparing addresses shows that the listed element itself is returned, not a copy; the count
  // stays 4.
  EXPECT_EQ(&listed, &map.find(data(3, 1))->second.back());
  EXPECT_EQ(4u, map.locationCount());

  ChunkPartWithAddress& added = map.addLocation(at(4, data(3, 1)));
  EXPECT_EQ(at(4, data(3, 1)), added);
  EXPECT_EQ(&added, &map.find(data(3, 1))->second.back());
  ChunkPartWithAddress& newPart = map.addLocation(at(5, parity(3, 0)));
  EXPECT_EQ(at(5, parity(3, 0)), newPart);

  auto extracted = map.extractPartLocations(data(3, 1));
  EXPECT_EQ((std::list<ChunkPartWithAddress>{at(1, data(3, 1)), at(1, data(3, 1)), at(3, data(3, 1)),
                                             at(4, data(3, 1))}),
            extracted);
  ASSERT_NE(map.end(), map.find(data(3, 1)));
  EXPECT_TRUE(map.find(data(3, 1))->second.empty());

  EXPECT_TRUE(map.extractPartLocations(parity(3, 2)).empty());
  ASSERT_NE(map.end(), map.find(parity(3, 2)));
  // Two entries with locations (data 0 and parity 0) and two empty ones: data 1, emptied above,
  // and parity 2, created by the extraction itself.
  EXPECT_EQ(4u, map.size());
  EXPECT_EQ((std::vector<ChunkPartWithAddress>{at(2, data(3, 0)), at(5, parity(3, 0))}), flatten(map));
}

TEST(ChunkPartLocationChooserDeathTest, PreconditionsAreFailedAssertions) {
  ServerStatistics statistics;
  // The expected text is a regular expression, hence the escapes, and quotes the asserted
  // condition: renaming a variable in that condition means changing it here too.
  EXPECT_DEATH(ChunkPartLocationChooser({}, statistics).chooseLocations(),
               "assertion failed: !availableLocations_.empty\\(\\)");
  // Three locations would do for width 3 by number, but data part 1 is listed twice, so only two
  // distinct parts can be chosen.
  EXPECT_DEATH(ChunkPartLocationChooser({at(1, data(3, 0)), at(2, data(3, 1)), at(3, data(3, 1))}, statistics)
                   .chooseLocations(),
               "assertion failed: chosenLocations.size\\(\\) == static_cast<size_t>\\(blocksInStripe\\)");
}

}  // namespace

}  // namespace qar
