// A process of its own that waits for a lock of a mount's file, for tests that need the waiting
// call outside the test's process (its own open file description, its own pid, signals of its own).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "integration/mount_harness.h"

namespace qar::mount_test {

inline void ignoreSignal(int) {}

// A forked process that opens `file` and blocks on its lock (`lock`, as mount_lock_calls.h has
// them); it reports through a pipe the errno the call ended with (0: it got the lock) and ends.
// Whatever happens, it is gone when the Waiter goes: killed, and should the kill not end it (a call
// the mount never answers), the mount's connection is aborted. Used from the test's thread only.
class Waiter {
 public:
  struct Options {
    // SIGINT runs a handler installed without SA_RESTART, so that the interrupted call returns -1
    // with EINTR instead of being made again.
    bool catchInterrupt = false;
    // The errno of the open is reported first (0: opened), before the lock call's.
    bool reportOpen = false;
  };

  Waiter(const std::string& file, int (*lock)(int fd, bool wait), Options options, std::string mountPoint)
      : mountPoint_(std::move(mountPoint)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the test process has threads.
      ::close(fds[0]);
      if (options.catchInterrupt) {
        struct sigaction action {};
        action.sa_handler = &ignoreSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGINT, &action, nullptr);
      }
      const int fd = ::open(file.c_str(), O_RDWR);
      int error = fd < 0 ? errno : 0;
      if (options.reportOpen && (::write(fds[1], &error, sizeof(error)) != sizeof(error) || fd < 0)) ::_exit(2);
      if (fd >= 0 && lock(fd, true) != 0) error = errno;
      if (::write(fds[1], &error, sizeof(error)) != sizeof(error)) ::_exit(2);
      ::_exit(0);
    }
    ::close(fds[1]);
    answer_ = fds[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      if (!ends(in(10s))) {
        abortConnection(mountPoint_);
        if (!ends(in(10s))) ADD_FAILURE() << "the waiter " << pid_ << " outlived its mount's connection";
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (answer_ >= 0) ::close(answer_);
  }

  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // The errno of the next call reported (with Options::reportOpen the open's first, then the lock
  // call's), or nothing when it had not ended by the deadline.
  std::optional<int> result(SteadyTime deadline) const {
    pollfd answered{answer_, POLLIN, 0};
    int error = 0;
    if (::poll(&answered, 1, millisecondsUntil(deadline)) != 1) return std::nullopt;
    if (::read(answer_, &error, sizeof(error)) != sizeof(error)) return std::nullopt;
    return error;
  }

  // Whether the process ended by the deadline; it is reaped then, and `status` holds its wait status.
  bool ends(SteadyTime deadline) {
    if (pid_ <= 0) return true;
    pollfd ended{pidfd_, POLLIN, 0};
    if (::poll(&ended, 1, millisecondsUntil(deadline)) != 1) return false;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return true;
  }
  int status() const { return status_; }

 private:
  std::string mountPoint_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int answer_ = -1;
  int status_ = 0;
};

}  // namespace qar::mount_test
