// One local user cannot make the client hold a thread for every lock call of his that waits: beyond
// a bound per user, a blocking flock or fcntl(F_SETLKW) fails at once with ENOLCK, while the holder's
// unlock and the calls that wait within the bound still go through.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/mount_harness.h"
#include "integration/mount_lock_calls.h"
#include "locks/lock_wait_places.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// Calls beyond the bound: each is refused.
constexpr size_t kBeyond = 4;

// Processes of uid 65534, forked at once, that each open `file` and wait for its lock; each reports
// through one pipe the errno its call ended with (0: it got the lock) and ends, which lets the lock
// go. Whatever happens, they are gone when the crowd goes: killed, and should a kill not end one (a
// call the mount never answers), the mount's connection is aborted.
class WaiterCrowd {
 public:
  WaiterCrowd(const std::string& file, const MountLockKind& kind, size_t count, std::string mountPoint)
      : mountPoint_(std::move(mountPoint)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    answers_ = fds[0];
    for (size_t i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only async-signal-safe calls from here on: the test process has threads.
        ::close(fds[0]);
        int error = 0;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
          error = -1;
        } else {
          const int fd = ::open(file.c_str(), O_RDWR);
          error = fd < 0 ? errno : 0;
          if (fd >= 0 && kind.lock(fd, true) != 0) error = errno;
        }
        if (::write(fds[1], &error, sizeof(error)) != sizeof(error)) ::_exit(2);
        ::_exit(0);
      }
      if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        break;
      }
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
      processes_.emplace(pid, pidfd);
    }
    ::close(fds[1]);
  }
  WaiterCrowd(const WaiterCrowd&) = delete;
  WaiterCrowd& operator=(const WaiterCrowd&) = delete;
  ~WaiterCrowd() {
    for (const auto& [pid, pidfd] : processes_) ::kill(pid, SIGKILL);
    if (!allEnd(in(20s))) {
      abortConnection(mountPoint_);
      if (!allEnd(in(20s))) ADD_FAILURE() << processes_.size() << " waiters outlived their mount's connection";
    }
    if (answers_ >= 0) ::close(answers_);
  }

  // The next errno a waiter reported, or nothing when none came by the deadline.
  std::optional<int> next(SteadyTime deadline) const {
    pollfd answered{answers_, POLLIN, 0};
    int error = 0;
    if (::poll(&answered, 1, millisecondsUntil(deadline)) != 1) return std::nullopt;
    if (::read(answers_, &error, sizeof(error)) != sizeof(error)) return std::nullopt;
    return error;
  }
  // How many of the next `count` reports carry each errno; fewer in all when the deadline came first.
  std::map<int, size_t> next(size_t count, SteadyTime deadline) const {
    std::map<int, size_t> errors;
    for (size_t i = 0; i < count; ++i) {
      const std::optional<int> error = next(deadline);
      if (!error) break;
      ++errors[*error];
    }
    return errors;
  }

  // Whether every waiter ended by the deadline; those that did are reaped.
  bool allEnd(SteadyTime deadline) {
    for (auto it = processes_.begin(); it != processes_.end();) {
      pollfd ended{it->second, POLLIN, 0};
      if (it->second >= 0 && ::poll(&ended, 1, millisecondsUntil(deadline)) != 1) return false;
      ::waitpid(it->first, nullptr, 0);
      if (it->second >= 0) ::close(it->second);
      it = processes_.erase(it);
    }
    return true;
  }

 private:
  std::string mountPoint_;
  std::map<pid_t, int> processes_;  // pid to pidfd
  int answers_ = -1;
};

class MountLockWaitersTest : public MountClusterTest {};

TEST_F(MountLockWaitersTest, AUsersWaitingLockCallsBeyondTheBoundGetEnolckAndTheRestComplete) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run processes as uid 65534";
  // The waiters open the holder's file for writing, which it lets them do with chmod.
  // Four crowds of some 260 processes each outlast the usual watchdog on a loaded machine.
  std::unique_ptr<ClientMount> client = mounted(
      {.arguments = {"--allow-changing-permissions=yes"}, .watchdog = std::chrono::seconds(300), .allowOther = true});
  const size_t bound = LockWaitPlaces::kDefaultPerUser;
  for (const MountLockKind& kind : kMountLockKinds) {
    SCOPED_TRACE(kind.what);
    const std::string file = client->path(std::string("/waiters-") + (kind.lock == &flockWhole ? "flock" : "fcntl"));
    const int holder = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_EQ(::fchmod(holder, 0666), 0) << std::strerror(errno);
    // Twice: a place that the first crowd kept would show as one refusal more in the second.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      // Waits at most until the last crowd's locks are gone, which closing their files sends the
      // client after the processes end.
      ASSERT_EQ(kind.lock(holder, true), 0) << std::strerror(errno);
      WaiterCrowd crowd(file, kind, bound + kBeyond, client->mountPoint());
      // Nothing can end a wait while the holder keeps the lock: the first answers are the refusals,
      // and once they are in, every other call waits.
      EXPECT_EQ(crowd.next(kBeyond, in(60s)), (std::map<int, size_t>{{ENOLCK, kBeyond}}));
      EXPECT_TRUE(client->waitForLog("uid 65534", in(10s))) << client->log();
      ASSERT_EQ(kind.unlock(holder), 0) << std::strerror(errno);
      EXPECT_EQ(crowd.next(bound, in(120s)), (std::map<int, size_t>{{0, bound}}));
      EXPECT_TRUE(crowd.allEnd(in(30s)));
    }
    ::close(holder);
    EXPECT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace qar::mount_test
