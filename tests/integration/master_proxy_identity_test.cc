// Who may act as whom through the proxy: root and the client's own user are trusted; any other
// local user acts only as himself and cannot reach the master with packets of his own.
#include <gtest/gtest.h>

#include <cstdio>

#include "integration/master_proxy_fixture.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace master_proxy_test {
namespace {

class MasterProxyIdentityTest : public MasterProxyFixture {
 protected:
  // The requests of these types that reached the master.
  size_t masterRequests() const {
    size_t n = 0;
    for (uint32_t type : {testbed::op::kLookupPath, testbed::op::kSubtreeGetFlags, testbed::op::kSetPermissions,
                          testbed::op::kGetObjectStorageLink, testbed::op::kEcho}) {
      n += master_->log().count(type);
    }
    return n;
  }
};

TEST_F(MasterProxyIdentityTest, TrustedPeerActsAsAnyone) {
  make("d", 'd');
  setPeer(ToolPeer{0, {0}});
  startProxy();
  ToolClient t = tool();
  EXPECT_EQ(ask(t, tool_request::subtreeGetFlags({1000, 1000, 1}, "/d")).version, 1u);
  const std::optional<testbed::CallerIdentity> seen = testbed::callerOf(lastRequest(testbed::op::kSubtreeGetFlags));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (testbed::CallerIdentity{1000, {1000}}));
  // The client's own user is trusted like root: its packets are forwarded.
  setPeer(ToolPeer{4321, {1}});
  proxy_.reset();
  startProxy([](MasterProxy::Options& o) { o.clientUid = 4321; });
  ToolClient own = tool();
  std::optional<testbed::TestbedPacket> echo = own.exchange(tool_request::forwarded(testbed::op::kEcho, 0, {}), kReplyLimit);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, testbed::op::kEcho + 1);
}

TEST_F(MasterProxyIdentityTest, OtherUsersActOnlyAsThemselves) {
  make("d", 'd');
  setPeer(ToolPeer{1000, {1000, 20}});
  startProxy();
  ToolClient t = tool();
  const ToolReply served = ask(t, tool_request::subtreeGetFlags({1000, 20, 1}, "/d"));
  EXPECT_EQ(served.type, 14593u);
  EXPECT_EQ(served.version, 1u);

  struct Case {
    std::string name;
    testbed::TestbedPacket request;
    bool detailed;
  };
  const std::vector<Case> refused = {
      {"context 0/0", tool_request::subtreeGetFlags({0, 0, 1}, "/d"), false},
      {"context 0/1000: his group, another uid", tool_request::subtreeGetFlags({0, 1000, 1}, "/d"), false},
      {"context 1000/0", tool_request::subtreeGetFlags({1000, 0, 1}, "/d"), false},
      {"setPermissions naming group 0", tool_request::setPermissions("/d", {1000, 1000, 1}, {0}, {}), false},
      {"object-storage link as 0/0", tool_request::getObjectStorageLink({0, 0, 1}, "/d"), true},
  };
  const size_t before = masterRequests();
  for (const Case& c : refused) {
    const ToolReply reply = ask(t, c.request);
    EXPECT_EQ(reply.type, c.request.type + 1) << c.name;
    EXPECT_EQ(reply.version, 0u) << c.name;
    EXPECT_EQ(reply.status, std::optional<uint8_t>(1)) << c.name;
    EXPECT_EQ(reply.detailed, c.detailed) << c.name;
  }
  EXPECT_EQ(masterRequests(), before);

  // A packet for the master ends the connection before it goes anywhere.
  t.send(tool_request::forwarded(testbed::op::kEcho, 0, {1}));
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
  ASSERT_TRUE(log_->waitForLinesStartingWith(
      "[WARNING] Failure when handling packet in proxy: packets for the master are forwarded only for root and "
      "the client's own user, not for uid 1000",
      1));
  EXPECT_EQ(master_->log().count(testbed::op::kEcho), 0u);
}

// The groups a tool names travel with the caller the proxy admits: a permission change by another
// user reaches the master with them in the order named and the tool's gid last, and with none of
// the peer's other groups.
TEST_F(MasterProxyIdentityTest, AdmittedGroupsReachThePermissionChange) {
  make("d", 'd');
  setPeer(ToolPeer{1000, {1000, 20, 30, 40}});
  startProxy();
  ToolClient t = tool();
  struct Case {
    std::string name;
    ToolIdentity id;
    std::vector<uint32_t> named;
    std::vector<uint32_t> sent;
  };
  const std::vector<Case> cases = {
      {"none named", {1000, 1000, 1}, {}, {1000}},
      {"two named, not in the peer's order", {1000, 20, 2}, {40, 30}, {40, 30, 20}},
      {"the gid named too", {1000, 30, 3}, {30, 1000}, {30, 1000, 30}},
  };
  for (const Case& c : cases) {
    const ToolReply reply = ask(t, tool_request::setPermissions("/d", c.id, c.named, {}));
    EXPECT_EQ(reply.version, 1u) << c.name;
    const std::optional<testbed::CallerIdentity> seen = testbed::callerOf(lastRequest(testbed::op::kSetPermissions));
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(*seen, (testbed::CallerIdentity{1000, c.sent})) << c.name;
  }
}

