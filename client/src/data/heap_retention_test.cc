#include "data/heap_retention.h"

#include <sys/resource.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/block_buffer.h"

namespace qar {
namespace {

long minorFaultsOfThisThread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// 16 MiB of block buffers taken, filled as received blocks are, and freed in bulk, as the blocks of a
// closed descriptor are; the faults the taking and filling cost.
long takeAndFreeBlocks() {
  constexpr size_t kBlocks = 256;
  const long before = minorFaultsOfThisThread();
  std::vector<BlockBuffer> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back();
    std::memset(blocks.back().data(), 0x5A, kQarBlockSize);
  }
  const long faults = minorFaultsOfThisThread() - before;
  blocks.clear();
  return faults;
}

// Given back to the system, the second round would fault in all of its 4,096 pages again as it fills
// them; kept, it finds them mapped.
TEST(HeapRetentionTest, BlocksFreedInBulkAreTakenAgainWithoutFaultingTheirPagesIn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own rules for freed memory";
#endif
  ASSERT_TRUE(retainFreedHeapMemory(uint64_t{64} << 20));
  long first = 0;
  long second = 0;
  // A thread of its own: its heap holds nothing of other tests.
  std::thread rounds([&] {
    first = takeAndFreeBlocks();
    second = takeAndFreeBlocks();
  });
  rounds.join();
  EXPECT_LT(second, 64) << "first round " << first;
}

}  // namespace
}  // namespace qar
