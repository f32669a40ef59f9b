// The lock listings (the locks control file's rows and a tool's list of a file's locks) and the
// release of a descriptor whose locks the master refuses to drop.
#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"

namespace qar {
namespace data_service_test {
namespace {

// Checks two views of a file's locks: the rows built from one service's own requests, and the list
// for a path, which joins the master's view with that service's local holders. Each test calls
// makeSessions first, since service_ and other_ do not exist before it. Locks taken through other_
// serve to make a request of service_ wait, or to appear in the master's view as another
// session's. The tests then compare rows in order, so a change in sorting, merging or pid handling
// fails them. The last one scripts a refusal from the master and checks what stays listed after a
// release.
class DataServiceLockListingTest : public DataServiceLockFixture {};

// Neither having no open file nor having a file open without locks gives a row: rows come from
// lock requests, not from descriptors.
TEST_F(DataServiceLockListingTest, NoOpenFilesListNothing) {
  makeSessions();
  EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
  const uint32_t inode = createFile("f");
  const uint64_t d = open(*service_, inode);
  EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
  EXPECT_TRUE(service_->listLocks(kCaller, "/f").empty());
  service_->release(kCaller, d);
}

// The locks are taken in a different order from the one expected, so the rows cannot pass by
// merely following request order.
TEST_F(DataServiceLockListingTest, RowsFollowInodesThenWholeFileHeldAndPendingRanges) {
  makeSessions();
  const uint32_t first = createFile("f");
  const uint32_t second = createFile("g");
  const uint64_t a = service_->open(kCaller, first, "/f", 3, SharingInfo()).descriptor;
  // The same inode under a second path: a whole-file row must show the path its own descriptor was
  // opened with.
  const uint64_t b = service_->open(kCaller, first, "/link-to-f", 3, SharingInfo()).descriptor;
  const uint64_t c = service_->open(kCaller, second, "/g", 3, SharingInfo()).descriptor;
  const uint64_t theirs = open(*other_, second, "/g");
  // This range is locked before the whole-file locks below, yet its row is expected after theirs.
  service_->lockFileRange(Caller{kUid, kGid, 101}, a, 1, kExclusive, kNonBlocking, kAdvisory, 0, 10);
  service_->lockFile(Caller{kUid, kGid, 101}, a, kShared, kBlocking);
  service_->lockFile(Caller{kUid, kGid, 102}, b, kShared, kBlocking);
  other_->lockFileRange(Caller{kUid, kGid, 102}, theirs, 9, kExclusive, kNonBlocking, kAdvisory, 0, 100);
  // The other session holds 0 to 100 exclusively, which covers 40 to 50, so even this shared
  // request has to wait.
  Background waiting([&] { service_->lockFileRange(Caller{0, 0, 103}, c, 3, kShared, kBlocking, kAdvisory, 40, 50); });
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));

  std::vector<LocksSpecialFileEntry> rows = service_->lockSpecialFileEntries();
  ASSERT_EQ(rows.size(), 4u);
  struct Expected {
    uint32_t inode;
    std::string path;
    FileLockMode mode;
    uint64_t start, end;
    int64_t pid;
    LockStatus status;
  };
  // Whole-file rows carry 0 and 0 as start and end. The inode comes first in the order, so the
  // pending row is last because it belongs to the second file.
  const std::vector<Expected> expected = {
      {first, "/f", kShared, 0, 0, 101, LockStatus::kAcquired},
      {first, "/link-to-f", kShared, 0, 0, 102, LockStatus::kAcquired},
      {first, "/f", kExclusive, 0, 10, 101, LockStatus::kAcquired},
      {second, "/g", kShared, 40, 50, 103, LockStatus::kPending},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(rows[i].inode, e.inode) << i;
    EXPECT_EQ(rows[i].path, e.path) << i;
    EXPECT_EQ(rows[i].mode, e.mode) << i;
    EXPECT_EQ(rows[i].start, e.start) << i;
    EXPECT_EQ(rows[i].end, e.end) << i;
    EXPECT_EQ(rows[i].pid, e.pid) << i;
    EXPECT_EQ(rows[i].status, e.status) << i;
    EXPECT_NE(rows[i].requestedTime, LockTime()) << i;
    // Compares two truths: the acquired time is unset exactly when the row is pending. It must be
    // set for the first three rows and unset for the fourth.
    EXPECT_EQ(rows[i].acquiredTime == LockTime(), e.status == LockStatus::kPending) << i;
  }
  // Frees the range the waiter needs. The 10 s that finishes() allows is shorter than the 20 s
  // lock limit, and get() rethrows, so a request that failed instead of being granted fails the
  // test.
  other_->unlockFileRange(Caller{kUid, kGid, 102}, theirs, 9, 0, 100);
  ASSERT_TRUE(waiting.finishes());
  waiting.get();
  rows = service_->lockSpecialFileEntries();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].status, LockStatus::kAcquired);
  EXPECT_NE(rows[3].acquiredTime, LockTime());
  for (uint64_t d : {a, b, c}) service_->release(Caller{kUid, kGid, 102}, d);
  other_->release(Caller{kUid, kGid, 102}, theirs);
}

