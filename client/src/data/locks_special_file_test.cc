/*
 * Checks the text of the lock table without a data service: each test builds entries by hand and
 * passes them to the static format. One test pins the header alone, one the exact padding of two
 * rows, and the last compares single rows cell by cell, so that column widths play no part in its
 * cases. The expected times are literal strings, which is why the fixture sets the process's zone
 * around each test.
 */
#include "data/locks_special_file.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/table_file_test_util.h"

namespace qar {
namespace {

using table_file_test::cellsOf;

// Seconds since the epoch, named for the UTC time they stand for; in another zone the expected
// strings would not match.
constexpr int64_t k2026_01_02_12_00_00 = 1767355200;
// Two seconds before December: a time rounded up or shifted by a zone shows in the seconds, or
// even in the month.
constexpr int64_t k2025_11_30_23_59_58 = 1764547198;

// The process's local time is UTC while a test runs.
class LocksSpecialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it last read; tzset makes it read the changed variable.
    tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, so that TearDown removes the variable instead of giving it a value.
  std::optional<std::string> savedTz_;
};

// Times are {seconds, microseconds}: 1000 in the second place shows as ".001". Equal start and end
// mean a whole-file lock, the largest uint64_t as end a range to the end of the file.
LocksSpecialFileEntry entry(uint32_t inode, int64_t pid, FileLockMode mode, uint64_t start, uint64_t end,
                            LockStatus status, LockTime requested, LockTime acquired, std::string path) {
  LocksSpecialFileEntry e;
  e.inode = inode;
  e.pid = pid;
  e.mode = mode;
  e.start = start;
  e.end = end;
  e.status = status;
  e.requestedTime = requested;
  e.acquiredTime = acquired;
  e.path = std::move(path);
  return e;
}

TEST_F(LocksSpecialFileTest, WithoutLocksTheTextIsTheHeaderAndANewline) {
  EXPECT_EQ(LocksSpecialFile::format({}),
            "Inode  PID  Mode  Range/Flock  Status  Requested time  Acquired time  Path  \n");
}

// Cells padded to the widest of their column, each followed by two blanks; rows joined by "\n".
TEST_F(LocksSpecialFileTest, RowsArePaddedToTheirColumns) {
  const std::vector<LocksSpecialFileEntry> entries{
      entry(70001, -1, FileLockMode::kShared, 0, 0, LockStatus::kAcquired, {k2026_01_02_12_00_00, 1000},
            {k2026_01_02_12_00_00, 2000}, "/f"),
      entry(9, 4242, FileLockMode::kExclusive, 100, std::numeric_limits<uint64_t>::max(), LockStatus::kPending,
            {k2025_11_30_23_59_58, 999'999}, {}, "/dir/long name"),
  };
  // The widest cell may be the header's or a row's: "4242" widens PID to 4, while "Range/Flock"
  // outgrows both of its cells. The last column is padded too, so lines end in blanks.
  EXPECT_EQ(LocksSpecialFile::format(entries),
            "Inode  PID   Mode  Range/Flock  Status    Requested time           Acquired time            Path            \n"
            "70001  -1    sh    FLOCK        acquired  2026-01-02 12:00:00.001  2026-01-02 12:00:00.002  /f              \n"
            "9      4242  excl  100:EOF      pending   2025-11-30 23:59:58.999  -                        /dir/long name  \n");
}

struct RowCase {
  const char* what;
  LocksSpecialFileEntry entry;
  std::vector<std::string> cells;
};

TEST_F(LocksSpecialFileTest, EachKindOfLockShowsItsCells) {
  const std::vector<RowCase> cases{
      {"a whole-file lock (start equal to end)",
       entry(11, 22, FileLockMode::kExclusive, 0, 0, LockStatus::kAcquired, {k2026_01_02_12_00_00, 0},
             {k2026_01_02_12_00_00, 5000}, "/a"),
       {"11", "22", "excl", "FLOCK", "acquired", "2026-01-02 12:00:00.000", "2026-01-02 12:00:00.005", "/a"}},
      {"a BSD lock at a non-zero position is still one",
       entry(12, 23, FileLockMode::kShared, 77, 77, LockStatus::kAcquired, {k2026_01_02_12_00_00, 0},
             {k2026_01_02_12_00_00, 0}, "/b"),
       {"12", "23", "sh", "FLOCK", "acquired", "2026-01-02 12:00:00.000", "2026-01-02 12:00:00.000", "/b"}},
      {"a range to the end of the file",
       entry(13, 24, FileLockMode::kShared, 4096, std::numeric_limits<uint64_t>::max(), LockStatus::kAcquired,
             {k2026_01_02_12_00_00, 0}, {k2026_01_02_12_00_00, 0}, "/c"),
       {"13", "24", "sh", "4096:EOF", "acquired", "2026-01-02 12:00:00.000", "2026-01-02 12:00:00.000", "/c"}},
      {"a bounded range, one below the largest end",
       entry(14, 25, FileLockMode::kExclusive, 1, std::numeric_limits<uint64_t>::max() - 1, LockStatus::kAcquired,
             {k2026_01_02_12_00_00, 0}, {k2026_01_02_12_00_00, 0}, "/d"),
       {"14", "25", "excl", "1:18446744073709551614", "acquired", "2026-01-02 12:00:00.000",
        "2026-01-02 12:00:00.000", "/d"}},
      {"a pending lock has no acquired time, whatever the field holds",
       entry(15, 26, FileLockMode::kExclusive, 0, 10, LockStatus::kPending, {k2026_01_02_12_00_00, 0},
             {k2025_11_30_23_59_58, 0}, "/e"),
       {"15", "26", "excl", "0:10", "pending", "2026-01-02 12:00:00.000", "-", "/e"}},
      {"milliseconds are truncated, never rounded into the next second",
       entry(16, 27, FileLockMode::kShared, 0, 0, LockStatus::kAcquired, {k2026_01_02_12_00_00, 999'999},
             {k2025_11_30_23_59_58, 1'999}, "/f"),
       {"16", "27", "sh", "FLOCK", "acquired", "2026-01-02 12:00:00.999", "2025-11-30 23:59:58.001", "/f"}},
  };
  for (const RowCase& c : cases) {
    const auto rows = cellsOf(LocksSpecialFile::format({c.entry}));
    // Header and one row. Fatal, because rows[1] below would otherwise be read out of range.
    ASSERT_EQ(rows.size(), 2u) << c.what;
    EXPECT_EQ(rows[1], c.cells) << c.what;
  }
}

}  // namespace
}  // namespace qar
