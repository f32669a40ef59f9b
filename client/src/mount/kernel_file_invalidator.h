// Telling the kernel to drop what it cached of one file of this mount.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct fuse_chan;

namespace qar {

// Drops the kernel's pages and attributes of one file of this mount, named by the path the FUSE
// library gave a callback. A process that keeps a descriptor open reads through the kernel's pages
// of it, which no reopen refreshes; a lock granted after another client's write must drop them.
//
// The kernel's call names a file by the node id the FUSE library gave it, which the high-level
// interface never shows; the kernel's own file handle of a FUSE file carries it. The file is found
// without a request to this mount, since a callback calls this while its own request waits: by its
// path when the kernel still holds every name on the way, else among the descriptors of the
// process that asked (it holds one: it has just locked the file through it).
//
// Owns no descriptor between calls: one on the mount would keep the mount from being unmounted.
// Any thread may call. Never throws; results are 0 or a negative errno.
class KernelFileInvalidator {
 public:
  // Asks the kernel to drop a node's pages and attributes; 0 or a negative errno.
  using DropFunction = std::function<int(uint64_t node)>;

  // `mountPoint` as the mount table writes it (absolute, resolved); `device` the file system's,
  // which keeps names that lead out of it (into a mount on one of its folders) apart, and which
  // bind mounts and other mount namespaces' copies of the mount share with it.
  KernelFileInvalidator(std::string mountPoint, dev_t device, DropFunction drop,
                        std::string descriptorsRoot = "/proc");

  // The invalidator that tells the kernel through a mounted channel. The channel must outlive it.
  static KernelFileInvalidator forFuse(const std::string& mountPoint, dev_t device, fuse_chan* channel);

  // Drops what the kernel cached of `path` (absolute within the mount), which process `caller`
  // has open: 0; -ENOENT when neither its path nor the caller's descriptors lead to it without
  // asking this mount; another negative errno when the kernel refused.
  int invalidate(const std::string& path, pid_t caller) const noexcept;

  // The node id in a FUSE file handle; nullopt for a handle of another kind.
  static std::optional<uint64_t> nodeOfHandle(const file_handle& handle);

  // Which of `caller`'s descriptors (entries of "<descriptorsRoot>/<caller>/fd") show `target` as
  // their file, also where the kernel has since let go of the name (" (deleted)": another client
  // removed or renamed it, and the FUSE library still knows the file by it); none when the folder
  // cannot be read.
  std::vector<std::string> descriptorsOf(pid_t caller, const std::string& target) const;

 private:
  // The node behind `dirFd`/`name` as `flags` (name_to_handle_at's) find it, if it lies in this
  // file system.
  std::optional<uint64_t> nodeAt(int dirFd, const char* name, int flags) const;
  std::optional<uint64_t> nodeByCachedPath(const std::string& target) const;

  std::string mountPoint_;
  dev_t device_;
  DropFunction drop_;
  std::string descriptorsRoot_;
};

}  // namespace qar
