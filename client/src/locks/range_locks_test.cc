/*
 * Drives LockedFileRanges through two sets of table-driven cases and a handful of single tests. A
 * TableCase replays a list of Steps on a fresh table, then compares the entries left, in list
 * order, and the ranges to be sent; a ConflictCase fills a table and asks for the first
 * conflicting entry. The single tests cover what the cases leave out, such as entry times,
 * serialized flags and the calls that stop the program. Each test builds its own table, so none
 * depends on the order they run in.
 */
#include "locks/range_locks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "qar_common/core/exceptions.h"

namespace qar {
namespace {

constexpr FileLockMode kSh = FileLockMode::kShared;
constexpr FileLockMode kEx = FileLockMode::kExclusive;
constexpr uint64_t kEof = kLockedRangeEndOfFile;

// The parameter order differs from the field order of LockableRange, where the owner comes after
// the mode; the initializer below puts the values in their places. The pid is derived from the
// owner, 1001 for owner 1, so a test can tell whether it was carried along.
LockableRange lock(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end, FileLockMode mode,
                   MandatoryMode mandatory = MandatoryMode::kAdvisory) {
  return LockableRange{descriptor, start, end, mode, owner, static_cast<int64_t>(1000 + owner), mandatory};
}

// What a test expects of one entry, in list order.
struct Held {
  uint64_t descriptor;
  uint64_t owner;
  uint64_t start;
  uint64_t end;
  FileLockMode mode;
  // Lets EXPECT_EQ compare whole vectors of entries. Times and pid are not part of the comparison.
  bool operator==(const Held&) const = default;
};

// googletest finds this by argument lookup when a comparison fails and prints, for example, {d1 o1
// [0,40) sh} in place of raw bytes.
std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << "{d" << h.descriptor << " o" << h.owner << " [" << h.start << "," << h.end << ") "
             << (h.mode == kSh ? "sh" : "ex") << "}";
}

// Copies out the fields under test, so a snapshot stays usable after the table changes.
std::vector<Held> heldIn(const LockedFileRanges& table) {
  std::vector<Held> held;
  for (const RangeLockEntry& e : table.locks()) {
    held.push_back({e.range.descriptor, e.range.owner, e.range.start, e.range.end, e.range.mode});
  }
  return held;
}

// One call on the table and what it must answer.
struct Step {
  enum class Op { kLock,
                  kUnlock,
                  kUnlockAllForDescriptor };
  Op op;
  LockableRange range;   // for kUnlockAllForDescriptor only the descriptor counts
  bool returns = false;  // the unlocks' result
  // kOk means that no exception is expected; with another status, `returns` is not looked at.
  QarStatus throws = kOk;
};

Step locks(LockableRange r) { return Step{Step::Op::kLock, r}; }
// The mode kEx is a filler: unlockRange takes no mode, so the same step releases a shared lock
// too.
Step unlocks(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end, bool returns,
             QarStatus throws = kOk) {
  return Step{Step::Op::kUnlock, lock(descriptor, owner, start, end, kEx), returns, throws};
}
Step dropsDescriptor(uint64_t descriptor, bool returns) {
  return Step{Step::Op::kUnlockAllForDescriptor, lock(descriptor, 0, 0, 0, kEx), returns};
}

struct TableCase {
  const char* name;
  LockSemantics semantics;
  std::vector<Step> steps;
  std::vector<Held> expected;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class LockedFileRangesTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(LockedFileRangesTableTest, LeavesTheExpectedEntriesInListOrder) {
  const TableCase& c = GetParam();
  LockedFileRanges table(c.semantics);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case Step::Op::kLock:
        table.lockRange(step.range, LockTime{});
        break;
      case Step::Op::kUnlock:
        if (step.throws != kOk) {
          const std::vector<Held> before = heldIn(table);
          // EXPECT_THROW would check only the type; catching by hand also gives access to the
          // status and its text. The failure after the call is reached only when nothing was
          // thrown.
          try {
            table.unlockRange(step.range.descriptor, step.range.owner, step.range.start, step.range.end);
            ADD_FAILURE() << "the unlock did not throw";
          } catch (const QarError& e) {
            EXPECT_EQ(e.status(), step.throws);
            EXPECT_EQ(std::string(errorString(e.status())), "No such lock");
          }
          EXPECT_EQ(heldIn(table), before) << "a refused unlock changed the table";
        } else {
          EXPECT_EQ(table.unlockRange(step.range.descriptor, step.range.owner, step.range.start, step.range.end),
                    step.returns);
        }
        break;
      case Step::Op::kUnlockAllForDescriptor:
        EXPECT_EQ(table.unlockAllForDescriptor(step.range.descriptor), step.returns);
        break;
    }
  }
  EXPECT_EQ(heldIn(table), c.expected);

