/*
 * Checks that a new thread's request count starts at 0 and that its additions leave the starting
 * thread's count alone.
 */
#include "master/master_request_count.h"

#include <gtest/gtest.h>

#include <thread>

namespace qar {

namespace {

TEST(MasterRequestCountTest, EveryThreadCountsItsOwnFromZero) {
  const uint64_t before = masterRequestsOfThisThread();
  for (int i = 0; i < 3; ++i) countMasterRequestOfThisThread();
  // Starts at 1 so that the check for 0 passes only if the thread wrote it.
  uint64_t seenAtStart = 1;
  uint64_t seenAfterCounting = 0;
  std::thread([&] {
    seenAtStart = masterRequestsOfThisThread();
    for (int i = 0; i < 9; ++i) countMasterRequestOfThisThread();
    seenAfterCounting = masterRequestsOfThisThread();
  }).join();
  EXPECT_EQ(0u, seenAtStart);
  EXPECT_EQ(9u, seenAfterCounting);
  EXPECT_EQ(before + 3, masterRequestsOfThisThread());
}

}  // namespace

}  // namespace qar
