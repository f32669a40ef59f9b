// The table that answers operation requests (message id in the first field, reply type =
// request type + 1): a canned status reply by default, replaced per type by handlers such as an
// in-memory namespace.
#ifndef QAR_TESTS_TESTBED_MASTER_OPERATION_TABLE_H_
#define QAR_TESTS_TESTBED_MASTER_OPERATION_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "testbed/engine/fault_script.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// Request types of the master operations (the reply type is one more).
namespace op {
constexpr uint32_t kFsStats = 402;
constexpr uint32_t kAccess = 404;
constexpr uint32_t kSetattr = 410;
constexpr uint32_t kReadlink = 412;
constexpr uint32_t kSymlink = 414;
constexpr uint32_t kUnlinkLegacy = 420;
constexpr uint32_t kRmdirLegacy = 422;
constexpr uint32_t kRenameLegacy = 424;
constexpr uint32_t kLink = 426;
constexpr uint32_t kGetDir = 428;
constexpr uint32_t kOpen = 430;
constexpr uint32_t kMakeSnapshot = 468;
constexpr uint32_t kGetxattr = 478;
constexpr uint32_t kSetxattr = 480;
constexpr uint32_t kMknod = 1416;
constexpr uint32_t kMkdir = 1418;
constexpr uint32_t kReadChunk = 1432;
constexpr uint32_t kWriteChunk = 1434;
constexpr uint32_t kWriteChunkEnd = 1436;
constexpr uint32_t kTruncate = 1464;
constexpr uint32_t kTruncateEnd = 1497;
constexpr uint32_t kIolimit = 1529;
constexpr uint32_t kSetAcl = 1531;
constexpr uint32_t kGetAcl = 1533;
constexpr uint32_t kDeleteAcl = 1535;
constexpr uint32_t kGetQuota = 1541;
constexpr uint32_t kLookupPath = 4407;
constexpr uint32_t kCanUnlink = 4420;
constexpr uint32_t kCanRmdir = 4422;
constexpr uint32_t kUnlink = 4424;
constexpr uint32_t kRmdir = 4426;
constexpr uint32_t kRename = 4428;
constexpr uint32_t kSharingOpen = 4430;
constexpr uint32_t kExchangeData = 4484;
constexpr uint32_t kSubscribe = 4554;
constexpr uint32_t kUnsubscribe = 4556;
constexpr uint32_t kLockFile = 4570;
constexpr uint32_t kUnlockFile = 4572;
constexpr uint32_t kListLocks = 4576;
constexpr uint32_t kListOpenFiles = 4578;
constexpr uint32_t kUpdateRangeLocks = 4590;
constexpr uint32_t kCanLockFileRange = 4593;
constexpr uint32_t kSubtreeSetSpecialIds = 4596;
constexpr uint32_t kSubtreeGetSpecialIds = 4598;
constexpr uint32_t kRelease = 4600;
constexpr uint32_t kUpdateAccess = 4602;
constexpr uint32_t kSetPermissions = 4620;
constexpr uint32_t kGetPermissions = 4622;
constexpr uint32_t kCreateObjectStorageLink = 4624;
constexpr uint32_t kGetObjectStorageLink = 4626;
constexpr uint32_t kDeleteObjectStorageLink = 4628;
constexpr uint32_t kFindObjectStorageLinks = 4630;
constexpr uint32_t kMakeObjectStorageStub = 4632;
constexpr uint32_t kGetObjectStorageLinkAccess = 4634;
constexpr uint32_t kReadObject = 4636;
constexpr uint32_t kSubtreeSetFlags = 4638;
constexpr uint32_t kSubtreeGetFlags = 4640;
// No master operation has this type: the metadata handlers answer it with type + 1 carrying the
// request's message id and body unchanged, for tests of packets a client forwards unread.
constexpr uint32_t kEcho = 4700;
}  // namespace op

// What a handler is given about one request.
struct OperationRequest {
  uint64_t connectionId = 0;
  uint32_t sessionId = 0;  // session registered or reclaimed on the link; 0 when none
  uint32_t messageId = 0;
  const TestbedPacket& packet;
  uint16_t serverPort = 0;  // the answering server's port: with connectionId, names the link
};

// Returns the packets to send back, in order (usually one reply; none answers nothing). A handler
// may throw WireFormatError for a malformed request: the server records a protocol error and
// closes the link.
using OperationHandler = std::function<std::vector<TestbedPacket>(const OperationRequest&)>;

// Owns the handlers. Thread-safe: handlers may be set while the server runs; a handler runs
// without the table's lock held, so it may use the table. Never throws except std::bad_alloc.
class OperationTable {
 public:
  OperationTable();

  void set(uint32_t requestType, OperationHandler handler);
  void remove(uint32_t requestType);
  // The status that the canned reply of a type without its own handler carries (default 0).
  void setDefaultStatus(uint8_t status);

  // True for the request types of the master operations the client sends.
  static bool isOperationRequest(uint32_t type);
  // The types isOperationRequest accepts, in ascending order.
  static const std::vector<uint32_t>& operationRequestTypes();

  // Answers one request: its handler, else the canned status reply for a known operation, else
  // nothing (false).
  bool answer(const OperationRequest& request, std::vector<TestbedPacket>& replies) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, OperationHandler> handlers_;
  uint8_t defaultStatus_ = 0;
};

// Fills the inode, chunk index and chunk id of an operation request (those it carries) for fault
// rules to match on. Leaves the fields of a short request empty; never throws.
void describeOperationRequest(RequestView& view);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_OPERATION_TABLE_H_
