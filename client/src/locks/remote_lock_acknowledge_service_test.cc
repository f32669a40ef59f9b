/*
 * Drives the acknowledgement queue against a scripted host and checks which inodes are cleared,
 * which change ids are acknowledged and what stays queued. The parameterised cases weigh one lock
 * map against one set of running operations. The fixture tests queue requests, call threadRoutine
 * by hand and compare the host's call log, which takeCalls empties, so a comparison covers just
 * what happened since the previous one. Only the last test starts the service's thread, and it
 * therefore waits on the host's condition variable before it compares.
 */
#include "locks/remote_lock_acknowledge_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"

namespace qar {
namespace {

using Operation = RemoteLockAcknowledgeService::Operation;
using Request = RemoteLockAcknowledgeService::Request;

// Measured in real time, not on the service's clock, so a wake-up that never comes ends in a
// failed assertion instead of a hang.
constexpr std::chrono::seconds kDeadline{10};
const std::string kMaster = "master-a";

LockedRange mandatory(uint64_t start, uint64_t end, FileLockMode mode) {
  return LockedRange(start, end, mode, LockSemantics::kPosix, MandatoryMode::kMandatory);
}
LockedRange advisory(uint64_t start, uint64_t end, FileLockMode mode) {
  return LockedRange(start, end, mode, LockSemantics::kPosix, MandatoryMode::kAdvisory);
}
// A range as a master may send it, start past end included.
LockedRange received(uint64_t start, uint64_t end, uint32_t flags) {
  LockedRange range;
  range.start = start;
  // The fields are set one by one so that start and end arrive exactly as given, for example 500
  // and 10.
  range.end = end;
  range.flags = flags;
  return range;
}

// Records what the service does; scripted operations and failures per inode.
class FakeHost : public RemoteLockAcknowledgeService::Host {
 public:
  std::string masterUuid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return uuid_;
  }
  std::optional<std::vector<Operation>> operationsInProgress(uint32_t inode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the inode is not open, so a test can tell that the service examined a
    // request although no call was recorded.
    ++looks_[inode];
    // One condition variable serves both waitForCalls and waitForLooks; each rechecks its own
    // predicate, so a wake-up meant for the other does no harm.
    acknowledged_.notify_all();
    auto it = open_.find(inode);
    // An inode never passed to setOperations counts as not open, while one set to an empty list is
    // open with nothing running.
    if (it == open_.end()) return std::nullopt;
    return it->second;
  }
  void clearBackgroundOperations(uint32_t inode) override {
    std::function<void()> failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the scripted failure runs, so a clear that fails still shows up in the
      // log.
      calls_.push_back("clear " + std::to_string(inode));
      // The exchange makes a scripted failure strike once. For an inode without a script,
      // operator[] inserts an empty function and nothing is thrown below.
      failure = std::exchange(clearFailures_[inode], nullptr);
    }
    // Runs after mutex_ is released, so a scripted function could use the host without locking the
    // mutex twice.
    if (failure) failure();
  }
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Thrown before the push, so a failed acknowledgement leaves no "ack" entry. The flag is not
    // tied to an inode: it hits whichever acknowledgement comes next.
    if (std::exchange(failAcknowledgement_, false)) throw Exception("connection lost");
    calls_.push_back("ack " + std::to_string(inode) + " " + std::to_string(changeId));
    acknowledged_.notify_all();
  }

  void setUuid(std::string uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    uuid_ = std::move(uuid);
  }
  void setOperations(uint32_t inode, std::vector<Operation> operations) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_[inode] = std::move(operations);
  }
  void failNextClear(uint32_t inode, std::function<void()> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearFailures_[inode] = std::move(failure);
  }
  void failNextAcknowledgement() {
    std::lock_guard<std::mutex> lock(mutex_);
    failAcknowledgement_ = true;
  }
  // The calls since the last look.
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  bool waitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts the calls since the last takeCalls; a clear and its acknowledgement make 2. Returns
    // false once the deadline passes.
    return acknowledged_.wait_for(lock, kDeadline, [&] { return calls_.size() >= n; });
  }
  // Until the service looked at the inode's operations `n` times in all.
  bool waitForLooks(uint32_t inode, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // looks_ is never reset, so `n` counts from the host's construction, unlike the count in
    // waitForCalls.
    return acknowledged_.wait_for(lock, kDeadline, [&] { return looks_[inode] >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable acknowledged_;
  std::string uuid_ = kMaster;
  std::map<uint32_t, std::vector<Operation>> open_;
  std::map<uint32_t, std::function<void()>> clearFailures_;
  bool failAcknowledgement_ = false;
  std::vector<std::string> calls_;
  std::map<uint32_t, int> looks_;
};

// Leaves the thread off, so that a run happens only when the test calls threadRoutine and the
// outcome does not depend on timing.
RemoteLockAcknowledgeService::Options manualOptions(bool obey = true, bool synchronize = true) {
  RemoteLockAcknowledgeService::Options options;
  options.obeyMandatoryRangeLocks = obey;
  options.synchronizeFilesWithLockedRange = synchronize;
  options.startThread = false;
  return options;
}

struct ConflictCase {
  const char* name;
  MandatoryLocksBySession locks;
  std::optional<std::vector<Operation>> operations;  // none: not open here
  bool acknowledgeable;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in a
// failure instead of a dump of the object's bytes.
void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }

class CanAcknowledgeLocksTest : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(CanAcknowledgeLocksTest, WeighsTheOperationsInProgress) {
  const ConflictCase& c = GetParam();
  FakeHost host;
  // Skipping the call is what makes inode 5 "not open here": the fake then answers nullopt.
  if (c.operations) host.setOperations(5, *c.operations);
  RemoteLockAcknowledgeService service(host, manualOptions());
  EXPECT_EQ(service.canAcknowledgeLocks(Request{5, kMaster, 1, c.locks}), c.acknowledgeable);
}

constexpr FileLockMode kSh = FileLockMode::kShared;
constexpr FileLockMode kEx = FileLockMode::kExclusive;
const Operation kRead50To60{50, 60, false};
// The two writes probe the edge of a range from 0 to 100. This one takes in its last byte and
// conflicts; the next starts at 100, just past the range, and does not.
const Operation kWrite99To100{99, 100, true};
const Operation kWrite100To200{100, 200, true};

// A shared range holds back writes only, so the read of 50 to 60 passes under it but not under an
// exclusive one. In AnySessionCounts the range of session 1 meets nothing and that of session 9
// meets the write at 99, so a check that stopped at the first session would answer wrongly. The
// final lambda turns each case's name into the test's name, for which GoogleTest accepts no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanAcknowledgeLocksTest,
    ::testing::Values(
        ConflictCase{"NotOpenHere", {{2, {mandatory(0, 100, kEx)}}}, std::nullopt, true},
        ConflictCase{"OpenWithNothingRunning", {{2, {mandatory(0, 100, kEx)}}}, std::vector<Operation>{}, true},
        ConflictCase{"SharedOverARead", {{2, {mandatory(0, 100, kSh)}}}, std::vector{kRead50To60}, true},
        ConflictCase{"SharedOverAWrite", {{2, {mandatory(0, 100, kSh)}}}, std::vector{kWrite99To100}, false},
        ConflictCase{"ExclusiveOverARead", {{2, {mandatory(0, 100, kEx)}}}, std::vector{kRead50To60}, false},
        ConflictCase{"TouchingAWrite", {{2, {mandatory(0, 100, kEx)}}}, std::vector{kWrite100To200}, true},
        ConflictCase{"AdvisoryRangesDoNotCount", {{2, {advisory(0, 1000, kEx)}}}, std::vector{kWrite99To100}, true},
        ConflictCase{"AnySessionCounts", {{1, {mandatory(500, 600, kSh)}}, {9, {mandatory(0, 100, kSh)}}}, std::vector{kRead50To60, kWrite99To100}, false},
        ConflictCase{"StartPastEndCoversNothing", {{2, {received(500, 10, 0x4)}}}, std::vector{kWrite99To100, kRead50To60}, true},
        ConflictCase{"AnEmptyMapAlways", {}, std::vector{kWrite99To100}, true}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) { return std::string(info.param.name); });

class RemoteLockAcknowledgeServiceTest : public ::testing::Test {
 protected:
  // With the default empty lock map a request conflicts with nothing and can be acknowledged on
  // the next run.
  Request request(uint32_t inode, uint64_t changeId, MandatoryLocksBySession locks = {},
                  const std::string& uuid = kMaster) {
    return Request{inode, uuid, changeId, std::move(locks)};
  }

  // Declared before logger_, which keeps a pointer to it, so the stream is destroyed after the
  // logger.
  std::ostringstream log_;
  ScopedLogger logger_{std::make_unique<LevelAwareLogger>(&log_, LogSeverity::kDebug, TimePrecision::kSeconds)};
  FakeHost host_;
};

TEST_F(RemoteLockAcknowledgeServiceTest, AcknowledgesTheLatestConfirmableChangeOncePerInodeInOrder) {
  RemoteLockAcknowledgeService service(host_, manualOptions());
  host_.setOperations(8, {kWrite99To100});
  service.addRequest(request(8, 7, {{2, {mandatory(0, 100, kSh)}}}));  // the write in progress blocks it
  // The write at 99 lies outside 200 to 300, so change 9 can be confirmed although the earlier
  // change 7 cannot.
  service.addRequest(request(8, 9, {{2, {mandatory(200, 300, kSh)}}}));
  service.addRequest(request(3, 4));
  service.threadRoutine();
  // Inode 3 was queued last but comes first, because a run goes through the inodes in ascending
  // order.
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"clear 3", "ack 3 4", "clear 8", "ack 8 9"}));
  EXPECT_TRUE(service.queuedChangeIds().empty()) << "change 7 went with the acknowledged 9";
  service.threadRoutine();
  EXPECT_TRUE(host_.takeCalls().empty());
}

