// The lock calls of one user that wait are bounded: beyond the bound a blocking call fails at once
// with its own status (ENOLCK at the mount), while unlocks, non-blocking tries, calls granted at
// once, other users' and root's calls go on as before, and a place that a wait gives back may be
// taken again. A waiting call ends only by its own lock: not with a release notice lost with the
// master, nor with another process's unlock that could not reach the master.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/engine/fault_script.h"

namespace qar {
namespace data_service_test {
namespace {

constexpr uint32_t kBound = 3;
const Caller kAlice{4211, 5307, 6101};
const Caller kBob{4223, 5311, 6113};
const Caller kRoot{0, 0, 6121};

// A kind of lock; each descriptor's calls lock as an owner of their own.
struct Kind {
  const char* what;
  uint32_t requestType;  // what its lock requests send the master
  uint32_t unlockType;   // and its unlocks
  std::function<void(DataService&, const Caller&, uint64_t, BlockingMode)> lock;
  std::function<void(DataService&, const Caller&, uint64_t)> unlock;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"whole file", kLockFileType, kUnlockFileType,
       [](DataService& s, const Caller& caller, uint64_t d, BlockingMode blocking) {
         s.lockFile(caller, d, kExclusive, blocking);
       },
       [](DataService& s, const Caller& caller, uint64_t d) { s.unlockFile(caller, d); }},
      {"range", kUpdateRangeLocksType, kUpdateRangeLocksType,
       [](DataService& s, const Caller& caller, uint64_t d, BlockingMode blocking) {
         s.lockFileRange(caller, d, 700 + d, kExclusive, blocking, kAdvisory, 10, 100);
       },
       [](DataService& s, const Caller& caller, uint64_t d) { s.unlockFileRange(caller, d, 700 + d, 10, 100); }},
  };
  return all;
}

uint64_t refusals() { return UsageStats::getInstance().getMap()["LockService.waitingCalls.refused"]; }
uint64_t waitsForSession() { return UsageStats::getInstance().getMap()["LockService.waitsForSession"]; }

class DataServiceLockWaitersTest : public DataServiceLockFixture {
 protected:
  size_t waiting(const Caller& caller) {
    return LockServiceTestPeer(DataServiceImplementationTestPeer::implementation(*service_).lockService())
        .waitingPlaces(caller.uid);
  }

  // The services' options: on the test's clock, with `bound` places per user.
  DataService::Options boundedOptions(uint32_t bound) {
    DataService::Options o = lockOptions();
    o.clock = &clock_;
    o.waitingLockCallsPerUser = bound;
    return o;
  }

