// The lock family's lists as the test master encodes them, from a raw socket.
#include <tuple>

#include <gtest/gtest.h>

#include "testbed/engine/raw_client.h"
#include "testbed/master/lock_notices.h"
#include "testbed/master/metadata_call.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/raw_session_test_util.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

namespace {

constexpr std::chrono::milliseconds kWait{5000};

TEST(LockHandlersTest, ListsNameTheHoldingSessions) {
  TestMasterOptions options;
  options.heartbeatPeriod = std::chrono::milliseconds(0);
  TestMaster master(options);
  std::shared_ptr<MetadataHandlers> handlers = installMetadataHandlers(master.operations());
  master.start();
  uint32_t inode = 0;
  ASSERT_EQ(handlers->model().create(1, "f", 'f', 0644, 0, 0, inode), ns_status::kOk);
  ASSERT_EQ(handlers->model().lockFile(0x0707, inode, true), ns_status::kOk);
  ASSERT_EQ(handlers->model().open(0x0909, inode), ns_status::kOk);

  RawClient client(master.port());
  auto ask = [&](uint32_t type, uint32_t messageId) {
    WireWriter body;
    body.u32(messageId).u32(inode);
    std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(type, 0, body), kWait);
    EXPECT_TRUE(reply);
    return reply.value_or(TestbedPacket());
  };
  const TestbedPacket locks = ask(4576, 0x41);
  WireWriter expectedLocks;
  expectedLocks.u32(0x41).u32(1).u32(inode).string("session 1799").u32(0x0707).u32(1).u64(0).u64(0);
  EXPECT_EQ(locks.bytes(), TestbedPacket::make(4577, 1, expectedLocks).bytes());

  const TestbedPacket openers = ask(4578, 0x42);
  WireWriter expectedOpeners;
  expectedOpeners.u32(0x42).u32(1).u32(0x0909).string("session 2313").u32(inode).u32(0).u32(0);
  EXPECT_EQ(openers.bytes(), TestbedPacket::make(4579, 1, expectedOpeners).bytes());
}

constexpr uint32_t kShared = 0x1;
constexpr uint32_t kMandatory = 0x4;

// Two sessions A and B with the file open, a third C without it; pushes are compared by session and
// bytes in the order they went out.
class LockNoticesTest : public ::testing::Test {
 protected:
  using Pushes = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

  void SetUp() override {
    TestMasterOptions options;
    options.heartbeatPeriod = std::chrono::milliseconds(0);
    master_ = std::make_unique<TestMaster>(options);
    handlers_ = installMetadataHandlers(*master_);
    master_->start();
    ASSERT_EQ(model().create(1, "f", 'f', 0644, 0, 0, inode_), ns_status::kOk);
    a_ = std::make_unique<RawSession>(master_->port());
    b_ = std::make_unique<RawSession>(master_->port());
    c_ = std::make_unique<RawSession>(master_->port());
    ASSERT_EQ(model().open(a_->id(), inode_), ns_status::kOk);
    ASSERT_EQ(model().open(b_->id(), inode_), ns_status::kOk);
  }

  TestNamespace& model() { return handlers_->model(); }

  uint8_t updateRanges(RawSession& session, const std::vector<NodeRange>& ranges) {
    WireWriter fields;
    fields.u32(inode_).u32(1).u32(static_cast<uint32_t>(ranges.size()));
    for (const NodeRange& range : ranges) writeRange(fields, range);
    return session.status(op::kUpdateRangeLocks, fields);
  }
  uint8_t lockFile(RawSession& session, uint32_t flags) {
    WireWriter fields;
    fields.u32(inode_).u32(flags);
    return session.status(op::kLockFile, fields);
  }
  uint8_t unlockFile(RawSession& session) {
    WireWriter fields;
    fields.u32(inode_);
    return session.status(op::kUnlockFile, fields);
  }

  // The pushes that went out since the last call.
  Pushes newPushes() {
    ChangeNotifier& notifier = master_->notifications();
    EXPECT_TRUE(notifier.waitForPushed(notifier.made(), kWait));
    const std::vector<PushedNotice> all = notifier.pushed();
    Pushes fresh;
    for (size_t i = seen_; i < all.size(); ++i) {
      EXPECT_EQ(all[i].links, 1u) << "push " << i << " reached no link";
      fresh.emplace_back(all[i].sessionId, all[i].packet.bytes());
    }
    seen_ = all.size();
    return fresh;
  }