TEST_F(RemoteLockAcknowledgeServiceTest, AWaitingRequestGoesOnceTheOperationEnded) {
  RemoteLockAcknowledgeService service(host_, manualOptions());
  host_.setOperations(8, {kRead50To60});
  service.addRequest(request(8, 7, {{2, {mandatory(0, 100, kEx)}}}));
  service.threadRoutine();
  // No "clear 8" either: the cached data is left alone until the request can be acknowledged.
  EXPECT_TRUE(host_.takeCalls().empty());
  EXPECT_EQ(service.queuedChangeIds(), (std::map<uint32_t, std::vector<uint64_t>>{{8, {7}}}));

  // The inode stays open with nothing running, as after the end of its last read.
  host_.setOperations(8, {});
  service.threadRoutine();
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"clear 8", "ack 8 7"}));
  EXPECT_TRUE(service.queuedChangeIds().empty());
}

TEST_F(RemoteLockAcknowledgeServiceTest, RequestsOfAnotherMasterAreDroppedSilently) {
  RemoteLockAcknowledgeService service(host_, manualOptions());
  service.addRequest(request(8, 7));
  // The smaller id is deliberate: if change 7 of the former master still counted, the
  // acknowledgement would carry 7 instead of 6.
  service.addRequest(request(8, 6, {}, "master-b"));
  // Both requests are already queued when the master changes, so staleness has to be judged during
  // the run and not on arrival.
  host_.setUuid("master-b");
  service.threadRoutine();
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"clear 8", "ack 8 6"}));
  EXPECT_TRUE(service.queuedChangeIds().empty());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(RemoteLockAcknowledgeServiceTest, WithoutObeyingOrSynchronisingNothingIsCleared) {
  // Each pair turns off one of the two options; as either is enough to suppress the clear,
  // clearing needs both.
  for (auto [obey, synchronize] : {std::pair{false, true}, std::pair{true, false}}) {
    RemoteLockAcknowledgeService service(host_, manualOptions(obey, synchronize));
    service.addRequest(request(8, 7));
    service.threadRoutine();
    EXPECT_EQ(host_.takeCalls(), std::vector<std::string>{"ack 8 7"});
  }
}

