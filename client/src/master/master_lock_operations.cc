/*
 * Turns lock calls into requests to the master and its replies into results. An operation that
 * expects an answer builds its request with a placeholder message ID, passes it to exchange() with
 * the reply type it accepts, and lets the channel's decoder check the status or read the data.
 * Each runs inside wrapMasterOperation() under its own name. The object keeps no record of the
 * locks taken.
 */
#include "master/master_lock_operations.h"

namespace qar {

void MasterLockOperations::lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking) {
  // The two bits combine: a shared, non-blocking request sends 3, while a blocking one in another
  // mode sends 0.
  uint32_t lockFlags = 0;
  if (mode == FileLockMode::kShared) {
    lockFlags |= 0x1;
  }
  if (blocking == BlockingMode::kNonBlocking) {
    lockFlags |= 0x2;
  }
  wrapMasterOperation("lockFile", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::lockFile::build(kMessageIdPlaceholder, inode, lockFlags), matocl::lockFile::kType);
    channel_.decoder(reply).expectOk<matocl::lockFile>();
  });
}

void MasterLockOperations::unlockFile(uint32_t inode) {
  wrapMasterOperation("unlockFile", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::unlockFile::build(kMessageIdPlaceholder, inode), matocl::unlockFile::kType);
    channel_.decoder(reply).expectOk<matocl::unlockFile>();
  });
}

void MasterLockOperations::updateRangeLocks(uint32_t inode, BlockingMode blocking,
                                            const std::vector<LockedRange>& ranges) {
  // Non-blocking is 1 here, unlike the 0x2 that lockFile() uses, so the two flag words must not be
  // shared.
  const uint32_t requestFlags = blocking == BlockingMode::kNonBlocking ? 1 : 0;
  wrapMasterOperation("updateRangeLocks", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::updateRangeLocks::build(kMessageIdPlaceholder, inode, requestFlags, ranges),
                          matocl::updateRangeLocks::kType);
    channel_.decoder(reply).expectOk<matocl::updateRangeLocks>();
  });
}

std::unique_ptr<LockedRange> MasterLockOperations::canLockFileRange(uint32_t inode, const LockedRange& range) {
  return wrapMasterOperation("canLockFileRange", [&]() -> std::unique_ptr<LockedRange> {
    const MasterReply reply = channel_.exchange(cltoma::canLockFileRange::build(kMessageIdPlaceholder, inode, range),
                                                matocl::canLockFileRange::kType);
    const MasterReplyDecoder replyDecoder = channel_.decoder(reply);
    // A version 0 reply holds just a status: success means no conflict and gives null, and an
    // error status throws. Other versions carry the conflicting range.
    if (replyDecoder.version() == 0) {
      replyDecoder.expectOk<matocl::canLockFileRange>();
      return nullptr;
    }
    return replyDecoder.dataOnly([&] {
      uint32_t messageId = 0;
      auto conflict = std::make_unique<LockedRange>();
      matocl::canLockFileRange::deserialize(reply.packet, messageId, *conflict);
      return conflict;
    });
  });
}

std::vector<SessionFileLockInfo> MasterLockOperations::listLocks(uint32_t inode) {
  return wrapMasterOperation("listLocks", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::listLocks::build(kMessageIdPlaceholder, inode), matocl::listLocks::kType);
    return channel_.decoder(reply).statusAtZero<matocl::listLocks>([&] {
      // Read only because it precedes the list in the packet; its value is not used.
      uint32_t messageId = 0;
      std::vector<SessionFileLockInfo> locks;
      matocl::listLocks::deserialize(reply.packet, messageId, locks);
      return locks;
    });
  });
}

void MasterLockOperations::acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) {
  // No reply is awaited, so a normal return does not show that the master has processed the
  // notice.
  wrapMasterOperation("acknowledgeRemoteMandatoryLocks",
                      [&] { channel_.send(cltoma::acknowledgeRemoteMandatoryLocks::build(inode, changeId)); });
}

std::vector<SessionOpenFileInfo> MasterLockOperations::listOpenFiles(uint32_t inode) {
  return wrapMasterOperation("listOpenFiles", [&] {
    const MasterReply reply =
        channel_.exchange(cltoma::listOpenFiles::build(kMessageIdPlaceholder, inode), matocl::listOpenFiles::kType);
    // Decoded in the same way as the reply in listLocks().
    return channel_.decoder(reply).statusAtZero<matocl::listOpenFiles>([&] {
      uint32_t messageId = 0;
      std::vector<SessionOpenFileInfo> files;
      matocl::listOpenFiles::deserialize(reply.packet, messageId, files);
      return files;
    });
  });
}

}  // namespace qar
