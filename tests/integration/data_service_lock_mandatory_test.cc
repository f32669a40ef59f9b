// Mandatory locks: reads and writes refused against other sessions' and this session's mandatory
// ranges, and the acknowledgements of their changes.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "integration/data_service_lock_fixture.h"
#include "integration/data_service_test_peer.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace data_service_test {
namespace {

using testbed::MandatoryAcknowledgement;
using testbed::MandatoryLocksNotice;
using testbed::NodeRange;

// No flag stands for exclusive: a mandatory range is exclusive when the shared bit is missing,
// which is also how the first test tells the two apart.
constexpr uint32_t kMandatoryExclusive = LockedRange::kMandatoryFlag;
constexpr uint32_t kMandatoryShared = LockedRange::kMandatoryFlag | LockedRange::kSharedFlag;
// The tests that open a file with this mode need pwrite to stay inside the call until the server's
// status arrives or the attempt times out, so that a notice can meet a write in progress.
constexpr uint8_t kSyncWrites = 3 | DataService::kSyncWritesMode;

enum class Io { kRead,
                kWrite };

// One expected outcome. The bytes touched are [offset, offset + size), so offset 99 with size 1 is
// the last byte of a lock on [0,100) and offset 100 is just past it.
struct IoCase {
  Io io;
  uint64_t offset;
  uint64_t size;
  bool refused;
};

// Holds the helpers for probing mandatory locks. A probe is a real read or write, so a write that
// is let through changes the file, and tests that allow one call fdatasync before they release the
// descriptor.
class DataServiceMandatoryLockTest : public DataServiceLockFixture {
 protected:
  // Runs the read or write through the descriptor; whether it was refused with status 66.
  bool refused(DataService& service, uint64_t d, Io io, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> buffer(size, 0x33);
    try {
      if (io == Io::kRead) {
        service.pread(kCaller, d, offset, size, buffer.data());
      } else {
        service.pwrite(kCaller, d, offset, size, buffer.data());
      }
    } catch (const QarError& e) {
      // This check is not fatal: a QarError with another status fails the test, yet the call still
      // counts as refused. Exceptions of other types pass through to the caller.
      EXPECT_EQ(e.status(), QarStatus::kMandatoryLockViolation);
      return true;
    }
    return false;
  }

  // The cases run in order on one descriptor, and a mismatch does not stop the ones after it. The
  // text in what names the phase of the test in the failure message.
  void expectCases(DataService& service, uint64_t d, const std::vector<IoCase>& cases, const std::string& what) {
    for (const IoCase& c : cases) {
      EXPECT_EQ(refused(service, d, c.io, c.offset, c.size), c.refused)
          << what << ": " << (c.io == Io::kRead ? "read" : "write") << " [" << c.offset << ", +" << c.size << ")";
    }
  }

  // Counts the sessions the service lists for the inode, not their ranges. A session listed with
  // no ranges counts as one, and a session whose ranges merely change leaves the count as it was.
  bool receivedMandatoryLocks(DataService& service, uint32_t inode, size_t sessions) {
    return lockStateBecomes(
        service, [&] { return DataServiceImplementationTestPeer(service).remoteMandatoryLocks(inode).size() == sessions; });
  }

  // Both sessions talk to the same master, so its acknowledgements are filtered by session. Their
  // order is kept, which lets callers take back() as the latest one. The result is a copy, so
  // callers that poll have to call this again each time.
  std::vector<MandatoryAcknowledgement> acknowledgementsOf(uint32_t session) const {
    std::vector<MandatoryAcknowledgement> out;
    for (const MandatoryAcknowledgement& a : master_->lockNotices().acknowledgements()) {
      if (a.sessionId == session) out.push_back(a);
    }
    return out;
  }

  void syncBoth(uint64_t mine, uint64_t theirs) {
    service_->fdatasync(kCaller, mine, WriteCache::SyncMode::kSync);
    other_->fdatasync(kCaller, theirs, WriteCache::SyncMode::kSync);
  }