  // What the master is sent follows the list exactly.
  const std::vector<LockedRange> sent = table.toSerializableRanges();
  // A fatal check, since the loop below indexes both vectors with the same i.
  ASSERT_EQ(sent.size(), c.expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // The advisory flag fits every case because lock() makes advisory ranges by default and no row
    // asks for another.
    EXPECT_EQ(sent[i], LockedRange(c.expected[i].start, c.expected[i].end, c.expected[i].mode, c.semantics,
                                   MandatoryMode::kAdvisory));
  }
}

const LockSemantics kPosix = LockSemantics::kPosix;
const LockSemantics kWindows = LockSemantics::kWindows;

// In each row the steps run left to right and the last list is what must remain. In
// PosixOtherModeInsideSplitsInListOrder the exclusive [40,60) cuts the shared [0,100): the tail
// [60,100) goes in right after [0,40) and the new lock is appended last, so the list is not sorted
// by start. In PosixGapKeepsTwoEntries byte 100 lies free between [0,100) and [101,200), so
// nothing merges. PosixUnlockSplitsInListOrder unlocks through descriptor 9, which made none of
// the locks, since a POSIX unlock looks only at the owner.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockedFileRangesTableTest,
    ::testing::Values(
        // POSIX locking: merges, cuts and splits of one owner's entries.
        TableCase{"PosixTouchingSameModeMerge", kPosix, {locks(lock(1, 1, 0, 100, kSh)), locks(lock(1, 1, 100, 200, kSh))}, {{1, 1, 0, 200, kSh}}},
        TableCase{"PosixGapKeepsTwoEntries", kPosix, {locks(lock(1, 1, 0, 100, kSh)), locks(lock(1, 1, 101, 200, kSh))}, {{1, 1, 0, 100, kSh}, {1, 1, 101, 200, kSh}}},
        TableCase{"PosixOtherModeInsideSplitsInListOrder", kPosix, {locks(lock(1, 1, 0, 100, kSh)), locks(lock(1, 1, 40, 60, kEx))}, {{1, 1, 0, 40, kSh}, {1, 1, 60, 100, kSh}, {1, 1, 40, 60, kEx}}},
        TableCase{"PosixBridgingRequestSwallowsBoth", kPosix, {locks(lock(1, 1, 10, 20, kEx)), locks(lock(1, 1, 30, 40, kEx)), locks(lock(1, 1, 15, 35, kEx))}, {{1, 1, 10, 40, kEx}}},
        TableCase{"PosixRequestInsideSameModeKeepsTheWhole", kPosix, {locks(lock(1, 1, 0, 100, kSh)), locks(lock(2, 1, 20, 30, kSh))}, {{2, 1, 0, 100, kSh}}},
        TableCase{"PosixCoveredEntryOfOtherModeGoes", kPosix, {locks(lock(1, 1, 10, 20, kSh)), locks(lock(1, 1, 0, 30, kEx))}, {{1, 1, 0, 30, kEx}}},
        TableCase{"PosixOtherModeCutsTheTail", kPosix, {locks(lock(1, 1, 0, 50, kSh)), locks(lock(1, 1, 40, 60, kEx))}, {{1, 1, 0, 40, kSh}, {1, 1, 40, 60, kEx}}},
        TableCase{"PosixOtherModeCutsTheHead", kPosix, {locks(lock(1, 1, 50, 100, kSh)), locks(lock(1, 1, 40, 60, kEx))}, {{1, 1, 60, 100, kSh}, {1, 1, 40, 60, kEx}}},
        TableCase{"PosixOtherModeTouchingStaysWhole", kPosix, {locks(lock(1, 1, 0, 50, kSh)), locks(lock(1, 1, 50, 60, kEx))}, {{1, 1, 0, 50, kSh}, {1, 1, 50, 60, kEx}}},
        TableCase{"PosixOtherOwnersAreUntouched", kPosix, {locks(lock(1, 1, 0, 100, kSh)), locks(lock(1, 2, 50, 150, kSh)), locks(lock(1, 2, 100, 200, kEx))}, {{1, 1, 0, 100, kSh}, {1, 2, 50, 100, kSh}, {1, 2, 100, 200, kEx}}},
        TableCase{"PosixMergeTakesTheLatestDescriptor", kPosix, {locks(lock(1, 1, 0, 10, kSh)), locks(lock(2, 1, 10, 20, kSh)), dropsDescriptor(1, false)}, {{2, 1, 0, 20, kSh}}},
        TableCase{"PosixMergedLockGoesWithTheLatestDescriptor", kPosix, {locks(lock(1, 1, 0, 10, kSh)), locks(lock(2, 1, 10, 20, kSh)), dropsDescriptor(2, true)}, {}},
        // POSIX unlocking.
        TableCase{"PosixUnlockInsideSplits", kPosix, {locks(lock(1, 1, 0, 100, kEx)), unlocks(1, 1, 40, 60, true)}, {{1, 1, 0, 40, kEx}, {1, 1, 60, 100, kEx}}},
        TableCase{"PosixUnlockSplitsInListOrder", kPosix, {locks(lock(1, 1, 0, 100, kEx)), locks(lock(1, 1, 200, 300, kSh)), unlocks(9, 1, 50, 250, true)}, {{1, 1, 0, 50, kEx}, {1, 1, 250, 300, kSh}}},
        TableCase{"PosixUnlockSplitHalfFollowsItsEntry", kPosix, {locks(lock(1, 1, 0, 100, kEx)), locks(lock(1, 1, 200, 300, kSh)), unlocks(1, 1, 40, 60, true)}, {{1, 1, 0, 40, kEx}, {1, 1, 60, 100, kEx}, {1, 1, 200, 300, kSh}}},
        TableCase{"PosixUnlockToEndOfFileRemovesOnlyTheOwners", kPosix, {locks(lock(1, 1, 0, 10, kEx)), locks(lock(1, 2, 20, 30, kEx)), locks(lock(2, 1, 40, 50, kSh)), unlocks(1, 1, 0, kEof, true)}, {{1, 2, 20, 30, kEx}}},
        TableCase{"PosixUnlockTouchingOnlyChangesNothing", kPosix, {locks(lock(1, 1, 10, 20, kEx)), unlocks(1, 1, 0, 10, false), unlocks(1, 1, 20, 30, false)}, {{1, 1, 10, 20, kEx}}},
        TableCase{"PosixUnlockOfAnotherOwnerChangesNothing", kPosix, {locks(lock(1, 1, 10, 20, kEx)), unlocks(1, 2, 0, 100, false)}, {{1, 1, 10, 20, kEx}}},
        TableCase{"PosixUnlockWithStartPastEndChangesNothing", kPosix, {locks(lock(1, 1, 10, 20, kEx)), unlocks(1, 1, 15, 12, false), unlocks(1, 1, 15, 15, false)}, {{1, 1, 10, 20, kEx}}},
        TableCase{"PosixUnlockAllForDescriptorTakesEveryOwner", kPosix, {locks(lock(1, 1, 0, 10, kEx)), locks(lock(1, 2, 20, 30, kSh)), locks(lock(2, 1, 40, 50, kEx)), dropsDescriptor(1, true), dropsDescriptor(1, false)}, {{2, 1, 40, 50, kEx}}},
        // Windows: no merging, exact unlocks.
        TableCase{"WindowsSameRangeTwiceNeedsTwoUnlocks", kWindows, {locks(lock(1, 7, 0, 10, kSh)), locks(lock(1, 7, 0, 10, kSh)), unlocks(1, 7, 0, 10, true)}, {{1, 7, 0, 10, kSh}}},
        TableCase{"WindowsTouchingAndOverlappingNeverMerge", kWindows, {locks(lock(1, 7, 0, 10, kSh)), locks(lock(1, 7, 10, 20, kSh)), locks(lock(1, 7, 5, 15, kEx))}, {{1, 7, 0, 10, kSh}, {1, 7, 10, 20, kSh}, {1, 7, 5, 15, kEx}}},
        TableCase{"WindowsUnlockRemovesTheFirstExactMatch", kWindows, {locks(lock(1, 7, 0, 10, kSh)), locks(lock(1, 7, 20, 30, kEx)), locks(lock(1, 7, 0, 10, kEx)), unlocks(1, 7, 0, 10, true)}, {{1, 7, 20, 30, kEx}, {1, 7, 0, 10, kEx}}},
        TableCase{"WindowsInexactUnlockIsNoSuchLock", kWindows, {locks(lock(1, 7, 0, 10, kEx)), unlocks(1, 7, 0, 5, false, kNoSuchLock), unlocks(2, 7, 0, 10, false, kNoSuchLock), unlocks(1, 8, 0, 10, false, kNoSuchLock), unlocks(1, 7, 0, 11, false, kNoSuchLock)}, {{1, 7, 0, 10, kEx}}},
        TableCase{"WindowsUnlockOnAnEmptyTableIsNoSuchLock", kWindows, {unlocks(1, 7, 0, 10, false, kNoSuchLock)}, {}},
        TableCase{"WindowsUnlockAllForDescriptorLeavesTheOwnersOtherDescriptors", kWindows, {locks(lock(1, 7, 0, 10, kEx)), locks(lock(2, 7, 20, 30, kEx)), locks(lock(1, 8, 40, 50, kSh)), dropsDescriptor(1, true)}, {{2, 7, 20, 30, kEx}}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

struct ConflictCase {
  const char* name;
  LockSemantics semantics;
  // Entered in this order through lockRange, so under POSIX one owner's ranges must stay apart
  // here.
  std::vector<LockableRange> held;
  LockableRange request;
  // An index into `held`. It is the position in the table too, because nothing merges and
  // insertion order is kept.
  int conflictingIndex;  // -1: none
};

void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }

class LockedFileRangesConflictTest : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(LockedFileRangesConflictTest, FindsTheFirstConflictingEntry) {
  const ConflictCase& c = GetParam();
  LockedFileRanges table(c.semantics);
  for (const LockableRange& r : c.held) {
    table.lockRange(r, LockTime{});
  }
  // A merge would shift the positions and leave conflictingIndex pointing at the wrong lock, so
  // the test stops here.
  ASSERT_EQ(table.locks().size(), c.held.size()) << "the held locks must not merge in this test";
  const RangeLockEntry* found = table.findConflictingLock(c.request);
  EXPECT_EQ(table.hasConflictingLock(c.request), found != nullptr);
  if (c.conflictingIndex < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    // The comparison is by value over all fields; rows with several held locks give them different
    // owners, which tells them apart.
    EXPECT_EQ(found->range, c.held[static_cast<size_t>(c.conflictingIndex)]);
  }
}

// In PosixFirstInListOrder the exclusive [5,35) overlaps three locks of other owners, so the
// first, index 0, is the answer. PosixSkipsNonConflictingEntries asks for the same range as
// shared, which passes the shared [0,10) and stops at the exclusive [20,30), index 1. The
// semantics part over an owner's own locks: POSIX lets owner 1 take [0,10) exclusively again, even
// through another descriptor, while Windows refuses an exclusive request over its own lock but
// accepts a shared one. In PosixStartPastEndOverlapsNothing, max(0,60) < min(100,50) is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockedFileRangesConflictTest,
    ::testing::Values(
        ConflictCase{"PosixEmptyTable", kPosix, {}, lock(1, 1, 0, kEof, kEx), -1},
        ConflictCase{"PosixSharedOwnersDoNot", kPosix, {lock(1, 1, 0, 10, kSh)}, lock(1, 2, 5, 15, kSh), -1},
        ConflictCase{"PosixExclusiveRequestOfAnotherOwner", kPosix, {lock(1, 1, 0, 10, kSh)}, lock(2, 2, 5, 15, kEx), 0},
        ConflictCase{"PosixExclusiveHeldByAnotherOwner", kPosix, {lock(1, 1, 0, 100, kEx)}, lock(1, 2, 50, 60, kSh), 0},
        ConflictCase{"PosixTouchingOnly", kPosix, {lock(1, 1, 0, 10, kSh)}, lock(1, 2, 10, 20, kEx), -1},
        ConflictCase{"PosixOwnerNeverConflictsWithItself", kPosix, {lock(1, 1, 0, 10, kEx)}, lock(2, 1, 0, 10, kEx), -1},
        ConflictCase{"PosixStartPastEndOverlapsNothing", kPosix, {lock(1, 1, 0, 100, kEx)}, lock(1, 2, 60, 50, kEx), -1},
        ConflictCase{"PosixFirstInListOrder", kPosix, {lock(1, 1, 0, 10, kSh), lock(1, 3, 20, 30, kEx), lock(1, 4, 25, 40, kSh)}, lock(1, 2, 5, 35, kEx), 0},
        ConflictCase{"PosixSkipsNonConflictingEntries", kPosix, {lock(1, 1, 0, 10, kSh), lock(1, 3, 20, 30, kEx)}, lock(1, 2, 5, 35, kSh), 1},
        ConflictCase{"WindowsSharedOverOwnExclusive", kWindows, {lock(1, 7, 0, 10, kEx)}, lock(1, 7, 0, 10, kSh), -1},
        ConflictCase{"WindowsExclusiveOverOwnExclusive", kWindows, {lock(1, 7, 0, 10, kEx)}, lock(1, 7, 0, 10, kEx), 0},
        ConflictCase{"WindowsExclusiveOverOwnShared", kWindows, {lock(1, 7, 0, 10, kSh)}, lock(1, 7, 5, 6, kEx), 0},
        ConflictCase{"WindowsSharedOverAnotherDescriptorsExclusive", kWindows, {lock(1, 7, 0, 10, kEx)}, lock(2, 7, 0, 10, kSh), 0},
        ConflictCase{"WindowsSharedOverAnotherOwnersExclusive", kWindows, {lock(1, 7, 0, 10, kEx)}, lock(1, 8, 9, 10, kSh), 0},
        ConflictCase{"WindowsSharedOverShared", kWindows, {lock(1, 7, 0, 10, kSh)}, lock(2, 8, 0, 10, kSh), -1},
        ConflictCase{"WindowsTouchingOnly", kWindows, {lock(1, 7, 0, 10, kEx)}, lock(2, 8, 10, 20, kEx), -1}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

TEST(LockedFileRangesTest, EmptyTable) {
  for (LockSemantics semantics : {kPosix, kWindows}) {
    LockedFileRanges table(semantics);
    // Even an exclusive request for the whole file finds nothing to conflict with.
    EXPECT_FALSE(table.hasConflictingLock(lock(1, 1, 0, kEof, kEx)));
    EXPECT_FALSE(table.unlockAllForDescriptor(1));
    EXPECT_TRUE(table.toSerializableRanges().empty());
    EXPECT_TRUE(table.empty());
  }
  // Only a POSIX table can answer false here: on a Windows one unlockRange would throw and
  // unlockRangePosix would stop the program.
  LockedFileRanges posix(kPosix);
  EXPECT_FALSE(posix.unlockRangePosix(0, kEof, 1));
  EXPECT_FALSE(posix.unlockRange(1, 1, 0, kEof));
}

// The times of the entries: requested as given, acquired from the table's wall clock; a split keeps
// both of its entry's times, a merge takes the new ones.
TEST(LockedFileRangesTest, StampsTimesAndKeepsThemThroughSplits) {
  // Captured by reference below, so each change to this variable moves the table's clock without
  // any waiting.
  int64_t now = 1'700'000'000'123'456;  // microseconds since the epoch
  LockedFileRanges table(kPosix, [&now] {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(now));
  });
  table.lockRange(lock(1, 1, 0, 100, kSh), LockTime{11, 12});
  now += 2'000'001;
  table.lockRange(lock(1, 1, 200, 300, kSh), LockTime{21, 22});
  // Splits the first entry only, which leaves [0,40), [60,100) and [200,300).
  table.unlockRangePosix(40, 60, 1);

  ASSERT_EQ(table.locks().size(), 3u);
  auto it = table.locks().begin();
  EXPECT_EQ(it->requestedTime, (LockTime{11, 12}));
  EXPECT_EQ(it->acquiredTime, (LockTime{1'700'000'000, 123'456}));
  EXPECT_EQ(it->range.pid, 1001);
  // Copies the front half and steps past it, so the tail can be compared with it.
  const RangeLockEntry first = *it++;
  EXPECT_EQ(it->range.start, 60u);
  EXPECT_EQ(it->requestedTime, first.requestedTime);
  EXPECT_EQ(it->acquiredTime, first.acquiredTime);
  ++it;
  // The clock moved on by 2,000,001 microseconds, which is two seconds and one microsecond more
  // than the first entry's time.
  EXPECT_EQ(it->acquiredTime, (LockTime{1'700'000'002, 123'457}));

  now += 1;
  // [100,200) touches [60,100) and then, widened to [60,200), touches [200,300) as well. Both go
  // into one entry [60,300) while [0,40) stays apart, which leaves two entries with the merged one
  // last.
  table.lockRange(lock(3, 1, 100, 200, kSh, MandatoryMode::kMandatory), LockTime{31, 32});
  ASSERT_EQ(table.locks().size(), 2u);
  const RangeLockEntry& merged = table.locks().back();
  // Descriptor 3 and the mandatory flag come from the new request alone; the absorbed entries came
  // through descriptor 1 and were advisory.
  EXPECT_EQ(merged.range, lock(3, 1, 60, 300, kSh, MandatoryMode::kMandatory));
  EXPECT_EQ(merged.requestedTime, (LockTime{31, 32}));
  EXPECT_EQ(merged.acquiredTime, (LockTime{1'700'000'002, 123'458}));
}

TEST(LockedFileRangesTest, SerializableRangesCarryModeSemanticsAndMandatoryFlags) {
  struct Case {
    LockSemantics semantics;
    FileLockMode mode;
    MandatoryMode mandatory;
    uint32_t flags;
  };
  // The four rows pin down the bits: shared with mandatory gives 5, Windows with mandatory 6 and
  // Windows with shared 3, so shared counts 1, Windows 2 and mandatory 4. POSIX, exclusive and
  // advisory add nothing.
  for (const Case& c : {Case{kPosix, kEx, MandatoryMode::kAdvisory, 0}, Case{kPosix, kSh, MandatoryMode::kMandatory, 5},
                        Case{kWindows, kEx, MandatoryMode::kMandatory, 6}, Case{kWindows, kSh, MandatoryMode::kAdvisory, 3}}) {
    LockedFileRanges table(c.semantics);
    table.lockRange(lock(1, 1, 7, 9, c.mode, c.mandatory), LockTime{});
    const std::vector<LockedRange> sent = table.toSerializableRanges();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].start, 7u);
    EXPECT_EQ(sent[0].end, 9u);
    EXPECT_EQ(sent[0].flags, c.flags);
  }
}

