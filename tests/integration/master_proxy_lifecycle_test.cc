// The proxy's connections over their lives: idle time-out, cleanup, accept failures, shutdown and
// the endpoints it listens on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>

#include "integration/master_proxy_fixture.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace master_proxy_test {
namespace {

const ToolIdentity kCaller{1000, 1000, 7};

class MasterProxyLifecycleTest : public MasterProxyFixture {};

bool keepAliveAnswered(ToolClient& t) {
  std::optional<testbed::TestbedPacket> reply = t.exchange(tool_request::keepAlive(), kReplyLimit);
  return reply && reply->type == 0 && reply->data.empty();
}

TEST_F(MasterProxyLifecycleTest, IdleToolIsClosedAfterTheRequestTimeoutAndItsWorkerReaped) {
  ManualClock clock;
  StopsProxyFirst stop{proxy_};
  startProxy([&](MasterProxy::Options& o) {
    o.clock = &clock;
    o.requestTimeout = std::chrono::hours(1);
  });
  ToolClient t = tool();
  ASSERT_TRUE(keepAliveAnswered(t));
  // Each keep-alive restarts the time-out; nothing closes the tool before the clock passes it.
  EXPECT_FALSE(t.waitForClose(std::chrono::milliseconds(300)));
  EXPECT_EQ(counter("objects.MasterProxy::ProxyWorker"), 1u);
  // The worker starts its time-out when it begins waiting again after the keep-alive's reply (its
  // second wait): the clock moves on only then.
  ASSERT_TRUE(proxy_->waitForRequestWaits(2, test_deadline::kPatience));
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(t.waitForClose(test_deadline::kPatience));
  EXPECT_TRUE(proxy_->waitForWorkers(0, test_deadline::kPatience));
  EXPECT_EQ(counter("objects.MasterProxy::ProxyWorker"), 0u);
}

TEST_F(MasterProxyLifecycleTest, FilesOpenedForAToolAreClosedLastFirstAndAFailingCloseStopsNoOther) {
  const uint32_t first = make("first");
  const uint32_t second = make("second");
  // Closing the second file fails at the master: its sharing cannot be given back.
  master_->script().addWhen(testbed::op::kUpdateAccess, testbed::onInode(second),
                            testbed::ScriptAction::withStatus(kPermissionDenied));
  startProxy();
  {
    ToolClient t = tool();
    for (const char* path : {"/first", "/second"}) {
      // Read access, shared with nobody: giving it back at close goes to the master.
      EXPECT_EQ(ask(t, tool_request::openFile(kCaller, path, 1, 1, 0)).status, std::optional<uint8_t>(0)) << path;
    }
    EXPECT_EQ(service_->describeOpenFiles().size(), 2u);
    EXPECT_EQ(master_->log().count(testbed::op::kUpdateAccess), 0u);
  }
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Failed to execute master proxy cleanup routine: ", 1));
  ASSERT_TRUE(master_->log().waitForCount(testbed::op::kUpdateAccess, 2, kReplyLimit));
  std::vector<uint32_t> order;
  for (const testbed::LoggedPacket& logged : master_->log().ofType(testbed::op::kUpdateAccess)) {
    testbed::WireReader in = logged.packet.fields();
    in.u32();  // message id
    order.push_back(in.u32());
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{second, first}));
  // The first file's routine went on to release it; the second's stopped at its failed close. The
  // worker runs the routines before it ends.
  ASSERT_TRUE(proxy_->waitForWorkers(0, test_deadline::kPatience));
  const std::vector<DataService::DescriptorInfo> open = service_->describeOpenFiles();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].inode, second);
}

