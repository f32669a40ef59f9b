// The multithreaded loop that reads the mount's requests from the FUSE device and serves them.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>
#include <fuse/fuse_lowlevel.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// What the kernel said of a request in its header: which call, on which of its nodes, for whom.
struct FuseRequestHeader {
  uint32_t opcode = 0;
  uint64_t node = 0;
  uint64_t unique = 0;
  uint32_t pid = 0;
};

// Serves a FUSE session on worker threads of its own, as the library's multithreaded loop does (a
// worker is started whenever none is idle, and one that finds ten others idle ends), and keeps the
// kernel's header of the request each worker serves where the callbacks can read it: the library's
// high-level interface names files by path only, and the kernel's node id of an open file is what
// its notices to drop a file's cache need.
//
// Owns its workers, which it joins before run() returns. Workers keep SIGHUP, SIGINT, SIGTERM and
// SIGQUIT blocked, so that a stop signal reaches the thread that calls run(), which ends the loop
// when the session exits (the library's signal handlers exit it). One thread calls run(), once.
// Nothing throws but std::bad_alloc.
class FuseRequestLoop {
 public:
  // The library keeps at most this many workers idle.
  static constexpr int kMostIdle = 10;

  explicit FuseRequestLoop(fuse_session* session);
  FuseRequestLoop(const FuseRequestLoop&) = delete;
  FuseRequestLoop& operator=(const FuseRequestLoop&) = delete;
  ~FuseRequestLoop();

  // Serves until the session exits or the device says the mount is gone; 0, or -1 when reading the
  // device failed otherwise or no worker could be started.
  int run();

  // Serves a mounted file system, with the library's thread that prunes its cache of names.
  static int serve(fuse* instance);
  // Serves a mounted file system on the calling thread alone (the library's single-threaded loop),
  // which servingLoopEnding() then answers for.
  static int serveOnThisThread(fuse* instance);

  // The header of the request the calling thread serves for this loop; nullopt on any other
  // thread, or when the request came spliced and its header was never read here.
  static std::optional<FuseRequestHeader> currentRequest();
  // The node of the request being served when it is a request `opcode`.
  static std::optional<uint64_t> currentKernelNode(uint32_t opcode);
  // Whether the loop whose worker calls is ending (a stop signal, the mount gone): it joins every
  // worker before the mount goes, so a callback's wait that only another client can end (a lock's
  // turn) must end as an interrupted one. False on a thread that serves no loop.
  static bool servingLoopEnding();

  // The header at the start of a received buffer; nullopt when the buffer is a descriptor (spliced)
  // or shorter than a header.
  static std::optional<FuseRequestHeader> headerOf(const fuse_buf& buffer);

 private:
  static void* workerMain(void* loop);
  void work();
  // Starts a worker; false when the system could not.
  bool startWorkerLocked() REQUIRES(mutex_);
  // Ends the serving, waking run().
  void finish();

  fuse_session* session_;
  fuse_chan* channel_;
  size_t bufferSize_;
  // Posted by a worker that ends the loop; a semaphore, as the stop signal must interrupt run()'s wait.
  sem_t finished_;
  Mutex mutex_;
  // Workers running, and those that ended on their own and wait to be joined.
  std::vector<pthread_t> workers_ GUARDED_BY(mutex_);
  std::vector<pthread_t> retired_ GUARDED_BY(mutex_);
  int idle_ GUARDED_BY(mutex_) = 0;
  bool exiting_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
};

}  // namespace qar
