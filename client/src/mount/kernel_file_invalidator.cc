#include "mount/kernel_file_invalidator.h"

#include <dirent.h>
#include <fuse/fuse_lowlevel.h>
#include <linux/fuse.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>
#include <utility>

#include "qar_common/core/exceptions.h"

namespace qar {

namespace {

// The kinds of kernel file handle that carry a 64-bit node id then a generation, the first
// without, the second with the parent's after them: what FUSE hands out.
constexpr int kNodeHandle = 0x81;
constexpr int kNodeHandleWithParent = 0x82;

// Owns one descriptor for the length of a call.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : fd_(fd) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

KernelFileInvalidator::KernelFileInvalidator(std::string mountPoint, dev_t device, DropFunction drop,
                                             std::string descriptorsRoot, Clock& clock)
    : mountPoint_(std::move(mountPoint)),
      device_(device),
      descriptorsRoot_(std::move(descriptorsRoot)),
      clock_(&clock),
      worker_(std::make_shared<Worker>()) {
  worker_->drop = std::move(drop);
  thread_ = std::thread(&KernelFileInvalidator::work, worker_);
}

KernelFileInvalidator::~KernelFileInvalidator() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(worker_->mutex);
    worker_->stopping = true;
    worker_->changed.notify_all();
    if (!clock_->waitFor(worker_->changed, lock, kPageDropWait, [this] { return worker_->stopped; })) {
      // A read the loop will never answer holds the page the drop waits for, and the worker's
      // descriptor keeps the connection that would end it: end the connection (the mount is
      // being taken down), or leave the worker behind where that cannot be done.
      lock.unlock();
      std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor(device_)) + "/abort");
      abort << "1" << std::flush;
      lock.lock();
      if (!clock_->waitFor(worker_->changed, lock, kPageDropWait, [this] { return worker_->stopped; })) {
        lock.unlock();
        thread_.detach();
        return;
      }
    }
  }
  thread_.join();
}

void KernelFileInvalidator::work(const std::shared_ptr<Worker>& worker) {
  std::unique_lock<std::mutex> lock(worker->mutex);
  for (;;) {
    worker->changed.wait(lock, [&] { return worker->stopping || !worker->queue.empty(); });
    if (worker->stopping) break;
    auto [node, result] = std::move(worker->queue.front());
    worker->queue.pop_front();
    lock.unlock();
    const int dropped = worker->drop(node, true);
    lock.lock();
    *result = dropped;
    worker->changed.notify_all();
  }
  worker->stopped = true;
  worker->changed.notify_all();
}

namespace {

// The kernel's notice that drops a node's attributes, and its pages from `offset` on (none when
// negative), written whole to the FUSE device.
int notifyInvalidateInode(int device, uint64_t node, int64_t offset) {
  struct {
    fuse_out_header header;
    fuse_notify_inval_inode_out body;
  } notice{};
  notice.header.len = sizeof(notice);
  notice.header.error = FUSE_NOTIFY_INVAL_INODE;
  notice.header.unique = 0;
  notice.body.ino = node;
  notice.body.off = offset;
  notice.body.len = 0;
  const ssize_t written = ::write(device, &notice, sizeof(notice));
  if (written == static_cast<ssize_t>(sizeof(notice))) return 0;
  return written < 0 ? -errno : -EIO;
}

}  // namespace

KernelFileInvalidator KernelFileInvalidator::forFuse(const std::string& mountPoint, dev_t device, fuse_chan* channel) {
  auto fuseDevice = std::make_shared<ScopedDescriptor>(::fcntl(fuse_chan_fd(channel), F_DUPFD_CLOEXEC, 0));
  if (fuseDevice->get() < 0) throw Exception("could not open the FUSE device again: " + std::string(std::strerror(errno)));
  return KernelFileInvalidator(mountPoint, device, [fuseDevice](uint64_t node, bool pages) {
    // From offset 0 with no length: every page, and the attributes with them; a negative offset:
    // the attributes alone.
    return notifyInvalidateInode(fuseDevice->get(), node, pages ? 0 : -1);
  });
}