  // For the services of the tests; it outlives them.
  ManualClock clock_;
};

TEST_F(DataServiceLockWaitersTest, AUsersWaitsBeyondTheBoundFailAtOnceAndOthersGoOn) {
  const DataService::Options o = boundedOptions(kBound);
  makeSessions(o);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const uint32_t inode = createFile(std::string("w") + kind.what[0]);
    std::vector<uint64_t> d;
    for (int i = 0; i < 8; ++i) d.push_back(open(*service_, inode));
    // Every wait starts at this time and looks again at the earlier of its two stopwatches.
    const Clock::TimePoint look = clock_.now() + std::min<std::chrono::nanoseconds>(o.requestTimeout, o.fileLockTimeout);
    const auto endWaits = [&] { clock_.advance(o.fileLockTimeout); };

    kind.lock(*service_, kAlice, d[0], kBlocking);
    std::vector<std::unique_ptr<Background>> waiters;
    for (int i = 1; i <= 3; ++i) {
      // Each as a process of its own, which the lock table names as its holder.
      Caller process = kAlice;
      process.pid = kAlice.pid + i;
      waiters.push_back(std::make_unique<Background>([&, process, i] { kind.lock(*service_, process, d[i], kBlocking); },
                                                     endWaits));
    }
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, kBound));
    EXPECT_EQ(waiting(kAlice), kBound);

    const uint64_t refusedBefore = refusals();
    const std::string warning = "[WARNING] Refused a lock call of uid 4211 with ENOLCK: 3 calls of that user already wait";
    const size_t warnedBefore = log_->countStartingWith(warning);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Background refused([&] { kind.lock(*service_, kAlice, d[4], kBlocking); }, endWaits);
      EXPECT_EQ(refused.status(), QarStatus::kTooManyWaitingLockCalls);
    }
    // Counted each time, told once for the two.
    EXPECT_EQ(refusals() - refusedBefore, 2u);
    EXPECT_EQ(log_->countStartingWith(warning) - warnedBefore, 1u);
    EXPECT_EQ(pendingLocks(*service_), kBound);

    // Never refused: a non-blocking try and a blocking call granted at once.
    EXPECT_EQ(statusThrownBy([&] { kind.lock(*service_, kAlice, d[4], kNonBlocking); }), QarStatus::kWouldBlock);
    const uint32_t other = createFile(std::string("x") + kind.what[0]);
    const uint64_t free = open(*service_, other);
    EXPECT_NO_THROW(kind.lock(*service_, kAlice, free, kBlocking));

    // The holder's unlock gets through; one waiter takes the lock and leaves its place, which a new
    // wait of the same user may take.
    kind.unlock(*service_, kAlice, d[0]);
    ASSERT_TRUE(pendingLocksBecome(*service_, kBound - 1));
    std::vector<int64_t> holders;
    for (const LocksSpecialFileEntry& e : service_->lockSpecialFileEntries()) {
      if (e.inode == inode && e.status == LockStatus::kAcquired) holders.push_back(e.pid);
    }
    ASSERT_EQ(holders.size(), 1u);
    const int64_t winner = holders[0] - kAlice.pid;
    ASSERT_TRUE(winner >= 1 && winner <= 3) << holders[0];
    std::unique_ptr<Background>& granted = waiters[static_cast<size_t>(winner - 1)];
    ASSERT_TRUE(granted->finishes());
    EXPECT_NO_THROW(granted->get());
    granted.reset();
    EXPECT_EQ(waiting(kAlice), kBound - 1);
    waiters.push_back(std::make_unique<Background>([&] { kind.lock(*service_, kAlice, d[7], kBlocking); }, endWaits));
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, kBound));
    EXPECT_EQ(waiting(kAlice), kBound);

    // Other users' places are their own, and root has no bound.
    waiters.push_back(std::make_unique<Background>([&] { kind.lock(*service_, kBob, d[5], kBlocking); }, endWaits));
    waiters.push_back(std::make_unique<Background>([&] { kind.lock(*service_, kRoot, d[6], kBlocking); }, endWaits));
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, kBound + 2));
    EXPECT_EQ(waiting(kBob), 1u);
    EXPECT_EQ(waiting(kRoot), 0u);

    // The waits that run out give their places back.
    endWaits();
    for (std::unique_ptr<Background>& waiter : waiters) {
      if (waiter) {
        EXPECT_EQ(waiter->status(), QarStatus::kTimeout);
      }
    }
    EXPECT_EQ(waiting(kAlice), 0u);
    EXPECT_EQ(waiting(kBob), 0u);
    EXPECT_EQ(pendingLocks(*service_), 0u);
    for (uint64_t descriptor : d) service_->release(kCaller, descriptor);
    service_->release(kCaller, free);
  }
}

