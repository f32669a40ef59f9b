// Range locks: local arbitration between owners, the complete sets the master receives, waits and
// what ends them, data that follows the locks, release, reports and the new session.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"
#include "integration/data_service_test_peer.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace data_service_test {
namespace {

class DataServiceRangeLockTest : public DataServiceLockFixture {
 protected:
  // Takes advisory locks, so a conflict shows only between lock requests and never refuses a read
  // or write. The range is half-open, [start, end), and the call does not wait unless told to.
  void lock(DataService& service, uint64_t d, uint64_t owner, FileLockMode mode, uint64_t start, uint64_t end,
            BlockingMode blocking = kNonBlocking) {
    service.lockFileRange(kCaller, d, owner, mode, blocking, kAdvisory, start, end);
  }

  // For the services of tests that set it in their options; it outlives them.
  ManualClock clock_;
};

// The steps build on one another, so their order matters. Owner 1 grows from [0,20) to [0,100), an
// unlock of [40,60) leaves [0,40) and [60,100), and owner 2 then takes the gap. Each change sends
// all of the session's ranges and not just the difference.
TEST_F(DataServiceRangeLockTest, TheMasterReceivesEachCompleteSetAfterLocalArbitration) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t d = open(*service_, inode);
  struct Step {
    const char* what;
    std::function<void()> action;
    size_t updates;                  // 4590s so far
    // In each entry the first number is 1 for a shared range and 0 for an exclusive one, followed
    // by start and end. It does not name the owner.
    std::vector<SentRange> lastSet;  // the last one's ranges
  };
  const std::vector<Step> steps = {
      {"touching ranges of one owner merge",
       [&] {
         // Each of the two calls sends its own update, hence 2, but the second set holds the
         // single merged range [0,20).
         lock(*service_, d, 1, kExclusive, 0, 10);
         lock(*service_, d, 1, kExclusive, 10, 20);
       },
       2,
       {{0, 0, 20}}},
      {"another owner's conflict stays local",
       [&] { EXPECT_EQ(statusThrownBy([&] { lock(*service_, d, 2, kShared, 5, 6); }), QarStatus::kWouldBlock); },
       2,
       {{0, 0, 20}}},
      {"widened to [0,100)", [&] { lock(*service_, d, 1, kExclusive, 20, 100); }, 3, {{0, 0, 100}}},
      {"an unlock splits", [&] { service_->unlockFileRange(kCaller, d, 1, 40, 60); }, 4, {{0, 0, 40}, {0, 60, 100}}},
      {"unlocking what nobody holds sends nothing",
       [&] { service_->unlockFileRange(kCaller, d, 1, 200, 300); },
       4,
       {{0, 0, 40}, {0, 60, 100}}},
      {"an unlock with start >= end inside a held range overlaps nothing",
       [&] {
         // [30,30) lies inside the held [0,40) and the reversed 80 to 70 inside [60,100). Neither
         // throws, splits the range around it or sends an update, unlike a lock request with such
         // bounds.
         service_->unlockFileRange(kCaller, d, 1, 30, 30);
         service_->unlockFileRange(kCaller, d, 1, 80, 70);
       },
       4,
       {{0, 0, 40}, {0, 60, 100}}},
      {"another owner's shared range goes after them",
       [&] { lock(*service_, d, 2, kShared, 40, 60); },
       5,
       {{0, 0, 40}, {0, 60, 100}, {1, 40, 60}}},
  };
  for (const Step& step : steps) {
    step.action();
    EXPECT_EQ(count(kUpdateRangeLocksType), step.updates) << step.what;
    EXPECT_EQ(lastRangeSet(), step.lastSet) << step.what;
  }
  service_->release(kCaller, d);
}

TEST_F(DataServiceRangeLockTest, RangesWithStartNotBelowEndAreRefusedWithStatusSix) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t d = open(*service_, inode);
  // Covers both ways to be invalid: an empty range here and a reversed one on the next line.
  EXPECT_EQ(statusThrownBy([&] { lock(*service_, d, 1, kShared, 10, 10); }), QarStatus::kInvalidArgument);
  EXPECT_EQ(statusThrownBy([&] { lock(*service_, d, 1, kShared, 11, 10); }), QarStatus::kInvalidArgument);
  EXPECT_EQ(statusThrownBy([&] { service_->canLockFileRange(kCaller, d, 1, kShared, 10, 10); }),
            QarStatus::kInvalidArgument);
  // The bounds are checked before anything is sent, so the master sees neither a lock request nor
  // a query.
  EXPECT_EQ(count(kUpdateRangeLocksType) + count(kCanLockFileRangeType), 0u);
  service_->release(kCaller, d);
}

