// Whole-file locks: arbitration between this client's descriptors, the master between sessions,
// waits and their ends, the report of held locks and the new session.
#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"

namespace qar {
namespace data_service_test {
namespace {

using testbed::LoggedPacket;

// Adds only the decoding of lock reports to the fixture. The tests compare what a caller sees with
// the lock messages the test master logged, so they pin down which requests stay inside the client
// as well as their results.
class DataServiceBsdLockTest : public DataServiceLockFixture {
 protected:
  // The records {inode, mode} of a 4575.
  static std::vector<std::pair<uint32_t, uint8_t>> heldRecords(const LoggedPacket& p) {
    // The reads must follow the wire order: a 32-bit count that sizes the vector, then for each
    // record a 32-bit inode and an 8-bit mode. The loop binds by reference, so the assignments
    // fill the vector itself.
    testbed::WireReader in = p.packet.fields();
    std::vector<std::pair<uint32_t, uint8_t>> records(in.u32());
    for (auto& [inode, mode] : records) {
      inode = in.u32();
      mode = in.u8();
    }
    return records;
  }
};

// Each shared lock costs its own request to the master, but the periodic report names the inode
// once, not once per descriptor.
TEST_F(DataServiceBsdLockTest, TwoSharedLocksAskTheMasterEachAndAreReportedOnce) {
  DataService::Options o = lockOptions();
  // A short interval, so that a report is sent well within the 10 s wait below.
  o.locksHeldInterval = 20ms;
  makeSessions(o);
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  const uint64_t b = open(*service_, inode);
  service_->lockFile(kCaller, a, FileLockMode::kShared, BlockingMode::kBlocking);
  service_->lockFile(kCaller, b, FileLockMode::kShared, BlockingMode::kBlocking);
  EXPECT_EQ(count(kLockFileType), 2u);
  // One record, with 1 as the mode byte of a shared lock. Two records for the same inode would not
  // compare equal.
  const std::vector<std::pair<uint32_t, uint8_t>> expected{{inode, 1}};
  EXPECT_TRUE(master_->log().waitFor(
      [&](const std::vector<LoggedPacket>& packets) {
        // Scans the whole log, so a report with other contents does not end the wait; a later one
        // can still match.
        for (const LoggedPacket& p : packets) {
          if (p.packet.type == kFileLocksHeldType && heldRecords(p) == expected) return true;
        }
        return false;
      },
      10s));
  service_->release(kCaller, a);
  service_->release(kCaller, b);
}

TEST_F(DataServiceBsdLockTest, AnExclusiveWaiterIsServedWhenTheLastSharedHolderGoes) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  const uint64_t b = open(*service_, inode);
  const uint64_t c = open(*service_, inode);
  service_->lockFile(kCaller, a, FileLockMode::kShared, BlockingMode::kBlocking);
  service_->lockFile(kCaller, c, FileLockMode::kShared, BlockingMode::kBlocking);
  // The call blocks until the lock is granted, so it needs its own thread; the test thread has to
  // do the unlocking that ends the wait.
  Background exclusive([&] { service_->lockFile(kCaller, b, FileLockMode::kExclusive, BlockingMode::kBlocking); });
  // Without this wait the unlocks below could run before the request is queued, and nothing would
  // be tested.
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));
  // A third holder keeps the session's lock at the master: no unlock, and B keeps waiting.
  service_->unlockFile(kCaller, a);
  EXPECT_FALSE(exclusive.finishes(50ms));
  // Only the two shared requests were sent. The exclusive one waits inside the client, because a
  // conflict between its own descriptors is settled without the master.
  EXPECT_EQ(bsdTraffic(), (std::vector<uint32_t>{kLockFileType, kLockFileType}));
  service_->unlockFile(kCaller, c);
  ASSERT_TRUE(exclusive.finishes());
  exclusive.get();
  // Two shared locks, then one unlock although two descriptors unlocked, then the exclusive
  // request. The unlock goes out with the last holder and before the waiter's request.
  EXPECT_EQ(bsdTraffic(), (std::vector<uint32_t>{kLockFileType, kLockFileType, kUnlockFileType, kLockFileType}));
  EXPECT_EQ(pendingLocks(*service_), 0u);
  for (uint64_t d : {a, b, c}) service_->release(kCaller, d);
}