  // A session's reports of held whole-file locks (4575) and of its range locks (4595).
  static TestbedPacket fileReport(const std::vector<ReportedFileLock>& locks) {
    WireWriter body;
    body.u32(static_cast<uint32_t>(locks.size()));
    for (const ReportedFileLock& lock : locks) body.u32(lock.inode).u8(lock.mode);
    return TestbedPacket::make(4575, 0, body);
  }
  static TestbedPacket rangeReport(const SessionRanges& byInode) {
    WireWriter body;
    body.u32(static_cast<uint32_t>(byInode.size()));
    for (const auto& [inode, ranges] : byInode) {
      body.u32(inode).u32(static_cast<uint32_t>(ranges.size()));
      for (const NodeRange& range : ranges) writeRange(body, range);
    }
    return TestbedPacket::make(4595, 0, body);
  }

  // The model's locks on the inode as (session, flags, start, end), whole-file ones first.
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> heldOn(uint32_t inode) {
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> held;
    for (const NodeLock& lock : model().locks(inode)) {
      held.emplace_back(lock.sessionId, lock.range.flags, lock.range.start, lock.range.end);
    }
    return held;
  }

  std::vector<uint8_t> rangesChanged() const { return encodeRangeLocksChanged(inode_).bytes(); }
  std::vector<uint8_t> fileUnlocked() const { return encodeFileUnlocked(inode_).bytes(); }
  std::vector<uint8_t> mandatoryChanged(uint64_t changeId, SessionRanges locks, uint8_t mode = 1) const {
    return encodeMandatoryLocksChanged(MandatoryLocksNotice{inode_, changeId, mode, std::move(locks)}).bytes();
  }

  std::unique_ptr<TestMaster> master_;
  std::shared_ptr<MetadataHandlers> handlers_;
  uint32_t inode_ = 0;
  std::unique_ptr<RawSession> a_, b_, c_;
  size_t seen_ = 0;
};

TEST_F(LockNoticesTest, MandatoryNoticeHasItsWireForm) {
  const MandatoryLocksNotice notice{0x01020304, 0x1112131415161718, 2, {{0x21, {NodeRange{5, 0x31, 0x32}}}, {0x22, {}}}};
  WireWriter expected;
  expected.u32(0x01020304).u64(0x1112131415161718).u8(2).u32(2);
  expected.u32(0x21).u32(1).u32(5).u64(0x31).u64(0x32);
  expected.u32(0x22).u32(0);
  EXPECT_EQ(encodeMandatoryLocksChanged(notice).bytes(), TestbedPacket::make(4605, 0, expected).bytes());
  WireWriter inode;
  inode.u32(0x01020304);
  EXPECT_EQ(encodeFileUnlocked(0x01020304).bytes(), TestbedPacket::make(4574, 0, inode).bytes());
  EXPECT_EQ(encodeRangeLocksChanged(0x01020304).bytes(), TestbedPacket::make(4592, 0, inode).bytes());
}

TEST_F(LockNoticesTest, AWholeFileUnlockTellsTheOtherOpenersOnly) {
  ASSERT_EQ(lockFile(*a_, kShared), 0);
  ASSERT_EQ(unlockFile(*c_), 0);  // held nothing: nothing to tell
  EXPECT_EQ(newPushes(), Pushes{});
  ASSERT_EQ(unlockFile(*a_), 0);
  EXPECT_EQ(newPushes(), (Pushes{{b_->id(), fileUnlocked()}}));
  std::optional<TestbedPacket> notice = b_->nextNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->bytes(), fileUnlocked());
}

