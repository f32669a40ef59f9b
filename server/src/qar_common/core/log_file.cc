#include "qar_common/core/log_file.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace qar {

namespace {

// An ostream that owns the file buffer over the descriptor; the buffer closes the descriptor.
class DescriptorStream : public std::ostream {
 public:
  explicit DescriptorStream(int descriptor) : std::ostream(nullptr), buffer_(descriptor, std::ios_base::out) {
    rdbuf(&buffer_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

namespace {

int openRetryingInterrupts(const std::string& path, int flags, mode_t mode) {
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Closes `descriptor` keeping errno as `error` says; -1 for the caller to return.
int closeFailing(int descriptor, int error) {
  ::close(descriptor);
  errno = error;
  return -1;
}

// An existing regular file is taken only when it is the process's own and has no other name: another
// user could have put one, readable by himself, at the name in a folder all may write to, and would
// read every line; or a link to a file of the process's user (another file's name, which the log
// would overwrite). A FIFO or socket is taken when it is the process's own or root's: another
// user's FIFO would hand him every line, and once he stopped reading, a full pipe would hold every
// thread that logs. A device is taken whoever owns it (only root makes one; a user's terminal is
// his). It is truncated only once that is known, so that a refused file keeps its content.
int adoptExisting(int descriptor, bool truncate) {
  struct stat status {};
  if (::fstat(descriptor, &status) < 0) return closeFailing(descriptor, errno);
  const bool own = status.st_uid == ::geteuid();
  const bool refused = S_ISREG(status.st_mode)                                ? !own || status.st_nlink != 1
                       : S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ? !own && status.st_uid != 0
                                                                              : false;
  if (refused) return closeFailing(descriptor, EPERM);
  if (truncate && S_ISREG(status.st_mode) && ::ftruncate(descriptor, 0) < 0) return closeFailing(descriptor, errno);
  return descriptor;
}

// Creates the file 0600 whatever the umask, or opens the existing file with the mode it has: a log
// holds other users' paths and identities. Exclusive creation tells the two cases apart without a
// window in which another name could be swapped in; a file removed between the two opens is created
// on the next round, and one that keeps coming and going gives up with its last error.
int openOrCreatePrivately(const std::string& path, int flags) {
  constexpr int kRounds = 8;
  for (int round = 0;; ++round) {
    int descriptor = openRetryingInterrupts(path, flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (descriptor >= 0) {
      if (::fchmod(descriptor, S_IRUSR | S_IWUSR) < 0) return closeFailing(descriptor, errno);
      return descriptor;
    }
    if (errno != EEXIST) return -1;
    descriptor = openRetryingInterrupts(path, flags & ~O_TRUNC, 0);
    if (descriptor >= 0) return adoptExisting(descriptor, (flags & O_TRUNC) != 0);
    if (errno != ENOENT || round + 1 == kRounds) return descriptor;
  }
}

}  // namespace

int openLogFileDescriptor(const std::string& path, LogFileOpening opening) {
  // Without O_NONBLOCK a FIFO that nobody reads would hold the open, and the log's lock around it,
  // until someone does; with it such a FIFO is refused at once (ENXIO). Regular files ignore the flag,
  // and it is cleared again so that a reader that falls behind slows the log instead of losing lines.
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (opening == LogFileOpening::kAppend ? O_APPEND : O_TRUNC);
  const int descriptor = openOrCreatePrivately(path, flags);
  if (descriptor < 0) return descriptor;
  const int statusFlags = ::fcntl(descriptor, F_GETFL);
  if (statusFlags < 0 || ::fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) < 0) {
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return -1;
  }
  return descriptor;
}

std::unique_ptr<std::ostream> openLogFileStream(const std::string& path, LogFileOpening opening) {
  const int descriptor = openLogFileDescriptor(path, opening);
  if (descriptor < 0) return nullptr;
  try {
    return std::make_unique<DescriptorStream>(descriptor);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
}

FILE* openLogFileStdio(const std::string& path, LogFileOpening opening) {
  const int descriptor = openLogFileDescriptor(path, opening);
  if (descriptor < 0) return nullptr;
  FILE* file = ::fdopen(descriptor, opening == LogFileOpening::kAppend ? "ab" : "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(descriptor);
    errno = error;
  }
  return file;
}

}  // namespace qar
