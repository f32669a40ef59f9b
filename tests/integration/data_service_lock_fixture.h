// Two sessions (two MasterClient + DataService pairs) on one test master, for the data service's
// locks: the first is the fixture's client_ and service_, the second other_ on otherClient_.
#ifndef QAR_TESTS_INTEGRATION_DATA_SERVICE_LOCK_FIXTURE_H_
#define QAR_TESTS_INTEGRATION_DATA_SERVICE_LOCK_FIXTURE_H_

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "integration/data_service_fixture.h"
#include "integration/data_service_test_peer.h"
#include "integration/lock_service_test_peer.h"
#include "qar_common/core/deadline_test_util.h"
#include "testbed/master/operation_table.h"

namespace qar {
namespace data_service_test {

namespace op = testbed::op;

constexpr FileLockMode kShared = FileLockMode::kShared;
constexpr FileLockMode kExclusive = FileLockMode::kExclusive;
constexpr BlockingMode kBlocking = BlockingMode::kBlocking;
constexpr BlockingMode kNonBlocking = BlockingMode::kNonBlocking;
constexpr MandatoryMode kAdvisory = MandatoryMode::kAdvisory;

constexpr uint32_t kLockFileType = 4570;
constexpr uint32_t kUnlockFileType = 4572;
constexpr uint32_t kFileLocksHeldType = 4575;
constexpr uint32_t kUpdateRangeLocksType = 4590;
constexpr uint32_t kCanLockFileRangeType = 4593;
constexpr uint32_t kRangeLocksHeldType = 4595;
constexpr uint32_t kAcknowledgeType = 4606;

// A range as a 4590 or 4595 carries it.
struct SentRange {
  uint32_t flags = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SentRange&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SentRange& r) {
  return out << "{" << r.flags << ", " << r.start << ", " << r.end << "}";
}

// Runs `f` on a thread of its own; the test waits for it with a deadline. The call uses the
// services the test destroys later, so it must be over when the Background goes, even after a failed
// assertion: the destructor then runs `end` (what ends the call, say a clock past the lock limit) and
// waits once more; a call that still runs ends the process rather than the test hanging or the call
// outliving its service.
class Background {
 public:
  explicit Background(std::function<void()> f, std::function<void()> end = {})
      : future_(std::async(std::launch::async, std::move(f))), end_(std::move(end)) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (!future_.valid() || finishes(std::chrono::milliseconds::zero())) return;
    if (end_) end_();
    if (finishes(test_deadline::kPatience)) return;
    ADD_FAILURE() << "the background call did not end; its service cannot go while it runs";
    std::abort();
  }
  bool finishes(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  // Rethrows what the function threw.
  void get() { future_.get(); }
  // The status of the QarError the function threw.
  QarStatus status() {
    if (!finishes()) {
      ADD_FAILURE() << "still running";
      return QarStatus::kIoError;
    }
    return statusThrownBy([&] { future_.get(); });
  }

 private:
  std::future<void> future_;
  std::function<void()> end_;
};

class DataServiceLockFixture : public DataServiceFixture {
 protected:
  void TearDown() override {
    other_.reset();
    DataServiceFixture::TearDown();
  }

  // Lock waits are long enough never to run out unless a test shortens them; nothing reports held
  // locks unless a test asks for it.
  static DataService::Options lockOptions() {
    DataService::Options o = serviceOptions();
    o.fileLockTimeout = 20s;
    o.locksHeldInterval = std::chrono::hours(1);
    return o;
  }

  // Both sessions' services with the same options.
  // The master tells the other openers when locks go, as a master does.
  void makeSessions(const DataService::Options& o = lockOptions()) {
    master_->lockNotices().watch(std::shared_ptr<testbed::TestNamespace>(handlers_, &ns()));
    makeService(o);
    otherClient_ = &connect();
    other_ = std::make_unique<DataService>(*otherClient_, otherReplayLog_, LockSemantics::kPosix, otherEnvironment_, o);
  }

  uint64_t open(DataService& service, uint32_t inode, const std::string& path = "/f") {
    return service.open(kCaller, inode, path, 3, SharingInfo()).descriptor;
  }

