// A child process that a test or a benchmark starts and waits for, and the wait for a mount made by
// one: both wake on the kernel's own signals (a pidfd, the mount table's change notice) and end at
// a deadline. No gtest here, so that the benchmarks share it. A ChildProcess belongs to one
// thread; nothing throws but std::bad_alloc.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testbed/server_process.h"

extern char** environ;

namespace qar::mount_test {

using SteadyTime = std::chrono::steady_clock::time_point;

// A deadline `seconds` from now.
inline SteadyTime in(std::chrono::seconds seconds) { return std::chrono::steady_clock::now() + seconds; }

inline int millisecondsUntil(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Whether a file system is mounted right at `path`.
inline bool mountedAt(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Starts `argv` with every signal at its default and unblocked, its standard output and error
  // appended to `logPath`, its environment the test's plus `extraEnvironment` ("NAME=value").
  bool start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& extraEnvironment) {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const std::string& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = testbed::spawnWithDefaultSignals(pid_, argv, &actions, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      return false;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ >= 0;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit status once the process ended, or nothing at the deadline (-2 for a signal's end).
  std::optional<int> wait(SteadyTime deadline) {
    if (pid_ <= 0) return status_;
    pollfd ended{pidfd_, POLLIN, 0};
    if (::poll(&ended, 1, millisecondsUntil(deadline)) != 1) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return status_;
  }
  int pidfd() const { return pidfd_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// Waits until a mount appears at `mountPoint` (true), or `process` ends or the deadline passes
// (false). The mount table is watched through /proc/self/mountinfo, which signals every change.
inline bool waitForMountOrExit(const std::string& mountPoint, ChildProcess& process, SteadyTime deadline) {
  const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  for (;;) {
    char buffer[4096];
    ::lseek(table, 0, SEEK_SET);
    while (::read(table, buffer, sizeof(buffer)) > 0) {
    }
    if (mountedAt(mountPoint)) break;
    pollfd fds[2] = {{table, POLLPRI, 0}, {process.pidfd(), POLLIN, 0}};
    const int ready = ::poll(fds, process.running() ? 2 : 1, millisecondsUntil(deadline));
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) {
      const bool mounted = mountedAt(mountPoint);
      ::close(table);
      return mounted;
    }
  }
  ::close(table);
  return true;
}

}  // namespace qar::mount_test