  // For the services of tests that set it in their options; it outlives them.
  ManualClock clock_;
};

TEST_F(DataServiceMandatoryLockTest, OtherSessionsMandatoryLocksRefuseWhatTheyForbid) {
  makeSessions();
  const auto [inode, mine, theirs] = openFileInBothSessions();
  // A shared mandatory lock forbids writing but not reading, and it covers the half-open range
  // [0,100). The cases below therefore refuse a write to byte 99 and allow one that starts at byte
  // 100.
  other_->lockFileRange(kCaller, theirs, 9, FileLockMode::kShared, BlockingMode::kNonBlocking,
                        MandatoryMode::kMandatory, 0, 100);
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 1));
  expectCases(*service_, mine,
              {{Io::kRead, 50, 10, false},
               {Io::kWrite, 99, 1, true},
               {Io::kWrite, 100, 100, false},
               {Io::kRead, 0, 1000, false}},
              "shared");
  other_->lockFileRange(kCaller, theirs, 9, FileLockMode::kExclusive, BlockingMode::kNonBlocking,
                        MandatoryMode::kMandatory, 0, 100);
  // The session count cannot show this change, because the other session is listed once before and
  // once after it. The wait looks at the flags of the first range instead, and checks for empty
  // containers first since it may run at any moment of the update.
  ASSERT_TRUE(lockStateBecomes(*service_, [&] {
    const LockMap locks = DataServiceImplementationTestPeer(*service_).remoteMandatoryLocks(inode);
    return !locks.empty() && !locks.begin()->second.empty() &&
           (locks.begin()->second[0].flags & LockedRange::kSharedFlag) == 0;
  }));
  // With the shared bit gone, reads inside [0,100) are refused as well, while a read from byte 100
  // still passes.
  expectCases(*service_, mine,
              {{Io::kRead, 50, 10, true}, {Io::kRead, 100, 10, false}, {Io::kWrite, 0, 1, true}}, "exclusive");
  // Both sessions, the holder too, acknowledged the second change (alone, when both changes
  // waited together).
  for (uint32_t session : {client_->currentSessionId(), otherClient_->currentSessionId()}) {
    // Only the last acknowledgement is compared, as a session may answer change 1 and then 2, or 2
    // alone. The third field repeats the number of the change being acknowledged.
    EXPECT_TRUE(masterNoticesBecome([&] {
      const std::vector<MandatoryAcknowledgement> acks = acknowledgementsOf(session);
      return !acks.empty() && acks.back() == MandatoryAcknowledgement{session, inode, 2};
    })) << "session "
        << session;
  }
  syncBoth(mine, theirs);
  other_->release(kCaller, theirs);
  service_->release(kCaller, mine);
}

TEST_F(DataServiceMandatoryLockTest, OwnMandatoryLocksCountOnlyWhileTheMasterListsThisSession) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t holder = open(*service_, inode);
  // A second descriptor of the same session on the same file. It did not take the lock, so it
  // shows whether the session's own locks are enforced between its descriptors.
  const uint64_t sibling = open(*service_, inode);
  service_->lockFileRange(kCaller, holder, 1, FileLockMode::kExclusive, BlockingMode::kNonBlocking,
                          MandatoryMode::kMandatory, 0, 100);
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 1));
  // The exclusive lock does not stop the descriptor that took it from reading or writing the
  // range.
  expectCases(*service_, holder, {{Io::kRead, 0, 10, false}, {Io::kWrite, 0, 10, false}}, "holder");
  // The same bytes are refused through the other descriptor, although the lock belongs to its own
  // session.
  expectCases(*service_, sibling, {{Io::kRead, 0, 10, true}, {Io::kWrite, 50, 10, true}}, "sibling");
  // A change that lists nobody: the session's own locks are no longer enforced here.
  master_->lockNotices().pushMandatoryLocksChanged(client_->currentSessionId(),
                                                   MandatoryLocksNotice{inode, 50, 0, {}});
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 0));
  // The range lock itself was not unlocked. Only the list from the master changed, and that alone
  // lets the same two operations through.
  expectCases(*service_, sibling, {{Io::kRead, 0, 10, false}, {Io::kWrite, 50, 10, false}}, "unlisted");
  service_->fdatasync(kCaller, holder, WriteCache::SyncMode::kSync);
  service_->release(kCaller, holder);
  service_->release(kCaller, sibling);
}