// The exclusive request is queued first and the shared one second, yet the shared one is served
// first, so arrival order does not decide here.
TEST_F(DataServiceBsdLockTest, SharedWaitersGoBeforeExclusiveOnesWhenAnExclusiveLockGoes) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  const uint64_t b = open(*service_, inode);
  const uint64_t c = open(*service_, inode);
  service_->lockFile(kCaller, a, FileLockMode::kExclusive, BlockingMode::kBlocking);
  Background exclusive([&] { service_->lockFile(kCaller, b, FileLockMode::kExclusive, BlockingMode::kBlocking); });
  // Waiting for a count of 1 before starting the second thread fixes the arrival order; otherwise
  // the shared request might be the first in the queue.
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));
  Background shared([&] { service_->lockFile(kCaller, c, FileLockMode::kShared, BlockingMode::kBlocking); });
  ASSERT_TRUE(pendingLocksBecome(*service_, 2));
  service_->unlockFile(kCaller, a);
  ASSERT_TRUE(shared.finishes());
  shared.get();
  // B is now held back by C's shared lock, and gets its turn only when C unlocks.
  EXPECT_FALSE(exclusive.finishes(50ms));
  service_->unlockFile(kCaller, c);
  ASSERT_TRUE(exclusive.finishes());
  exclusive.get();
  for (uint64_t d : {a, b, c}) service_->release(kCaller, d);
}

// C's request would be compatible with A's shared lock. It is refused because of the waiter B,
// which new shared holders could otherwise keep waiting without end.
TEST_F(DataServiceBsdLockTest, ASharedRequestYieldsToAWaitingExclusiveOne) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  const uint64_t b = open(*service_, inode);
  const uint64_t c = open(*service_, inode);
  service_->lockFile(kCaller, a, FileLockMode::kShared, BlockingMode::kBlocking);
  Background exclusive([&] { service_->lockFile(kCaller, b, FileLockMode::kExclusive, BlockingMode::kBlocking); });
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));
  EXPECT_EQ(statusThrownBy([&] { service_->lockFile(kCaller, c, FileLockMode::kShared, BlockingMode::kNonBlocking); }),
            QarStatus::kWouldBlock);
  service_->unlockFile(kCaller, a);
  ASSERT_TRUE(exclusive.finishes());
  exclusive.get();
  for (uint64_t d : {a, b, c}) service_->release(kCaller, d);
}

TEST_F(DataServiceBsdLockTest, TheSameModeAgainSendsNothingAndAConversionUnlocksFirst) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  service_->lockFile(kCaller, a, FileLockMode::kShared, BlockingMode::kBlocking);
  service_->lockFile(kCaller, a, FileLockMode::kShared, BlockingMode::kBlocking);
  EXPECT_EQ(bsdTraffic(), (std::vector<uint32_t>{kLockFileType}));
  service_->lockFile(kCaller, a, FileLockMode::kExclusive, BlockingMode::kBlocking);
  // The third call adds an unlock and a lock, so the conversion is not atomic: the session gives
  // up its shared lock at the master before it asks for the exclusive one.
  EXPECT_EQ(bsdTraffic(), (std::vector<uint32_t>{kLockFileType, kUnlockFileType, kLockFileType}));
  const std::vector<LocksSpecialFileEntry> entries = service_->lockSpecialFileEntries();
  // The conversion replaces the descriptor's entry; a second entry for the old shared mode would
  // be an error.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mode, FileLockMode::kExclusive);
  EXPECT_EQ(entries[0].status, LockStatus::kAcquired);
  // Unlocking a descriptor without a lock is no error and sends nothing.
  const uint64_t b = open(*service_, inode);
  service_->unlockFile(kCaller, b);
  EXPECT_EQ(bsdTraffic().size(), 3u);
  service_->release(kCaller, a);
  service_->release(kCaller, b);
}

