// The test master's side of lock traffic that is not request and reply: the notices it pushes when
// locks change (4574, 4592, 4605), and the one-way packets clients send about locks (the held-lock
// reports 4575 and 4595, the mandatory-lock acknowledgements 4606).
#ifndef QAR_TESTS_TESTBED_MASTER_LOCK_NOTICES_H_
#define QAR_TESTS_TESTBED_MASTER_LOCK_NOTICES_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qar_common/core/change_count.h"
#include "testbed/engine/testbed_packet.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {

namespace lock_packet {
constexpr uint32_t kFileUnlocked = 4574;
constexpr uint32_t kFileLocksHeld = 4575;
constexpr uint32_t kRangeLocksChanged = 4592;
constexpr uint32_t kRangeLocksHeld = 4595;
constexpr uint32_t kMandatoryLocksChanged = 4605;
constexpr uint32_t kMandatoryLocksAcknowledged = 4606;
}  // namespace lock_packet

using SessionRanges = std::map<uint32_t, std::vector<NodeRange>>;

// The fields of one 4605. A hand-made one may carry anything the wire can: any map, ranges with
// start > end, any mode byte, a change id the model never gave.
struct MandatoryLocksNotice {
  uint32_t inode = 0;
  uint64_t changeId = 0;
  uint8_t confirmationMode = 1;
  SessionRanges locks;
  bool operator==(const MandatoryLocksNotice&) const = default;
};

TestbedPacket encodeFileUnlocked(uint32_t inode);
TestbedPacket encodeRangeLocksChanged(uint32_t inode);
TestbedPacket encodeMandatoryLocksChanged(const MandatoryLocksNotice& notice);

// One whole-file lock of a 4575 report.
struct ReportedFileLock {
  uint32_t inode = 0;
  uint8_t mode = 0;  // 0 exclusive, 1 shared
  bool operator==(const ReportedFileLock&) const = default;
};

struct MandatoryAcknowledgement {
  uint32_t sessionId = 0;
  uint32_t inode = 0;
  uint64_t changeId = 0;
  bool operator==(const MandatoryAcknowledgement&) const = default;
};

struct LockNoticeOptions {
  // The ConfirmationMode of the 4605s made from the model's changes (1: acknowledgement wanted).
  uint8_t confirmationMode = 1;
};

// Owns the reports and acknowledgements received and the link to a watched model. Pushes go out
// through the function it is given (session id, packet), in the order the model changed. Any thread
// may call any member; received() throws WireFormatError for a malformed packet, nothing else throws
// except std::bad_alloc.
class LockNotices {
 public:
  using Push = std::function<void(uint32_t sessionId, TestbedPacket packet)>;

  explicit LockNotices(Push push);
  ~LockNotices();
  LockNotices(const LockNotices&) = delete;
  LockNotices& operator=(const LockNotices&) = delete;

  // Turns the lock events of `model` into notices from now on (replacing a model watched before;
  // null stops watching).
  void watch(std::shared_ptr<TestNamespace> model);
  // The watched model's session ended: its locks go, with the notices that gives.
  void sessionEnded(uint32_t sessionId);

  LockNoticeOptions options() const;
  void setOptions(const LockNoticeOptions& options);

  // A hand-made 4605 to one session, or to every session with a link (ChangeNotifier::kAllSessions).
  void pushMandatoryLocksChanged(uint32_t sessionId, const MandatoryLocksNotice& notice);

  // Whether the type is one of the client's one-way lock packets, and taking one in. A report of
  // held locks goes to the watched model first, which takes back what the session no longer lists
  // (TestNamespace::fileLocksReported), and is then kept.
  static bool isClientLockPacket(uint32_t type);
  void received(uint32_t sessionId, const TestbedPacket& packet);

  // The last report of each kind from a session; none before its first.
  std::optional<std::vector<ReportedFileLock>> lastFileLocksHeld(uint32_t sessionId) const;
  std::optional<SessionRanges> lastRangeLocksHeld(uint32_t sessionId) const;  // inode -> ranges
  size_t reportsReceived() const;
  // Every 4606, in order of arrival.
  std::vector<MandatoryAcknowledgement> acknowledgements() const;
  // Wait in real time until the counts reach `n`; return whether they did.
  bool waitForAcknowledgements(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForReports(size_t n, std::chrono::milliseconds timeout) const;
  // Waits in real time until `condition` holds, looking again after each report or acknowledgement
  // received; returns whether it held. `condition` runs without the lock and may call the getters.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

 private:
  void changed(const LockEvent& event);
  std::shared_ptr<TestNamespace> watched() const;

  const Push push_;

  mutable std::mutex mutex_;  // guards the fields below
  mutable std::condition_variable arrived_;
  LockNoticeOptions options_;
  std::map<uint32_t, std::vector<ReportedFileLock>> fileLocksHeld_;
  std::map<uint32_t, SessionRanges> rangeLocksHeld_;
  size_t reports_ = 0;
  std::vector<MandatoryAcknowledgement> acknowledgements_;
  mutable ChangeCount received_;  // with mutex_: one note per report or acknowledgement

  // The model watched and the listener's id in it; changed only by watch().
  mutable std::mutex watchMutex_;
  std::shared_ptr<TestNamespace> model_;
  uint64_t listenerId_ = 0;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_LOCK_NOTICES_H_
