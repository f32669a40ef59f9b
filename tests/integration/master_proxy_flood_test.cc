// Another local user floods the proxy with TCP connections: every descriptor is closed once, by its
// owner, and root's tools are served all the while.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "integration/descriptor_check.h"
#include "integration/master_proxy_fixture.h"

namespace qar {
namespace master_proxy_test {
namespace {

// A process of uid 65534 that connects to the proxy's TCP port without pause, sends each connection
// a keep-alive, holds up to `held` of them (at most `kMostHeld`) and closes the oldest to make room,
// until the test closes its stop pipe. A paced flood first waits (up to a second) for the proxy to
// answer or close the oldest, so that on a slow machine its connections still reach the proxy's
// workers instead of being gone before their owner is asked. Only system calls run in the child of
// this multi-threaded process.
class FloodAsNobody {
 public:
  static constexpr int kMostHeld = 200;
  enum class Pace { kNone,
                    kProxys };

  FloodAsNobody(uint16_t port, int held, Pace pace = Pace::kNone) {
    const std::vector<uint8_t> keepAlive = tool_request::keepAlive().bytes();
    int stop[2];
    int done[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop[1]);
      ::close(done[0]);
      flood(port, held, pace, stop[0], keepAlive.data(), keepAlive.size());
    }
    ::close(stop[0]);
    ::close(done[1]);
    pid_ = pid;
    stop_ = stop[1];
    done_ = done[0];
  }

  ~FloodAsNobody() { finish(); }

  bool started() const { return pid_ > 0; }

  // Stops the flood; whether the child ended in time, having connected at least once.
  bool finish() {
    if (pid_ <= 0) return false;
    ::close(stop_);
    pollfd ended{done_, POLLIN, 0};
    const bool inTime = ::poll(&ended, 1, static_cast<int>(test_deadline::kPatience.count() * 1000)) == 1;
    if (!inTime) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(done_);
    pid_ = -1;
    return inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  [[noreturn]] static void flood(uint16_t port, int holding, Pace pace, int stop, const uint8_t* keepAlive,
                                 size_t keepAliveSize) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
        ::syscall(SYS_setuid, 65534) != 0) {
      ::_exit(2);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int held[kMostHeld];
    for (int& fd : held) fd = -1;
    unsigned long connected = 0;
    for (unsigned long next = 0;; ++next) {
      pollfd stopped{stop, POLLIN, 0};
      if (::poll(&stopped, 1, 0) != 0) break;
      int& slot = held[next % static_cast<unsigned long>(std::min(holding, kMostHeld))];
      if (slot >= 0) {
        if (pace == Pace::kProxys) {
          pollfd dealtWith{slot, POLLIN, 0};
          static_cast<void>(::poll(&dealtWith, 1, 1000));
        }
        ::close(slot);
      }
      slot = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (slot < 0) ::_exit(3);
      if (::connect(slot, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        ++connected;
        // The proxy may have closed it already.
        static_cast<void>(::send(slot, keepAlive, keepAliveSize, MSG_NOSIGNAL | MSG_DONTWAIT));
      }
    }
    ::_exit(connected > 0 ? 0 : 4);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int done_ = -1;
};

class MasterProxyFloodTest : public MasterProxyFixture {
 protected:
  void startKernelIdentifiedProxy() {
    startProxy([](MasterProxy::Options& o) {
      o.identifyOwner = nullptr;  // the kernel's answer
      o.identifyPeer = nullptr;
    });
  }
};

TEST_F(MasterProxyFloodTest, RootIsServedEveryTimeDuringAnotherUsersTcpFlood) {
  if (::getuid() != 0) GTEST_SKIP() << "a flood as uid 65534 needs root";
  startKernelIdentifiedProxy();
  // Held long enough for the proxy to find each one's owner.
  FloodAsNobody flood(proxy_->listenPort(), 200);
  ASSERT_TRUE(flood.started());
  // The flood is under way: its connections are refused beyond its share.
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Master proxy refuses a connection of uid 65534: ", 1));
  constexpr int kTries = 100;
  int served = 0;
  for (int i = 0; i < kTries; ++i) {
    ToolClient t = tool();
    std::optional<testbed::TestbedPacket> reply = t.exchange(tool_request::keepAlive(), kReplyLimit);
    if (reply && reply->type == 0) ++served;
  }
  EXPECT_TRUE(flood.finish());
  EXPECT_EQ(served, kTries);
}

// While the flood's connections come and go, a checker holds descriptors that this process keeps
// opening, so that a close of a number that another owner got meanwhile is caught as well as a close
// of a number that nobody has.
TEST_F(MasterProxyFloodTest, NoDescriptorIsClosedTwiceOrWhileInUseDuringAFlood) {
  if (::getuid() != 0) GTEST_SKIP() << "a flood as uid 65534 needs root";
  startKernelIdentifiedProxy();
  const descriptor_check::Counts before = descriptor_check::counts();
  const unsigned long long acceptedBefore = counter("MasterProxy.accepted-connections");
  {
    // Closed soon, so that many connections pass through workers.
    FloodAsNobody flood(proxy_->listenPort(), 24, FloodAsNobody::Pace::kProxys);
    ASSERT_TRUE(flood.started());
    constexpr int kHeldAtOnce = 16;
    // Connections served by workers (each one's descriptor and pool destroyed on its worker while
    // the accepting thread makes the next): the checker runs until this many went by.
    constexpr unsigned long long kServed = 300;
    const auto deadline = std::chrono::steady_clock::now() + test_deadline::kPatience;
    int held[kHeldAtOnce];
    int round = 0;
    for (; round < kHeldAtOnce || counter("MasterProxy.accepted-connections") - acceptedBefore < kServed; ++round) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood reached too few workers";
      int& slot = held[round % kHeldAtOnce];
      if (round >= kHeldAtOnce) {
        // Still the descriptor it was: nobody closed it meanwhile.
        ASSERT_GE(::fcntl(slot, F_GETFD), 0) << "descriptor " << slot << " closed under its holder";
        ASSERT_EQ(descriptor_check::release(slot), 0);
      }
      slot = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(slot, 0);
      descriptor_check::hold(slot);
    }
    for (int fd : held) EXPECT_EQ(descriptor_check::release(fd), 0);
    EXPECT_TRUE(flood.finish());
  }
  proxy_.reset();
  const descriptor_check::Counts after = descriptor_check::counts();
  EXPECT_EQ(after.closedNotOpen, before.closedNotOpen) << "last: descriptor " << after.lastNotOpen;
  EXPECT_EQ(after.closedInUse, before.closedInUse) << "last: descriptor " << after.lastInUse;
}

}  // namespace
}  // namespace master_proxy_test
}  // namespace qar