TEST_F(MasterProxyLifecycleTest, RepeatedAcceptFailuresPauseOnlyAfterTheFirst) {
  ManualClock clock;
  enum Step { kException,
              kSystemError,
              kNothing };
  std::mutex mutex;
  std::deque<Step> steps = {kException, kSystemError, kNothing, kException};
  std::promise<void> scriptDone;
  bool signalled = false;
  StopsProxyFirst stop{proxy_};
  startProxy([&](MasterProxy::Options& o) {
    o.clock = &clock;
    o.accept = [&](ListenSocket& listener, std::chrono::microseconds timeout) -> std::unique_ptr<AprSocket> {
      Step step;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (steps.empty()) {
          if (!std::exchange(signalled, true)) scriptDone.set_value();
          return listener.accept(timeout);
        }
        step = steps.front();
        steps.pop_front();
      }
      if (step == kException) throw SocketException("scripted accept failure");
      if (step == kSystemError) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return nullptr;
    };
  });
  std::future<void> done = scriptDone.get_future();
  // The second failure in a row pauses for 500 ms before the next accept.
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  // The failure after the time-out does not pause: the clock does not move again, and the script
  // still runs to its end.
  ASSERT_TRUE(test_deadline::isReadyInTime(done));
  // The second failure with the first's text came within the log's interval: held back.
  EXPECT_EQ(log_->countStartingWith("[ERROR] Master proxy encountered an error: "), 2u);
  EXPECT_EQ(log_->count("[ERROR] Master proxy encountered an error: scripted accept failure"), 1u);
  // The thread still accepts.
  ToolClient t = tool();
  EXPECT_TRUE(keepAliveAnswered(t));
}

// An accept that keeps failing (out of descriptors while another user holds connections open) is
// logged once per interval, the next line with the count of those held back.
TEST_F(MasterProxyLifecycleTest, AcceptFailureThatLastsIsLoggedOncePerInterval) {
  ManualClock clock;
  StopsProxyFirst stop{proxy_};
  startProxy([&](MasterProxy::Options& o) {
    o.clock = &clock;
    o.accept = [&](ListenSocket&, std::chrono::microseconds) -> std::unique_ptr<AprSocket> {
      throw SocketException("scripted descriptor shortage");
    };
  });
  const std::string line = "[ERROR] Master proxy encountered an error: scripted descriptor shortage";
  const int pauses = static_cast<int>(LogRateLimiter::kDefaultInterval / MasterProxy::kRepeatedErrorPause);
  // Two failures before the first pause, one after each pause; the interval ends with the last.
  for (int pause = 0; pause < pauses; ++pause) {
    ASSERT_TRUE(clock.waitForPending(1)) << pause;
    EXPECT_EQ(log_->countStartingWith(line), 1u) << pause;
    clock.advance(MasterProxy::kRepeatedErrorPause);
  }
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(log_->count(line), 1u);
  const std::string held = line + LogRateLimiter::suppressedNote(static_cast<uint64_t>(pauses));
  EXPECT_EQ(log_->count(held), 1u) << held;
}

// A proxy shut down while its accepting thread pauses after repeated failures is gone at once:
// the pause, on a clock that never moves here, does not hold the shutdown.
TEST_F(MasterProxyLifecycleTest, ShutdownCutsTheRepeatedFailurePauseShort) {
  ManualClock clock;
  std::atomic<int> failures{0};
  StopsProxyFirst stop{proxy_};
  startProxy([&](MasterProxy::Options& o) {
    o.clock = &clock;
    o.accept = [&](ListenSocket&, std::chrono::microseconds) -> std::unique_ptr<AprSocket> {
      ++failures;
      throw SocketException("scripted accept failure");
    };
  });
  // The second failure in a row starts the pause; nothing advances the clock.
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(failures.load(), 2);
  EXPECT_TRUE(test_deadline::finishesInTime([&] { proxy_.reset(); }));
  EXPECT_EQ(failures.load(), 2);
}