std::optional<uint64_t> KernelFileInvalidator::nodeOfHandle(const file_handle& handle) {
  if (handle.handle_type != kNodeHandle && handle.handle_type != kNodeHandleWithParent) return std::nullopt;
  if (handle.handle_bytes < 2 * sizeof(uint32_t)) return std::nullopt;
  uint32_t words[2];
  std::memcpy(words, handle.f_handle, sizeof(words));
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

std::optional<uint64_t> KernelFileInvalidator::nodeAt(int dirFd, const char* name, int flags) const {
  // A name that leads into another file system (one mounted on a folder of this one) names another
  // file system's node. The kernel's attributes as they are: asking this mount for fresh ones
  // would wait for it.
  struct statx status {};
  const int statFlags = (flags & AT_EMPTY_PATH) | ((flags & AT_SYMLINK_FOLLOW) ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dirFd, name, statFlags | AT_STATX_DONT_SYNC, 0, &status) != 0) return std::nullopt;
  if (makedev(status.stx_dev_major, status.stx_dev_minor) != device_) return std::nullopt;
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle = new (storage) file_handle{};
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = -1;
  if (::name_to_handle_at(dirFd, name, handle, &mountId, flags) != 0) return std::nullopt;
  return nodeOfHandle(*handle);
}

std::optional<uint64_t> KernelFileInvalidator::nodeByCachedPath(const std::string& target) const {
  // Only from the kernel's cache of names: a name it would have to ask this mount for again (its
  // time-out has passed) fails instead of waiting for a loop that may be busy with this very call.
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS;
  const ScopedDescriptor file(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, target.c_str(), &how, sizeof(how))));
  if (file.get() < 0) return std::nullopt;
  return nodeAt(file.get(), "", AT_EMPTY_PATH);
}

int KernelFileInvalidator::dropPages(uint64_t node, Clock::TimePoint deadline) const {
  std::unique_lock<std::mutex> lock(worker_->mutex);
  // A drop of the node still waiting its turn serves this call too: the queue holds each node once.
  std::shared_ptr<std::optional<int>> result;
  for (const auto& [queued, itsResult] : worker_->queue) {
    if (queued == node) result = itsResult;
  }
  if (!result) {
    result = std::make_shared<std::optional<int>>();
    worker_->queue.emplace_back(node, result);
    worker_->changed.notify_all();
  }
  if (!clock_->waitUntil(worker_->changed, lock, deadline, [&] { return result->has_value(); })) {
    return kStillDropping;
  }
  return **result;
}

std::vector<std::string> KernelFileInvalidator::descriptorsOf(pid_t caller, const std::string& target) const {
  const std::string folder = descriptorsRoot_ + "/" + std::to_string(caller) + "/fd";
  std::vector<std::string> found;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return found;
  const std::string deleted = target + " (deleted)";
  // One byte longer than the longest text wanted: a longer link cannot be cut to look like one.
  std::string link(deleted.size() + 1, '\0');
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, link.data(), link.size());
    if (length < 0) continue;
    const std::string_view text(link.data(), static_cast<size_t>(length));
    if (text == target || text == deleted) found.push_back(folder + "/" + entry->d_name);
  }
  ::closedir(listing);
  return found;
}

int KernelFileInvalidator::invalidate(const std::string& path, pid_t caller) const noexcept {
  return drop(path, caller, true);
}

int KernelFileInvalidator::invalidateAttributes(const std::string& path, pid_t caller) const noexcept {
  return drop(path, caller, false);
}

int KernelFileInvalidator::drop(const std::string& path, pid_t caller, bool pages) const noexcept {
  try {
    const std::string target = path == "/" ? mountPoint_ : mountPoint_ + path;
    std::vector<uint64_t> nodes;
    if (const std::optional<uint64_t> node = nodeByCachedPath(target)) {
      nodes.push_back(*node);
    } else if (caller > 0) {
      // The caller's descriptors lead to the file as the kernel holds it, asking nobody: a link's
      // target is reached without looking its names up again.
      for (const std::string& link : descriptorsOf(caller, target)) {
        const std::optional<uint64_t> node = nodeAt(AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW);
        if (node && std::find(nodes.begin(), nodes.end(), *node) == nodes.end()) nodes.push_back(*node);
      }
    }
    if (nodes.empty()) return -ENOENT;
    return dropNodes(nodes, pages);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int KernelFileInvalidator::invalidateNodes(const std::vector<uint64_t>& nodes) const noexcept {
  try {
    return dropNodes(nodes, true);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int KernelFileInvalidator::dropNodes(const std::vector<uint64_t>& nodes, bool pages) const {
  // One wait for the whole call, however many names the file has.
  const Clock::TimePoint deadline = clock_->now() + kPageDropWait;
  int result = 0;
  for (const uint64_t node : nodes) {
    // The attributes first, at once: an fstat after the grant is right whatever the pages do.
    int dropped = worker_->drop(node, false);
    if (dropped == 0 && pages) dropped = dropPages(node, deadline);
    if (result == 0 && dropped != 0 && dropped != -ENOENT) result = dropped;
  }
  return result;
}

}  // namespace qar
