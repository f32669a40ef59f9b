/*
 * Checks that the last insertion for a path decides what a lookup finds, whether it came from
 * insert or from blockPaths. A blocked path still has an entry, so the tests tell it from an
 * unknown one by the error its file throws, not by a null pointer.
 */
#include "control/control_file_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "control/special_file_test_util.h"

namespace qar {
namespace {

using special_file_test::CommandFile;

// Counts the live instances, so that a replaced file is seen to be destroyed.
class CountedFile : public CommandFile {
 public:
  explicit CountedFile(int& live) : live_(live) { ++live_; }
  ~CountedFile() override { --live_; }

 private:
  int& live_;
};

// Turns a thrown QarError into its status and a normal return into kOk; other exceptions pass
// through and fail the test.
QarStatus statusOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const QarError& e) {
    return e.status();
  }
  return kOk;
}

TEST(ControlFileMapTest, ABlockedPathHidesAFixedControlFile) {
  ControlFileMap map;
  map.insert("/.-stats", std::make_unique<CommandFile>());
  map.insert("/.-watch", std::make_unique<CommandFile>());
  map.blockPaths(std::set<std::string>{"/.-stats", "/secret"});
  ASSERT_NE(map.find("/.-stats"), nullptr);
  EXPECT_EQ(statusOf([&] { map.find("/.-stats")->getattr(); }), kNoSuchFileOrDirectory);
  EXPECT_EQ(statusOf([&] { map.find("/.-stats")->open(); }), kNoSuchFileOrDirectory);
  EXPECT_EQ(statusOf([&] { map.find("/secret")->getattr(); }), kNoSuchFileOrDirectory);
  EXPECT_EQ(statusOf([&] { map.find("/.-watch")->getattr(); }), kOk);
  EXPECT_EQ(map.find("/.-other"), nullptr);
  // "/.-stats" was replaced in place, so only "/secret" adds to the two inserted files.
  EXPECT_EQ(map.size(), 3u);
}

// The reverse order of the test above: blocking first, then inserting, leaves the real file in
// place.
TEST(ControlFileMapTest, TheOperationLogFilesWinOverABlockedPath) {
  ControlFileMap map;
  map.blockPaths(std::vector<std::string>{"/.-oplog"});
  map.insert("/.-oplog", std::make_unique<CommandFile>());
  EXPECT_EQ(statusOf([&] { map.find("/.-oplog")->getattr(); }), kOk);
  EXPECT_NE(map.find("/.-oplog")->open(), nullptr);
}

TEST(ControlFileMapTest, ADuplicatePathIsOneEntryAndTheEarlierFileIsDestroyed) {
  // Declared before the map, so that it still exists when the map destroys its files and they
  // count down.
  int live = 0;
  ControlFileMap map;
  map.insert("/.-devzero", std::make_unique<CountedFile>(live));
  map.insert("/.-devzero", std::make_unique<CountedFile>(live));
  EXPECT_EQ(live, 1);
  EXPECT_EQ(map.size(), 1u);
  map.blockPaths(std::vector<std::string>{"/x", "/x"});
  // The repeated "/x" makes one entry beside "/.-devzero".
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace qar