TEST_F(MasterProxyLifecycleTest, ShutdownWhileToolsWaitEndsTheirConnections) {
  startProxy();
  ToolClient t = tool();
  ASSERT_TRUE(keepAliveAnswered(t));
  EXPECT_TRUE(test_deadline::finishesInTime([&] { proxy_.reset(); }));
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
  EXPECT_EQ(counter("objects.MasterProxy::ProxyWorker"), 0u);
}

// Shutdown goes on when the accept cannot be interrupted: the accept returns at its own time-out.
TEST_F(MasterProxyLifecycleTest, FailureToInterruptTheAcceptIsLoggedAndShutdownGoesOn) {
  startProxy([](MasterProxy::Options& o) {
    o.interruptAccept = [](ListenSocket&) { throw SocketException("scripted interrupt failure"); };
  });
  ToolClient t = tool();
  ASSERT_TRUE(keepAliveAnswered(t));
  EXPECT_TRUE(test_deadline::finishesInTime([&] { proxy_.reset(); }));
  EXPECT_EQ(log_->count("[ERROR] Exception interrupting MasterProxy's accept: scripted interrupt failure"), 1u);
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
}

// A gate a test opens; waiting on it is bounded.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test_deadline::kPatience, [&] { return open; });
  }
};

TEST_F(MasterProxyLifecycleTest, ShutdownWaitsForARequestInProgressAndItsReply) {
  Gate masterMayAnswer;
  Gate requestArrived;
  Gate shuttingDown;
  StopsProxyFirst stop{proxy_};
  master_->operations().set(testbed::op::kEcho, [&](const testbed::OperationRequest& request) {
    requestArrived.release();
    masterMayAnswer.wait();
    return std::vector<testbed::TestbedPacket>{
        testbed::TestbedPacket(request.packet.type + 1, request.packet.data)};
  });
  startProxy([&](MasterProxy::Options& o) {
    o.interruptAccept = [&](ListenSocket& listener) {
      shuttingDown.release();
      listener.interruptAccept();
    };
  });
  ToolClient t = tool();
  t.send(tool_request::forwarded(testbed::op::kEcho, 0, {5, 6}));
  ASSERT_TRUE(requestArrived.wait());
  std::future<void> destroyed = std::async(std::launch::async, [&] { proxy_.reset(); });
  ASSERT_TRUE(shuttingDown.wait());
  masterMayAnswer.release();
  std::optional<testbed::TestbedPacket> reply = t.receive(kReplyLimit);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed::op::kEcho + 1);
  EXPECT_TRUE(test_deadline::isReadyInTime(destroyed));
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
}

// Another user's groups may take a while to find (the user database is asked); that happens on the
// connection's own worker, so other tools are accepted and served meanwhile.
TEST_F(MasterProxyLifecycleTest, SlowGroupLookupHoldsUpNoOtherTool) {
  Gate firstLookupStarted;
  Gate firstLookupMayEnd;
  std::mutex mutex;
  int lookups = 0;
  StopsProxyFirst stop{proxy_};
  setPeer(ToolPeer{1000, {1000}});
  startProxy([&](MasterProxy::Options& o) {
    o.identifyPeer = [&](AprSocket&, bool, uint32_t owner) -> std::optional<ToolPeer> {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        first = lookups++ == 0;
      }
      if (first) {
        firstLookupStarted.release();
        firstLookupMayEnd.wait();
      }
      return ToolPeer{owner, {owner}};
    };
  });
  ToolClient slow = tool();
  slow.send(tool_request::keepAlive());
  ASSERT_TRUE(firstLookupStarted.wait());
  ToolClient other = tool();
  EXPECT_TRUE(keepAliveAnswered(other));
  firstLookupMayEnd.release();
  std::optional<testbed::TestbedPacket> reply = slow.receive(kReplyLimit);
  EXPECT_TRUE(reply && reply->type == 0);
}