// Closed at the accept, without a worker; a flood of them writes one warning per interval on the
// proxy's clock, the next with the count held back.
TEST_F(MasterProxyIdentityTest, PeerWhoseOwnerCannotBeFoundIsClosed) {
  ManualClock clock;
  StopsProxyFirst stop{proxy_};
  setPeer(std::optional<ToolPeer>());
  startProxy([&](MasterProxy::Options& o) { o.clock = &clock; });
  const unsigned long long acceptedBefore = counter("MasterProxy.accepted-connections");
  const std::string line =
      "[WARNING] Master proxy closes a tool connection: the user behind a master proxy connection cannot be found";
  constexpr int kFlood = 4;
  for (int i = 0; i < kFlood; ++i) {
    ToolClient t = tool();
    t.send(tool_request::keepAlive());
    EXPECT_TRUE(t.waitForClose(kReplyLimit)) << i;
  }
  EXPECT_EQ(log_->count(line), 1u);
  clock.advance(LogRateLimiter::kDefaultInterval);
  ToolClient t = tool();
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
  EXPECT_EQ(log_->count(line + " (" + std::to_string(kFlood - 1) + " identical messages suppressed)"), 1u);
  EXPECT_EQ(counter("MasterProxy.accepted-connections"), acceptedBefore);
}

// Another user's refused packets, each on a connection of its own, write one warning per interval on
// the proxy's clock, the next with the count held back, whatever numbers he puts in them: he cannot
// fill the log.
TEST_F(MasterProxyIdentityTest, RefusedPacketsForTheMasterWarnOncePerInterval) {
  ManualClock clock;
  StopsProxyFirst stop{proxy_};
  setPeer(ToolPeer{1000, {1000}});
  startProxy([&](MasterProxy::Options& o) { o.clock = &clock; });
  const std::string line =
      "[WARNING] Failure when handling packet in proxy: packets for the master are forwarded only for root and the "
      "client's own user, not for uid 1000";
  constexpr int kFlood = 5;
  auto refusedOnce = [&](int i) {
    ToolClient t = tool();
    t.send(tool_request::forwarded(testbed::op::kEcho, 0, {static_cast<uint8_t>(i)}));
    EXPECT_TRUE(t.waitForClose(kReplyLimit)) << i;
  };
  // Packets whose refusal names a number of the sender's choosing.
  auto badModeOnce = [&](uint8_t mode) {
    testbed::ToolPermissionChange change;
    change.sugidClearMode = mode;
    ToolClient t = tool();
    t.send(tool_request::setPermissions("/f", ToolIdentity{}, {}, change));
    EXPECT_TRUE(t.waitForClose(kReplyLimit)) << int{mode};
  };
  for (int i = 0; i < kFlood; ++i) refusedOnce(i);
  for (uint8_t mode = 7; mode < 7 + kFlood; ++mode) badModeOnce(mode);
  EXPECT_EQ(log_->count(line), 1u);
  EXPECT_EQ(warningsStartingWith("Failure when handling packet in proxy: "), 1u);
  clock.advance(LogRateLimiter::kDefaultInterval);
  refusedOnce(kFlood);
  EXPECT_EQ(log_->count(line + " (" + std::to_string(2 * kFlood - 1) + " similar messages suppressed)"), 1u);
  EXPECT_EQ(master_->log().count(testbed::op::kEcho), 0u);
}

// Another user's groups are looked up on his worker; a connection whose peer is then not the owner
// counted at the accept is closed.
TEST_F(MasterProxyIdentityTest, ConnectionWhosePeerIsNotItsOwnerIsClosed) {
  setPeer(ToolPeer{1000, {1000}});
  startProxy([](MasterProxy::Options& o) {
    o.identifyPeer = [](AprSocket&, bool, uint32_t) -> std::optional<ToolPeer> { return ToolPeer{1001, {1001}}; };
  });
  ToolClient t = tool();
  t.send(tool_request::keepAlive());
  EXPECT_TRUE(t.waitForClose(kReplyLimit));
  EXPECT_TRUE(log_->waitForLinesStartingWith(
      "[WARNING] Master proxy closes a tool connection: the user behind a master proxy connection cannot be found",
      1));
  EXPECT_TRUE(proxy_->waitForWorkers(0, test_deadline::kPatience));
}