// Three ways for a waiting request to wake, one after another on the same two descriptors. Each
// part leaves locks behind that the next one must not collide with by accident, which is why the
// ranges differ.
TEST_F(DataServiceRangeLockTest, ABlockingRequestWakesOnTheMastersNoticeALocalUnlockOrARecovery) {
  makeSessions();
  const auto [inode, mine, theirs] = openFileInBothSessions();

  // The other session's unlock: the master's notice wakes the request.
  lock(*other_, theirs, 9, kExclusive, 0, 100);
  Background afterNotice([&] { lock(*service_, mine, 1, kShared, 50, 60, kBlocking); });
  // The first update is the other session's lock and the second is this request. Unlocking only
  // after both have arrived ensures that the request really met the conflict.
  ASSERT_TRUE(master_->log().waitForCount(kUpdateRangeLocksType, 2, 10s));
  other_->unlockFileRange(kCaller, theirs, 9, 0, 100);
  ASSERT_TRUE(afterNotice.finishes());
  afterNotice.get();

  // Another owner's local unlock.
  Background afterLocalUnlock([&] { lock(*service_, mine, 2, kExclusive, 55, 70, kBlocking); });
  // A local conflict is settled without the master, so its log would show nothing. The service's
  // own list of pending locks tells when the request is waiting.
  ASSERT_TRUE(pendingLocksBecome(*service_, 1));
  service_->unlockFileRange(kCaller, mine, 1, 0, 100);
  ASSERT_TRUE(afterLocalUnlock.finishes());
  afterLocalUnlock.get();

  // The master loses the other session's lock without a word; the session's recovery wakes the
  // request.
  lock(*other_, theirs, 9, kExclusive, 200, 300);
  const size_t sent = count(kUpdateRangeLocksType);
  Background afterRecovery([&] { lock(*service_, mine, 3, kShared, 250, 260, kBlocking); });
  ASSERT_TRUE(master_->log().waitForCount(kUpdateRangeLocksType, sent + 1, 10s));
  // Confirms that the request is still blocked, so that finishing later can be put down to the
  // recovery.
  EXPECT_FALSE(afterRecovery.finishes(50ms));
  // Turns the master's notices off before the lock is dropped. Otherwise the drop could wake the
  // request and the recovery would go untested.
  master_->lockNotices().watch(nullptr);
  ns().dropSessionLocks(otherClient_->currentSessionId());
  master_->closeAllConnections();
  ASSERT_TRUE(afterRecovery.finishes());
  afterRecovery.get();
  other_->release(kCaller, theirs);
  service_->release(kCaller, mine);
}

TEST_F(DataServiceRangeLockTest, ABlockingRequestNobodyWakesTimesOut) {
  DataService::Options o = lockOptions();
  o.fileLockTimeout = 100ms;
  makeSessions(o);
  const auto [inode, mine, theirs] = openFileInBothSessions();
  lock(*other_, theirs, 9, kShared, 0, 100);
  // The ranges share only byte 99, which is enough for a conflict. Nobody unlocks, so the request
  // ends with the 100 ms limit.
  EXPECT_EQ(statusThrownBy([&] { lock(*service_, mine, 1, kExclusive, 99, 100, kBlocking); }), QarStatus::kTimeout);
  // The same request without blocking reports the conflict with a different status, so callers can
  // tell a refusal from a wait that ran out.
  EXPECT_EQ(statusThrownBy([&] { lock(*service_, mine, 1, kExclusive, 99, 100); }), QarStatus::kWouldBlock);
  // The request that timed out must leave no pending entry behind.
  EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
  other_->release(kCaller, theirs);
  service_->release(kCaller, mine);
}

TEST_F(DataServiceRangeLockTest, AMasterRefusingAnUnlockFailsItAfterTheLocalChange) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t d = open(*service_, inode);
  lock(*service_, d, 1, kExclusive, 0, 100);
  // The master will refuse the next update with status 60. The caller does not see that number:
  // the service turns it into its own message with kIoError.
  answerWith(kUpdateRangeLocksType, testbed::TestbedPacket::statusReply(kUpdateRangeLocksType, 0, 60));
  try {
    service_->unlockFileRange(kCaller, d, 1, 0, 50);
    ADD_FAILURE() << "the unlock did not fail";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "DataService::unlockFileRange(" + std::to_string(d) +
                               ") failed\n  caused by: unexpected failure to unlock range(inode=" +
                               std::to_string(inode) + ")");
    EXPECT_EQ(e.status(), QarStatus::kIoError);
  }
  // The local change is made first and not undone when the master refuses. Of [0,100) only
  // [50,100) is left, although the call threw.
  EXPECT_EQ(DataServiceImplementationTestPeer(*service_).acquiredRanges(inode),
            (std::vector<LockedRange>{LockedRange(50, 100, kExclusive, LockSemantics::kPosix, kAdvisory)}));
  service_->release(kCaller, d);
}

