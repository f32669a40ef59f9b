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

// What a handler is given about one request.
struct OperationRequest {
  uint64_t connectionId = 0;
  uint32_t sessionId = 0;  // session registered or reclaimed on the link; 0 when none
  uint32_t messageId = 0;
  const TestbedPacket& packet;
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
