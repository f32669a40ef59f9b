#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "master/master_operation_channel.h"
#include "qar_common/core/locked_range.h"
#include "qar_common/core/master_messages_locks.h"

namespace qar {

// The master operations on file locks held by this session: whole-file locks, the ranges of
// record locks, the test for a conflicting range, the acknowledgement of another session's
// mandatory locks, and the lists of locks and open files a master keeps for a file.
//
// Borrows the channel, which must outlive it; owns nothing. Any thread, many at once. Throws as
// MasterClient does (master_client.h).
class MasterLockOperations {
 public:
  explicit MasterLockOperations(MasterOperationChannel& channel) : channel_(channel) {}
  MasterLockOperations(const MasterLockOperations&) = delete;
  MasterLockOperations& operator=(const MasterLockOperations&) = delete;

  void lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking);
  void unlockFile(uint32_t inode);
  void updateRangeLocks(uint32_t inode, BlockingMode blocking, const std::vector<LockedRange>& ranges);
  // Null when the range can be locked, else the conflicting range.
  std::unique_ptr<LockedRange> canLockFileRange(uint32_t inode, const LockedRange& range);
  std::vector<SessionFileLockInfo> listLocks(uint32_t inode);
  // A one-way notice, sent without waiting.
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId);
  std::vector<SessionOpenFileInfo> listOpenFiles(uint32_t inode);

 private:
  MasterOperationChannel& channel_;
};

}  // namespace qar