// The release a waiter waits for is lost with the master that made it (it never sent the notice):
// when the client learns of a master change on the link it already has (no new link, so no routine
// of a new link runs), every waiter asks again and the one whose lock is free gets it. Untold, it
// waits out its lock time-out.
TEST_F(DataServiceLockWaitersTest, AWaiterWhoseReleaseWasLostAsksAgainWhenTheMasterChanges) {
  DataService::Options o = lockOptions();
  o.clock = &clock_;
  makeSessions(o);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const uint32_t inode = createFile(std::string("m") + kind.what[0]);
    const uint64_t mine = open(*service_, inode);
    const uint64_t theirs = open(*other_, inode);
    kind.lock(*other_, kBob, theirs, kNonBlocking);
    const Clock::TimePoint look = clock_.now() + std::min<std::chrono::nanoseconds>(o.requestTimeout, o.fileLockTimeout);
    Background waiter([&] { kind.lock(*service_, kAlice, mine, kBlocking); },
                      [&] { clock_.advance(o.fileLockTimeout); });
    // Waiting once the master refused it: the release is what it waits for.
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, 1));
    testbed::ChangeNotifier& pushes = master_->notifications();
    testbed::ChangeNotifierOptions lose = pushes.options();
    lose.lose = true;
    pushes.setOptions(lose);
    kind.unlock(*other_, kBob, theirs);
    ASSERT_TRUE(pushes.waitForPushed(pushes.made(), 10s));
    ASSERT_FALSE(pushes.pushed().empty());
    EXPECT_EQ(pushes.pushed().back().links, 0u) << "the release notice went out";
    EXPECT_FALSE(waiter.finishes(std::chrono::milliseconds::zero()));
    // The master steps down and takes over again on the same links: a change of master.
    master_->setRole(testbed::TestMasterRole::kShadow);
    master_->sendTopology();
    master_->setRole(testbed::TestMasterRole::kMaster);
    master_->sendTopology();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_NO_THROW(waiter.get());
    lose.lose = false;
    pushes.setOptions(lose);
    kind.unlock(*service_, kAlice, mine);
  }
}

// The holder's unlock finds no master (it was lost): the unlock fails, and the lock is gone here. A
// waiter of the same file on this client, which the unlock wakes, finds no master either: it waits
// on within its own lock time-out instead of failing with the unlock, and once the session is back
// it asks again and gets the lock (the master, which never heard of the unlock, still counted it
// this session's). A try that would not wait fails at once meanwhile.
TEST_F(DataServiceLockWaitersTest, AWaiterOutlivesAnotherProcesssUnlockThatCouldNotReachTheMaster) {
  // Calls of this session give up after a second without the master, so that the unlock fails soon.
  connectOnClock(realClock(), std::chrono::seconds(1));
  DataService::Options o = lockOptions();
  o.clock = &clock_;
  master_->lockNotices().watch(std::shared_ptr<testbed::TestNamespace>(handlers_, &ns()));
  makeService(o);
  // Back before the fixture goes, also when an assertion ends the test.
  struct Restart {
    testbed::TestMaster& master;
    ~Restart() {
      if (!master.running()) master.start();
    }
  } restart{*master_};
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const uint32_t inode = createFile(std::string("u") + kind.what[0]);
    const uint64_t holder = open(*service_, inode);
    const uint64_t waiting = open(*service_, inode);
    const uint64_t trying = open(*service_, inode);
    kind.lock(*service_, kAlice, holder, kBlocking);
    const Clock::TimePoint look = clock_.now() + std::min<std::chrono::nanoseconds>(o.requestTimeout, o.fileLockTimeout);
    Caller process = kAlice;
    process.pid = kAlice.pid + 1;
    Background waiter([&] { kind.lock(*service_, process, waiting, kBlocking); },
                      [&] { clock_.advance(o.fileLockTimeout); });
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, 1));

    master_->stop();
    const uint64_t before = waitsForSession();
    const std::string unlockFailure = errorOf([&] { kind.unlock(*service_, kAlice, holder); });
    EXPECT_NE(unlockFailure.find("master"), std::string::npos) << unlockFailure;
    ASSERT_TRUE(lockStateBecomes(*service_, [&] { return waitsForSession() > before || pendingLocks(*service_) == 0; }));
    EXPECT_EQ(pendingLocks(*service_), 1u);
    EXPECT_FALSE(waiter.finishes(std::chrono::milliseconds::zero()));
    EXPECT_FALSE(errorOf([&] { kind.lock(*service_, kAlice, trying, kNonBlocking); }).empty());

    master_->start();
    ASSERT_TRUE(waiter.finishes());
    EXPECT_NO_THROW(waiter.get());
    kind.unlock(*service_, process, waiting);
    EXPECT_TRUE(ns().locks(inode).empty());
    for (uint64_t descriptor : {holder, waiting, trying}) service_->release(kCaller, descriptor);
  }
}

