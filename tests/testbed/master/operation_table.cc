#include "testbed/master/operation_table.h"

#include <algorithm>

namespace qar::testbed {

namespace {

std::vector<uint32_t> sortedOperationTypes() {
  std::vector<uint32_t> types = {
      402,  1541, 428,  404,  4407, 4554, 4556, 468,  4570, 4572, 4590, 4593, 4576, 4578, 410,
      430,  4430, 4600, 4602, 412,  414,  426,  1416, 1418, 424,  4428, 4424, 420,  4426, 422,
      4420, 4422, 1531, 1533, 1535, 4622, 4620, 1432, 4636, 1434, 1436, 1464, 1497, 478,  480,
      4484, 4596, 4598, 4638, 4640, 4624, 4626, 4628, 4630, 4632, 4634, 1529};
  std::sort(types.begin(), types.end());
  return types;
}

}  // namespace

OperationTable::OperationTable() = default;

void OperationTable::set(uint32_t requestType, OperationHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[requestType] = std::move(handler);
}

void OperationTable::remove(uint32_t requestType) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(requestType);
}

void OperationTable::setDefaultStatus(uint8_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultStatus_ = status;
}

const std::vector<uint32_t>& OperationTable::operationRequestTypes() {
  static const std::vector<uint32_t> types = sortedOperationTypes();
  return types;
}

bool OperationTable::isOperationRequest(uint32_t type) {
  const std::vector<uint32_t>& types = operationRequestTypes();
  return std::binary_search(types.begin(), types.end(), type);
}

bool OperationTable::answer(const OperationRequest& request,
                            std::vector<TestbedPacket>& replies) const {
  OperationHandler handler;
  uint8_t status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(request.packet.type);
    if (it != handlers_.end()) handler = it->second;
    status = defaultStatus_;
  }
  if (handler) {
    replies = handler(request);
    return true;
  }
  if (!isOperationRequest(request.packet.type)) return false;
  replies.push_back(TestbedPacket::statusReply(request.packet.type, request.messageId, status));
  return true;
}

void describeOperationRequest(RequestView& view) {
  try {
    WireReader in = view.packet.fields();
    in.u32();  // message id
    switch (view.packet.type) {
      case 402:   // fsStats
      case 1529:  // iolimit
      case 1541:  // getQuota
      case 4634:  // getObjectStorageLinkAccess
        return;
      case 1432:  // readChunk
      case 1434:  // writeChunk
        view.inode = in.u32();
        view.chunkIndex = in.u32();
        return;
      case 1436:  // writeChunkEnd
        view.chunkId = in.u64();
        in.u32();  // lock id
        view.inode = in.u32();
        return;
      default:
        // Every other operation names its inode (or the parent directory) first.
        view.inode = in.u32();
        return;
    }
  } catch (const WireFormatError&) {
    // Too short to carry the field: the rule cannot match on it.
  }
}

}  // namespace qar::testbed