TEST_F(DataServiceMandatoryLockTest, AnOwnMandatoryRequestCountsWhileTheMasterConsidersIt) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t holder = open(*service_, inode);
  const uint64_t sibling = open(*service_, inode);
  const uint32_t session = client_->currentSessionId();
  // The notice lists this session with an empty set of ranges. That is enough for the service to
  // enforce the session's own locks, but there is nothing to enforce yet, so the write below still
  // passes.
  master_->lockNotices().pushMandatoryLocksChanged(session, MandatoryLocksNotice{inode, 1, 0, {{session, {}}}});
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 1));
  expectCases(*service_, sibling, {{Io::kWrite, 0, 10, false}}, "before the request");
  // Stored now: a flush would need the master, which will be busy with the request below.
  service_->fdatasync(kCaller, sibling, WriteCache::SyncMode::kSync);
  // The master holds its answer to the lock request until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool answer = false;
  // The handler sets asked once the request has arrived and then blocks until the test sets
  // answer. The wait is limited to 10 s, so a test that stops early does not hold the master for
  // ever. Status 0 then grants the lock.
  master_->operations().set(kUpdateRangeLocksType, [&](const testbed::OperationRequest& request) {
    std::unique_lock<std::mutex> lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return answer; });
    return std::vector<testbed::TestbedPacket>{
        testbed::TestbedPacket::statusReply(kUpdateRangeLocksType, request.messageId, 0)};
  });
  // The call blocks until the master answers, so it runs in the background while the test probes
  // the sibling descriptor.
  Background locking([&] {
    service_->lockFileRange(kCaller, holder, 1, FileLockMode::kShared, BlockingMode::kBlocking,
                            MandatoryMode::kMandatory, 0, 100);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Probing earlier could run before the request exists and find nothing to refuse. Once the
    // master has been asked, the service is certain to be waiting for its answer.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return asked; }));
  }
  // Only refusals: anything else would need the busy master.
  expectCases(*service_, sibling, {{Io::kWrite, 0, 10, true}, {Io::kWrite, 99, 1, true}}, "while asking");
  {
    std::lock_guard<std::mutex> lock(mutex);
    answer = true;
    changed.notify_all();
  }
  ASSERT_TRUE(locking.finishes());
  locking.get();
  // A shared mandatory lock binds its holder too: the write is refused and the read passes. In the
  // previous test the exclusive lock let its holder do both.
  expectCases(*service_, holder, {{Io::kWrite, 50, 10, true}, {Io::kRead, 50, 10, false}}, "held");
  expectCases(*service_, sibling, {{Io::kWrite, 100, 10, false}}, "past the lock");
  service_->fdatasync(kCaller, sibling, WriteCache::SyncMode::kSync);
  service_->release(kCaller, holder);
  service_->release(kCaller, sibling);
}

// The notice carries a reversed range [200,100) and a proper one [0,10), both from session 999.
// Only the proper one may refuse anything, and the read of byte 5 proves that the notice as a
// whole is in force.
TEST_F(DataServiceMandatoryLockTest, ReceivedRangesWithStartAfterEndCoverNothing) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t mine = open(*service_, inode);
  master_->lockNotices().pushMandatoryLocksChanged(
      client_->currentSessionId(),
      MandatoryLocksNotice{inode, 3, 0, {{999, {{kMandatoryExclusive, 200, 100}, {kMandatoryExclusive, 0, 10}}}}});
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 1));
  // [50,250) would meet [200,100) if its length were taken as end - start or the bounds were
  // compared crosswise.
  expectCases(*service_, mine,
              {{Io::kWrite, 150, 10, false},
               {Io::kWrite, 100, 100, false},
               {Io::kWrite, 50, 200, false},
               {Io::kRead, 5, 1, true}},
              "start > end");
  service_->fdatasync(kCaller, mine, WriteCache::SyncMode::kSync);
  service_->release(kCaller, mine);
}

