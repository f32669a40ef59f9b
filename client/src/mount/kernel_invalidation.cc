/*
 * Hands metadata-change notifications on to the kernel's cache through one path-invalidation call
 * that may be absent at run time. A notification enters through the call operator, which settles
 * once whether that call exists, renders the event bits as text, and then sends each path present
 * through a private helper that times the call and logs it. The once-only state sits behind a
 * shared pointer, so copies of a handler probe and warn once between them.
 */
#include "mount/kernel_invalidation.h"

#include <dlfcn.h>

#include <cerrno>

#include "mount/fuse_request.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/timer.h"

namespace qar {

// Each match is cleared from the value, so what remains after the loop is exactly the bits without
// a name. With 0x81, "C|" is written and 0x80 remains, giving "C|0x80"; with 0x43 nothing remains
// and the last separator is cut, giving "C|D|W".
std::string flagsToString(uint16_t value, std::span<const StringifiedMetawatchEventFlag> table) {
  std::string text;
  for (const StringifiedMetawatchEventFlag& entry : table) {
    if (value == 0) break;
    if ((value & entry.bit) == entry.bit) {
      text += entry.letters;
      text += '|';
      value = static_cast<uint16_t>(value & ~entry.bit);
    }
  }
  if (value == 0 && !text.empty()) {
    text.pop_back();
    return text;
  }
  // The longest remainder, "0xffff", takes seven bytes with its terminator.
  char rest[8];
  std::snprintf(rest, sizeof(rest), value == 0 ? "0" : "%#x", value);
  return text + rest;
}

KernelCacheInvalidator::KernelCacheInvalidator(InvalidateFunction invalidate, ProbeFunction probe,
                                               Oplog<char>& oplog, const Clock& clock)
    : invalidate_(std::move(invalidate)),
      probe_(std::move(probe)),
      oplog_(&oplog),
      clock_(&clock),
      once_(std::make_shared<OnceState>()) {}

namespace {

using InvalidatePath = int (*)(struct fuse*, const char*);

// Older FUSE libraries lack the call, so it is looked up by name rather than linked.
InvalidatePath lookUpInvalidatePath() {
  // RTLD_NEXT searches the objects loaded after this one; a null result means that none of them
  // defines the symbol.
  return reinterpret_cast<InvalidatePath>(::dlsym(RTLD_NEXT, "fuse_invalidate_path"));
}

}  // namespace

// The lambda keeps the bare instance pointer, so the instance must stay valid for as long as any
// copy of the handler may be called.
KernelCacheInvalidator KernelCacheInvalidator::forFuse(struct fuse* instance, Oplog<char>& oplog) {
  return KernelCacheInvalidator(
      [instance](const std::string& path) {
        const InvalidatePath call = lookUpInvalidatePath();
        return call != nullptr ? call(instance, path.c_str()) : -ENOSYS;
      },
      libraryInvalidatesPaths, oplog);
}

bool KernelCacheInvalidator::libraryInvalidatesPaths() { return lookUpInvalidatePath() != nullptr; }

void KernelCacheInvalidator::operator()(const MetadataNotificationsDispatcher::Notification& notification) {
  // Concurrent first callers wait here until the probe has finished, so the flag loaded further
  // down already holds its answer.
  std::call_once(once_->probed, [this] {
    if (probe_()) {
      once_->haveInvalidatePath.exchange(true);
    } else {
      // Expected of this FUSE library: the start-up line said how long the kernel's caches last.
      QAR_LOG_DEBUG << "Metadata change notification arrived, but cannot pass it to the operating system "
                       "because the FUSE library does not support fuse_invalidate_path. Further "
                       "notifications will not be provided.";
    }
  });
  if (notification.dirPath.empty()) {
    std::call_once(once_->warnedNoDirectory, [] {
      QAR_LOG_WARNING << "Metadata change notification arrived, but the directory path was not provided. "
                         "This may mean that the server does not support path notifications (required "
                         "version is "
                      << kFirstVersionWithNotificationByPath.toString()
                      << "). Notifications will not be provided until the server is upgraded.";
    });
  }
  const std::string events = flagsToString(notification.events, kStringifiedMetawatchEventFlags);
  const bool canInvalidate = once_->haveInvalidatePath.load();
  if (!notification.changedPath.empty() && canInvalidate) {
    invalidate("path", "changed_path", notification.changedPath, events);
  }
  if (!notification.dirPath.empty() && canInvalidate) {
    invalidate("directory path", "dir_path", notification.dirPath, events);
  }
}

void KernelCacheInvalidator::invalidate(const char* what, const char* field, const std::string& path,
                                        const std::string& events) {
  Timer timer(*clock_);
  const int result = invalidate_(path);
  // A failure is only logged: the operation-log entry below is still written, and the caller goes
  // on to the directory.
  if (result != 0 && result != -ENOENT) {
    QAR_LOG_WARNING << "Failed to invalidate " << what << " " << path << ": " << strerrno(-result);
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timer.elapsedTime()).count();
  oplog_->addEntry("0 0 0 0 notify(" + std::string(field) + "=" + path + ", events=" + events + ")  <" +
                   std::to_string(micros) + " us>");
}

}  // namespace qar