TEST(LockedFileRangesTest, UnlockAllEmptiesTheTable) {
  LockedFileRanges table(kPosix);
  table.lockRange(lock(1, 1, 0, 10, kEx), LockTime{});
  table.lockRange(lock(2, 2, 20, 30, kSh), LockTime{});
  table.unlockAll();
  EXPECT_TRUE(table.locks().empty());
  EXPECT_TRUE(table.toSerializableRanges().empty());
}

TEST(LockTimeTest, SplitsMicrosecondsSinceTheEpoch) {
  EXPECT_EQ(LockTime::fromTimePoint(std::chrono::system_clock::time_point(std::chrono::microseconds(5'000'007))),
            (LockTime{5, 7}));
  // Less than a whole microsecond is cut off, so 999 nanoseconds give 0.
  EXPECT_EQ(LockTime::fromTimePoint(std::chrono::system_clock::time_point(std::chrono::nanoseconds(999))),
            (LockTime{0, 0}));
}

TEST(LockedFileRangesDeathTest, PosixOnlyCallsStopTheProgramOnAWindowsTable) {
  LockedFileRanges table(kWindows);
  LockableRange request = lock(1, 1, 0, 10, kEx);
  // The statement dies in a child process, so this process goes on to the second check. The line
  // number is matched by a pattern, which lets the assertion move within its file.
  EXPECT_DEATH(table.combineRangeLocks(request),
               "range_locks.cc:[0-9]+ assertion failed: semantics_ == "
               "LockSemantics::kPosix");
  EXPECT_DEATH(table.unlockRangePosix(0, 10, 1), "assertion failed: semantics_ == LockSemantics::kPosix");
}

TEST(LockedFileRangesDeathTest, AnEmptyRangeThatReachedTheTableCannotBeSent) {
  LockedFileRanges table(kWindows);
  // lockRange accepts the empty [10,10) as it is; start < end is checked only when the LockedRange
  // is built, and that is where the program stops.
  table.lockRange(lock(1, 1, 10, 10, kEx), LockTime{});
  EXPECT_DEATH(table.toSerializableRanges(), "assertion failed: start < end");
}

}  // namespace
}  // namespace qar
