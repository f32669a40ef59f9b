// The lock calls that tests make on files of a mount, as a process would: flock on the whole file
// and fcntl on the range [0, 100). Each answers as its system call does: 0, or -1 with errno.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

namespace qar::mount_test {

inline int flockWhole(int fd, bool wait) { return ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB); }
inline int funlockWhole(int fd) { return ::flock(fd, LOCK_UN); }

inline int fcntlRange(int fd, short type, int command) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 100;
  return ::fcntl(fd, command, &range);
}
inline int fcntlLockRange(int fd, bool wait) { return fcntlRange(fd, F_WRLCK, wait ? F_SETLKW : F_SETLK); }
inline int fcntlUnlockRange(int fd) { return fcntlRange(fd, F_UNLCK, F_SETLK); }

// An exclusive lock of a kind and its unlock, for tests that make the same steps with each.
struct MountLockKind {
  const char* what;
  int (*lock)(int fd, bool wait);
  int (*unlock)(int fd);
};

inline const MountLockKind kMountLockKinds[] = {
    {"flock", &flockWhole, &funlockWhole},
    {"fcntl F_SETLKW", &fcntlLockRange, &fcntlUnlockRange},
};

}  // namespace qar::mount_test
