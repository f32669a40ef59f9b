/*
 * Starts a child process, waits until it prints a ready line, and later pauses, resumes or ends
 * it. start() wires up the pipes and keeps two descriptors: the lifeline feeding the child's
 * standard input and a pidfd that tells of its end. stop() signals, waits through waitForEnd() and
 * clears the state with forget(), which makes running() false and a new start() possible.
 */
#include "testbed/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qar::testbed {

int spawnWithDefaultSignals(pid_t& pid, const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                            char* const* environment, bool searchPath) {
  // The pointers borrow from `argv`, which outlives the spawn call; the closing null ends the
  // list.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set count only with these flags; otherwise the child inherits the
  // caller's blocked and ignored signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* const* env = environment != nullptr ? environment : environ;
  const int error = searchPath ? ::posix_spawnp(&pid, args[0], actions, &attributes, args.data(), env)
                               : ::posix_spawn(&pid, args[0], actions, &attributes, args.data(), env);
  posix_spawnattr_destroy(&attributes);
  return error;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::string logPath)
    : argv_(std::move(argv)), logPath_(std::move(logPath)) {}

ServerProcess::~ServerProcess() { stop(true); }

std::string ServerProcess::start(std::chrono::milliseconds timeout) {
  if (running()) return "";
  int out[2];
  int in[2];
  // O_CLOEXEC keeps these descriptors out of other children: a stray copy of the lifeline would
  // hold the child's input open after this process is gone. The dup2 copies made for the child
  // lose the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int error = spawnWithDefaultSignals(pid_, argv_, &actions);
  // The child's pipe ends are closed here next. With out[1] still open, a child that dies early
  // would give no end of file and the loop below would last the whole timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  lifeline_ = in[1];
  if (error != 0) {
    ::close(out[0]);
    pid_ = -1;
    forget();
    throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(error));
  }
  // A pidfd turns readable when the process ends, which gives waitForEnd() a timeout that
  // waitpid() lacks.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  paused_ = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  // Counts only at the start of a line: "port 1\nready" matches, "not ready" does not.
  auto ready = [&text] { return text.rfind("ready", 0) == 0 || text.find("\nready") != std::string::npos; };
  while (!ready()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{out[0], POLLIN, 0};
    // Clamped to 0, since poll() takes a negative timeout as waiting without end.
    if (::poll(&readable, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!ready()) {
    stop(true);
    throw std::runtime_error(argv_[0] + " did not get ready (see " + logPath_ + ")");
  }
  return text;
}

bool ServerProcess::waitForEnd(std::chrono::milliseconds timeout) {
  pollfd ended{pidfd_, POLLIN, 0};
  if (pidfd_ < 0 || ::poll(&ended, 1, static_cast<int>(timeout.count())) != 1) return false;
  int status = 0;
  // poll() only reports the end; waitpid() reaps the child, so that no zombie stays.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void ServerProcess::forget() {
  for (int* fd : {&pidfd_, &lifeline_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
  paused_ = false;
}

// The parameter hides the kill() function, hence the :: on the calls.
void ServerProcess::stop(bool kill, std::chrono::milliseconds timeout) {
  if (!running()) return;
  ::kill(pid_, kill ? SIGKILL : SIGTERM);
  // A paused server must run to see its SIGTERM.
  if (paused_) ::kill(pid_, SIGCONT);
  if (!waitForEnd(timeout)) {
    ::kill(pid_, SIGKILL);
    waitForEnd(std::chrono::seconds(10));
  }
  forget();
}

void ServerProcess::pause(bool paused) {
  // A child already stopped (or running) would never report the change waited for below.
  if (!running() || paused == paused_) return;
  ::kill(pid_, paused ? SIGSTOP : SIGCONT);
  // The signal acts after kill() returns: wait until the child is stopped (or running again), so
  // that whoever asked sees it so.
  int status = 0;
  pid_t changed;
  while ((changed = ::waitpid(pid_, &status, paused ? WUNTRACED : WCONTINUED)) < 0 && errno == EINTR) {
  }
  // waitpid() also reports a child that ended instead, and has then reaped it; its pid may be
  // reused, so it must not be signalled again.
  if (changed == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    forget();
    return;
  }
  paused_ = paused;
}

}  // namespace qar::testbed
