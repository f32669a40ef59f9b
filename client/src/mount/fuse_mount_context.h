// What the FUSE callbacks of one mount share, reached the way libfuse intends: the record handed
// to fuse_new is what init returns, so every later callback finds it as
// fuse_get_context()->private_data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mount/fuse_file_contexts.h"
#include "mount/kernel_file_invalidator.h"
#include "mount/qar_client.h"
#include "qar_common/log_rate_limiter.h"

namespace qar {

// One mount's client, open handles and start-up state. Owns the client and the handles. Lives in
// the frame that runs the FUSE loop (or a test's fixture) for as long as any callback may run.
// `client` is set before the loop's first request and reset only after the loop ended, and
// `haveUmask` is set by init before any other callback: callbacks read both without locks.
// `fileContexts` guards itself. `notificationFd` and `initialized` belong to the loop's thread and
// init. Nothing here throws but std::bad_alloc.
struct FuseMountContext {
  std::unique_ptr<QarClient> client;
  // The kernel's handles (fuse_file_info::fh).
  FileContextsMap fileContexts;
  // True when the kernel passes the caller's umask with creation requests instead of applying it.
  bool haveUmask = false;
  // Where the daemon reports its mount: -1 in the foreground and once reported.
  int32_t notificationFd = -1;
  // Whether the kernel's init arrived.
  bool initialized = false;
  // The read-ahead in bytes the FUSE options ask for (max_readahead), 0 for the kernel's; and the
  // file that sets the mount's read-ahead in the kernel ("" when unknown). Set before the loop.
  uint32_t requestedReadAhead = 0;
  std::string readAheadControl;
  // Drops the kernel's copy of a file whose lock was granted; unset in tests that call callbacks
  // directly and on a single-threaded loop. Set before the loop.
  std::optional<KernelFileInvalidator> kernelFiles;
  // Called by init once the waiting parent has been told of the mount and the pipe's end closed;
  // empty when nothing is to change then.
  std::function<void()> parentReleased;
  // The request environment's `failureLines` on a FUSE loop: a file on a stopped server must not
  // write a line per failed read.
  LogRateLimiter failureLines{LogRateLimiter::kDefaultInterval};

  // Drops every handle still open (a control-file handle refers to the client's control files),
  // then the client, which shuts the services down. Call only while no callback runs.
  void destroyClient();
};

// The mount whose request the calling thread serves: the request environment's `mount` when a
// test set one (callbacks called directly), else the FUSE instance's private data, which is only
// valid on a thread of a FUSE loop. Null when there is none.
FuseMountContext* findCurrentMount();
// The same; throws Exception when there is none.
FuseMountContext& currentMount();

}  // namespace qar
