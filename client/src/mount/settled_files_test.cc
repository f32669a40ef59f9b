/*
 * Checks when a lock grant must drop what was read of a file, and when a file's record starts
 * over. Time comes from a ManualClock moved by hand, so the two-second limit is met to the
 * millisecond. One test takes a single file through a table of grants; the other adds `forget` and
 * eviction, with room for two files.
 */
#include "mount/settled_files.h"

#include <gtest/gtest.h>

#include <chrono>

#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using std::chrono::milliseconds;

// The mode is the same in each result, so two of them differ only in what the caller passes.
QarFileAttributes attributesOf(uint64_t length, uint32_t mtime, uint32_t ctime, uint32_t atime = 5) {
  QarFileAttributes attributes;
  attributes.mode = 0644;
  attributes.length = length;
  attributes.mtime = mtime;
  attributes.ctime = ctime;
  attributes.atime = atime;
  return attributes;
}

// Grants of one file in a row: after how long since the first, with which attributes, and whether
// the grant must drop.
TEST(SettledFilesTest, AFileIsDroppedUntilADropComesLongAfterItsAttributesWereFirstSeen) {
  const struct {
    milliseconds at;
    QarFileAttributes attributes;
    bool drop;
    const char* why;
  } grants[] = {
      {milliseconds(0), attributesOf(100, 50, 50), true, "never granted"},
      {milliseconds(1000), attributesOf(100, 50, 50), true, "a write within the second would not show"},
      {milliseconds(2000), attributesOf(100, 50, 50), true, "exactly the settle time is not past it"},
      {milliseconds(2001), attributesOf(100, 50, 50), true, "the last drop: it settles the file"},
      {milliseconds(2002), attributesOf(100, 50, 50), false, "settled"},
      {milliseconds(9000), attributesOf(100, 50, 50, 77), false, "reads moved the access time only"},
      {milliseconds(9100), attributesOf(100, 51, 51), true, "another client wrote"},
      {milliseconds(9200), attributesOf(100, 51, 51), true, "not settled again yet"},
      {milliseconds(11100), attributesOf(100, 51, 51), true, "the settle time since the new ones, not past"},
      {milliseconds(11101), attributesOf(100, 51, 51), true, "it settles"},
      {milliseconds(11102), attributesOf(100, 51, 51), false, "settled"},
      {milliseconds(11500), attributesOf(101, 51, 51), true, "the length alone changed"},
      {milliseconds(20000), attributesOf(101, 51, 51), true, "long after: settles"},
      {milliseconds(20001), attributesOf(101, 51, 52), true, "the change time alone: times set back"},
  };
  ManualClock clock;
  SettledFiles files(clock);
  milliseconds now(0);
  for (const auto& grant : grants) {
    SCOPED_TRACE(grant.why);
    // The table holds times since the start while the clock takes steps: from 2002 to 9000 it
    // moves by 6998 ms.
    clock.advance(grant.at - now);
    now = grant.at;
    EXPECT_EQ(files.mustDrop(7, grant.attributes), grant.drop) << "at " << grant.at.count() << " ms";
  }
}

TEST(SettledFilesTest, AFileForgottenOrPushedOutStartsOver) {
  ManualClock clock;
  SettledFiles files(clock, 2);
  const QarFileAttributes same = attributesOf(10, 3, 3);
  // The first call makes the record; the second, 2001 ms later, still drops but settles the file,
  // so the next call with the same attributes returns false.
  auto settle = [&](uint32_t inode) {
    EXPECT_TRUE(files.mustDrop(inode, same));
    clock.advance(SettledFiles::kSettleTime + milliseconds(1));
    EXPECT_TRUE(files.mustDrop(inode, same));
  };
  settle(1);
  settle(2);
  EXPECT_FALSE(files.mustDrop(1, same));
  EXPECT_FALSE(files.mustDrop(2, same));

  files.forget(1);
  EXPECT_TRUE(files.mustDrop(1, same)) << "forgotten";
  // 1 and 2 are held; a third file pushes out the one granted longest ago.
  EXPECT_FALSE(files.mustDrop(2, same));
  // Inode 2 was granted after 1, so 3 pushes out 1; asking for 1 again then pushes out 2.
  EXPECT_TRUE(files.mustDrop(3, same));
  EXPECT_TRUE(files.mustDrop(1, same)) << "pushed out by 3";
  EXPECT_TRUE(files.mustDrop(2, same)) << "pushed out by 1";
  // An inode without a record is left alone.
  files.forget(99);
}

}  // namespace
}  // namespace qar