TEST_F(RemoteLockAcknowledgeServiceTest, FailuresAreLoggedAndTriedAgainOnTheNextRun) {
  struct Case {
    const char* name;
    // Null when the clear is to succeed and the acknowledgement fails instead.
    std::function<void()> clearFailure;
    bool failAcknowledgement;
    std::vector<std::string> firstRun;
    std::string warning;
  };
  // The first two cases fail in the clear, with differently worded warnings for a QarError and for
  // another exception. The third clears successfully and fails in the send, yet the host's log
  // looks the same, since a failed send is not recorded.
  const Case cases[] = {
      {"status from the master", [] { throw QarError(kTimeout); }, false, {"clear 8"}, "[WARNING] Error while clearing background operations for inode #8: Timeout\n"},
      {"failed flush", [] { throw std::runtime_error("flush failed"); }, false, {"clear 8"}, "[WARNING] Exception while clearing background operations for inode #8: flush failed\n"},
      {"lost acknowledgement", nullptr, true, {"clear 8"}, "[WARNING] Failed to send acknowledgment for mandatory locks change for inode #8: connection lost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    RemoteLockAcknowledgeService service(host_, manualOptions());
    if (c.clearFailure) host_.failNextClear(8, c.clearFailure);
    // Strikes inode 8, because 8 is handled before 9 and so sends first.
    if (c.failAcknowledgement) host_.failNextAcknowledgement();
    service.addRequest(request(8, 7));
    service.addRequest(request(9, 1));
    service.threadRoutine();
    std::vector<std::string> expected = c.firstRun;
    expected.insert(expected.end(), {"clear 9", "ack 9 1"});
    EXPECT_EQ(host_.takeCalls(), expected) << "the other inode must not suffer";
    EXPECT_EQ(service.queuedChangeIds(), (std::map<uint32_t, std::vector<uint64_t>>{{8, {7}}}));
    const std::string text = log_.str();
    // What precedes the severity varies from run to run, so the comparison starts at the bracket,
    // one past the space. It runs to the end of the log, which also shows that no second message
    // followed.
    const size_t severity = text.find(" [WARNING]");
    ASSERT_NE(severity, std::string::npos) << text;
    EXPECT_EQ(text.substr(severity + 1), c.warning);

    // The scripted failure is used up, so this run succeeds. It clears inode 8 again even where
    // only the acknowledgement had failed.
    service.threadRoutine();
    EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"clear 8", "ack 8 7"}));
    EXPECT_TRUE(service.queuedChangeIds().empty());
  }
}