TEST_F(DataServiceLockListingTest, AToolSeesLocalHoldersWithPidsAndOtherSessionsWithout) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  const uint64_t b = open(*service_, inode);
  const uint64_t theirs = open(*other_, inode);
  const uint32_t mine = client_->currentSessionId();
  const uint32_t other = otherClient_->currentSessionId();
  service_->lockFile(Caller{kUid, kGid, 101}, a, kShared, kBlocking);
  service_->lockFileRange(Caller{kUid, kGid, 101}, a, 1, kShared, kNonBlocking, kAdvisory, 0, 10);
  service_->lockFile(Caller{kUid, kGid, 102}, b, kShared, kBlocking);
  // Touches the first range, 0 to 10, with the same owner 1 and the same mode, so the two become
  // one range, 0 to 20, in the local table.
  service_->lockFileRange(Caller{kUid, kGid, 102}, b, 1, kShared, kNonBlocking, kAdvisory, 10, 20);
  other_->lockFile(Caller{kUid, kGid, 102}, theirs, kShared, kBlocking);
  other_->lockFileRange(Caller{kUid, kGid, 102}, theirs, 9, kExclusive, kNonBlocking, kAdvisory, 50, 60);

  // The master's view: every session's locks in its order.
  std::vector<SessionFileLockInfoWithPid> expected;
  // The order is read from the master rather than written down here. This session's own ranges
  // match neither branch and are skipped, because they are expected from the local table instead.
  for (const testbed::NodeLock& l : ns().locks(inode)) {
    const std::string text = "session " + std::to_string(l.sessionId);
    if (l.sessionId == other) {
      // Pid 0, although the lock was taken by pid 102: the process behind another session's lock
      // is not known here.
      expected.push_back({inode, text, other, 0, l.range.start, l.range.end, l.range.flags});
    } else if (l.range.start == 0 && l.range.end == 0) {
      // One whole-file lock of this session at the master stands for both local holders, so it
      // becomes two rows, one for each pid.
      expected.push_back({inode, text, mine, 101, 0, 0, LockedRange::kSharedFlag});
      expected.push_back({inode, text, mine, 102, 0, 0, LockedRange::kSharedFlag});
    }
  }
  // This session's ranges last, merged as the local table holds them, with the latest holder's pid.
  expected.push_back({inode, "session " + std::to_string(mine), mine, 102, 0, 20, LockedRange::kSharedFlag});
  EXPECT_EQ(service_->listLocks(Caller{kUid, kGid, 102}, "/f"), expected);
  // Two rows for the other session, two for the whole-file holders and one merged range. The count
  // catches a master that listed too little, which would shorten both sides alike.
  ASSERT_EQ(expected.size(), 5u);
  for (uint64_t d : {a, b}) service_->release(Caller{kUid, kGid, 102}, d);
  other_->release(Caller{kUid, kGid, 102}, theirs);
}

TEST_F(DataServiceLockListingTest, ARefusedWholeFileUnlockAtReleaseStillDropsTheDescriptorsRanges) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t d = open(*service_, inode);
  const uint64_t e = open(*service_, inode);
  service_->lockFile(Caller{kUid, kGid, 7}, d, kExclusive, kBlocking);
  service_->lockFileRange(Caller{kUid, kGid, 7}, d, 1, kExclusive, kNonBlocking, kAdvisory, 0, 10);
  service_->lockFileRange(Caller{kUid, kGid, 7}, e, 2, kShared, kNonBlocking, kAdvisory, 20, 30);
  // Has to be set up before the release, which is what sends the 4572.
  answerWith(kUnlockFileType, testbed::TestbedPacket::statusReply(kUnlockFileType, 0, 5));
  service_->release(Caller{kUid, kGid, 7}, d);
  EXPECT_EQ(log_->countStartingWith("[WARNING] Exception in dropping file locks while closing file /f: "), 1u);
  // The update carries the set that remains, not the range dropped: 0 to 10 went with its
  // descriptor, and the shared range of the other descriptor stays.
  EXPECT_EQ(lastRangeSet(), (std::vector<SentRange>{{1, 20, 30}}));
  const std::vector<LocksSpecialFileEntry> rows = service_->lockSpecialFileEntries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start, 20u);
  // The master still lists the session's whole-file lock, which no descriptor here holds.
  const uint32_t mine = client_->currentSessionId();
  EXPECT_EQ(service_->listLocks(Caller{kUid, kGid, 7}, "/f"),
            (std::vector<SessionFileLockInfoWithPid>{{inode, "session " + std::to_string(mine), mine, 7, 20, 30, 1}}));
  service_->release(Caller{kUid, kGid, 7}, e);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
