#include "config/password_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// As many links as the kernel follows in one name before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  throw Exception("error opening password file '" + path + "': " + reason);
}

// Closes the descriptors of a walk however it ends.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return descriptor_; }
  void reset(int descriptor) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_;
};

int openAtRetrying(int folder, const std::string& name, int flags) {
  int descriptor;
  do {
    descriptor = ::openat(folder, name.c_str(), flags);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Adds the components of `name` (split at '/') in front of `pending`, in their order.
void pushFront(std::deque<std::string>& pending, const std::string& name) {
  std::deque<std::string> components;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    if (end > begin) components.push_back(name.substr(begin, end - begin));
    begin = end + 1;
  }
  pending.insert(pending.begin(), components.begin(), components.end());
}

// Why the link `name` (its status `link`) in the folder `folder` must not be followed, or "".
std::string linkRefusal(const std::string& name, const struct stat& link, int folder) {
  const uid_t self = ::geteuid();
  if (link.st_uid != self && link.st_uid != 0) {
    return "it is reached through the symbolic link '" + name + "' of uid " + std::to_string(link.st_uid) +
           ", neither root nor the user the client runs as";
  }
  struct stat status {};
  if (::fstat(folder, &status) != 0) return std::strerror(errno);
  const bool stickyForAll = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  if (stickyForAll && link.st_uid != self && link.st_uid != status.st_uid) {
    return "it is reached through the symbolic link '" + name + "' of uid " + std::to_string(link.st_uid) +
           " in a sticky folder that all may write to, which belongs to uid " + std::to_string(status.st_uid);
  }
  return "";
}

bool onProc(int folder) {
  struct statfs status {};
  return ::fstatfs(folder, &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

// Resolves `path` as the kernel would, checking every symbolic link on the way, and opens the file
// reached without blocking (a FIFO without a writer would hold the open).
int openChecked(const std::string& path) {
  constexpr int kFinal = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  std::deque<std::string> pending;
  pushFront(pending, path);
  // A name that ends in '/' names a folder, as the kernel reads it.
  if (!pending.empty() && path.back() == '/') pending.push_back(".");
  if (pending.empty()) {
    // "/" (or only slashes): no name that a link could stand at.
    const int descriptor = openAtRetrying(AT_FDCWD, path, kFinal);
    if (descriptor < 0) refuse(path, std::strerror(errno));
    return descriptor;
  }
  Descriptor folder(openAtRetrying(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) refuse(path, std::strerror(errno));
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    const bool last = pending.empty();
    if (name == ".") {
      if (!last) continue;
    }
    Descriptor entry(openAtRetrying(folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) refuse(path, std::strerror(errno));
    struct stat status {};
    if (::fstat(entry.get(), &status) != 0) refuse(path, std::strerror(errno));
    if (S_ISLNK(status.st_mode)) {
      const std::string refusal = linkRefusal(name, status, folder.get());
      if (!refusal.empty()) refuse(path, refusal);
      if (++links > kMaxLinks) refuse(path, std::strerror(ELOOP));
      if (onProc(folder.get())) {
        // Its links (/proc/self, an open descriptor's) name no path that could be walked: the
        // kernel follows them.
        if (last) {
          const int descriptor = openAtRetrying(folder.get(), name, kFinal);
          if (descriptor < 0) refuse(path, std::strerror(errno));
          return descriptor;
        }
        folder.reset(openAtRetrying(folder.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) refuse(path, std::strerror(errno));
        continue;
      }
      // Read through the link's own descriptor: the one checked is the one followed.
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (length < 0) refuse(path, std::strerror(errno));
      if (static_cast<size_t>(length) >= target.size()) refuse(path, std::strerror(ENAMETOOLONG));
      target.resize(static_cast<size_t>(length));
      if (target.empty()) refuse(path, std::strerror(ENOENT));
      const size_t before = pending.size();
      pushFront(pending, target);
      if (target[0] == '/') {
        folder.reset(openAtRetrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) refuse(path, std::strerror(errno));
      }
      // A link to "/" (or to "." as the last name) leaves nothing to open after it.
      if (last && pending.size() == before) pending.push_back(".");
      continue;
    }
    if (last) {
      // The name checked may have been swapped for a link since: such a link is not followed.
      const int descriptor = openAtRetrying(folder.get(), name, kFinal | O_NOFOLLOW);
      if (descriptor < 0) refuse(path, std::strerror(errno));
      return descriptor;
    }
    if (!S_ISDIR(status.st_mode)) refuse(path, std::strerror(ENOTDIR));
    folder.reset(entry.release());
  }
  refuse(path, std::strerror(ENOENT));  // not reached: the last name returns
}

}  // namespace

int openPasswordFile(const std::string& path) {
  Descriptor descriptor(openChecked(path));
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) refuse(path, std::strerror(errno));
  const bool ownedByOthers = status.st_uid != 0 && status.st_uid != ::geteuid();
  if ((S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) && ownedByOthers) {
    refuse(path, "it belongs to uid " + std::to_string(status.st_uid) +
                     ", neither root nor the user the client runs as");
  }
  // A FIFO is waited for until a writer has come, as a blocking open would; on this descriptor,
  // because a second open could miss a writer that came and went after the first.
  pollfd waitFor{descriptor.get(), POLLIN, 0};
  while (S_ISFIFO(status.st_mode) && ::poll(&waitFor, 1, -1) < 0) {
    if (errno != EINTR) refuse(path, std::strerror(errno));
  }
  const int flags = ::fcntl(descriptor.get(), F_GETFL);
  if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    refuse(path, std::strerror(errno));
  }
  return descriptor.release();
}

}  // namespace qar
