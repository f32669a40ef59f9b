#include "data/recent_reads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qar {
namespace {

// Each read in turn, with the sizes and the first-read mark it must give.
TEST(RecentReadsTest, KeepsTheSizesOfTheLastReadsThatFollowedEachOtherOn) {
  struct Step {
    const char* name;
    uint64_t offset;
    uint64_t size;
    std::vector<uint64_t> sizes;
    bool first;
  };
  const Step steps[] = {
      {"the first read, at the start", 0, 4096, {4096}, true},
      {"a read that follows on", 4096, 8192, {4096, 8192}, false},
      {"another", 12288, 512, {4096, 8192, 512}, false},
      {"the oldest size goes", 12800, 1024, {8192, 512, 1024}, false},
      {"a jump starts the run anew", 65536, 2048, {2048}, false},
      {"a read of the same bytes again is no follow-on", 65536, 3000, {3000}, false},
      {"the run goes on from the new end", 68536, 7000, {3000, 7000}, false},
  };
  RecentReads reads;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const RecentReads::Noted noted = reads.note(step.offset, step.size);
    EXPECT_EQ(noted.sizes, step.sizes);
    EXPECT_EQ(noted.first, step.first);
  }
}

// A first read elsewhere than at the start of the file is still a run of its own.
TEST(RecentReadsTest, AFirstReadAnywhereStartsARun) {
  RecentReads reads;
  const RecentReads::Noted first = reads.note(1000, 10);
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.sizes, std::vector<uint64_t>{10});
  EXPECT_EQ(reads.note(1010, 20).sizes, (std::vector<uint64_t>{10, 20}));
}

}  // namespace
}  // namespace qar
