#include "data/heap_trimmer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Free bytes as the test sets them; counts the trims asked for.
class ScriptedHeap : public HeapTrimmer::Heap {
 public:
  uint64_t freeBytes() override { return free.load(); }
  void trim() override { ++trimmed; }

  std::atomic<uint64_t> free{0};
  std::atomic<int> trimmed{0};
};

TEST(HeapTrimmerTest, TrimsOnceAtLeastTheThresholdWasFreedOrTheHeapSettled) {
  const struct {
    const char* what;
    uint64_t thresholdMiB;
    std::vector<uint64_t> freeMiB;  // at each check
    std::vector<int> trimsAfter;    // after each check
  } cases[] = {
      {"little freed", 64, {10, 20, 30}, {0, 0, 0}},
      {"a large free", 64, {10, 80}, {0, 1}},
      {"exactly the threshold", 64, {0, 64}, {0, 1}},
      {"one MiB short", 64, {0, 63}, {0, 0}},
      {"freed across checks", 64, {0, 30, 60, 90}, {0, 0, 0, 1}},
      {"nothing freed since the trim", 64, {0, 100, 100, 100}, {0, 1, 1, 1}},
      {"reused and freed again", 64, {0, 100, 20, 100}, {0, 1, 1, 2}},
      {"reused a little, freed a little", 64, {0, 100, 90, 150}, {0, 1, 1, 1}},
      // A residual memory size of 0 trims no more often than the least threshold allows.
      {"no threshold, nothing freed", 0, {40, 40, 40}, {0, 0, 0}},
      {"no threshold, short of the least", 0, {40, 47, 47}, {0, 0, 0}},
      {"no threshold, the least freed", 0, {40, 48, 48}, {0, 1, 1}},
      {"a threshold under the least", 2, {5, 9, 12, 13}, {0, 0, 0, 1}},
      // Short of the threshold freed, but the heap settled with more than it free: the entries
      // freed last may have been all that kept many pages resident.
      {"settled after less than the threshold", 64, {30, 70, 70, 70, 70}, {0, 0, 0, 0, 1}},
      {"settled once, trimmed once", 64, {30, 70, 70, 70, 70, 70}, {0, 0, 0, 0, 1, 1}},
      {"still being freed", 64, {30, 70, 71, 72}, {0, 0, 0, 0}},
      {"settled with less than the threshold free", 64, {0, 40, 40, 40, 40}, {0, 0, 0, 0, 0}},
      {"settled short of the least freed", 64, {100, 107, 107, 107, 107}, {0, 0, 0, 0, 0}},
      // What a trim gave back counts as free still: one or two quiet periods of a busy client do
      // not make a settled heap.
      {"quiet for one check only", 64, {30, 70, 70, 80}, {0, 0, 0, 0}},
      {"quiet for two checks only", 64, {30, 70, 70, 70, 80}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    ScriptedHeap heap;
    heap.free = c.freeMiB.front() * kMiB;
    HeapTrimmer trimmer({.threshold = c.thresholdMiB * kMiB, .period = 1s, .heap = &heap}, clock);
    // Its thread has made its first check and waits for the next period.
    ASSERT_TRUE(clock.waitForBlocked(1));
    for (size_t i = 0; i < c.freeMiB.size(); ++i) {
      heap.free = c.freeMiB[i] * kMiB;
      trimmer.check();
      EXPECT_EQ(heap.trimmed.load(), c.trimsAfter[i]) << "check " << i;
    }
    EXPECT_EQ(trimmer.trims(), static_cast<uint64_t>(c.trimsAfter.back()));
  }
}

TEST(HeapTrimmerTest, ItsThreadChecksOncePerPeriod) {
  ManualClock clock;
  ScriptedHeap heap;
  HeapTrimmer trimmer({.threshold = 8 * kMiB, .period = 1s, .heap = &heap}, clock);
  const Clock::TimePoint start = clock.now();
  ASSERT_TRUE(clock.waitForBlockedUntil(start + 1s, 1));
  heap.free = 8 * kMiB;
  clock.advance(999ms);
  EXPECT_EQ(trimmer.trims(), 0u) << "before its period";
  clock.advance(1ms);
  ASSERT_TRUE(clock.waitForBlockedUntil(start + 2s, 1));
  EXPECT_EQ(trimmer.trims(), 1u);
  EXPECT_EQ(heap.trimmed.load(), 1);
}

// The pages of [begin, end): whether each is resident.
std::vector<unsigned char> residence(uintptr_t begin, uintptr_t end) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  begin = begin / page * page;
  end = (end + page - 1) / page * page;
  std::vector<unsigned char> resident((end - begin) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
  return resident;
}

size_t residentPages(uintptr_t begin, uintptr_t end) {
  const std::vector<unsigned char> resident = residence(begin, end);
  return static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

// A listing's worth of small entries freed but for one in 64, as cache entries that stay: the
// allocator keeps the freed pages amid its heap until the trim gives them back.
TEST(HeapTrimmerTest, TheProcessHeapGivesBackThePagesOfEntriesFreedAmidIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own rules for freed memory";
#endif
  ManualClock clock;
  HeapTrimmer trimmer({.threshold = 16 * kMiB, .period = 1s}, clock);
  ASSERT_TRUE(clock.waitForBlocked(1));
  size_t before = 0;
  size_t after = 0;
  size_t pages = 0;
  // A thread of its own: entries allocated by a client's worker lie in its thread's heap.
  std::thread worker([&] {
    constexpr size_t kEntries = 32 * 1024;
    constexpr size_t kEntryBytes = 1000;
    std::vector<char*> entries(kEntries);
    for (char*& entry : entries) {
      entry = new char[kEntryBytes];
      std::memset(entry, 0x6B, kEntryBytes);
    }
    trimmer.check();
    const auto [first, last] = std::minmax_element(entries.begin(), entries.end());
    const uintptr_t begin = reinterpret_cast<uintptr_t>(*first);
    const uintptr_t end = reinterpret_cast<uintptr_t>(*last) + kEntryBytes;
    for (size_t i = 0; i < kEntries; ++i) {
      if (i % 64 != 0) delete[] entries[i];
    }
    pages = residence(begin, end).size();
    before = residentPages(begin, end);
    trimmer.check();
    after = residentPages(begin, end);
    for (size_t i = 0; i < kEntries; i += 64) delete[] entries[i];
  });
  worker.join();
  EXPECT_EQ(trimmer.trims(), 1u);
  ASSERT_GT(pages, 0u);
  EXPECT_GT(before, pages / 2) << "freed, the pages stay with the allocator";
  EXPECT_LT(after, pages / 4) << "of " << pages << " pages, " << before << " were resident before the trim";
}

}  // namespace
}  // namespace qar
