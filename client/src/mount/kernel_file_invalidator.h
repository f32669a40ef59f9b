// Telling the kernel to drop what it cached of one file of this mount.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qar_common/core/clock.h"

struct fuse_chan;

namespace qar {

// Drops the kernel's pages and attributes of one file of this mount, named by the path the FUSE
// library gave a callback. A process that keeps a descriptor open reads through the kernel's pages
// of it, which no reopen refreshes; a lock granted after another client's write must drop them.
//
// The kernel's call names a file by the node id the FUSE library gave it, which the high-level
// interface never shows; the header of the kernel's request carries it (FuseRequestLoop keeps it
// for the callbacks), and so does the kernel's own file handle of a FUSE file. The file is found
// without a request to this mount, since a callback calls this while its own request waits: by the
// node a request named (invalidateNodes), by its path when the kernel still holds every name on the
// way, else among the descriptors of the process that asked (it holds one: it has just locked the
// file through it).
//
// Dropping pages waits for those that reads in flight hold, and a read may wait in turn for this
// very call: the FUSE library queues a read behind a rename of the file queued behind the lock
// callback that asked. So the attributes go at once (that waits for nothing), and the pages on a
// thread of the invalidator's own, for at most kPageDropWait: past it the call returns and the
// drop ends once the queue moves on.
//
// Owns that thread and, in forFuse, a descriptor of the FUSE device of its own (libfuse's call goes
// through the mount's channel, which unmount frees while a drop may still wait in the kernel);
// nothing in the mount itself, which would keep it from being unmounted. Any thread may call.
// Nothing throws but std::bad_alloc and, when no thread can be started, std::system_error;
// invalidate* never.
class KernelFileInvalidator {
 public:
  // Asks the kernel to drop a node's attributes, and its pages with `pages`; 0 or a negative errno.
  using DropFunction = std::function<int(uint64_t node, bool pages)>;
  static constexpr std::chrono::milliseconds kPageDropWait{200};
  // invalidate()'s result when the pages are still being dropped after kPageDropWait.
  static constexpr int kStillDropping = -EINPROGRESS;

  // `mountPoint` as the mount table writes it (absolute, resolved); `device` the file system's,
  // which keeps names that lead out of it (into a mount on one of its folders) apart, and which
  // bind mounts and other mount namespaces' copies of the mount share with it. The clock must
  // outlive the invalidator.
  KernelFileInvalidator(std::string mountPoint, dev_t device, DropFunction drop,
                        std::string descriptorsRoot = "/proc", Clock& clock = realClock());
  // Waits up to kPageDropWait for a drop in progress; past it ends the mount's connection (call
  // it only once the loop has ended), which ends the drop.
  ~KernelFileInvalidator();
  KernelFileInvalidator(KernelFileInvalidator&&) = default;
  KernelFileInvalidator& operator=(KernelFileInvalidator&&) = delete;

  // The invalidator that tells the kernel through the FUSE device the channel reads; the channel
  // need not outlive it. Throws Exception when the device cannot be opened again.
  static KernelFileInvalidator forFuse(const std::string& mountPoint, dev_t device, fuse_chan* channel);

  // Drops what the kernel cached of `path` (absolute within the mount), which process `caller`
  // has open: 0; -ENOENT when neither its path nor the caller's descriptors lead to it without
  // asking this mount; kStillDropping; another negative errno when the kernel refused.
  int invalidate(const std::string& path, pid_t caller) const noexcept;
  // The same for the attributes alone, which waits for nothing: an open may call it while the
  // kernel waits for its answer.
  int invalidateAttributes(const std::string& path, pid_t caller) const noexcept;
  // The same for the kernel's nodes named, found without a search: those through which files of
  // this mount are open, as the kernel's requests named them. One kPageDropWait for them all.
  int invalidateNodes(const std::vector<uint64_t>& nodes) const noexcept;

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
  int drop(const std::string& path, pid_t caller, bool pages) const noexcept;
  int dropNodes(const std::vector<uint64_t>& nodes, bool pages) const;
  // Drops a node's pages on the worker; 0, the drop's result, or kStillDropping at `deadline`.
  int dropPages(uint64_t node, Clock::TimePoint deadline) const;

  // What the worker shares with the invalidator; the worker keeps it alive when it is left behind.
  struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    // Nodes whose pages are to go, with where each result goes.
    std::deque<std::pair<uint64_t, std::shared_ptr<std::optional<int>>>> queue;
    bool stopping = false;
    bool stopped = false;
    // Also called inline, for attributes alone.
    DropFunction drop;
  };
  static void work(const std::shared_ptr<Worker>& worker);

  std::string mountPoint_;
  dev_t device_;
  std::string descriptorsRoot_;
  Clock* clock_;
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
};

}  // namespace qar