// A reader that answers with zeros and counts how often all its cached data was dropped.
class CountingReader : public FileReader {
 public:
  // The counter is shared with the test, because the service owns the readers while the test reads
  // the count from outside. It is atomic since the service may drop caches on a thread other than
  // the test's.
  CountingReader(MasterClient& master, const std::string& path, uint32_t inode, uint8_t mode,
                 std::shared_ptr<std::atomic<int>> dropped)
      : FileReader(master, path, inode, mode), dropped_(std::move(dropped)) {}
  ReadResult readData(uint64_t, uint64_t size, uint64_t, uint8_t* buffer, Timeout) override {
    // Fills the whole request and reports its full size, so a read that is not refused succeeds
    // without any data on the servers.
    std::fill_n(buffer, size, 0);
    return {size, false};
  }
  void invalidateAll() override { ++*dropped_; }
  FileReaderInfo getInfo() const override { return FileReaderInfo(); }

 private:
  std::shared_ptr<std::atomic<int>> dropped_;
};

// Runs the same notice against a service that obeys mandatory locks and one that does not. Both
// acknowledge it, but only the first drops its cache, stores the ranges and refuses the reads and
// writes.
TEST_F(DataServiceMandatoryLockTest, ObeyingDecidesWhetherIoIsRefusedAndCachesAreDroppedBeforeAcknowledging) {
  struct Case {
    bool obey;
    bool refused;
    int dropped;
  };
  for (const Case c : {Case{true, true, 1}, Case{false, false, 0}}) {
    SCOPED_TRACE(c.obey ? "obeying" : "not obeying");
    DataService::Options o = lockOptions();
    o.obeyMandatoryRangeLocks = c.obey;
    auto dropped = std::make_shared<std::atomic<int>>(0);
    // The counter is captured by value, so the factory holds its own share of it and each pass of
    // the loop counts from zero.
    o.readerFactory = [&, dropped](const std::string& path, uint32_t inode, uint8_t mode, bool) {
      return std::make_shared<CountingReader>(*client_, path, inode, mode, dropped);
    };
    service_ = std::make_unique<DataService>(*client_, replayLog_, LockSemantics::kPosix, environment_, o);
    const uint32_t inode = createFile(c.obey ? "obeyed" : "ignored");
    const uint64_t mine = open(*service_, inode);
    const uint32_t session = client_->currentSessionId();
    // The master keeps the acknowledgements of the earlier pass, so the check below is for one
    // more than before and not for a fixed number.
    const size_t before = acknowledgementsOf(session).size();
    master_->lockNotices().pushMandatoryLocksChanged(
        session, MandatoryLocksNotice{inode, 11, 1, {{999, {{kMandatoryExclusive, 0, 100}}}}});
    ASSERT_TRUE(masterNoticesBecome([&] { return acknowledgementsOf(session).size() == before + 1; }));
    EXPECT_EQ(acknowledgementsOf(session).back(), (MandatoryAcknowledgement{session, inode, 11}));
    // Read only after the acknowledgement was seen. A service that acknowledged first and dropped
    // its cache later could still show 0 here.
    EXPECT_EQ(dropped->load(), c.dropped);
    // When not obeying, the acknowledged ranges are not even stored, which is why the operations
    // below pass.
    EXPECT_EQ(DataServiceImplementationTestPeer(*service_).remoteMandatoryLocks(inode).size(), c.obey ? 1u : 0u);
    expectCases(*service_, mine, {{Io::kRead, 0, 10, c.refused}, {Io::kWrite, 0, 10, c.refused}}, "");
    service_->fdatasync(kCaller, mine, WriteCache::SyncMode::kSync);
    service_->release(kCaller, mine);
    // Ends this service before the next pass builds another. Assigning over it would create the
    // new one first, and two services would share the client for a moment.
    service_.reset();
  }
}

