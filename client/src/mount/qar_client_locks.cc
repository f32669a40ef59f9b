// QarClient: BSD and POSIX range locks.
#include <fcntl.h>
#include <sys/file.h>

#include <optional>
#include <string>
#include <vector>

#include "mount/qar_client.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/qar_status.h"

namespace qar {

bool QarClient::flock(const Caller& caller, const std::string& path, uint64_t descriptor, int operation) {
  const BlockingMode blocking = (operation & LOCK_NB) ? BlockingMode::kNonBlocking : BlockingMode::kBlocking;
  switch (operation & ~LOCK_NB) {
    case LOCK_SH:
    case LOCK_EX:
      dataService_.lockFile(caller, descriptor,
                            (operation & LOCK_EX) ? FileLockMode::kExclusive : FileLockMode::kShared, blocking);
      // Appends serialised by whole-file locks across clients must land after the previous holder's.
      return refreshAfterGrant(caller, path, descriptor);
    case LOCK_UN:
      dataService_.unlockFile(caller, descriptor);
      return false;
    default:
      throw QarError(kInvalidArgument);
  }
}

void QarClient::openedThroughKernelNode(uint64_t descriptor, uint64_t node) {
  kernelAttributes_.openedThrough(descriptor, node);
}

KernelAttributeRecord::KernelCopies QarClient::kernelCopiesOfOpenFile(uint64_t descriptor) const {
  return kernelAttributes_.kernelCopiesOfOpenFile(descriptor);
}

std::optional<uint64_t> QarClient::descriptorOpenedThroughKernelNode(uint64_t node) const {
  return kernelAttributes_.descriptorOpenedThrough(node);
}

bool QarClient::lock(const Caller& caller, const std::string& path, uint64_t descriptor, uint64_t owner, int command,
                     struct flock* lock) {
  // FUSE gives the range relative to the file's start, whatever l_whence the caller used.
  const uint64_t start = static_cast<uint64_t>(lock->l_start);
  const uint64_t end = lock->l_len == 0 ? kLockedRangeEndOfFile : start + static_cast<uint64_t>(lock->l_len);
  const FileLockMode mode = lock->l_type == F_RDLCK ? FileLockMode::kShared : FileLockMode::kExclusive;
  switch (command) {
    case F_SETLK:
    case F_SETLKW:
      if (lock->l_type == F_UNLCK) {
        dataService_.unlockFileRange(caller, descriptor, owner, start, end);
        return false;
      }
      try {
        dataService_.lockFileRange(
            caller, descriptor, owner, mode, command == F_SETLK ? BlockingMode::kNonBlocking : BlockingMode::kBlocking,
            configuration_.placeMandatoryRangeLocks ? MandatoryMode::kMandatory : MandatoryMode::kAdvisory, start, end);
      } catch (const QarError& e) {
        // A refused non-blocking lock is reported as EACCES, not EAGAIN.
        if (e.status() == kWouldBlock) throw QarError(kPermissionDenied);
        throw;
      }
      // Data follows range locks only where the mount asks for it.
      if (!dataService_.dataFollowsRangeLocks()) return false;
      return refreshAfterGrant(caller, path, descriptor);
    case F_GETLK: {
      const std::optional<LockedRange> conflict =
          dataService_.canLockFileRange(caller, descriptor, owner, mode, start, end);
      // A range from the master may end before it starts: it covers no byte and keeps nothing out.
      if (!conflict || (conflict->end != kLockedRangeEndOfFile && conflict->end <= conflict->start)) {
        lock->l_type = F_UNLCK;
        return false;
      }
      lock->l_type = (conflict->flags & LockedRange::kSharedFlag) ? F_RDLCK : F_WRLCK;
      lock->l_start = static_cast<off_t>(conflict->start);
      lock->l_len = conflict->end == kLockedRangeEndOfFile ? 0 : static_cast<off_t>(conflict->end - conflict->start);
      lock->l_whence = SEEK_SET;
      lock->l_pid = 0;
      return false;
    }
    default:
      throw QarError(kInvalidArgument);
  }
}

}  // namespace qar
