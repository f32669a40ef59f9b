/*
 * Picks the answer to an operation request: a handler set for its type comes first, then a canned
 * status for known types, and otherwise the caller learns that nothing was answered. The handler
 * map and the default status share one mutex, while the list of known types is built once and then
 * only read. Separately, describeOperationRequest extracts the ids that fault rules match on,
 * without consulting the table.
 */
#include "testbed/master/operation_table.h"

#include <algorithm>

namespace qar::testbed {

namespace {

std::vector<uint32_t> sortedOperationTypes() {
  std::vector<uint32_t> types = {
      op::kFsStats, op::kGetQuota, op::kGetDir, op::kAccess, op::kLookupPath, op::kSubscribe,
      op::kUnsubscribe, op::kMakeSnapshot, op::kLockFile, op::kUnlockFile, op::kUpdateRangeLocks,
      op::kCanLockFileRange, op::kListLocks, op::kListOpenFiles, op::kSetattr, op::kOpen, op::kSharingOpen,
      op::kRelease, op::kUpdateAccess, op::kReadlink, op::kSymlink, op::kLink, op::kMknod, op::kMkdir,
      op::kRenameLegacy, op::kRename, op::kUnlink, op::kUnlinkLegacy, op::kRmdir, op::kRmdirLegacy,
      op::kCanUnlink, op::kCanRmdir, op::kSetAcl, op::kGetAcl, op::kDeleteAcl, op::kGetPermissions,
      op::kSetPermissions, op::kReadChunk, op::kReadObject, op::kWriteChunk, op::kWriteChunkEnd,
      op::kTruncate, op::kTruncateEnd, op::kGetxattr, op::kSetxattr, op::kExchangeData,
      op::kSubtreeSetSpecialIds, op::kSubtreeGetSpecialIds, op::kSubtreeSetFlags, op::kSubtreeGetFlags,
      op::kCreateObjectStorageLink, op::kGetObjectStorageLink, op::kDeleteObjectStorageLink,
      op::kFindObjectStorageLinks, op::kMakeObjectStorageStub, op::kGetObjectStorageLinkAccess, op::kIolimit,
      op::kEcho};
  // The list above is grouped by subject, not by number; isOperationRequest's binary search needs
  // it ascending.
  std::sort(types.begin(), types.end());
  return types;
}

}  // namespace

OperationTable::OperationTable() = default;

void OperationTable::set(uint32_t requestType, OperationHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request already being answered keeps its own copy of the old handler, so replacing one is
  // possible while it runs.
  handlers_[requestType] = std::move(handler);
}

void OperationTable::remove(uint32_t requestType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The type falls back to the canned status if it is a known one, otherwise to no answer.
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
  // The handler is copied out and called after the lock is released. Calling it under the lock
  // would deadlock as soon as it used set or remove on this table, and would make all connections
  // wait for it.
  OperationHandler handler;
  uint8_t status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(request.packet.type);
    if (it != handlers_.end()) handler = it->second;
    status = defaultStatus_;
  }
  // An empty function stored for a type counts as no handler.
  if (handler) {
    replies = handler(request);
    // True means handled, not answered: a handler that holds a request back returns no packets and
    // still ends here.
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
      // These do not lead with an inode. An iolimit request starts with a uid and a link access
      // request with a string, so reading on would give rules a false inode to match.
      case op::kFsStats:
      case op::kIolimit:
      case op::kGetQuota:
      case op::kGetObjectStorageLinkAccess:
        return;
      case op::kReadChunk:
      case op::kWriteChunk:
        view.inode = in.u32();
        view.chunkIndex = in.u32();
        return;
      // The inode comes third here, so the 64-bit chunk id and the lock id must be consumed first.
      case op::kWriteChunkEnd:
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
