// Blocking lock requests whose caller stops waiting (a signal interrupted the process's call): the
// wait ends at its next look, and nothing is left behind, neither a pending request here nor a lock
// at the master, also when the master granted the lock while the caller stopped waiting.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"
#include "qar_common/core/manual_clock.h"
#include "testbed/engine/fault_script.h"

namespace qar {
namespace data_service_test {
namespace {

using testbed::ReplyGate;
using testbed::RequestView;
using testbed::ScriptAction;

// What the tests' callers answer when asked whether they were interrupted. One for the process, as
// the predicate is a plain function; each test clears it before its requests start.
std::atomic<bool> gInterrupted{false};
bool interruptedByTest() { return gInterrupted.load(); }

// A blocking exclusive request of a kind, and what it sends the master.
struct Kind {
  const char* what;
  uint32_t requestType;
  std::function<void(DataService&, const Caller&, uint64_t, BlockingMode)> lock;
  // Whether a request of that type asks for a lock (a 4590 that drops every range does not).
  std::function<bool(const testbed::TestbedPacket&)> asksForLock;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"whole file", kLockFileType,
       [](DataService& s, const Caller& caller, uint64_t d, BlockingMode blocking) {
         s.lockFile(caller, d, kExclusive, blocking);
       },
       [](const testbed::TestbedPacket&) { return true; }},
      {"range", kUpdateRangeLocksType,
       [](DataService& s, const Caller& caller, uint64_t d, BlockingMode blocking) {
         s.lockFileRange(caller, d, 1, kExclusive, blocking, kAdvisory, 10, 100);
       },
       [](const testbed::TestbedPacket& packet) {
         testbed::WireReader in = packet.fields();
         in.u32();  // message id
         in.u32();  // inode
         in.u32();  // flags
         return in.u32() > 0;
       }},
  };
  return all;
}

class DataServiceLockInterruptTest : public DataServiceLockFixture {
 protected:
  void SetUp() override {
    DataServiceLockFixture::SetUp();
    gInterrupted = false;
  }

  static Caller interruptible() {
    Caller caller = kCaller;
    caller.interrupted = &interruptedByTest;
    return caller;
  }

  DataService::Options clockedLockOptions() {
    DataService::Options o = lockOptions();
    o.clock = &clock_;
    return o;
  }

  // Whether the session holds any lock of the inode at the master.
  bool heldAtMaster(uint32_t inode, uint32_t session) {
    for (const testbed::NodeLock& held : ns().locks(inode)) {
      if (held.sessionId == session) return true;
    }
    return false;
  }

  // The requests of the kind's type that ask for a lock, as the master received them.
  size_t lockRequests(const Kind& kind) const {
    size_t n = 0;
    for (const testbed::LoggedPacket& p : master_->log().ofType(kind.requestType)) n += kind.asksForLock(p.packet);
    return n;
  }
  bool lockRequestsBecome(const Kind& kind, size_t n) const {
    return master_->log().waitFor(
        [&](const std::vector<testbed::LoggedPacket>& packets) {
          size_t seen = 0;
          for (const testbed::LoggedPacket& p : packets) {
            seen += p.packet.type == kind.requestType && kind.asksForLock(p.packet);
          }
          return seen >= n;
        },
        10s);
  }

  // A new file "/<name>" open in both sessions, locked exclusively by the other one, with the
  // number of the kind's lock requests the master had received by then.
  struct Contest {
    uint32_t inode;
    uint64_t mine;
    uint64_t theirs;
    size_t asked;
  };
  Contest heldByTheOther(const Kind& kind, const std::string& name) {
    gInterrupted = false;
    const uint32_t inode = createFile(name);
    const Contest contest{inode, open(*service_, inode), open(*other_, inode), 0};
    kind.lock(*other_, kCaller, contest.theirs, kBlocking);
    return Contest{contest.inode, contest.mine, contest.theirs, lockRequests(kind)};
  }

  // For the services of the tests; it outlives them.
  ManualClock clock_;
  const std::chrono::nanoseconds period_ = LockService::Options().interruptCheckPeriod;
};

TEST_F(DataServiceLockInterruptTest, AnInterruptedWaitEndsAtItsNextLookAndLeavesNothingPending) {
  const DataService::Options o = clockedLockOptions();
  makeSessions(o);
  const uint32_t session = client_->currentSessionId();
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const auto [inode, mine, theirs, asked] = heldByTheOther(kind, std::string("f") + kind.what[0]);
    const Clock::TimePoint start = clock_.now();
    {
      Background waiting([&] { kind.lock(*service_, interruptible(), mine, kBlocking); },
                         [&] { clock_.advance(o.fileLockTimeout); });
      ASSERT_TRUE(pendingLocksBecome(*service_, 1));
      // Refused by the master, it looks whether its caller still waits once a period.
      ASSERT_TRUE(clock_.waitForBlockedUntil(start + period_, 1));
      clock_.advance(period_);
      ASSERT_TRUE(clock_.waitForBlockedUntil(start + 2 * period_, 1));
      gInterrupted = true;
      // Nothing wakes the wait for the interruption: the request stays until its next look.
      EXPECT_EQ(pendingLocks(*service_), 1u);
      clock_.advance(period_);
      EXPECT_EQ(waiting.status(), QarStatus::kInterrupted);
    }
    EXPECT_EQ(pendingLocks(*service_), 0u);
    EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
    // The one refused attempt was all the master saw of it.
    EXPECT_EQ(lockRequests(kind), asked + 1);
    EXPECT_FALSE(heldAtMaster(inode, session));
    // Once the holder goes, a request of anyone else's is granted at once.
    other_->release(kCaller, theirs);
    const uint64_t third = open(*other_, inode);
    EXPECT_NO_THROW(kind.lock(*other_, kCaller, third, kNonBlocking));
    EXPECT_FALSE(heldAtMaster(inode, session));
    other_->release(kCaller, third);
    service_->release(kCaller, mine);
  }
}

