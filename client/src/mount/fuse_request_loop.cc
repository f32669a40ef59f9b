#include "mount/fuse_request_loop.h"

#include <linux/fuse.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qar_common/core/logging.h"

namespace qar {

namespace {

// The request the thread serves; set only around the library's processing of it.
thread_local std::optional<FuseRequestHeader> tCurrentRequest;
// The session whose worker the thread is, for its whole life.
thread_local fuse_session* tServedSession = nullptr;

}  // namespace

FuseRequestLoop::FuseRequestLoop(fuse_session* session)
    : session_(session),
      channel_(fuse_session_next_chan(session, nullptr)),
      bufferSize_(channel_ != nullptr ? fuse_chan_bufsize(channel_) : 0) {
  sem_init(&finished_, 0, 0);
}

FuseRequestLoop::~FuseRequestLoop() { sem_destroy(&finished_); }

int FuseRequestLoop::serve(fuse* instance) {
  if (fuse_start_cleanup_thread(instance) != 0) return -1;
  FuseRequestLoop loop(fuse_get_session(instance));
  const int result = loop.run();
  fuse_stop_cleanup_thread(instance);
  return result;
}

int FuseRequestLoop::serveOnThisThread(fuse* instance) {
  tServedSession = fuse_get_session(instance);
  const int result = fuse_loop(instance);
  tServedSession = nullptr;
  return result;
}

std::optional<FuseRequestHeader> FuseRequestLoop::headerOf(const fuse_buf& buffer) {
  if ((buffer.flags & FUSE_BUF_IS_FD) != 0 || buffer.mem == nullptr || buffer.size < sizeof(fuse_in_header)) {
    return std::nullopt;
  }
  fuse_in_header in;
  std::memcpy(&in, buffer.mem, sizeof(in));
  return FuseRequestHeader{in.opcode, in.nodeid, in.unique, in.pid};
}

std::optional<FuseRequestHeader> FuseRequestLoop::currentRequest() { return tCurrentRequest; }

bool FuseRequestLoop::servingLoopEnding() {
  return tServedSession != nullptr && fuse_session_exited(tServedSession) != 0;
}

std::optional<uint64_t> FuseRequestLoop::currentKernelNode(uint32_t opcode) {
  if (!tCurrentRequest || tCurrentRequest->opcode != opcode) return std::nullopt;
  return tCurrentRequest->node;
}

int FuseRequestLoop::run() {
  if (channel_ == nullptr) return -1;
  {
    MutexLock lock(mutex_);
    if (!startWorkerLocked()) return -1;
  }
  // Interrupted by the stop signal, whose handler exits the session: this thread alone takes it. A
  // signal that comes between the check and the wait does not interrupt it, hence the bound.
  while (fuse_session_exited(session_) == 0) {
    timespec recheck{};
    clock_gettime(CLOCK_MONOTONIC, &recheck);
    recheck.tv_sec += 1;
    sem_clockwait(&finished_, CLOCK_MONOTONIC, &recheck);
  }
  std::vector<pthread_t> ending;
  {
    MutexLock lock(mutex_);
    // A worker waiting for the device would wait for the next request, which may never come; the
    // wait is the only point where a worker can be cancelled.
    for (const pthread_t worker : workers_) pthread_cancel(worker);
    exiting_ = true;
    ending = workers_;
    ending.insert(ending.end(), retired_.begin(), retired_.end());
    workers_.clear();
    retired_.clear();
  }
  for (const pthread_t worker : ending) pthread_join(worker, nullptr);
  fuse_session_reset(session_);
  MutexLock lock(mutex_);
  return failed_ ? -1 : 0;
}

bool FuseRequestLoop::startWorkerLocked() {
  // Those that ended on their own are gone or about to be: they took the mutex for the last time.
  for (const pthread_t worker : retired_) pthread_join(worker, nullptr);
  retired_.clear();
  // Made room for first, before anything must be undone: a thread started and then not recorded
  // would never be joined.
  workers_.reserve(workers_.size() + 1);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (const char* stack = std::getenv("FUSE_THREAD_STACK")) {
    if (pthread_attr_setstacksize(&attributes, static_cast<size_t>(std::atol(stack))) != 0) {
      QAR_LOG_WARNING << "Invalid FUSE_THREAD_STACK: " << stack;
    }
  }
  sigset_t blocked, before;
  sigemptyset(&blocked);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  pthread_t worker;
  const int created = pthread_create(&worker, &attributes, &FuseRequestLoop::workerMain, this);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    QAR_LOG_ERROR << "Cannot start a thread to serve FUSE requests: " << std::strerror(created);
    return false;
  }
  workers_.push_back(worker);
  ++idle_;
  return true;
}

void* FuseRequestLoop::workerMain(void* loop) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  static_cast<FuseRequestLoop*>(loop)->work();
  return nullptr;
}

void FuseRequestLoop::finish() { sem_post(&finished_); }

void FuseRequestLoop::work() {
  tServedSession = session_;
  std::vector<char> buffer(bufferSize_);
  while (fuse_session_exited(session_) == 0) {
    fuse_chan* channel = channel_;
    fuse_buf received{};
    received.mem = buffer.data();
    received.size = buffer.size();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int got = fuse_session_receive_buf(session_, &received, &channel);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) {
      // Nothing: the mount is gone (the library exits the session itself for its device).
      fuse_session_exit(session_);
      if (got < 0) {
        MutexLock lock(mutex_);
        failed_ = true;
      }
      break;
    }
    const std::optional<FuseRequestHeader> header = headerOf(received);
    // A burst of forgets must not start a thread each: they are answered at once.
    const bool forget = header && (header->opcode == FUSE_FORGET || header->opcode == FUSE_BATCH_FORGET);
    {
      MutexLock lock(mutex_);
      if (exiting_) return;
      if (!forget) --idle_;
      if (idle_ == 0) startWorkerLocked();
    }
    tCurrentRequest = header;
    fuse_session_process_buf(session_, &received, channel);
    tCurrentRequest.reset();
    MutexLock lock(mutex_);
    if (!forget) ++idle_;
    if (idle_ > kMostIdle) {
      if (exiting_) return;
      const pthread_t self = pthread_self();
      std::erase_if(workers_, [&](pthread_t worker) { return pthread_equal(worker, self) != 0; });
      retired_.push_back(self);
      --idle_;
      return;
    }
  }
  finish();
}

}  // namespace qar