// The thread runs at once when a request arrives or an operation ends, not at the end of its period:
// the manual clock never moves here.
TEST_F(RemoteLockAcknowledgeServiceTest, TheThreadIsWokenByRequestsAndEndedOperations) {
  // Declared before the service, which measures its period on it and must be destroyed first.
  ManualClock clock;
  RemoteLockAcknowledgeService::Options options = manualOptions();
  options.startThread = true;
  options.clock = &clock;
  host_.setOperations(8, {kWrite99To100});
  RemoteLockAcknowledgeService service(host_, options);
  service.addRequest(request(4, 2));
  ASSERT_TRUE(host_.waitForCalls(2));
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"clear 4", "ack 4 2"}));

  service.addRequest(request(8, 3, {{1, {mandatory(0, 100, kSh)}}}));
  // Without this wait an empty call log could merely mean that the thread had not yet reached the
  // request.
  ASSERT_TRUE(host_.waitForLooks(8, 1));
  EXPECT_TRUE(host_.takeCalls().empty()) << "the write in progress holds the acknowledgement back";
  host_.setOperations(8, {});
  // Changing the fake's operations wakes nobody; this call stands for the notice given when a read
  // or write ends.
  service.wakeUpIfRequestsQueued();
  ASSERT_TRUE(host_.waitForCalls(2));
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"clear 8", "ack 8 3"}));
}

}  // namespace
}  // namespace qar