TEST_F(DataServiceLockInterruptTest, ALockTheMasterGrantsWhileTheCallerStopsWaitingIsGivenBack) {
  const DataService::Options o = clockedLockOptions();
  makeSessions(o);
  const uint32_t session = client_->currentSessionId();
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    const auto [inode, mine, theirs, asked] = heldByTheOther(kind, std::string("g") + kind.what[0]);
    auto gate = std::make_shared<ReplyGate>();
    {
      Background waiting([&] { kind.lock(*service_, interruptible(), mine, kBlocking); },
                         [&] {
                           gate->open();
                           clock_.advance(o.fileLockTimeout);
                         });
      ASSERT_TRUE(pendingLocksBecome(*service_, 1));
      ASSERT_TRUE(lockRequestsBecome(kind, asked + 1));
      // Refused once. The master takes the next request that asks for a lock, and its answer waits
      // for the gate.
      master_->script().addWhen(
          kind.requestType, [&kind](const RequestView& view) { return kind.asksForLock(view.packet); },
          ScriptAction::normal().heldBy(gate));
      // The holder goes: the master's notice makes the waiter ask again, and the lock is free.
      other_->release(kCaller, theirs);
      ASSERT_TRUE(lockRequestsBecome(kind, asked + 2));
      gInterrupted = true;
      gate->open();
      EXPECT_EQ(waiting.status(), QarStatus::kInterrupted);
    }
    // Given back before the call ended: the master holds nothing of the session's.
    EXPECT_FALSE(heldAtMaster(inode, session));
    EXPECT_EQ(pendingLocks(*service_), 0u);
    EXPECT_TRUE(service_->lockSpecialFileEntries().empty());
    if (kind.requestType == kLockFileType) {
      const std::vector<uint32_t> traffic = bsdTraffic();
      ASSERT_GE(traffic.size(), 2u);
      EXPECT_EQ(std::vector<uint32_t>(traffic.end() - 2, traffic.end()),
                (std::vector<uint32_t>{kLockFileType, kUnlockFileType}));
    } else {
      // The set held before the request: none.
      EXPECT_EQ(lastRangeSet(), std::vector<SentRange>());
    }
    const uint64_t third = open(*other_, inode);
    EXPECT_NO_THROW(kind.lock(*other_, kCaller, third, kNonBlocking));
    other_->release(kCaller, third);
    service_->release(kCaller, mine);
  }
}

// A range the owner already held stays his when a widening request of his is given back.
TEST_F(DataServiceLockInterruptTest, AGivenBackRangeLeavesTheOwnersEarlierRanges) {
  const DataService::Options o = clockedLockOptions();
  makeSessions(o);
  const uint32_t session = client_->currentSessionId();
  const auto [inode, mine, theirs] = openFileInBothSessions();
  service_->lockFileRange(kCaller, mine, 1, kShared, kNonBlocking, kAdvisory, 0, 50);
  other_->lockFileRange(kCaller, theirs, 7, kShared, kNonBlocking, kAdvisory, 40, 60);
  const Kind& range = kinds()[1];
  const size_t asked = lockRequests(range);
  auto gate = std::make_shared<ReplyGate>();
  {
    Background waiting(
        [&] { service_->lockFileRange(interruptible(), mine, 1, kExclusive, kBlocking, kAdvisory, 0, 100); },
        [&] {
          gate->open();
          clock_.advance(o.fileLockTimeout);
        });
    ASSERT_TRUE(pendingLocksBecome(*service_, 1));
    ASSERT_TRUE(lockRequestsBecome(range, asked + 1));
    master_->script().addWhen(
        kUpdateRangeLocksType, [&range](const RequestView& view) { return range.asksForLock(view.packet); },
        ScriptAction::normal().heldBy(gate));
    other_->release(kCaller, theirs);
    ASSERT_TRUE(lockRequestsBecome(range, asked + 2));
    gInterrupted = true;
    gate->open();
    EXPECT_EQ(waiting.status(), QarStatus::kInterrupted);
  }
  EXPECT_EQ(lastRangeSet(), (std::vector<SentRange>{{1, 0, 50}}));
  const std::vector<testbed::NodeLock> held = ns().locks(inode);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].sessionId, session);
  EXPECT_EQ(held[0].range, (testbed::NodeRange{1, 0, 50}));
  service_->release(kCaller, mine);
}

// A request that cannot wait answers as before, whatever its caller says.
TEST_F(DataServiceLockInterruptTest, NonBlockingRequestsDoNotAskWhetherTheCallerWaits) {
  makeSessions(clockedLockOptions());
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    gInterrupted = true;
    const uint32_t inode = createFile(std::string("h") + kind.what[0]);
    const uint64_t mine = open(*service_, inode);
    const uint64_t theirs = open(*other_, inode);
    EXPECT_NO_THROW(kind.lock(*service_, interruptible(), mine, kNonBlocking));
    EXPECT_EQ(statusThrownBy([&] { kind.lock(*other_, interruptible(), theirs, kNonBlocking); }),
              QarStatus::kWouldBlock);
    other_->release(kCaller, theirs);
    service_->release(kCaller, mine);
  }
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