TEST_F(DataServiceBsdLockTest, AnotherSessionsLockRefusesNonBlockingAndTimesOutBlocking) {
  DataService::Options o = lockOptions();
  // Bounds the blocking request below, which would otherwise wait for a lock that the other
  // session keeps until the end of the test.
  o.fileLockTimeout = 100ms;
  makeSessions(o);
  const auto [inode, mine, theirs] = openFileInBothSessions();
  other_->lockFile(kCaller, theirs, FileLockMode::kExclusive, BlockingMode::kBlocking);
  EXPECT_EQ(
      statusThrownBy([&] { service_->lockFile(kCaller, mine, FileLockMode::kShared, BlockingMode::kNonBlocking); }),
      QarStatus::kWouldBlock);
  EXPECT_EQ(statusThrownBy([&] { service_->lockFile(kCaller, mine, FileLockMode::kShared, BlockingMode::kBlocking); }),
            QarStatus::kTimeout);
  // The failed requests left nothing behind.
  EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
  other_->release(kCaller, theirs);
  service_->release(kCaller, mine);
}

TEST_F(DataServiceBsdLockTest, ABlockingRequestIsGrantedWhenTheOtherSessionUnlocks) {
  makeSessions();
  const auto [inode, mine, theirs] = openFileInBothSessions();
  other_->lockFile(kCaller, theirs, FileLockMode::kExclusive, BlockingMode::kBlocking);
  Background waiting([&] { service_->lockFile(kCaller, mine, FileLockMode::kExclusive, BlockingMode::kBlocking); });
  // The first request is the other session's, the second the waiter's. Once both are logged, the
  // descriptor has a request under way and the refusals below can be checked.
  ASSERT_TRUE(master_->log().waitForCount(kLockFileType, 2, 10s));
  // Pending: a second request or an unlock through the descriptor is refused.
  EXPECT_EQ(statusThrownBy([&] { service_->lockFile(kCaller, mine, FileLockMode::kShared, BlockingMode::kBlocking); }),
            QarStatus::kOperationNotPermitted);
  EXPECT_EQ(statusThrownBy([&] { service_->unlockFile(kCaller, mine); }), QarStatus::kOperationNotPermitted);
  other_->unlockFile(kCaller, theirs);
  ASSERT_TRUE(waiting.finishes());
  waiting.get();
  // One request from the other session and two from the waiter, which asks the master again after
  // the unlock.
  EXPECT_EQ(count(kLockFileType), 3u);
  other_->release(kCaller, theirs);
  service_->release(kCaller, mine);
}

