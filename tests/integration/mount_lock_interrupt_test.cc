// A process blocked on a lock of the mount (flock, fcntl F_SETLKW) is as free as on any Linux file
// system: a signal ends the call with EINTR, SIGKILL ends the process at once, and neither leaves
// the lock to the process that is gone. The holder locks through one mount, the waiters through a
// second one, so that each waiter's request reaches the master, which is how the test knows it
// waits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/mount_harness.h"
#include "integration/mount_lock_calls.h"
#include "integration/mount_lock_waiter.h"

namespace qar::mount_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLockFile = 4570;
constexpr uint32_t kUpdateRangeLocks = 4590;

// An exclusive lock of a kind: 0, or -1 with errno, as the system call answers.
struct LockKind {
  const char* what;
  uint32_t requestType;  // what the client asks the master for it
  int (*lock)(int fd, bool wait);
  int (*unlock)(int fd);
};

const LockKind kKinds[] = {
    {"flock", kLockFile, &flockWhole, &funlockWhole},
    {"fcntl F_SETLKW", kUpdateRangeLocks, &fcntlLockRange, &fcntlUnlockRange},
};

class MountLockInterruptTest : public MountClusterTest {
 protected:
  // The requests of `type` that ask the master for a lock (a 4590 that drops every range does not).
  static size_t lockRequests(const std::vector<testbed::LoggedPacket>& packets, uint32_t type) {
    size_t n = 0;
    for (const testbed::LoggedPacket& p : packets) {
      if (p.packet.type != type) continue;
      if (type == kUpdateRangeLocks) {
        testbed::WireReader in = p.packet.fields();
        in.u32();  // message id
        in.u32();  // inode
        in.u32();  // flags
        if (in.u32() == 0) continue;
      }
      ++n;
    }
    return n;
  }
  // Waits until the master has received `n` requests of `type` that ask for a lock.
  static bool lockRequestsBecome(uint32_t type, size_t n) {
    return master().log().waitFor(
        [&](const std::vector<testbed::LoggedPacket>& packets) { return lockRequests(packets, type) >= n; }, 20s);
  }
};

TEST_F(MountLockInterruptTest, ASignalEndsABlockedLockCallAndNoGoneWaiterGetsTheLock) {
  std::unique_ptr<ClientMount> holding = mounted();
  std::unique_ptr<ClientMount> waiting = mounted();
  for (const LockKind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    const std::string name = std::string("/plain/interrupted-") + (kind.requestType == kLockFile ? "flock" : "fcntl");
    {
      std::ofstream created(holding->path(name));
      created << "x";
    }
    const int holder = ::open(holding->path(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_EQ(kind.lock(holder, false), 0) << std::strerror(errno);
    const size_t asked = lockRequests(master().log().all(), kind.requestType);
    {
      Waiter interrupted(waiting->path(name), kind.lock, {.catchInterrupt = true}, waiting->mountPoint());
      ASSERT_TRUE(lockRequestsBecome(kind.requestType, asked + 1)) << "the first waiter's request did not come";
      interrupted.signal(SIGINT);
      const std::optional<int> error = interrupted.result(in(10s));
      ASSERT_TRUE(error.has_value()) << "the interrupted lock call did not return";
      EXPECT_EQ(*error, EINTR) << std::strerror(*error);
      EXPECT_TRUE(interrupted.ends(in(10s)));
    }
    {
      Waiter killed(waiting->path(name), kind.lock, {}, waiting->mountPoint());
      ASSERT_TRUE(lockRequestsBecome(kind.requestType, asked + 2)) << "the second waiter's request did not come";
      killed.signal(SIGKILL);
      ASSERT_TRUE(killed.ends(in(10s))) << "the killed waiter did not end";
      EXPECT_TRUE(WIFSIGNALED(killed.status()) && WTERMSIG(killed.status()) == SIGKILL) << killed.status();
    }
    // The holder lets go: a third process's request that cannot wait gets the lock at once, which
    // it would not if either gone waiter had been given it.
    ASSERT_EQ(kind.unlock(holder), 0) << std::strerror(errno);
    const int third = ::open(waiting->path(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(third, 0) << std::strerror(errno);
    EXPECT_EQ(kind.lock(third, false), 0) << std::strerror(errno);
    ::close(third);
    ::close(holder);
  }
}

// A stop signal ends the client's loop, which waits for every request it serves before the mount
// goes: a call waiting for a lock that another client keeps ends then, not when that client lets go.
// So too where the one thread that reads the device is the one that waits (-s).
TEST_F(MountLockInterruptTest, AStoppedClientEndsTheLockCallsWaitingOnIt) {
  std::unique_ptr<ClientMount> holding = mounted();
  if (HasFatalFailure() || HasFailure()) return;
  const std::vector<std::pair<std::string, std::vector<std::string>>> loops = {
      {"multithreaded", {}},
      {"single-threaded", {"-s"}},
  };
  for (const auto& [loop, fuseArguments] : loops) {
    SCOPED_TRACE(loop);
    std::unique_ptr<ClientMount> waiting = mounted({.fuseArguments = fuseArguments});
    if (HasFatalFailure() || HasFailure()) return;
    const std::string name = "/plain/waiting-at-stop-" + loop;
    {
      std::ofstream created(holding->path(name));
      created << "x";
    }
    const int holder = ::open(holding->path(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_EQ(flockWhole(holder, false), 0) << std::strerror(errno);
    const size_t asked = lockRequests(master().log().all(), kLockFile);
    {
      Waiter waiter(waiting->path(name), &flockWhole, {}, waiting->mountPoint());
      ASSERT_TRUE(lockRequestsBecome(kLockFile, asked + 1)) << "the waiter's request did not come";
      waiting->process().signal(SIGTERM);
      EXPECT_EQ(waiting->process().wait(in(20s)), std::optional<int>(0)) << "the client kept serving the wait";
      const std::optional<int> error = waiter.result(in(10s));
      ASSERT_TRUE(error.has_value()) << "the lock call did not return";
      // As any later call of the mount fails; not the kernel's internal restart code.
      EXPECT_EQ(*error, ENOTCONN) << "the waiter got " << *error;
    }
    EXPECT_EQ(funlockWhole(holder), 0) << std::strerror(errno);
    ::close(holder);
  }
}

}  // namespace
}  // namespace qar::mount_test