TEST_F(MasterProxyLifecycleTest, ConnectionAcceptedDuringShutdownIsClosedUncounted) {
  Gate shuttingDown;
  StopsProxyFirst stop{proxy_};
  startProxy([&](MasterProxy::Options& o) {
    o.interruptAccept = [&](ListenSocket& listener) {
      shuttingDown.release();
      listener.interruptAccept();
    };
    // Nothing is accepted before shutdown begins; then the waiting connection is.
    o.accept = [&](ListenSocket& listener, std::chrono::microseconds) -> std::unique_ptr<AprSocket> {
      if (!shuttingDown.wait()) return nullptr;
      const auto deadline = std::chrono::steady_clock::now() + test_deadline::kPatience;
      while (std::chrono::steady_clock::now() < deadline) {
        if (std::unique_ptr<AprSocket> accepted = listener.accept(std::chrono::milliseconds(100))) return accepted;
      }
      return nullptr;
    };
  });
  ToolClient t = tool();
  const unsigned long long before = counter("MasterProxy.accepted-connections");
  EXPECT_TRUE(test_deadline::finishesInTime([&] { proxy_.reset(); }));
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
  EXPECT_EQ(counter("MasterProxy.accepted-connections"), before);
}

// Any local user may connect: another user's flood takes at most his share of the workers, the
// other users' together at most three quarters, and root is served all the while. Every refusal
// closes the connection unanswered; the warnings come once per user and interval, with the count.
TEST_F(MasterProxyLifecycleTest, AFloodFromAnotherUserIsRefusedBeyondItsShareAndRootIsServed) {
  ManualClock clock;
  StopsProxyFirst stop{proxy_};
  const unsigned long long workersBefore = counter("objects.MasterProxy::ProxyWorker");
  startProxy([&](MasterProxy::Options& o) {
    o.clock = &clock;
    o.maxConnections = 4;
    o.maxConnectionsPerUser = 2;
  });
  const std::string refusedNobody =
      "[WARNING] Master proxy refuses a connection of uid 65534: its connections and those of other users "
      "reach their limit";
  std::vector<ToolClient> held;
  // Each connection is answered or closed before the next is made, so that the order is the test's.
  auto connectAs = [&](uint32_t uid) {
    setPeer(ToolPeer{uid, {uid}});
    ToolClient t = tool();
    const bool answered = keepAliveAnswered(t);
    if (answered) {
      held.push_back(std::move(t));
    } else {
      EXPECT_TRUE(t.waitForClose(kReplyLimit));
    }
    return answered;
  };
  EXPECT_TRUE(connectAs(65534));
  EXPECT_TRUE(connectAs(65534));
  constexpr int kFlood = 6;
  for (int i = 0; i < kFlood; ++i) EXPECT_FALSE(connectAs(65534)) << i;
  EXPECT_EQ(log_->count(refusedNobody), 1u);
  // Another user has his own share, up to what all of them may hold together (3 of 4).
  EXPECT_TRUE(connectAs(65533));
  EXPECT_FALSE(connectAs(65533));
  // Once the interval has passed, one more line tells how many were held back.
  clock.advance(LogRateLimiter::kDefaultInterval);
  EXPECT_FALSE(connectAs(65534));
  EXPECT_EQ(log_->count(refusedNobody + " (" + std::to_string(kFlood - 1) + " identical messages suppressed)"), 1u);
  EXPECT_EQ(log_->count(refusedNobody), 1u);
  // Root is served during the flood, up to the overall limit; beyond it nobody is.
  EXPECT_TRUE(connectAs(0));
  EXPECT_FALSE(connectAs(0));
  EXPECT_FALSE(connectAs(65534));
  EXPECT_EQ(counter("objects.MasterProxy::ProxyWorker") - workersBefore, 4u);
  for (ToolClient& t : held) EXPECT_TRUE(keepAliveAnswered(t));
  EXPECT_EQ(log_->countStartingWith("[WARNING] Master proxy refuses a connection: 4 tool connections are open"),
            1u);
}

