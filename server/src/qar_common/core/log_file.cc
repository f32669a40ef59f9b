#include "qar_common/core/log_file.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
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

int openLogFileDescriptor(const std::string& path, LogFileOpening opening) {
  // Without O_NONBLOCK a FIFO that nobody reads would hold the open, and the log's lock around it,
  // until someone does; with it such a FIFO is refused at once (ENXIO). Regular files ignore the flag,
  // and it is cleared again so that a reader that falls behind slows the log instead of losing lines.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (opening == LogFileOpening::kAppend ? O_APPEND : O_TRUNC);
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), flags, 0666);
  } while (descriptor < 0 && errno == EINTR);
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
