// Telling the kernel to forget what it cached of paths that other clients changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "diagnostics/oplog.h"
#include "metadata/metadata_notifications_dispatcher.h"
#include "metadata/metadata_service.h"
#include "qar_common/core/clock.h"

struct fuse;

namespace qar {

// The names of the event bits set in `value`, in table order and joined by "|"; bits no entry
// names follow in hexadecimal ("C|0x80"); 0 gives "0". Pure; any thread.
std::string flagsToString(uint16_t value, std::span<const StringifiedMetawatchEventFlag> table);

// The handler of metadata-change notifications that passes them on to the kernel: invalidates the
// changed path, then the directory of the change, writing one operation-log line per invalidation
// ("0 0 0 0 notify(changed_path=..., events=...)  <N us>"). The first notification probes once
// whether the FUSE library can invalidate paths at all; without it, one DEBUG line (the start-up
// line said how long the kernel's caches last instead) and from then on nothing reaches the kernel.
// A notification without a directory path (an old master) gives one WARNING and is handled on.
//
// Runs on the notification dispatcher's thread, one notification at a time; the once-only steps
// are safe from any thread. Never throws of its own: a failed invalidation is logged. The oplog
// and the clock must outlive it.
class KernelCacheInvalidator {
 public:
  // Invalidates one path in the kernel; 0, or a negative errno (-ENOENT: nothing was cached).
  using InvalidateFunction = std::function<int(const std::string& path)>;
  // Whether the FUSE library offers path invalidation; run once, at the first notification.
  using ProbeFunction = std::function<bool()>;

  KernelCacheInvalidator(InvalidateFunction invalidate, ProbeFunction probe, Oplog<char>& oplog,
                         const Clock& clock = realClock());

  // The invalidator bound to a FUSE instance: probes the library by looking up
  // "fuse_invalidate_path" through the dynamic linker and calls it on `instance`.
  static KernelCacheInvalidator forFuse(struct fuse* instance, Oplog<char>& oplog);
  // Whether the loaded FUSE library offers path invalidation.
  static bool libraryInvalidatesPaths();

  void operator()(const MetadataNotificationsDispatcher::Notification& notification);

 private:
  void invalidate(const char* what, const char* field, const std::string& path,
                  const std::string& events);

  InvalidateFunction invalidate_;
  ProbeFunction probe_;
  Oplog<char>* oplog_;
  const Clock* clock_;
  // Shared by the copies the dispatcher may make of the handler.
  struct OnceState {
    std::once_flag probed;
    std::atomic<bool> haveInvalidatePath{false};
    std::once_flag warnedNoDirectory;
  };
  std::shared_ptr<OnceState> once_;
};

}  // namespace qar