TEST_F(LockNoticesTest, RangeSetChangesTellWhatTheyRelease) {
  struct Step {
    const char* what;
    std::vector<NodeRange> ranges;
    bool released;
  };
  const Step steps[] = {
      {"first lock", {{0, 0, 100}}, false},
      {"grown", {{0, 0, 200}}, false},
      {"cut in two", {{0, 0, 40}, {0, 60, 200}}, true},
      {"the gap filled again", {{0, 0, 200}}, false},
      {"exclusive became shared", {{kShared, 0, 200}}, true},
      {"shared became exclusive", {{0, 0, 200}}, false},
      {"covered by two touching ranges", {{0, 0, 100}, {0, 100, 200}}, false},
      {"everything unlocked", {}, true},
      {"unlocking nothing", {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(updateRanges(*a_, step.ranges), 0);
    EXPECT_EQ(newPushes(), (step.released ? Pushes{{b_->id(), rangesChanged()}} : Pushes{}));
  }
}

TEST_F(LockNoticesTest, MandatoryChangesGoToEveryOpenerWithTheKnobsMode) {
  const NodeRange mandatory{kShared | kMandatory, 0, 100};
  ASSERT_EQ(updateRanges(*a_, {mandatory, {0, 200, 300}}), 0);
  EXPECT_EQ(newPushes(), (Pushes{{a_->id(), mandatoryChanged(1, {{a_->id(), {mandatory}}})},
                                 {b_->id(), mandatoryChanged(1, {{a_->id(), {mandatory}}})}}));

  // An advisory change leaves the mandatory set, and so sends no 4605.
  ASSERT_EQ(updateRanges(*a_, {mandatory, {0, 200, 400}}), 0);
  EXPECT_EQ(newPushes(), Pushes{});

  master_->lockNotices().setOptions(LockNoticeOptions{0});
  const NodeRange b{kMandatory, 500, 600};
  ASSERT_EQ(updateRanges(*b_, {b}), 0);
  const SessionRanges both{{a_->id(), {mandatory}}, {b_->id(), {b}}};
  EXPECT_EQ(newPushes(), (Pushes{{a_->id(), mandatoryChanged(2, both, 0)}, {b_->id(), mandatoryChanged(2, both, 0)}}));

  std::optional<TestbedPacket> first = a_->nextNotice();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), mandatoryChanged(1, {{a_->id(), {mandatory}}}));
}

TEST_F(LockNoticesTest, ASessionsEndDropsItsLocksWithTheirNotices) {
  const NodeRange mandatory{kMandatory, 10, 20};
  ASSERT_EQ(lockFile(*a_, 0), 0);
  ASSERT_EQ(updateRanges(*a_, {mandatory}), 0);
  ASSERT_EQ(lockFile(*c_, kShared), ns_status::kAlreadyLocked);
  newPushes();

  WireWriter close;
  close.u32(a_->id());
  a_->client().send(TestbedPacket::make(testbed_type::kRegisterClient, 2, close));
  // The link's packets are handled in order: once this is answered, the close was handled.
  a_->lookup("f");
  EXPECT_EQ(newPushes(), (Pushes{{b_->id(), fileUnlocked()},
                                 {b_->id(), rangesChanged()},
                                 {a_->id(), mandatoryChanged(2, {})},
                                 {b_->id(), mandatoryChanged(2, {})}}));
  EXPECT_TRUE(model().locks(inode_).empty());
  EXPECT_EQ(lockFile(*c_, kShared), 0);
  ASSERT_TRUE(master_->sessions().find(a_->id()));
  EXPECT_TRUE(master_->sessions().find(a_->id())->closed);
}

TEST_F(LockNoticesTest, HandMadeMandatoryNoticesCarryAnything) {
  const MandatoryLocksNotice notice{inode_, 7, 2, {{0x99, {NodeRange{0x7, 500, 100}}}}};
  master_->lockNotices().pushMandatoryLocksChanged(c_->id(), notice);
  std::optional<TestbedPacket> received = c_->nextNotice();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes(), encodeMandatoryLocksChanged(notice).bytes());
}

TEST_F(LockNoticesTest, KeepsEachSessionsLastReportsAndEveryAcknowledgement) {
  LockNotices& notices = master_->lockNotices();
  EXPECT_FALSE(notices.lastFileLocksHeld(a_->id()));
  EXPECT_FALSE(notices.lastRangeLocksHeld(a_->id()));

  a_->client().send(fileReport({{3, 1}, {4, 0}}));
  a_->client().send(rangeReport({{5, {NodeRange{1, 10, 20}, NodeRange{4, 30, 40}}}, {6, {}}}));
  b_->client().send(rangeReport({}));
  a_->client().send(fileReport({{8, 0}}));
  WireWriter acknowledgement;
  acknowledgement.u32(0x0A0B0C0D).u64(0x0102030405060708);
  b_->client().send(TestbedPacket::make(4606, 0, acknowledgement));
  ASSERT_TRUE(notices.waitForReports(4, kWait));
  ASSERT_TRUE(notices.waitForAcknowledgements(1, kWait));

  EXPECT_EQ(notices.lastFileLocksHeld(a_->id()), (std::vector<ReportedFileLock>{{8, 0}}));
  EXPECT_EQ(notices.lastRangeLocksHeld(a_->id()),
            (SessionRanges{{5, {NodeRange{1, 10, 20}, NodeRange{4, 30, 40}}}, {6, {}}}));
  EXPECT_EQ(notices.lastRangeLocksHeld(b_->id()), SessionRanges{});
  EXPECT_FALSE(notices.lastFileLocksHeld(b_->id()));
  EXPECT_EQ(notices.acknowledgements(),
            (std::vector<MandatoryAcknowledgement>{{b_->id(), 0x0A0B0C0D, 0x0102030405060708}}));
  EXPECT_TRUE(master_->protocolErrors().empty());

  // A count the packet cannot hold is the client's fault.
  WireWriter lying;
  lying.u32(1000);
  c_->client().send(TestbedPacket::make(4595, 0, lying));
  EXPECT_TRUE(c_->client().waitForClose(kWait));
  EXPECT_EQ(master_->protocolErrors().size(), 1u);
}

