#include "mount/mtime_freeze_refusals.h"

#include <gtest/gtest.h>

namespace qar {
namespace {

// A refusal holds for its user and file only, until a freeze of the file succeeds.
TEST(MtimeFreezeRefusalsTest, ARefusalHoldsForItsUserAndFileUntilForgotten) {
  MtimeFreezeRefusals refusals;
  EXPECT_FALSE(refusals.refused(7, 1000));
  EXPECT_TRUE(refusals.empty());
  refusals.noteRefused(7, 1000);
  EXPECT_FALSE(refusals.empty());
  refusals.noteRefused(8, 1000);
  refusals.noteRefused(7, 4294967295u);
  struct Case {
    uint32_t inode, uid;
    bool refused;
  } const before[] = {{7, 1000, true}, {7, 1001, false}, {8, 1000, true}, {6, 1000, false}, {7, 4294967295u, true}};
  for (const Case& c : before) EXPECT_EQ(refusals.refused(c.inode, c.uid), c.refused) << c.inode << " " << c.uid;

  refusals.forget(7);
  EXPECT_FALSE(refusals.refused(7, 1000));
  EXPECT_FALSE(refusals.refused(7, 4294967295u));
  EXPECT_TRUE(refusals.refused(8, 1000));
  EXPECT_FALSE(refusals.empty());
  refusals.forget(8);
  EXPECT_FALSE(refusals.refused(8, 1000));
  EXPECT_TRUE(refusals.empty());
}

// A full table starts afresh rather than grow: a user forgotten only asks the master once more.
TEST(MtimeFreezeRefusalsTest, AFullTableStartsAfresh) {
  MtimeFreezeRefusals refusals;
  for (uint32_t inode = 1; inode <= MtimeFreezeRefusals::kMostKept; ++inode) refusals.noteRefused(inode, 1000);
  EXPECT_TRUE(refusals.refused(1, 1000));
  EXPECT_TRUE(refusals.refused(MtimeFreezeRefusals::kMostKept, 1000));
  refusals.noteRefused(0, 1000);
  EXPECT_TRUE(refusals.refused(0, 1000));
  EXPECT_FALSE(refusals.refused(1, 1000));
}

}  // namespace
}  // namespace qar