  // The file "f", opened once in each session (after makeSessions).
  struct FileOpenInBoth {
    uint32_t inode;
    uint64_t mine;    // through service_
    uint64_t theirs;  // through other_
  };
  FileOpenInBoth openFileInBothSessions() {
    const uint32_t inode = createFile("f");
    return {inode, open(*service_, inode), open(*other_, inode)};
  }

  // Whether some lock of the service is pending through the descriptor's path, and how many are.
  static size_t pendingLocks(DataService& service) {
    size_t n = 0;
    for (const LocksSpecialFileEntry& e : service.lockSpecialFileEntries()) n += e.status == LockStatus::kPending;
    return n;
  }

  // Waits, at most 10 s, until `condition` holds, looking again whenever the service's lock state
  // changes (a request starts or stops waiting, mandatory locks arrive).
  static bool lockStateBecomes(DataService& service, const std::function<bool()>& condition) {
    return LockServiceTestPeer(DataServiceImplementationTestPeer::implementation(service).lockService()).waitForChange(condition, 10s);
  }
  // Waits until exactly `n` locks of the service are pending.
  static bool pendingLocksBecome(DataService& service, size_t n) {
    return lockStateBecomes(service, [&] { return pendingLocks(service) == n; });
  }
  // Waits, at most 10 s, until the service's queued acknowledgements are `queued`.
  static bool queuedAcknowledgementsBecome(DataService& service,
                                           const std::map<uint32_t, std::vector<uint64_t>>& queued) {
    return LockServiceTestPeer(DataServiceImplementationTestPeer::implementation(service).lockService()).waitForQueuedAcknowledgements([&](const std::map<uint32_t, std::vector<uint64_t>>& now) { return now == queued; }, 10s);
  }
  // Waits, at most 10 s, until `condition` holds, looking again at each lock report or
  // acknowledgement the master receives.
  bool masterNoticesBecome(const std::function<bool()>& condition) {
    return master_->lockNotices().waitUntil(condition, 10s);
  }

  // The lock requests (4570 and 4572) in the order the master got them.
  std::vector<uint32_t> bsdTraffic() const {
    std::vector<uint32_t> types;
    for (const testbed::LoggedPacket& p : master_->log().all()) {
      if (p.packet.type == kLockFileType || p.packet.type == kUnlockFileType) types.push_back(p.packet.type);
    }
    return types;
  }

  // The inode and ranges of every 4590, in order.
  std::vector<std::pair<uint32_t, std::vector<SentRange>>> rangeUpdates() const {
    std::vector<std::pair<uint32_t, std::vector<SentRange>>> out;
    for (const testbed::LoggedPacket& p : master_->log().ofType(kUpdateRangeLocksType)) {
      testbed::WireReader in = p.packet.fields();
      in.u32();  // message id
      const uint32_t inode = in.u32();
      in.u32();  // flags
      std::vector<SentRange> ranges(in.u32());
      for (SentRange& r : ranges) r = SentRange{in.u32(), in.u64(), in.u64()};
      out.emplace_back(inode, ranges);
    }
    return out;
  }

  // The ranges of the last 4590.
  std::vector<SentRange> lastRangeSet() const {
    auto updates = rangeUpdates();
    if (updates.empty()) {
      ADD_FAILURE() << "no 4590";
      return {};
    }
    return updates.back().second;
  }

  MasterClient* otherClient_ = nullptr;
  ReplayLog otherReplayLog_;
  // The other client's chunkserver connections (as a second client in the process has), pools and
  // environment: two clients share none of them.
  transport_test::TestChunkserverConnections otherConnections_{10, 500};
  read_test::TestReadResources otherResources_{otherConnections_.connections};
  DataEnvironment otherEnvironment_{otherConnections_.connections, &otherResources_.checkReadCrc, realClock()};
  std::unique_ptr<DataService> other_;
};

}  // namespace data_service_test
}  // namespace qar

#endif  // QAR_TESTS_INTEGRATION_DATA_SERVICE_LOCK_FIXTURE_H_