TEST_F(DataServiceRangeLockTest, BufferedDataIsStoredBeforeTheUnlockReachesTheMaster) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t d = open(*service_, inode);
  lock(*service_, d, 1, kExclusive, 0, 100'000);
  const std::vector<uint8_t> data = pattern(inode, 0, 100'000);
  service_->pwrite(kCaller, d, 0, data.size(), data.data());
  service_->unlockFileRange(kCaller, d, 1, 0, 100'000);
  size_t chunkEnd = 0;
  size_t unlock = 0;
  for (const testbed::LoggedPacket& p : master_->log().all()) {
    // Both variables keep the last match. That matters for the range update, since the log also
    // holds the one from taking the lock, which came before the write.
    if (p.packet.type == op::kWriteChunkEnd) chunkEnd = p.sequence;
    if (p.packet.type == kUpdateRangeLocksType) unlock = p.sequence;
  }
  // Without this check a missing chunk end would leave 0, and the comparison below would pass
  // without proving anything.
  EXPECT_NE(chunkEnd, 0u);
  EXPECT_LT(chunkEnd, unlock);
  EXPECT_EQ(stored(inode, data.size()), data);
  service_->release(kCaller, d);
}

TEST_F(DataServiceRangeLockTest, AfterALockTheDescriptorReadsTheOtherSessionsNewerBytes) {
  makeSessions();
  // A lock to the end of the file makes the real reader drop everything from the start on.
  for (const uint64_t end : {uint64_t{4096}, kLockedRangeEndOfFile}) {
    SCOPED_TRACE(end);
    const uint32_t inode = createFile("f" + std::to_string(end));
    const uint64_t mine = open(*service_, inode);
    const uint64_t theirs = open(*other_, inode);
    const std::vector<uint8_t> older(4096, 0x11);
    other_->pwrite(kCaller, theirs, 0, older.size(), older.data());
    other_->fdatasync(kCaller, theirs, WriteCache::SyncMode::kSync);
    std::vector<uint8_t> buffer(older.size());
    // Brings the older bytes into this session's cache. Without this read the last one would fetch
    // the newer bytes whether or not the lock invalidated anything.
    ASSERT_EQ(service_->pread(kCaller, mine, 0, buffer.size(), buffer.data()), buffer.size());
    ASSERT_EQ(buffer, older);
    const std::vector<uint8_t> newer(4096, 0x22);
    other_->lockFileRange(kCaller, theirs, 9, kExclusive, kBlocking, kAdvisory, 0, end);
    other_->pwrite(kCaller, theirs, 0, newer.size(), newer.data());
    // The unlock stores the buffered newer bytes before the master hears of it, so they are on the
    // servers by the time this session gets its lock.
    other_->unlockFileRange(kCaller, theirs, 9, 0, end);
    // Runs in the background so that an invalidation that never ends fails the test instead of
    // hanging it.
    Background locking([&] { lock(*service_, mine, 1, kShared, 0, end, kBlocking); });
    ASSERT_TRUE(locking.finishes()) << "the lock's invalidation did not end";
    locking.get();
    // No write or sync happened on this descriptor, so only taking the lock can have made it let
    // go of the older bytes.
    ASSERT_EQ(service_->pread(kCaller, mine, 0, buffer.size(), buffer.data()), buffer.size());
    EXPECT_EQ(buffer, newer);
    other_->fdatasync(kCaller, theirs, WriteCache::SyncMode::kSync);
    other_->release(kCaller, theirs);
    service_->release(kCaller, mine);
  }
}

TEST_F(DataServiceRangeLockTest, WaitsTellTheProlongedCallNotifierEachTimeTheRequestTimeoutRunsOut) {
  struct Case {
    const char* what;
    std::function<void(DataService&, uint64_t)> lock;
  };
  const std::vector<Case> cases = {
      {"whole file", [](DataService& s, uint64_t d) { s.lockFile(kCaller, d, kExclusive, kBlocking); }},
      {"range",
       [](DataService& s, uint64_t d) { s.lockFileRange(kCaller, d, 1, kExclusive, kBlocking, kAdvisory, 0, 100); }},
  };
  DataService::Options o = lockOptions();
  o.clock = &clock_;
  // The lock limit of 3500 ms holds three full request time-outs of 1 s and a remaining half
  // second. The notifier is thus due three times before the request fails.
  o.requestTimeout = 1s;
  o.fileLockTimeout = 3500ms;
  makeSessions(o);
  test_deadline::EventCount told;
  service_->registerProlongedCallNotifier([&] { told.add(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    told.reset();
    // Adds the first letter of the case's name, giving the files fw and fr, so that each case
    // locks a file of its own.
    const uint32_t inode = createFile(std::string("f") + c.what[0]);
    const uint64_t mine = open(*service_, inode);
    const uint64_t theirs = open(*other_, inode);
    c.lock(*other_, theirs);
    {
      // Should a check below fail with the call still waiting, the clock past the lock limit ends it
      // before its descriptor goes.
      Background waiting([&] { c.lock(*service_, mine); }, [&] { clock_.advance(o.fileLockTimeout); });
      // The clock must not move before the request waits, or the advance would not count towards
      // its limits.
      ASSERT_TRUE(pendingLocksBecome(*service_, 1));
      // Each run-out is waited for before the next, so that none is folded into the next. A miss
      // goes on to the end, where the time-out ends the wait.
      for (int n = 1; n <= 3; ++n) {
        clock_.advance(1s);
        EXPECT_TRUE(told.waitForAtLeast(n, test_deadline::kPatience)) << n;
        // Catches a notifier that is called more than once for one run-out, which the wait for at
        // least n would let through.
        EXPECT_EQ(told.value(), n);
      }
      // Brings the total to 3.5 s, which is the lock limit but not a fourth full second. The call
      // times out and the count stays at 3.
      clock_.advance(500ms);
      EXPECT_EQ(waiting.status(), QarStatus::kTimeout);
      EXPECT_EQ(told.value(), 3);
    }
    other_->release(kCaller, theirs);
    service_->release(kCaller, mine);
  }
}

TEST_F(DataServiceRangeLockTest, ReleaseSendsOneSetForAllOwnersAndReportsCarryTheWholeMap) {
  DataService::Options o = lockOptions();
  // Reports of the held locks go out every 20 ms, so the test can wait for one with the expected
  // contents.
  o.locksHeldInterval = 20ms;
  makeSessions(o);
  const uint32_t first = createFile("f");
  const uint32_t second = createFile("g");
  const uint64_t a = open(*service_, first);
  const uint64_t b = open(*service_, second, "/g");
  lock(*service_, a, 1, kShared, 0, 10);
  lock(*service_, a, 2, kShared, 20, 30);
  lock(*service_, b, 1, kExclusive, 5, 6);
  const uint32_t session = client_->currentSessionId();
  using Map = testbed::SessionRanges;
  // The whole map as one report: two shared ranges of different owners on the first file and an
  // exclusive one on the second.
  const Map held{{first, {{1, 0, 10}, {1, 20, 30}}}, {second, {{0, 5, 6}}}};
  EXPECT_TRUE(masterNoticesBecome([&] { return master_->lockNotices().lastRangeLocksHeld(session) == held; }));
  const size_t before = count(kUpdateRangeLocksType);
  service_->release(kCaller, a);
  // Two owners held ranges through this descriptor, yet their removal is one update with an empty
  // set, not one for each owner.
  EXPECT_EQ(count(kUpdateRangeLocksType), before + 1);
  EXPECT_EQ(lastRangeSet(), std::vector<SentRange>());
  service_->release(kCaller, b);
  // After the last release the reports must show an empty map, not the last ranges that were held.
  EXPECT_TRUE(masterNoticesBecome([&] { return master_->lockNotices().lastRangeLocksHeld(session) == Map(); }));
}

TEST_F(DataServiceRangeLockTest, ANewSessionDropsRangesNamingEachFileOnce) {
  makeSessions();
  // The expected line has INFO severity, so the log must be set to let it through.
  log_->setMinSeverity(LogSeverity::kInfo);
  const uint32_t first = createFile("f");
  const uint32_t second = createFile("g");
  const uint64_t a = open(*service_, first);
  const uint64_t b = open(*service_, second, "/g");
  lock(*service_, a, 1, kShared, 0, 10);
  // A second range on the same file. The message must still name /f once.
  lock(*service_, a, 1, kExclusive, 20, 30);
  lock(*service_, b, 1, kExclusive, 5, 6);
  // The master first loses the locks and the sessions, and only then are the connections closed.
  // The client therefore cannot resume its old session with the ranges intact.
  ns().dropSessionLocks(client_->currentSessionId());
  master_->sessions().forgetAll();
  master_->closeAllConnections();
  EXPECT_TRUE(log_->waitForLine("[INFO] Range locks for the following files were forcibly dropped: \n\t/f\n\t/g"));
  EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
  service_->release(kCaller, a);
  service_->release(kCaller, b);
}

TEST_F(DataServiceRangeLockTest, FGetlkFindsAnotherLocalOwnerWithoutAskingTheMaster) {
  makeSessions();
  const auto [inode, mine, theirs] = openFileInBothSessions();
  lock(*service_, mine, 1, kExclusive, 0, 100);
  // Owner 2 asks about [50,60) and gets the whole conflicting range [0,100) back, not just the
  // overlap.
  const std::optional<LockedRange> local = service_->canLockFileRange(kCaller, mine, 2, kShared, 50, 60);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, LockedRange(0, 100, kExclusive, LockSemantics::kPosix, kAdvisory));
  EXPECT_EQ(count(kCanLockFileRangeType), 0u);
  // The owner's own lock is no conflict; the master answers for the other session.
  EXPECT_FALSE(service_->canLockFileRange(kCaller, mine, 1, kExclusive, 50, 60).has_value());
  // With no conflict found locally, the question goes to the master. This is the first time it is
  // asked.
  EXPECT_EQ(count(kCanLockFileRangeType), 1u);
  // From the other session the lock is known only to the master. The query [99,200) touches it in
  // byte 99 alone.
  const std::optional<LockedRange> remote = other_->canLockFileRange(kCaller, theirs, 7, kShared, 99, 200);
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->start, 0u);
  EXPECT_EQ(remote->end, 100u);
  other_->release(kCaller, theirs);
  service_->release(kCaller, mine);
}

TEST_F(DataServiceRangeLockTest, LockOperationsWriteTheirReplayLines) {
  makeSessions();
  const uint32_t inode = createFile("f");
  // The process id keeps test processes that run at the same time from writing to the same file.
  const std::string file = ::testing::TempDir() + "/data_service_locks_" + std::to_string(::getpid()) + ".log";
  const uint64_t d = open(*service_, inode);
  replayLog_.startLoggingToFile(file);
  service_->lockFile(kCaller, d, kShared, kBlocking);
  // Asking again for a mode the descriptor already holds succeeds, even without blocking.
  service_->lockFile(kCaller, d, kShared, kNonBlocking);
  service_->unlockFile(kCaller, d);
  // The replay line for this call has no field for the mandatory mode, so it reads the same as
  // that of an advisory lock.
  service_->lockFileRange(kCaller, d, 7, kExclusive, kNonBlocking, MandatoryMode::kMandatory, 10, 20);
  service_->canLockFileRange(kCaller, d, 8, kShared, 15, 16);
  // A call that fails is logged too, with the status in place of OK.
  EXPECT_EQ(statusThrownBy([&] { service_->lockFileRange(kCaller, d, 7, kShared, kBlocking, kAdvisory, 30, 30); }),
            QarStatus::kInvalidArgument);
  service_->unlockFileRange(kCaller, d, 7, 10, 20);
  replayLog_.stopLoggingToFile();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Leaves out lines that mention open and cuts each remaining one after its first colon and
    // space, so that the varying prefix does not enter the comparison.
    if (line.find("open(") == std::string::npos) lines.push_back(line.substr(line.find(": ") + 2));
  }
  std::filesystem::remove(file);
  const std::string n = std::to_string(d);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "lockFile(descriptor=" + n + ", mode=1, blockingMode=0) -> OK",
                       "lockFile(descriptor=" + n + ", mode=1, blockingMode=1) -> OK",
                       "unlockFile(descriptor=" + n + ") -> OK",
                       "lockFileRange(descriptor=" + n + ", owner=7, mode=0, blockingMode=1, start=10, end=20) -> OK",
                       "canLockFileRange(descriptor=" + n + ", owner=8, mode=1, start=15, end=16) -> OK",
                       "lockFileRange(descriptor=" + n + ", owner=7, mode=1, blockingMode=0, start=30, end=30) -> ERROR status=6",
                       "unlockFileRange(descriptor=" + n + ", owner=7, start=10, end=20) -> OK",
                   }));
  service_->release(kCaller, d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
