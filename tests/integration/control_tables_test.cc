// The data service's control files as the mount registers them: which paths, their access, and the
// locks and open-files tables over a live data service with descriptors and locks of two sessions.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_file_map.h"
#include "control/table_file_test_util.h"
#include "data/benchmark_service.h"
#include "data/data_control_files.h"
#include "integration/data_service_lock_fixture.h"
#include "qar_common/caller.h"

namespace qar {
namespace data_service_test {
namespace {

using table_file_test::cellsOf;

// Drives the control files through the same find, open and pread calls for every path, and
// compares the text they return with what the test has just done to the data service. Each test
// calls makeSessions() before registerFiles(), because registration dereferences client_ and
// service_. The tables are then read while descriptors and locks are live, so their rows can be
// checked against known inodes, descriptors and process ids.
class ControlTablesTest : public DataServiceLockFixture {
 protected:
  // The map goes first: its files were registered with references to the benchmark service and the
  // data service, so it must not outlive either.
  void TearDown() override {
    map_.reset();
    benchmark_.reset();
    DataServiceLockFixture::TearDown();
  }

  void registerFiles() {
    benchmark_ = std::make_unique<BenchmarkService>(*client_, environment_, BenchmarkService::Options{});
    map_ = std::make_unique<ControlFileMap>();
    registerDataControlFiles(*map_, *service_, *benchmark_);
  }

  // The text of one control file, from a fresh descriptor. An unregistered path records a failure
  // and gives "", so the caller continues with an empty table.
  std::string read(const std::string& path) {
    SpecialFile* file = map_->find(path);
    if (file == nullptr) {
      ADD_FAILURE() << path << " is not registered";
      return "";
    }
    std::unique_ptr<SpecialFile::Descriptor> descriptor = file->open();
    // A single read of at most 64 KiB, then cut to the count pread returns; a longer table would
    // arrive truncated.
    std::string buffer(1 << 16, '\0');
    buffer.resize(descriptor->pread(buffer.data(), 0, buffer.size()));
    return buffer;
  }

  std::unique_ptr<BenchmarkService> benchmark_;
  std::unique_ptr<ControlFileMap> map_;
};

struct AccessCase {
  const char* path;
  uint16_t mode;
};

TEST_F(ControlTablesTest, RegistersTheFourFilesWithTheirAccess) {
  makeSessions();
  registerFiles();
  // The exact count also catches an extra file that the cases below would not name.
  EXPECT_EQ(map_->size(), 4u);
  const std::vector<AccessCase> cases{
      {"/.-locks", 0444}, {"/.-open-files", 0444}, {"/.-qos", 0444}, {"/.-benchmark", 0666}};
  for (const AccessCase& c : cases) {
    SpecialFile* file = map_->find(c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->getattr().mode, c.mode) << c.path;
  }
  // The mode bits alone do not prove that writes are refused, so a one-byte write is tried on an
  // open descriptor.
  for (const char* path : {"/.-locks", "/.-open-files"}) {
    std::unique_ptr<SpecialFile::Descriptor> descriptor = map_->find(path)->open();
    EXPECT_EQ(statusThrownBy([&] { descriptor->pwrite(Caller{}, "x", 0, 1); }), QarStatus::kOperationNotSupported)
        << path;
  }
}

TEST_F(ControlTablesTest, WithNothingOpenBothTablesAreTheirHeaders) {
  makeSessions();
  registerFiles();
  // Compared byte for byte: every column, the last included, is followed by two spaces.
  EXPECT_EQ(read("/.-locks"), "Inode  PID  Mode  Range/Flock  Status  Requested time  Acquired time  Path  \n");
  EXPECT_EQ(read("/.-open-files"),
            "descriptor  inode  mode  node-group  read-bandwidth  read-window  caching  read-ahead  size  streams  "
            "ready-blocks  last-cleanup  prf-offset  prf-size  req-blocks  path  \n");
}

// One session holds a whole-file lock; this client holds one and waits for another.
TEST_F(ControlTablesTest, TheLocksTableShowsHeldAndPendingLocks) {
  makeSessions();
  registerFiles();
  const uint32_t first = createFile("first");
  const uint32_t second = createFile("second");
  const uint64_t held = open(*service_, first, "/first");
  service_->lockFile(Caller{kUid, kGid, 4321}, held, FileLockMode::kShared, BlockingMode::kBlocking);

  const uint64_t theirs = open(*other_, second, "/second");
  other_->lockFile(Caller{kUid, kGid, 4321}, theirs, FileLockMode::kExclusive, BlockingMode::kBlocking);
  const uint64_t waiting = open(*service_, second, "/second");
  // The lock call blocks until the other session lets go, so it runs in the background.
  Background blocked([&] {
    service_->lockFile(Caller{0, 0, 8765}, waiting, FileLockMode::kExclusive, BlockingMode::kBlocking);
  });
  // Without this wait the table could be read before the second lock is queued.
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));

  const auto rows = cellsOf(read("/.-locks"));
  // The header, the held lock and the pending one; the other session's exclusive lock has no row
  // here.
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[1].size(), 8u);
  // Only the first five cells are compared, since the two time columns after them vary from run to
  // run.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 5),
            (std::vector<std::string>{std::to_string(first), "4321", "sh", "FLOCK", "acquired"}));
  EXPECT_EQ(rows[1][7], "/first");
  ASSERT_EQ(rows[2].size(), 8u);
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].begin() + 5),
            (std::vector<std::string>{std::to_string(second), "8765", "excl", "FLOCK", "pending"}));
  EXPECT_EQ(rows[2][6], "-");
  EXPECT_EQ(rows[2][7], "/second");

  // Releasing the other session's descriptor drops its lock, which lets the waiting call return.
  other_->release(Caller{kUid, kGid, 4321}, theirs);
  ASSERT_TRUE(blocked.finishes());
  blocked.get();
  for (uint64_t d : {held, waiting}) service_->release(Caller{kUid, kGid, 4321}, d);
  EXPECT_EQ(cellsOf(read("/.-locks")).size(), 1u);
}

TEST_F(ControlTablesTest, TheOpenFilesTableShowsEveryDescriptor) {
  makeSessions();
  registerFiles();
  const uint32_t inode = createFile("f");
  // Flags 0x3 show as "RW" and 0x1 as "R" in the mode column.
  const uint64_t readWrite = service_->open(kCaller, inode, "/f", 0x3, SharingInfo()).descriptor;
  const uint64_t readOnly = service_->open(kCaller, inode, "/f", 0x1, SharingInfo()).descriptor;

  const auto rows = cellsOf(read("/.-open-files"));
  ASSERT_EQ(rows.size(), 3u);
  // Sixteen cells match the header's sixteen columns, so index 15 is the path.
  for (size_t r = 1; r < rows.size(); ++r) ASSERT_EQ(rows[r].size(), 16u) << r;
  EXPECT_EQ(rows[1][0], std::to_string(readWrite));
  EXPECT_EQ(rows[1][1], std::to_string(inode));
  EXPECT_EQ(rows[1][2], "RW");
  EXPECT_EQ(rows[1][15], "/f");
  EXPECT_EQ(rows[2][0], std::to_string(readOnly));
  EXPECT_EQ(rows[2][2], "R");
  service_->release(kCaller, readWrite);
  service_->release(kCaller, readOnly);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