// An unlock the master answered with a failure, without carrying it out: the lock is gone here but
// the master still counts it this session's and keeps the other session out. The session's reports
// of held locks, which no longer list it, take it back (the first report made after the grant may
// have crossed it, so the second), and the other session gets the lock.
TEST_F(DataServiceLockWaitersTest, ALockWhoseUnlockTheMasterDidNotCarryOutGoesWithTheReports) {
  constexpr uint8_t kIoErrorStatus = 22;
  DataService::Options o = lockOptions();
  o.clock = &clock_;
  o.locksHeldInterval = std::chrono::seconds(10);
  makeSessions(o);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const uint32_t inode = createFile(std::string("r") + kind.what[0]);
    const uint64_t mine = open(*service_, inode);
    const uint64_t theirs = open(*other_, inode);
    kind.lock(*service_, kAlice, mine, kBlocking);
    master_->script().add(kind.unlockType, testbed::ScriptAction::withStatus(kIoErrorStatus));
    EXPECT_EQ(statusThrownBy([&] { kind.unlock(*service_, kAlice, mine); }), QarStatus::kIoError);
    EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
    EXPECT_EQ(statusThrownBy([&] { kind.lock(*other_, kBob, theirs, kNonBlocking); }), QarStatus::kWouldBlock);
    for (int report = 1; report <= 2; ++report) {
      const size_t reports = master_->lockNotices().reportsReceived();
      clock_.advance(o.locksHeldInterval);
      // One report of each kind from each session.
      ASSERT_TRUE(masterNoticesBecome([&] { return master_->lockNotices().reportsReceived() >= reports + 4; }));
    }
    EXPECT_NO_THROW(kind.lock(*other_, kBob, theirs, kNonBlocking));
    kind.unlock(*other_, kBob, theirs);
    EXPECT_TRUE(ns().locks(inode).empty());
    service_->release(kCaller, mine);
    other_->release(kCaller, theirs);
  }
}

// Calls that queue behind another's exchange with the master wait, so they hold places: a burst
// against another session's lock is refused at once when the places are taken, while the master
// still has the first call's request and has seen no other.
TEST_F(DataServiceLockWaitersTest, CallsInLineForTheMasterHoldTheirPlaces) {
  const DataService::Options o = boundedOptions(kBound);
  makeSessions(o);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const uint32_t inode = createFile(std::string("m") + kind.what[0]);
    const uint64_t theirs = open(*other_, inode);
    kind.lock(*other_, kBob, theirs, kBlocking);
    std::vector<uint64_t> d;
    for (int i = 0; i <= 4; ++i) d.push_back(open(*service_, inode));
    const Clock::TimePoint look = clock_.now() + std::min<std::chrono::nanoseconds>(o.requestTimeout, o.fileLockTimeout);
    // The master's answer to the next request of the kind waits for the gate.
    auto gate = std::make_shared<testbed::ReplyGate>();
    master_->script().add(kind.requestType, testbed::ScriptAction::normal().heldBy(gate));
    const size_t asked = master_->log().count(kind.requestType);
    const auto endWaits = [&] {
      gate->open();
      clock_.advance(o.fileLockTimeout);
    };
    std::vector<std::unique_ptr<Background>> calls;
    const auto call = [&](int i) {
      // Each as a process of its own, which the lock table names as its holder.
      Caller process = kAlice;
      process.pid = kAlice.pid + i;
      calls.push_back(std::make_unique<Background>([&, process, i] { kind.lock(*service_, process, d[i], kBlocking); },
                                                   endWaits));
    };
    call(1);
    ASSERT_TRUE(master_->log().waitForCount(kind.requestType, asked + 1, 10s));
    call(2);
    call(3);
    ASSERT_TRUE(lockStateBecomes(*service_, [&] { return waiting(kAlice) == kBound; })) << waiting(kAlice);
    {
      Background refused([&] { kind.lock(*service_, kAlice, d[4], kBlocking); }, endWaits);
      EXPECT_EQ(refused.status(), QarStatus::kTooManyWaitingLockCalls);
    }
    EXPECT_EQ(gate->held(), 1u);
    EXPECT_EQ(master_->log().count(kind.requestType), asked + 1);
    // Refused by the master one after another, the three wait for the holder, in their places.
    gate->open();
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, kBound));
    EXPECT_EQ(master_->log().count(kind.requestType), asked + kBound);
    EXPECT_EQ(waiting(kAlice), kBound);
    endWaits();
    for (std::unique_ptr<Background>& waiter : calls) EXPECT_EQ(waiter->status(), QarStatus::kTimeout);
    EXPECT_EQ(waiting(kAlice), 0u);
    for (uint64_t descriptor : d) service_->release(kCaller, descriptor);
    other_->release(kCaller, theirs);
  }
}

