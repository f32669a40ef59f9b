// File locks: the cost of the range table's POSIX combining as the locks on one inode grow. The
// table is a list scanned from the front, so the time per entry should stay flat: compare the rows
// at 100 and 1,000 entries with the one at 10 (items_per_second counts entries visited).
#include <cstdint>

#include <benchmark/benchmark.h>

#include "locks/range_locks.h"

using namespace qar;

namespace {

constexpr uint64_t kOwner = 7;

// `entries` locks on one inode, of two owners taking turns, each range 10 bytes with a gap of 10
// after it so that nothing merges.
LockedFileRanges tableOf(int64_t entries) {
  LockedFileRanges table(LockSemantics::kPosix);
  for (int64_t i = 0; i < entries; ++i) {
    const uint64_t start = static_cast<uint64_t>(i) * 20;
    table.lockRange(LockableRange{1, start, start + 10, FileLockMode::kShared, kOwner + (i % 2), 100,
                                  MandatoryMode::kAdvisory},
                    LockTime{});
  }
  return table;
}

// A request in the gap after the last entry: every entry is visited and none changes, so the
// table is the same for every iteration.
void BM_CombineRangeLocksPerEntry(benchmark::State& state) {
  const int64_t entries = state.range(0);
  LockedFileRanges table = tableOf(entries);
  const uint64_t gap = static_cast<uint64_t>(entries) * 20 + 12;
  for (auto _ : state) {
    LockableRange request{2, gap, gap + 4, FileLockMode::kShared, kOwner, 100, MandatoryMode::kAdvisory};
    table.combineRangeLocks(request);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_CombineRangeLocksPerEntry)->Arg(10)->Arg(100)->Arg(1000);

// What the data service does for every lock attempt: copy the table, lock the range in the copy
// (combining, then appending) and build the set for the master.
void BM_LockAttemptOnACopyPerEntry(benchmark::State& state) {
  const int64_t entries = state.range(0);
  const LockedFileRanges table = tableOf(entries);
  const uint64_t gap = static_cast<uint64_t>(entries) * 20 + 12;
  for (auto _ : state) {
    LockedFileRanges copy = table;
    copy.lockRange(LockableRange{2, gap, gap + 4, FileLockMode::kShared, kOwner, 100, MandatoryMode::kAdvisory},
                   LockTime{});
    benchmark::DoNotOptimize(copy.toSerializableRanges());
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_LockAttemptOnACopyPerEntry)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