TEST_F(MasterProxyIdentityTest, PathsOutsideTheFormFuseSendsAreRefused) {
  make("a", 'd');
  for (const ToolPeer& peer : {ToolPeer{0, {0}}, ToolPeer{1000, {1000}}}) {
    setPeer(peer);
    proxy_.reset();
    startProxy();
    ToolClient t = tool();
    for (const char* path : {"a", "/a/../b", "/a/./b", "/a//b", ""}) {
      EXPECT_EQ(ask(t, tool_request::subtreeGetFlags({1000, 1000, 1}, path)).status, std::optional<uint8_t>(6))
          << path;
    }
    EXPECT_EQ(ask(t, tool_request::getObjectStorageLink({1000, 1000, 1}, "/a/../a")).status,
              std::optional<uint8_t>(6));
    // One trailing slash is dropped.
    EXPECT_EQ(ask(t, tool_request::subtreeGetFlags({1000, 1000, 1}, "/a/")).version, 1u);
  }
}

// qar-tool run as uid 65534 against the proxy, with no supplementary groups unless named (setpriv's
// --groups list); its one line of output.
std::string runToolAsNobody(const std::string& endpoint, const std::string& command,
                            const std::string& supplementaryGroups = "") {
  const std::string groups = supplementaryGroups.empty() ? "--clear-groups" : "--groups=" + supplementaryGroups;
  const std::string line = "setpriv --reuid=65534 --regid=65534 " + groups + " " + std::string(QAR_TOOL_BINARY) +
                           " " + endpoint + " " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST_F(MasterProxyIdentityTest, RealUnprivilegedUserOverBothTransports) {
  if (::getuid() != 0) GTEST_SKIP() << "running a tool as uid 65534 needs root";
  make("d", 'd');
  OpenDirectory directory;
  for (const bool unixSocket : {false, true}) {
    proxy_.reset();
    startProxy([&](MasterProxy::Options& o) {
      o.identifyOwner = nullptr;  // the kernel's answer
      o.identifyPeer = nullptr;
      if (unixSocket) o.unixSocketDir = directory.path();
    });
    const std::string endpoint =
        unixSocket ? "--socket " + proxy_->unixSocketPath() : "--port " + std::to_string(proxy_->listenPort());
    struct Case {
      std::string command;
      std::string output;
    };
    for (const Case& c : {Case{"keepalive", "reply type=0 version=- status=-"},
                          Case{"get-flags 65534 65534 /d", "reply type=14593 version=1 status=-"},
                          Case{"get-flags 0 0 /d", "reply type=14593 version=0 status=1"},
                          Case{"set-permissions 65534 65534 /d 0", "reply type=14581 version=0 status=1"},
                          Case{"forward " + std::to_string(testbed::op::kEcho), "closed"}}) {
      EXPECT_EQ(runToolAsNobody(endpoint, c.command), c.output) << (unixSocket ? "unix: " : "tcp: ") << c.command;
    }
    EXPECT_EQ(master_->log().count(testbed::op::kEcho), 0u);
    const std::optional<testbed::CallerIdentity> seen = testbed::callerOf(lastRequest(testbed::op::kSubtreeGetFlags));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (testbed::CallerIdentity{65534, {65534}}));
    // A supplementary group of the process: the kernel tells it for a Unix socket; over TCP only
    // the user database's groups count, and 65534 is in none but its own.
    EXPECT_EQ(runToolAsNobody(endpoint, "get-flags 65534 20 /d", "20"),
              unixSocket ? "reply type=14593 version=1 status=-" : "reply type=14593 version=0 status=1")
        << (unixSocket ? "unix" : "tcp");
  }
}

TEST_F(MasterProxyIdentityTest, SocketModeKeepsOtherUsersOut) {
  if (::getuid() != 0) GTEST_SKIP() << "running a tool as uid 65534 needs root";
  OpenDirectory directory;
  startProxy([&](MasterProxy::Options& o) {
    o.unixSocketDir = directory.path();
    o.unixSocketMode = 0600;
  });
  EXPECT_EQ(runToolAsNobody("--socket " + proxy_->unixSocketPath(), "keepalive"),
            "connect failed: connect to " + proxy_->unixSocketPath() + ": Permission denied");
  // Its owner still gets in.
  ToolClient t = tool();
  std::optional<testbed::TestbedPacket> reply = t.exchange(tool_request::keepAlive(), kReplyLimit);
  EXPECT_TRUE(reply && reply->type == 0);
}

}  // namespace
}  // namespace master_proxy_test
}  // namespace qar