// A refusal is told once the refused call let the lock table go: a log target that looks at the
// locks (as one that lists them would) gets them at once instead of waiting for the line it writes.
TEST_F(DataServiceLockWaitersTest, ARefusalIsToldWithTheLockTableFree) {
  const DataService::Options o = boundedOptions(1);
  makeSessions(o);
  // For each refusal told, whether another thread listed the locks while the line was written.
  std::mutex mutex;
  std::vector<bool> listed;
  // Kept past the listener: a listing that waits for a table mutex held by the writing thread ends
  // only once that thread lets it go, which a future's destructor in the listener would wait for.
  std::vector<std::future<size_t>> listings;
  log_->setListener([&](const std::string& line) {
    if (line.find("Refused a lock call of uid 4211") == std::string::npos) return;
    auto listing = std::async(std::launch::async, [&] { return service_->lockSpecialFileEntries().size(); });
    const bool ready = test_deadline::isReadyInTime(listing, std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(mutex);
    listed.push_back(ready);
    listings.push_back(std::move(listing));
  });
  struct Unlisten {
    RecordingLogger& log;
    ~Unlisten() { log.setListener({}); }
  } unlisten{*log_};
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const uint32_t inode = createFile(std::string("t") + kind.what[0]);
    std::vector<uint64_t> d;
    for (int i = 0; i < 3; ++i) d.push_back(open(*service_, inode));
    const Clock::TimePoint look = clock_.now() + std::min<std::chrono::nanoseconds>(o.requestTimeout, o.fileLockTimeout);
    // Also past the warnings' interval, so that the next kind's refusal is told too.
    const auto endWaits = [&] { clock_.advance(o.fileLockTimeout); };
    kind.lock(*service_, kAlice, d[0], kBlocking);
    Caller process = kAlice;
    process.pid = kAlice.pid + 1;
    Background waiter([&] { kind.lock(*service_, process, d[1], kBlocking); }, endWaits);
    ASSERT_TRUE(clock_.waitForBlockedUntil(look, 1));
    {
      Background refused([&] { kind.lock(*service_, kAlice, d[2], kBlocking); }, endWaits);
      EXPECT_EQ(refused.status(), QarStatus::kTooManyWaitingLockCalls);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(listed, std::vector<bool>{true});
      listed.clear();
    }
    endWaits();
    EXPECT_EQ(waiter.status(), QarStatus::kTimeout);
    for (uint64_t descriptor : d) service_->release(kCaller, descriptor);
  }
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
