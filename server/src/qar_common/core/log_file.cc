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
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                    (opening == LogFileOpening::kAppend ? O_APPEND : O_TRUNC);
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), flags, 0666);
  } while (descriptor < 0 && errno == EINTR);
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