// A session is held to its reports of held locks: a whole-file lock it no longer lists goes, and
// its range set shrinks to the bytes listed, each in the mode it was held, with the notices that
// gives the other openers; but a report made before a grant may arrive after the request, so a lock
// granted or changed after the session's report before goes only with the next report. A report
// never grants, touches no other session's locks, and one the model is not watched for only counts.
TEST_F(LockNoticesTest, AReportTakesBackWhatTheSessionNoLongerLists) {
  uint32_t other = 0;
  ASSERT_EQ(model().create(1, "g", 'f', 0644, 0, 0, other), ns_status::kOk);
  ASSERT_EQ(lockFile(*a_, 0), 0);
  ASSERT_EQ(updateRanges(*a_, {NodeRange{0, 10, 100}, NodeRange{kShared, 200, 300}}), 0);
  ASSERT_EQ(updateRanges(*b_, {NodeRange{0, 500, 600}}), 0);
  const auto all = heldOn(inode_);
  const auto report = [&](const std::vector<ReportedFileLock>& files, const SessionRanges& ranges) {
    a_->client().send(fileReport(files));
    a_->client().send(rangeReport(ranges));
    // The link's packets are handled in order: once this is answered, the reports were handled.
    a_->lookup("f");
  };
  newPushes();

  report({}, {});
  EXPECT_EQ(newPushes(), Pushes{});
  EXPECT_EQ(heldOn(inode_), all);

  // Part of the range set listed, the whole-file lock not, and a lock of another file A never held.
  report({{other, 0}}, {{inode_, {NodeRange{0, 40, 60}, NodeRange{0, 250, 400}}}, {other, {NodeRange{0, 0, 9}}}});
  EXPECT_EQ(newPushes(), (Pushes{{b_->id(), fileUnlocked()}, {b_->id(), rangesChanged()}}));
  EXPECT_EQ(heldOn(inode_), (std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>>{
                                {a_->id(), 0, 40, 60}, {a_->id(), kShared, 250, 300}, {b_->id(), 0, 500, 600}}));
  EXPECT_TRUE(heldOn(other).empty());
  EXPECT_EQ(lockFile(*b_, 0), 0);
  ASSERT_EQ(unlockFile(*b_), 0);

  // Granted again after that report: the next empty one leaves it, the one after takes it back.
  ASSERT_EQ(lockFile(*a_, kShared), 0);
  newPushes();
  report({}, {{inode_, {NodeRange{0, 40, 60}, NodeRange{0, 250, 300}}}});
  EXPECT_EQ(newPushes(), Pushes{});
  report({}, {{inode_, {NodeRange{0, 40, 60}, NodeRange{0, 250, 300}}}});
  EXPECT_EQ(newPushes(), (Pushes{{b_->id(), fileUnlocked()}}));
  EXPECT_EQ(heldOn(inode_), (std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>>{
                                {a_->id(), 0, 40, 60}, {a_->id(), kShared, 250, 300}, {b_->id(), 0, 500, 600}}));

  master_->lockNotices().watch(nullptr);
  report({}, {});
  report({}, {});
  EXPECT_EQ(heldOn(inode_).size(), 3u);
  EXPECT_EQ(master_->lockNotices().lastRangeLocksHeld(a_->id()), SessionRanges{});
}

}  // namespace

}  // namespace qar::testbed