// The next holder may be on another client: what was written under the lock is stored before the
// master hears of the unlock, also when the write cache would have held it on.
TEST_F(DataServiceBsdLockTest, AnUnlockStoresWhatWasWrittenUnderTheLock) {
  DataService::Options o = lockOptions();
  // With an hour in both the cache and its chunk writer, age alone cannot cause the write to be
  // stored during the test.
  o.writeCache.maxChunkLockTime = std::chrono::hours(1);
  o.writeCache.chunkWriter.maxChunkLockTime = o.writeCache.maxChunkLockTime;
  makeSessions(o);
  const FileOpenInBoth f = openFileInBothSessions();
  const std::vector<uint8_t> data = pattern(f.inode, 0, 3'000);
  service_->lockFile(kCaller, f.mine, FileLockMode::kExclusive, BlockingMode::kBlocking);
  ASSERT_EQ(service_->pwrite(kCaller, f.mine, 0, data.size(), data.data()), data.size());
  // A precondition: a length of 0 here shows that the 3,000 bytes seen after the unlock were
  // stored by the unlock.
  ASSERT_EQ(lengthAtMaster(f.inode), 0u) << "the write waits in the cache";
  service_->unlockFile(kCaller, f.mine);
  EXPECT_EQ(lengthAtMaster(f.inode), data.size());
  // Non-blocking on purpose: it succeeds only if the master already has the lock free when
  // unlockFile returns.
  other_->lockFile(kCaller, f.theirs, FileLockMode::kExclusive, BlockingMode::kNonBlocking);
  // Asks for 3,100 bytes and shrinks to the number returned, so a file longer than the 3,000 bytes
  // written would fail the comparison too.
  std::vector<uint8_t> read(data.size() + 100);
  read.resize(other_->pread(kCaller, f.theirs, 0, read.size(), read.data()));
  EXPECT_EQ(read, data);
  other_->unlockFile(kCaller, f.theirs);
  other_->release(kCaller, f.theirs);
  service_->release(kCaller, f.mine);
}

TEST_F(DataServiceBsdLockTest, AnOlderMasterLeavesLocksLocal) {
  // Must come before connect(), because the client takes the master's version from the connection
  // it makes.
  master_->updateOptions([](testbed::TestMasterOptions& o) { o.version = testbed::TestbedVersion(2, 12, 0); });
  MasterClient& older = connect();
  ASSERT_LT(older.masterVersion(), kFirstVersionWithFileLocking);
  DataService::Options o = lockOptions();
  o.locksHeldInterval = 10ms;
  o.closedFilesInterval = 10ms;
  ReplayLog replayLog;
  DataService service(older, replayLog, LockSemantics::kPosix, otherEnvironment_, o);
  const uint32_t inode = createFile("f");
  const uint64_t a = open(service, inode);
  const uint64_t b = open(service, inode);
  service.lockFile(kCaller, a, FileLockMode::kExclusive, BlockingMode::kBlocking);
  EXPECT_EQ(statusThrownBy([&] { service.lockFile(kCaller, b, FileLockMode::kShared, BlockingMode::kNonBlocking); }),
            QarStatus::kWouldBlock);
  // Several open-inode reports went out meanwhile, and no lock report among them.
  ASSERT_TRUE(master_->log().waitForCount(499, 3, 10s));
  EXPECT_EQ(count(kFileLocksHeldType), 0u);
  EXPECT_TRUE(bsdTraffic().empty());
  service.unlockFile(kCaller, a);
  service.lockFile(kCaller, b, FileLockMode::kShared, BlockingMode::kNonBlocking);
  EXPECT_TRUE(bsdTraffic().empty());
  // Range locks stay local too, and F_GETLK finds only local conflicts.
  service.lockFileRange(kCaller, a, 1, FileLockMode::kExclusive, BlockingMode::kNonBlocking, MandatoryMode::kAdvisory,
                        0, 10);
  // A returned value describes a conflict. The held range 0 to 10 excludes its end, so 5 to 6
  // conflicts while 10 to 20 only touches it and is free.
  EXPECT_TRUE(service.canLockFileRange(kCaller, b, 2, FileLockMode::kShared, 5, 6).has_value());
  EXPECT_FALSE(service.canLockFileRange(kCaller, b, 2, FileLockMode::kShared, 10, 20).has_value());
  EXPECT_EQ(count(kUpdateRangeLocksType) + count(kCanLockFileRangeType) + count(kRangeLocksHeldType), 0u);
  service.release(kCaller, a);
  service.release(kCaller, b);
}

TEST_F(DataServiceBsdLockTest, ANewSessionDropsHeldLocksAndPendingOnesAskAgain) {
  makeSessions();
  // The awaited line is logged at info level and would be filtered out at a higher minimum.
  log_->setMinSeverity(LogSeverity::kInfo);
  const uint32_t inode = createFile("f");
  const uint64_t a = open(*service_, inode);
  const uint64_t b = open(*service_, inode);
  const uint64_t c = open(*service_, inode);
  service_->lockFile(kCaller, a, FileLockMode::kShared, BlockingMode::kBlocking);
  service_->lockFile(kCaller, b, FileLockMode::kShared, BlockingMode::kBlocking);
  Background exclusive([&] { service_->lockFile(kCaller, c, FileLockMode::kExclusive, BlockingMode::kBlocking); });
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));
  // Taken while C waits locally, so it covers only the requests of A and B.
  const size_t before = count(kLockFileType);
  // The master forgot the old session and its locks.
  ns().dropSessionLocks(client_->currentSessionId());
  // The sessions are forgotten before the connections close, so that the client's reconnect cannot
  // resume the old session.
  master_->sessions().forgetAll();
  master_->closeAllConnections();
  // The path appears twice because the line lists one entry for each dropped lock, and A and B
  // held the same file.
  EXPECT_TRUE(log_->waitForLine("[INFO] BSD-style locks for the following files were forcibly dropped: \n\t/f\n\t/f"));
  ASSERT_TRUE(exclusive.finishes());
  exclusive.get();
  // Only the waiter C asks in the new session; the locks of A and B are not requested again.
  EXPECT_EQ(count(kLockFileType), before + 1);
  const std::vector<LocksSpecialFileEntry> entries = service_->lockSpecialFileEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mode, FileLockMode::kExclusive);
  for (uint64_t d : {a, b, c}) service_->release(kCaller, d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