// The flushes that locks make (before an acknowledgement, before an unlock reaches the master) leave
// a loss of data for the application's fdatasync. Not obeying, nothing is flushed before the
// acknowledgement, so the loss does not hold it back.
TEST_F(DataServiceMandatoryLockTest, FlushesForLocksLeaveALossForFdatasync) {
  for (const bool obey : {true, false}) {
    SCOPED_TRACE(obey ? "obeying" : "not obeying");
    DataService::Options o = lockOptions();
    o.clock = &clock_;
    o.obeyMandatoryRangeLocks = obey;
    // One writeback thread, a 100 ms retry time and the manual clock make the failed passes follow
    // a known course, so the loss happens when the test advances the time.
    o.writeCache.writebackThreads = 1;
    o.writeCache.writeRetryTimeout = 100ms;
    o.writeCache.writeBuffersInodeSizeSoftLimit = kBlock;  // written back at once
    service_ = std::make_unique<DataService>(*client_, replayLog_, LockSemantics::kPosix, environment_, o);
    const std::string name = obey ? "obeyed" : "ignored";
    const std::string lost = "some data was lost for /" + name + " (IO error)";
    const uint32_t inode = createFile(name);
    const uint64_t d = service_->open(kCaller, inode, "/" + name, 3, SharingInfo()).descriptor;
    const std::string n = std::to_string(d);
    // An advisory lock over [0,100), there only so that the unlock further down has a range to
    // remove and a set to send.
    service_->lockFileRange(kCaller, d, 1, FileLockMode::kExclusive, BlockingMode::kNonBlocking,
                            MandatoryMode::kAdvisory, 0, 100);
    // Every write to the server fails from here on until clearFaults, so no retry can save the
    // data.
    server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
    const std::vector<uint8_t> data = pattern(inode, 0, 2 * kBlock);
    service_->pwrite(kCaller, d, 0, data.size(), data.data());
    // Two failed passes, the second of which starts a 1 s pause; past it the next failure loses.
    ASSERT_TRUE(failedPassesLoseTheData(clock_, o.writeCache, "[WARNING] Attempt to write file /" + name + " failed",
                                        "[ERROR] Data was permanently lost when writing file /" + name + ": IO error"));

    const uint32_t session = client_->currentSessionId();
    const size_t before = acknowledgementsOf(session).size();
    // Logged when the flush before an acknowledgement meets the loss. It contains the same text as
    // the errors that unlock and fdatasync are expected to throw.
    const std::string clearing = "[WARNING] Exception while clearing background operations for inode #" +
                                 std::to_string(inode) + ": " + lost;
    master_->lockNotices().pushMandatoryLocksChanged(
        session, MandatoryLocksNotice{inode, 5, 1, {{999, {{kMandatoryExclusive, 0, 100}}}}});
    if (obey) {
      // The log line shows that the flush was tried and failed. Without waiting for it, the
      // missing acknowledgement checked next would prove nothing, as the notice might not have
      // been handled yet.
      ASSERT_TRUE(log_->waitForLine(clearing));
      EXPECT_EQ(acknowledgementsOf(session).size(), before);
    } else {
      // No flush is made on this path, so the acknowledgement goes out despite the loss and the
      // warning never appears.
      ASSERT_TRUE(masterNoticesBecome([&] { return acknowledgementsOf(session).size() == before + 1; }));
      EXPECT_EQ(acknowledgementsOf(session).back(), (MandatoryAcknowledgement{session, inode, 5}));
      EXPECT_EQ(log_->count(clearing), 0u);
    }
    // The unlock flushes first and reports the loss, but still goes on to remove the range.
    EXPECT_EQ(errorOf([&] { service_->unlockFileRange(kCaller, d, 1, 0, 100); }),
              "DataService::unlockFileRange(" + n + ") failed\n  caused by: " + lost);
    // Taking the lock had sent a set with one range. An empty last set can therefore only come
    // from the unlock.
    EXPECT_EQ(lastRangeSet(), std::vector<SentRange>{}) << "the unlock reached the master all the same";
    // The loss was already met by the unlock, and when obeying by the notice too, yet fdatasync
    // still has to report it to the application.
    EXPECT_EQ(errorOf([&] { service_->fdatasync(kCaller, d, WriteCache::SyncMode::kSync); }),
              "DataService::fdatasync(" + n + ") failed\n  caused by: " + lost);
    // fdatasync reports the loss once. The second call finds nothing more to report and returns
    // without throwing.
    EXPECT_FALSE(service_->fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
    // Both passes use the same server, so faults left in place would carry over into the next one.
    server(0).writes().clearFaults();
    service_->release(kCaller, d);
    service_.reset();
  }
}

TEST_F(DataServiceMandatoryLockTest, OnlyModeOneIsAcknowledgedAndAnInodeNotOpenAtOnce) {
  makeSessions();
  const uint32_t open_ = createFile("f");
  const uint32_t closed = createFile("g");
  const uint64_t mine = open(*service_, open_);
  const uint32_t session = client_->currentSessionId();
  const std::map<uint32_t, std::vector<NodeRange>> locks{{999, {{kMandatoryShared, 0, 100}}}};
  // The third field is the mode. The open file gets modes 0 and 2, which must bring no
  // acknowledgement, and the closed file gets mode 1, which must.
  master_->lockNotices().pushMandatoryLocksChanged(session, MandatoryLocksNotice{open_, 5, 0, locks});
  master_->lockNotices().pushMandatoryLocksChanged(session, MandatoryLocksNotice{open_, 6, 2, locks});
  master_->lockNotices().pushMandatoryLocksChanged(session, MandatoryLocksNotice{closed, 7, 1, locks});
  ASSERT_TRUE(master_->lockNotices().waitForAcknowledgements(1, 10s));
  // The notices arrive in order, so the first two were handled before the third's acknowledgement.
  EXPECT_EQ(acknowledgementsOf(session), (std::vector<MandatoryAcknowledgement>{{session, closed, 7}}));
  // The notices without an acknowledgement are still applied: the open file lists session 999.
  EXPECT_EQ(DataServiceImplementationTestPeer(*service_).remoteMandatoryLocks(open_).size(), 1u);
  // The request leaves the queue once its acknowledgement is out.
  EXPECT_TRUE(queuedAcknowledgementsBecome(*service_, {}));
  service_->release(kCaller, mine);
}

TEST_F(DataServiceMandatoryLockTest, AWriteInProgressHoldsTheAcknowledgementBackUntilItEnds) {
  DataService::Options o = lockOptions();
  // Limits how long the write below hangs on the missing status, so it stays open long enough for
  // the notices and still ends within the test's waits.
  o.writeCache.chunkWriter.stripeWriter.receiveTimeout = 1s;
  makeSessions(o);
  const uint32_t inode = createFile("f");
  const uint64_t mine = service_->open(kCaller, inode, "/f", kSyncWrites, SharingInfo()).descriptor;
  const uint32_t session = client_->currentSessionId();
  // The first block's status never comes: the synchronous write runs until the attempt times out.
  server(0).writes().addFault(
      WriteFault::noStatus(), [](const testbed::RequestView& v) { return v.messageId.value_or(0) != 0; }, 1);
  const std::vector<uint8_t> data = pattern(inode, 0, 4096);
  Background write([&] { service_->pwrite(kCaller, mine, 0, data.size(), data.data()); });
  // The notices must find the write in progress, so they are pushed only once it has reached the
  // server.
  ASSERT_TRUE(server(0).writes().waitForWrites(1, 5000ms));
  const std::map<uint32_t, std::vector<NodeRange>> locks{{999, {{kMandatoryShared, 0, 100}}}};
  master_->lockNotices().pushMandatoryLocksChanged(session, MandatoryLocksNotice{inode, 7, 1, locks});
  master_->lockNotices().pushMandatoryLocksChanged(session, MandatoryLocksNotice{inode, 9, 1, locks});
  // Changes 7 and 9 of one inode wait together in a single queue entry.
  ASSERT_TRUE(queuedAcknowledgementsBecome(*service_, {{inode, {7, 9}}}));
  EXPECT_TRUE(acknowledgementsOf(session).empty()) << "acknowledged while the write ran";
  ASSERT_TRUE(write.finishes());
  write.get();
  ASSERT_TRUE(master_->lockNotices().waitForAcknowledgements(1, 10s));
  // One acknowledgement with the latest number, 9, answers both changes. Number 7 is never sent by
  // itself.
  EXPECT_EQ(acknowledgementsOf(session), (std::vector<MandatoryAcknowledgement>{{session, inode, 9}}));
  EXPECT_TRUE(queuedAcknowledgementsBecome(*service_, {}));
  service_->release(kCaller, mine);
}

TEST_F(DataServiceMandatoryLockTest, AChangeOfMasterDropsTheWaitingAcknowledgement) {
  DataService::Options o = lockOptions();
  o.writeCache.chunkWriter.stripeWriter.receiveTimeout = 1s;
  makeSessions(o);
  const uint32_t inode = createFile("f");
  const uint64_t mine = service_->open(kCaller, inode, "/f", kSyncWrites, SharingInfo()).descriptor;
  // The fault applies to one write only, so the retry after the time-out succeeds and the write
  // can end normally.
  server(0).writes().addFault(
      WriteFault::noStatus(), [](const testbed::RequestView& v) { return v.messageId.value_or(0) != 0; }, 1);
  const std::vector<uint8_t> data = pattern(inode, 0, 4096);
  Background write([&] { service_->pwrite(kCaller, mine, 0, data.size(), data.data()); });
  ASSERT_TRUE(server(0).writes().waitForWrites(1, 5000ms));
  master_->lockNotices().pushMandatoryLocksChanged(
      client_->currentSessionId(), MandatoryLocksNotice{inode, 7, 1, {{999, {{kMandatoryShared, 0, 100}}}}});
  // The acknowledgement must already be waiting when the master changes, otherwise nothing would
  // be there to drop.
  ASSERT_TRUE(queuedAcknowledgementsBecome(*service_, {{inode, {7}}}));
  // Another master takes over before the write ends.
  const std::string before = client_->masterUuid();
  // The new identity is set before the connections are closed, so the client meets it when it
  // connects again.
  master_->updateOptions([](testbed::TestMasterOptions& m) { m.uuid = "00000000-0000-0000-0000-000000000042"; });
  master_->closeAllConnections();
  ASSERT_TRUE(client_->waitForConnectionState([&] { return client_->masterUuid() != before; },
                                              std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(write.finishes());
  write.get();
  // An empty queue alone could also mean that the acknowledgement was sent. Together with the
  // empty list at the master it shows that it was dropped.
  EXPECT_TRUE(queuedAcknowledgementsBecome(*service_, {}));
  EXPECT_TRUE(master_->lockNotices().acknowledgements().empty());
  service_->release(kCaller, mine);
}

TEST_F(DataServiceMandatoryLockTest, ANewSessionForgetsOtherSessionsMandatoryLocks) {
  makeSessions();
  const uint32_t inode = createFile("f");
  const uint64_t mine = open(*service_, inode);
  master_->lockNotices().pushMandatoryLocksChanged(
      client_->currentSessionId(), MandatoryLocksNotice{inode, 4, 0, {{999, {{kMandatoryExclusive, 0, 100}}}}});
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 1));
  // Shows that the lock is in force before the session is lost, so the same read passing later is
  // a real change.
  EXPECT_TRUE(refused(*service_, mine, Io::kRead, 0, 10));
  // The sessions are forgotten before the connections close. In the other order the client could
  // reconnect into its old session and keep the list.
  master_->sessions().forgetAll();
  master_->closeAllConnections();
  ASSERT_TRUE(receivedMandatoryLocks(*service_, inode, 0));
  EXPECT_FALSE(refused(*service_, mine, Io::kRead, 0, 10));
  service_->release(kCaller, mine);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