TEST_F(MasterProxyLifecycleTest, EndpointsOfBothListeners) {
  startProxy();
  EXPECT_TRUE(proxy_->usesTCPSocket());
  EXPECT_FALSE(proxy_->usesUnixSocket());
  EXPECT_EQ(proxy_->listenAddress(), 0x7F000001u);
  EXPECT_NE(proxy_->listenPort(), 0u);
  EXPECT_EQ(proxy_->unixSocketPath(), "");
  proxy_.reset();

  OpenDirectory directory;
  std::filesystem::create_directory(directory.path() + "/qp");
  const std::string expected =
      directory.path() + "/qp/qar-client-" + std::to_string(::getpid()) + "-0000000000000001.sock";
  for (const std::string& dir : {directory.path() + "/qp", directory.path() + "/qp/"}) {
    const unsigned long long before = counter("MasterProxy.accepted-connections");
    startProxy([&](MasterProxy::Options& o) {
      o.unixSocketDir = dir;
      o.socketNameRandom = [] { return uint64_t{1}; };
    });
    EXPECT_FALSE(proxy_->usesTCPSocket());
    EXPECT_TRUE(proxy_->usesUnixSocket());
    EXPECT_EQ(proxy_->listenAddress(), 0u);
    EXPECT_EQ(proxy_->listenPort(), 0u);
    EXPECT_EQ(proxy_->unixSocketPath(), expected) << dir;
    ToolClient t = tool();
    EXPECT_TRUE(keepAliveAnswered(t));
    EXPECT_EQ(counter("MasterProxy.accepted-connections") - before, 1u);
    t.close();
    proxy_.reset();
    EXPECT_FALSE(std::filesystem::exists(expected));
  }
}

// A socket folder in which another user may rename what is not his is named at start-up: one that
// group or others may write to without the sticky bit, and one that belongs to another user than
// root and the client's own, whatever its mode. /tmp's kind (sticky) and a folder only its owner (the
// client's user or root) writes to are not.
TEST_F(MasterProxyLifecycleTest, ASocketFolderOthersMayChangeIsNamed) {
  const std::string kWritable = "Other users may write to the master proxy's Unix socket directory";
  constexpr uid_t kOtherUid = 65534;
  OpenDirectory directory;
  const std::string dir = directory.path() + "/qp";
  std::filesystem::create_directory(dir);
  const std::string kOwned = "[WARNING] The master proxy's Unix socket directory '" + dir +
                             "' belongs to uid 65534, neither root nor the user the client runs as: that user could "
                             "put a socket of his own in place of the proxy's";
  const struct {
    mode_t mode;
    uid_t owner;
    bool writableNamed;
    bool ownerNamed;
  } cases[] = {
      {0755, ::geteuid(), false, false},
      {0777, ::geteuid(), true, false},
      {01777, ::geteuid(), false, false},
      {0775, ::geteuid(), true, false},
      {0755, 0, false, false},
      {0755, kOtherUid, false, true},
      {01777, kOtherUid, false, true},
      {0777, kOtherUid, true, true},
  };
  for (const auto& c : cases) {
    // Only root may give a folder away, even to itself from another user.
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << ", uid " << c.owner);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const size_t writableBefore = log_->countStartingWith("[WARNING] " + kWritable);
    const size_t ownedBefore = log_->count(kOwned);
    startProxy([&](MasterProxy::Options& o) { o.unixSocketDir = dir; });
    EXPECT_TRUE(proxy_->usesUnixSocket());
    EXPECT_EQ(log_->countStartingWith("[WARNING] " + kWritable) - writableBefore, c.writableNamed ? 1u : 0u);
    EXPECT_EQ(log_->count(kOwned) - ownedBefore, c.ownerNamed ? 1u : 0u);
    proxy_.reset();
  }
  ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);  // the folder's removal
}

}  // namespace
}  // namespace master_proxy_test
}  // namespace qar
