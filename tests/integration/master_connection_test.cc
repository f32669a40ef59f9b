// The master session against test masters on loopback: logins, keep-alive, requests and their
// retries, failover, reclaim, refusals, delayed start and shutdown.
#include "master/master_connection.h"

#include <apr_general.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "config/configuration.h"
#include "integration/captured_log.h"
#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "integration/session_test_configuration.h"
#include "mount/client_options.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/one_shot_gate_test_util.h"
#include "qar_common/core/packet_header.h"
#include "testbed/master/test_cluster.h"
#include "testbed/master/test_master.h"

namespace qar {

using namespace testbed;

namespace {

using session_test::patience;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uint32_t kReadlink = 412;
constexpr uint32_t kReadlinkReply = 413;

NetworkPacket readlink(uint32_t inode = 1) { return cltoma::readlink::build(kMessageIdPlaceholder, inode); }

const bool gAprInitialized = [] { return apr_initialize() == APR_SUCCESS; }();

std::vector<uint32_t> typesOnConnection(const TestMaster& server, uint64_t connectionId) {
  std::vector<uint32_t> types;
  for (const LoggedPacket& p : server.log().all()) {
    if (p.connectionId == connectionId && p.packet.type != 0) {
      types.push_back(p.packet.type);
    }
  }
  return types;
}

std::vector<LoggedPacket> registrations(const TestMaster& server, uint32_t form) {
  std::vector<LoggedPacket> result;
  for (const LoggedPacket& p : server.log().ofType(testbed_type::kRegisterClient)) {
    if (p.packet.packetVersion() == form) {
      result.push_back(p);
    }
  }
  return result;
}

// The client's record of the server with `uuid`, if it has one.
std::optional<MasterConnection::RecordView> recordOf(const MasterConnection& mc, const std::string& uuid) {
  for (const MasterConnection::RecordView& record : mc.state().records) {
    if (record.uuid == uuid) {
      return record;
    }
  }
  return std::nullopt;
}

// The link on which `server` registered or reclaimed the session; 0 when there is none.
uint64_t sessionLink(const TestMaster& server, uint32_t sessionId) {
  uint64_t link = 0;
  for (const ConnectionSnapshot& c : server.connections()) {
    if (c.sessionId == sessionId) {
      link = c.id;
    }
  }
  return link;
}

// Waits until `server` has `links` links, open or closed, on which the session was registered or
// reclaimed.
bool waitForSessionLinks(const TestMaster& server, uint32_t sessionId, size_t links) {
  return server.waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& connections) {
        const auto carriesSession = [&](const ConnectionSnapshot& c) { return c.sessionId == sessionId; };
        return static_cast<size_t>(std::count_if(connections.begin(), connections.end(), carriesSession)) >= links;
      },
      10s);
}

// Waits until `server` has received `count` registrations of the given form.
bool waitForRegistrations(const TestMaster& server, uint32_t form, size_t count) {
  return server.log().waitFor(
      [&](const std::vector<LoggedPacket>& packets) {
        return static_cast<size_t>(std::count_if(packets.begin(), packets.end(), [&](const LoggedPacket& p) {
                 return p.packet.type == testbed_type::kRegisterClient && p.packet.packetVersion() == form;
               })) >= count;
      },
      10s);
}

// Waits until `server` has an open link registered as a shadow of the session.
bool waitForShadowLink(const TestMaster& server, uint32_t sessionId) {
  return server.waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& connections) {
        return std::any_of(connections.begin(), connections.end(), [&](const ConnectionSnapshot& c) {
          return c.open && c.shadowSessionId == sessionId;
        });
      },
      10s);
}

// Waits until the server's link `id` is closed.
bool waitForClosedLink(const TestMaster& server, uint64_t id) {
  return server.waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& connections) {
        return std::any_of(connections.begin(), connections.end(),
                           [&](const ConnectionSnapshot& c) { return c.id == id && !c.open; });
      },
      10s);
}

// The steps of the request path and the dispatcher as a test sees them: counts every step, and
// holds the first thread that takes an armed step until the test lets it go (at most 30 s, so that
// a test that never lets go fails instead of hanging). Outlives the connection whose hook it is.
class LinkSteps {
 public:
  using Step = MasterConnection::LinkStep;

  std::function<void(Step)> hook() {
    return [this](Step step) { took(step); };
  }
  // The next thread to take `step` waits there until release(`step`). Not while one waits.
  void arm(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    gates_[step] = std::make_unique<OneShotGate>();
  }
  // Whether a thread waits in the armed `step`, or did, within 10 s.
  bool held(Step step) { return gate(step).waitUntilEntered(); }
  void release(Step step) { gate(step).open(); }
  void releaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : gates_) entry.second->open();
  }
  // Forgets the counts and the gates; once no thread can take a step any more.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
    gates_.clear();
  }
  // Whether `step` has been taken `count` times, within 10 s.
  bool waitForCount(Step step, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return counts_[step] >= count; });
  }
  int count(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[step];
  }

 private:
  OneShotGate& gate(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *gates_.at(step);
  }
  void took(Step step) {
    OneShotGate* held = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[step];
      changed_.notify_all();
      auto it = gates_.find(step);
      if (it != gates_.end()) held = it->second.get();
    }
    if (held != nullptr) held->pass();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Step, int> counts_;
  std::map<Step, std::unique_ptr<OneShotGate>> gates_;
};

// How a call on the manual clock ended: the clock's reading when it did, and its failure.
struct CallEnd {
  Clock::TimePoint at;
  std::string failure;
};

class MasterConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gAprInitialized);
    MasterConnection::Timing& t = timing_;
    // The test masters send a heartbeat on every link they sent nothing on for their period (200 ms).
    t.heartbeatSendInterval = 500ms;
    t.heartbeatReceiveMaxInterval = 3000ms;
    t.reconnectIntervalStep = 50ms;
    t.reconnectMaxInterval = 400ms;
    t.healthyConnectionLifespan = 800ms;
    t.connectionRetentionTime = 1000ms;
    t.topologyRequestInterval = 300ms;
    t.firstSessionBackoffDelay = 50ms;
    t.dispatcherErrorPause = 50ms;
    t.reconnectProlongedInterval = 1500ms;
  }

  void TearDown() override {
    steps_.releaseAll();
    if (connection_ != nullptr) {
      connection_->shutdown();
      connection_.reset();
    }
  }

  static TestMasterOptions serverOptions() { return session_test::makeSessionServerOptions(200ms); }
  // The same for a master of `version`.
  static TestMasterOptions serverOptions(TestbedVersion version) {
    TestMasterOptions o = serverOptions();
    o.version = version;
    return o;
  }

  void configure(uint16_t port, const std::function<void(Configuration&)>& change = {}) {
    auto config = session_test::makeSessionConfiguration(port);
    if (change) {
      change(*config);
    }
    if (configuration_) retiredConfigurations_.push_back(std::move(configuration_));
    configuration_ = std::move(config);
  }

  // A master older than the HA protocol, with the client logged in to it.
  MasterConnection& connectToNonHaMaster(std::unique_ptr<TestMaster>& master,
                                         const std::function<void(Configuration&)>& change = {}) {
    master = std::make_unique<TestMaster>(serverOptions(TestbedVersion(2, 10, 0)));
    master->start();
    configure(master->port(), change);
    return connect();
  }

  // The fixture's timing on `clock`; the back-off grows by a factor of 2 exactly.
  MasterConnection::Options options(Clock& clock) const {
    MasterConnection::Options o = masterConnectionOptions(*configuration_);
    o.timing = timing_;
    o.clock = &clock;
    o.random = [](int, int) { return 1000; };
    if (watchSteps_) {
      o.linkStepHook = steps_.hook();
    }
    return o;
  }

  MasterConnection& makeConnection(Clock& clock = realClock()) {
    connection_ = std::make_unique<MasterConnection>(
        [this] {
          std::lock_guard<std::mutex> lock(unmountMutex_);
          ++unmounts_;
          unmounted_.notify_all();
        },
        options(clock));
    return *connection_;
  }

  MasterConnection& connect(Clock& clock = realClock()) {
    makeConnection(clock).initialize();
    return *connection_;
  }

  // Sends a notice on the server's link `link` and waits until its handler ran: whatever the link
  // carried before it was handled without dropping the link.
  bool noticeHandledAfterTheRest(TestMaster& server, uint64_t link) {
    std::unique_lock<std::mutex> lock(noticeMutex_);
    const int expected = ++noticesSent_;
    lock.unlock();
    connection_->registerSpecialPacket(4558, [this](const NetworkPacket&, const std::string&) {
      std::lock_guard<std::mutex> guard(noticeMutex_);
      ++noticesHandled_;
      noticeHandled_.notify_all();
    });
    if (!server.sendTo(link, TestbedPacket(4558, {0, 0, 0, 0, 0, 0, 0, 1}))) {
      return false;
    }
    lock.lock();
    return noticeHandled_.wait_for(lock, 10s, [&] { return noticesHandled_ >= expected; });
  }

  // Starts `master` and logs in to it on `clock` with calls of `requestTimeout`.
  MasterConnection& startWithTimeout(TestMaster& master, std::chrono::milliseconds requestTimeout, Clock& clock) {
    master.start();
    configure(master.port(), [requestTimeout](Configuration& c) { c.requestTimeout = requestTimeout; });
    return connect(clock);
  }

  // Starts `master` and logs in to it on `clock`.
  MasterConnection& startAndConnect(TestMaster& master, Clock& clock = realClock()) {
    master.start();
    configure(master.port());
    return connect(clock);
  }

  void shutdown() {
    connection_->shutdown();
    connection_.reset();
  }

  // Runs `call` on a thread of its own and waits for it at most `limit` in real time. When it has
  // not returned by then the test fails and the connection is shut down, which ends every wait.
  template <class F>
  auto bounded(F call) -> decltype(call()) {
    auto result = std::async(std::launch::async, std::move(call));
    readyWithin(result);
    return result.get();
  }

  // Whether `result` is ready within 10 s of real time. When it is not, the connection is shut
  // down and the manual clock moved past every deadline, which ends every wait of the call behind
  // it, so that the future can be destroyed.
  template <class T>
  bool readyWithin(std::future<T>& result) {
    if (result.wait_for(10s) == std::future_status::ready) {
      return true;
    }
    ADD_FAILURE() << "still waiting after 10 s";
    connection_->shutdown();
    manualClock_.advance(std::chrono::hours(24));
    result.wait();
    return false;
  }

  // Moves the manual clock to just before `deadline`, where `call` must still wait, and then onto
  // it; how the call ended.
  CallEnd endAtDeadline(std::future<CallEnd>& call, Clock::TimePoint deadline) {
    manualClock_.advance(deadline - manualClock_.now() - std::chrono::nanoseconds(1));
    EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    manualClock_.advance(std::chrono::nanoseconds(1));
    if (!readyWithin(call)) return CallEnd{manualClock_.now(), "still waiting"};
    return call.get();
  }

  MasterConnection::Timing timing_;
  // Outlive the connection, whose threads use them until the connection is destroyed.
  ManualClock manualClock_;
  mutable LinkSteps steps_;
  // Whether the connection reports its steps to steps_: only in the tests that place threads between
  // them, as the dispatcher's step changes how it holds its locks.
  bool watchSteps_ = false;
  std::mutex noticeMutex_;
  std::condition_variable noticeHandled_;
  int noticesSent_ = 0;
  int noticesHandled_ = 0;
  // Set by configure(); lives as long as the fixture, as the connections' registration flags do.
  std::unique_ptr<Configuration> configuration_;
  std::vector<std::unique_ptr<Configuration>> retiredConfigurations_;
  std::unique_ptr<MasterConnection> connection_;
  std::mutex unmountMutex_;
  std::condition_variable unmounted_;
  std::atomic<int> unmounts_{0};
};

class MasterConnectionClusterTest : public MasterConnectionTest {
 protected:
  void startCluster(size_t servers = 3) {
    TestClusterOptions options;
    options.servers = servers;
    options.serverOptions = serverOptions();
    cluster_ = std::make_unique<TestCluster>(options);
    cluster_->start();
    configure(cluster_->entryPort());
  }

  // Logs in and waits until every shadow knows the session.
  MasterConnection& connectToCluster(Clock& clock = realClock()) {
    MasterConnection& mc = connect(clock);
    const uint32_t sessionId = mc.currentSessionId();
    for (size_t i = 1; i < cluster_->size(); ++i) {
      EXPECT_TRUE(waitForShadowLink(cluster_->server(i), sessionId)) << i;
      // The server counts the registration before its reply is on the way: the client's record
      // is active only once the reply was read.
      EXPECT_TRUE(mc.waitForState([&] {
        const std::optional<MasterConnection::RecordView> record = recordOf(mc, cluster_->server(i).uuid());
        return record.has_value() && record->connectionState == MasterConnection::ConnectionState::kActive;
      },
                                  patience()))
          << i;
      // The topology request queued when the link came up goes out only after the activation.
      // Until the server has answered it, a test that changes the server's role would change that
      // answer as well, and the client would learn the new role from it rather than from where
      // the test means it to.
      EXPECT_TRUE(cluster_->server(i).log().waitForCount(testbed_type::kTopologyRequest, 2, 10s)) << i;
    }
    return mc;
  }

  void TearDown() override {
    MasterConnectionTest::TearDown();
    cluster_.reset();
  }

  std::unique_ptr<TestCluster> cluster_;
};

TEST_F(MasterConnectionTest, NonHaMasterGetsOneLinkAndNoTopologyRequest) {
  std::unique_ptr<TestMaster> server;
  MasterConnection& mc = connectToNonHaMaster(server);
  TestMaster& master = *server;

  EXPECT_EQ(mc.masterUuid(), MasterConnection::kNonHaMasterUuid);
  const uint32_t sessionId = mc.currentSessionId();
  EXPECT_NE(sessionId, 0u);
  EXPECT_EQ(mc.masterVersion(), QarVersion(2, 10, 0));

  auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
  EXPECT_EQ(uuid, MasterConnection::kNonHaMasterUuid);
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(reply.bytes().back(), 0);

  // Below 2.14.1 the password form 0 is sent, byte for byte.
  const std::vector<LoggedPacket> logins = registrations(master, 0);
  ASSERT_EQ(logins.size(), 1u);
  const std::vector<uint8_t> expected =
      cltoma::registerClientPassword0::build(kImplementedProtocolVersion, "u", "p", "/mnt/q", "/").bytes();
  EXPECT_EQ(logins[0].packet.bytes(), expected);
  ASSERT_EQ(master.connections().size(), 1u);
  const std::vector<uint32_t> types = typesOnConnection(master, master.connections()[0].id);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], testbed_type::kInfo);
  EXPECT_EQ(types[1], testbed_type::kRegisterClient);
  EXPECT_EQ(types[2], kReadlink);
  EXPECT_TRUE(master.log().waitForCount(testbed_type::kHeartbeat, 3, 5s));
  EXPECT_EQ(master.log().count(testbed_type::kTopologyRequest), 0u);
  EXPECT_TRUE(master.protocolErrors().empty());

  shutdown();
  ASSERT_TRUE(master.waitForConnections(
      [](const std::vector<ConnectionSnapshot>& links) { return links.size() == 1 && !links[0].open; }, 10s));
  EXPECT_EQ(registrations(master, 2).size(), 1u);
  EXPECT_TRUE(master.sessions().find(sessionId)->closed);
}

TEST_F(MasterConnectionClusterTest, FirstSessionThroughAdvertiserMasterAndShadows) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  TestMaster& master = cluster_->server(0);
  TestMaster& advertiser = *cluster_->advertiser();
  const uint32_t sessionId = mc.currentSessionId();
  EXPECT_EQ(mc.masterUuid(), master.uuid());

  // The advertiser: version, topology, then heartbeats only.
  ASSERT_EQ(advertiser.connections().size(), 1u);
  EXPECT_THAT(typesOnConnection(advertiser, advertiser.connections()[0].id),
              ::testing::ElementsAre(testbed_type::kInfo, testbed_type::kTopologyRequest));
  // The master: no version query on its link; topology, registration (form 8), topology again.
  ASSERT_EQ(master.connections().size(), 1u);
  EXPECT_FALSE(master.connections()[0].sawInfo);
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kTopologyRequest, 2, 5s));
  EXPECT_THAT(typesOnConnection(master, master.connections()[0].id),
              ::testing::ElementsAre(testbed_type::kTopologyRequest, testbed_type::kRegisterClient,
                                     testbed_type::kTopologyRequest));
  EXPECT_EQ(registrations(master, 8).size(), 1u);
  // Each shadow: version, topology, shadow registration with the session's token.
  const std::string token = cluster_->sessions().find(sessionId)->token;
  for (size_t i = 1; i < 3; ++i) {
    TestMaster& shadow = cluster_->server(i);
    ASSERT_TRUE(shadow.log().waitForCount(testbed_type::kTopologyRequest, 2, 5s));
    const std::vector<uint32_t> types = typesOnConnection(shadow, shadow.connections()[0].id);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], testbed_type::kInfo);
    EXPECT_EQ(types[1], testbed_type::kTopologyRequest);
    EXPECT_EQ(types[2], testbed_type::kRegisterToShadow);
    const LoggedPacket registration = shadow.log().ofType(testbed_type::kRegisterToShadow).at(0);
    EXPECT_EQ(registration.packet.bytes(),
              cltoma::registerClientToShadow::build(kImplementedProtocolVersion, sessionId, "u", token).bytes());
  }
  // Keep-alive in both directions, the advertiser included.
  EXPECT_TRUE(advertiser.log().waitForCount(testbed_type::kHeartbeat, 3, 5s));
  EXPECT_TRUE(cluster_->server(2).log().waitForCount(testbed_type::kHeartbeat, 3, 5s));

  auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
  EXPECT_EQ(uuid, master.uuid());

  // A graceful close reaches the master once and nobody else.
  // Everything the client sent is in the logs once the servers saw its links closed.
  shutdown();
  for (TestMaster* server : {&master, &cluster_->server(1), &cluster_->server(2), &advertiser}) {
    ASSERT_TRUE(server->waitForConnections(
        [](const std::vector<ConnectionSnapshot>& links) {
          return std::none_of(links.begin(), links.end(), [](const ConnectionSnapshot& c) { return c.open; });
        },
        10s));
  }
  EXPECT_EQ(registrations(master, 2).size(), 1u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(cluster_->server(i).log().count(testbed_type::kRegisterClient), 0u);
  }
  EXPECT_EQ(advertiser.log().count(testbed_type::kRegisterClient), 0u);
}

TEST_F(MasterConnectionTest, SilentServerIsDroppedAndTheSessionReclaimed) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  MasterConnection& mc = connect();
  const uint32_t sessionId = mc.currentSessionId();
  // host:port is the master itself: advertiser link and master link.
  ASSERT_EQ(master.connections().size(), 2u);

  const uint64_t masterLink = sessionLink(master, sessionId);
  ASSERT_NE(masterLink, 0u);
  // A server that sends nothing for longer than the receive time-out is dropped by the client.
  master.setSilent(true);
  ASSERT_TRUE(waitForClosedLink(master, masterLink));
  master.setSilent(false);
  ASSERT_TRUE(waitForSessionLinks(master, sessionId, 2));
  ASSERT_TRUE(waitForRegistrations(master, 3, 1));
  EXPECT_EQ(mc.currentSessionId(), sessionId);
  EXPECT_EQ(registrations(master, 8).size(), 1u);
  // The reclaim form carries the session id and the token, byte for byte.
  const LoggedPacket reclaim = registrations(master, 3).at(0);
  EXPECT_EQ(reclaim.packet.bytes(),
            cltoma::registerClientReclaim::build(kImplementedProtocolVersion, sessionId, "u",
                                                 master.sessions().find(sessionId)->token)
                .bytes());
  auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
  EXPECT_EQ(uuid, master.uuid());
}

TEST_F(MasterConnectionTest, ClientThatSpeaksMoreOftenThanTheServerStillHearsItsHeartbeats) {
  MasterConnection::Timing& t = timing_;
  t.heartbeatSendInterval = 50ms;
  t.heartbeatReceiveMaxInterval = 1500ms;
  TestMasterOptions o = serverOptions();
  o.heartbeatPeriod = 300ms;
  TestMaster master(o);
  master.start();
  configure(master.port());
  MasterConnection& mc = connect();
  const uint32_t sessionId = mc.currentSessionId();
  const std::vector<ConnectionSnapshot> before = master.connections();
  ASSERT_EQ(before.size(), 2u);
  // The client's heartbeats arrive every 50 ms, yet the server's own must keep both links alive
  // well past the client's receive time-out (a time-out of the transport, in real time): 60
  // heartbeats over two links, one per dispatcher round at most, take about 3 s.
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kHeartbeat, 60, 20s));
  const std::vector<ConnectionSnapshot> after = master.connections();
  ASSERT_EQ(after.size(), 2u);
  for (const ConnectionSnapshot& c : after) {
    EXPECT_TRUE(c.open) << c.id;
  }
  EXPECT_EQ(master.sessions().find(sessionId)->reclaims, 0);
}

TEST_F(MasterConnectionTest, RequestsAreRetriedTenTimesAtMost) {
  std::unique_ptr<TestMaster> server;
  MasterConnection& mc = connectToNonHaMaster(server);
  TestMaster& master = *server;

  // Nine "not a shadow" answers, then the real one: the tenth attempt succeeds.
  master.script().add(kReadlink, ScriptAction::error(testbed_status::kNotShadowMaster), 9);
  EXPECT_NO_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply));
  EXPECT_EQ(master.log().count(kReadlink), 10u);

  // Always "not a shadow": the call gives up after the tenth attempt with that status.
  master.log().clear();
  master.script().add(kReadlink, ScriptAction::error(testbed_status::kNotShadowMaster), FaultScript::kForever);
  try {
    mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(), "failed to handle message (type 412) after 10 attempts (Server is not a shadow master)");
    EXPECT_EQ(e.status(), kNotShadowMaster);
  }
  EXPECT_EQ(master.log().count(kReadlink), 10u);
  master.script().clearAll();

  // Any other status reaches the caller after one attempt.
  master.log().clear();
  master.script().add(kReadlink, ScriptAction::error(4));
  try {
    mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
    ADD_FAILURE() << "no exception";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), QarStatus(4));
  }
  EXPECT_EQ(master.log().count(kReadlink), 1u);

  // A reply of another type is an error of the link: it is dropped and the request sent again.
  master.script().add(kReadlink, ScriptAction::wrongType(kReadlink + 3));
  EXPECT_NO_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply));
  // So is a reply whose id nobody waits for.
  master.script().add(kReadlink, ScriptAction::wrongId());
  EXPECT_NO_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply));
  // An expected type of 0 takes whatever comes with the right id.
  master.script().add(kReadlink, ScriptAction::wrongType(kReadlink + 3));
  EXPECT_EQ(mc.sendAndReceiveResponse(readlink(), 0).first.bytes()[3], (kReadlink + 3) & 0xff);
  EXPECT_EQ(mc.currentSessionId(), master.sessions().all().at(0).id);
}

// Every call meeting one fault of the link says the same: the line is written once per interval
// (here longer than the test), whatever the number of calls.
TEST_F(MasterConnectionTest, RetriesOfManyCallsWarnOncePerInterval) {
  TestMaster master(serverOptions(TestbedVersion(2, 10, 0)));
  timing_.retryWarningInterval = std::chrono::hours(1);
  MasterConnection& mc = startAndConnect(master);
  CapturedLog log;
  constexpr size_t kCalls = 4;
  for (size_t i = 0; i < kCalls; ++i) {
    master.script().add(kReadlink, ScriptAction::wrongType(kReadlink + 3));
    EXPECT_NO_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply)) << i;
  }
  EXPECT_GE(master.log().count(kReadlink), 2 * kCalls);  // each call was answered wrongly once
  // The line's second line names the cause; other causes (the link's end) have lines of their own.
  EXPECT_EQ(log.count("caused by: unexpected response type #415 while waiting for a packet of type #413"), 1u);
  EXPECT_GE(log.count("[WARNING] Failed to handle message (type 412), will retry"), 1u);
}

TEST_F(MasterConnectionTest, UnansweredRequestTimesOutAndRefusesAPacketWithoutPlaceholder) {
  auto server = std::make_unique<TestMaster>(serverOptions(TestbedVersion(2, 10, 0)));
  ManualClock& clock = manualClock_;
  MasterConnection& mc = startWithTimeout(*server, 700ms, clock);
  TestMaster& master = *server;

  // The reply wait ends exactly when the request time-out has passed on the clock.
  master.script().add(kReadlink, ScriptAction::drop());
  auto request = std::async(std::launch::async, [&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  ASSERT_TRUE(master.log().waitForCount(kReadlink, 1, 10s));
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(699ms);
  EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(clock.blocked(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(readyWithin(request));
  try {
    request.get();
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(), "timeout when waiting for response while handling message (type 412)");
  }
  EXPECT_THROW(mc.sendAndReceiveResponse(cltoma::readlink::build(7, 1), kReadlinkReply),
               IncorrectDeserializationException);
  // The link marked faulty by the time-out is made again after the young link's pause (400 ms),
  // and the session goes on.
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(400ms);
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, 2, 10s));
  const auto [reply, uuid] = bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  EXPECT_EQ(uuid, MasterConnection::kNonHaMasterUuid);
  EXPECT_EQ(master.log().count(kReadlink), 2u);
}

TEST_F(MasterConnectionTest, EveryWaitingCallFailsAtItsOwnDeadline) {
  TestMaster master(serverOptions(TestbedVersion(2, 10, 0)));
  ManualClock& clock = manualClock_;
  watchSteps_ = true;
  MasterConnection& mc = startWithTimeout(master, 700ms, clock);
  master.script().add(kReadlink, ScriptAction::drop(), FaultScript::kForever);
  auto call = [&](const MasterConnection::CallTime& time, bool waitForSession) {
    return std::async(std::launch::async, [&, time, waitForSession] {
      try {
        if (waitForSession) mc.waitForSession(time);
        mc.sendAndReceiveResponse(readlink(), kReadlinkReply, time);
        return CallEnd{clock.now(), "answered"};
      } catch (const Exception& e) {
        return CallEnd{clock.now(), e.what()};
      }
    });
  };
  const std::string noAnswer = "timeout when waiting for response while handling message (type 412)";
  const std::string noMaster = "timeout waiting for master connection while handling message (type 412): ";

  // Three calls 100 ms apart, all waiting for replies the master never sends.
  std::vector<MasterConnection::CallTime> times;
  std::vector<std::future<CallEnd>> calls;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) clock.advance(100ms);
    times.push_back(mc.startCall());
    calls.push_back(call(times.back(), false));
    ASSERT_TRUE(master.log().waitForCount(kReadlink, i + 1, 10s));
    ASSERT_TRUE(clock.waitForBlocked(i + 1));
  }
  // The first fails at its deadline and condemns the link; the others, whose attempts the dropped
  // link fails, wait for the master within what is left of their own time, not a time-out more:
  // the young link is made again only 400 ms later.
  clock.advance(times[0].deadline - clock.now());
  ASSERT_TRUE(readyWithin(calls[0]));
  const CallEnd first = calls[0].get();
  EXPECT_EQ(first.at, times[0].deadline);
  EXPECT_EQ(first.failure, noAnswer);
  // A caller woken by the link's loss counts as blocked in its reply wait until its thread runs: the
  // clock may move on only once both have left their failed attempts for the wait for the master.
  ASSERT_TRUE(steps_.waitForCount(MasterConnection::LinkStep::kAttemptFailed, 2));
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Both waiting callers and the connecting thread's pause.
    ASSERT_TRUE(clock.waitForBlocked(3 - (i - 1)));
    const CallEnd end = endAtDeadline(calls[i], times[i].deadline);
    EXPECT_EQ(end.at, times[i].deadline);
    // The text tells the time this call waited, which is its whole time.
    EXPECT_EQ(end.failure, noMaster + durationToString(std::chrono::nanoseconds(700ms), DurationFormat::kLong) + " elapsed");
  }

  // A call that begins now, with the master still away, still gets its full time: it waits for the
  // session (back after the 400 ms pause) and then for the reply, both within one time-out.
  const MasterConnection::CallTime late = mc.startCall();
  auto lateCall = call(late, true);
  ASSERT_TRUE(clock.waitForBlocked(2));
  clock.advance(times[0].deadline + 400ms - clock.now());
  ASSERT_TRUE(master.log().waitForCount(kReadlink, 4, 10s));
  ASSERT_TRUE(clock.waitForBlocked(1));
  const CallEnd end = endAtDeadline(lateCall, late.deadline);
  EXPECT_EQ(end.at, late.deadline);
  EXPECT_EQ(end.failure, noAnswer);
}

// A call given less than one request time-out (a read with little time left) takes only that: it
// waits for its reply within its own time and, when that is out, leaves the link as it is, since a
// master silent for less than a time-out has not been shown lost.
TEST_F(MasterConnectionTest, ACallGivenLessThanOneTimeOutEndsAtItsOwnDeadlineAndKeepsTheLink) {
  TestMaster master(serverOptions(TestbedVersion(2, 10, 0)));
  ManualClock& clock = manualClock_;
  MasterConnection& mc = startWithTimeout(master, 700ms, clock);

  // What a call is given: what its caller has left, never more than one time-out, never less than 0.
  const struct {
    std::chrono::nanoseconds allowed;
    std::chrono::nanoseconds given;
  } budgets[] = {{200ms, 200ms}, {700ms, 700ms}, {5s, 700ms}, {0ms, 0ms}, {-1ms, 0ms}};
  for (const auto& budget : budgets) {
    SCOPED_TRACE(budget.allowed.count());
    const MasterConnection::CallTime time = mc.startCall(budget.allowed);
    EXPECT_EQ(time.start, clock.now());
    EXPECT_EQ(time.deadline - time.start, budget.given);
  }

  master.script().add(kReadlink, ScriptAction::drop());
  const MasterConnection::CallTime time = mc.startCall(200ms);
  auto call = std::async(std::launch::async, [&] {
    try {
      mc.sendAndReceiveResponse(readlink(), kReadlinkReply, time);
      return CallEnd{clock.now(), "answered"};
    } catch (const Exception& e) {
      return CallEnd{clock.now(), e.what()};
    }
  });
  ASSERT_TRUE(master.log().waitForCount(kReadlink, 1, 10s));
  ASSERT_TRUE(clock.waitForBlocked(1));
  const CallEnd end = endAtDeadline(call, time.deadline);
  EXPECT_EQ(end.at, time.deadline);
  EXPECT_EQ(end.failure, "timeout when waiting for response while handling message (type 412)");

  // The next call goes out at once on the same link and is answered, with no new login.
  const auto [reply, uuid] = bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  EXPECT_EQ(uuid, MasterConnection::kNonHaMasterUuid);
  const std::vector<LoggedPacket> sent = master.log().ofType(kReadlink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].connectionId, sent[0].connectionId);
  EXPECT_EQ(master.log().ofType(testbed_type::kRegisterClient).size(), 1u);
}

TEST_F(MasterConnectionTest, CallsWaitingOnAPausedMasterEachFailAfterOneTimeOut) {
  TestMaster master(serverOptions(TestbedVersion(2, 10, 0)));
  master.start();
  // A reconnect to the paused master waits for a login answer that never comes, in real time.
  configure(master.port(), [](Configuration& c) {
    c.requestTimeout = 700ms;
    c.masterConnectTimeout = 300ms;
  });
  // The calls' time-out, not the poll's real-time limit on silence, condemns the link.
  timing_.heartbeatReceiveMaxInterval = 60s;
  watchSteps_ = true;
  ManualClock& clock = manualClock_;
  MasterConnection& mc = connect(clock);
  // A link older than its healthy lifespan is made again at once, so the reconnects run while the
  // calls wait.
  clock.advance(1s);
  master.setSilent(true);
  // As a lookup does: the session first, then the request, both within one time.
  auto call = [&](const MasterConnection::CallTime& time) {
    return std::async(std::launch::async, [&, time] {
      try {
        mc.waitForSession(time);
        mc.sendAndReceiveResponse(readlink(), kReadlinkReply, time);
        return CallEnd{clock.now(), "answered"};
      } catch (const Exception& e) {
        return CallEnd{clock.now(), e.what()};
      }
    });
  };

  std::vector<MasterConnection::CallTime> times;
  std::vector<std::future<CallEnd>> calls;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) clock.advance(100ms);
    times.push_back(mc.startCall());
    calls.push_back(call(times.back()));
    ASSERT_TRUE(master.log().waitForCount(kReadlink, i + 1, 10s));
    ASSERT_TRUE(clock.waitForBlockedUntil(times.back().deadline, 1));
  }
  clock.advance(times[0].deadline - clock.now());
  ASSERT_TRUE(readyWithin(calls[0]));
  const CallEnd first = calls[0].get();
  EXPECT_EQ(first.at, times[0].deadline);
  EXPECT_EQ(first.failure, "timeout when waiting for response while handling message (type 412)");
  // The others fail over to a wait for the master, which the connecting thread, stuck in logins
  // with the paused master, never brings back: each ends at its own deadline.
  ASSERT_TRUE(steps_.waitForCount(MasterConnection::LinkStep::kAttemptFailed, 2));
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.waitForBlockedUntil(times[i].deadline, 1));
    const CallEnd end = endAtDeadline(calls[i], times[i].deadline);
    EXPECT_EQ(end.at, times[i].deadline);
    EXPECT_EQ(end.failure, "timeout waiting for master connection while handling message (type 412): " +
                               durationToString(std::chrono::nanoseconds(700ms), DurationFormat::kLong) + " elapsed");
  }

  // A call that begins now still has its whole time for the session; once the master has been
  // lost for longer than a time-out, a call fails at once.
  const MasterConnection::CallTime late = mc.startCall();
  auto lateCall = call(late);
  ASSERT_TRUE(clock.waitForBlockedUntil(late.deadline, 1));
  const CallEnd lateEnd = endAtDeadline(lateCall, late.deadline);
  EXPECT_EQ(lateEnd.at, late.deadline);
  EXPECT_EQ(lateEnd.failure, "timeout while waiting for a session with the master server to be established");
  const CallEnd last = bounded([&] { return call(mc.startCall()).get(); });
  EXPECT_EQ(last.at, late.deadline);
  EXPECT_EQ(last.failure, "no connection to master server");
  EXPECT_EQ(master.log().count(kReadlink), 3u);
}

TEST_F(MasterConnectionClusterTest, FailoverByTopologyMovesPendingRequestsToTheNewMaster) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  cluster_->server(0).script().add(kReadlink, ScriptAction::drop());
  auto pending = std::async(std::launch::async, [&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  ASSERT_TRUE(cluster_->server(0).log().waitForCount(kReadlink, 1, 5s));
  cluster_->promote(1);
  ASSERT_TRUE(readyWithin(pending));
  auto [reply, uuid] = pending.get();
  EXPECT_EQ(uuid, cluster_->server(1).uuid());
  EXPECT_EQ(mc.masterUuid(), cluster_->server(1).uuid());
  // The new master is used on the link registered as a shadow: no new session.
  EXPECT_EQ(cluster_->server(1).log().count(testbed_type::kRegisterClient), 0u);
  EXPECT_EQ(cluster_->server(1).log().count(kReadlink), 1u);
  // The former master's late reply is absorbed without dropping its link.
  const LoggedPacket unanswered = cluster_->server(0).log().ofType(kReadlink).at(0);
  ASSERT_TRUE(unanswered.packet.messageId().has_value());
  ASSERT_TRUE(cluster_->server(0).sendTo(unanswered.connectionId,
                                         TestbedPacket::statusReply(kReadlink, *unanswered.packet.messageId(), 0)));
  ASSERT_TRUE(noticeHandledAfterTheRest(cluster_->server(0), unanswered.connectionId));
  EXPECT_EQ(cluster_->server(0).openConnectionCount(), 1u);
  EXPECT_NO_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply));
}

// Where the master's pushes may have been lost, the routines of a master change run once: on the
// link made to a shadow when that shadow becomes the master (no routine of a new link runs there),
// after a reclaim on a new link, behind the reclaim's own routines, and after a new session that
// replaced one the master forgot, behind the new session's routines. Each time the session is had
// by then, so that a lock waiter they wake reaches the master when it asks again.
TEST_F(MasterConnectionClusterTest, MasterChangeRoutinesRunWhereTheMastersPushesMayHaveBeenLost) {
  const struct {
    const char* what;
    std::function<void(TestCluster&)> change;
    size_t master;
    std::vector<std::string> runs;
  } cases[] = {
      {"a shadow promoted", [](TestCluster& cluster) { cluster.promote(1); }, 1, {"master change"}},
      {"the master's link lost and the session reclaimed",
       [](TestCluster& cluster) { cluster.server(0).closeAllConnections(); },
       0,
       {"reclaim", "master change"}},
      {"the session forgotten and a new one registered",
       [](TestCluster& cluster) { cluster.server(0).forgetSessions(); },
       0,
       {"new session", "master change"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startCluster();
    MasterConnection& mc = connectToCluster();
    std::mutex runsMutex;
    std::vector<std::string> runs;
    test_deadline::EventCount changes;
    {
      // Gone before what they write to, also when an assertion ends the test, and before the
      // connection they are registered with.
      auto reclaimed = mc.addRoutine(MasterConnection::kPostReconnect, [&](Socket&, QarVersion) {
        std::lock_guard<std::mutex> lock(runsMutex);
        runs.push_back("reclaim");
      });
      auto registered = mc.addRoutine(MasterConnection::kPostRegister, [&](Socket&, QarVersion) {
        std::lock_guard<std::mutex> lock(runsMutex);
        runs.push_back("new session");
      });
      auto changed = mc.addMasterChangeRoutine([&] {
        const bool withoutSession = mc.markWithoutSession().has_value();
        {
          std::lock_guard<std::mutex> lock(runsMutex);
          runs.push_back(withoutSession ? "master change without a session" : "master change");
        }
        changes.add();
      });
      reclaimed.enable();
      registered.enable();
      changed.enable();
      c.change(*cluster_);
      ASSERT_TRUE(changes.waitForAtLeast(1));
      // Served by the master of the case: whatever the change brings has come by then.
      EXPECT_EQ(bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); }).second,
                cluster_->server(c.master).uuid());
      std::lock_guard<std::mutex> lock(runsMutex);
      EXPECT_EQ(runs, c.runs);
    }
    TearDown();
  }
}

TEST_F(MasterConnectionClusterTest, FailoverByNotMasterStatusWaitsForTheNextMaster) {
  startCluster();
  configure(cluster_->entryPort(), [](Configuration& c) { c.requestTimeout = 1500ms; });
  ManualClock& clock = manualClock_;
  MasterConnection& mc = connectToCluster(clock);
  // The master has been known for longer than the request time-out: a "not master" answer must
  // not make the next attempt give up at once.
  clock.advance(1600ms);
  cluster_->server(0).script().add(kReadlink, ScriptAction::error(testbed_status::kNotMaster), FaultScript::kForever);
  auto pending = std::async(std::launch::async, [&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  ASSERT_TRUE(mc.waitForState([&] { return mc.masterUuid() == MasterConnection::kMissingMasterUuid; }, patience()));
  cluster_->promote(1);
  ASSERT_TRUE(readyWithin(pending));
  auto [reply, uuid] = pending.get();
  EXPECT_EQ(uuid, cluster_->server(1).uuid());
  // Until the promotion the advertiser still names server 0, so a slow machine may try it again
  // before the new master is known; what matters is that the answer came from the new master.
  EXPECT_GE(cluster_->server(0).log().count(kReadlink), 1u);
}

TEST_F(MasterConnectionClusterTest, DemotionIsAcknowledgedAndRequestsWaitForThePromotion) {
  startCluster();
  ManualClock& clock = manualClock_;
  MasterConnection& mc = connectToCluster(clock);
  cluster_->demote(0);
  ASSERT_TRUE(cluster_->server(0).log().waitForCount(testbed_type::kMarkNotMasterAck, 1, 5s));
  EXPECT_EQ(mc.masterUuid(), MasterConnection::kMissingMasterUuid);
  const std::vector<uint8_t> ack = {0, 0, 0x0f, 0xae, 0, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(cluster_->server(0).log().ofType(testbed_type::kMarkNotMasterAck).at(0).packet.bytes(), ack);
  // A shadow's demotion notice is acknowledged and changes nothing.
  cluster_->server(2).sendMarkNotMaster();
  ASSERT_TRUE(cluster_->server(2).log().waitForCount(testbed_type::kMarkNotMasterAck, 1, 5s));

  // The request waits in the clock for a master; nothing goes to the demoted one.
  auto pending = std::async(std::launch::async, [&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  ASSERT_TRUE(clock.waitForBlocked(1));
  EXPECT_EQ(cluster_->server(0).log().count(kReadlink), 0u);
  cluster_->promote(1);
  ASSERT_TRUE(readyWithin(pending));
  EXPECT_EQ(pending.get().second, cluster_->server(1).uuid());
}

TEST_F(MasterConnectionTest, ReconnectDelayDependsOnHowLongTheLinkLived) {
  timing_.healthyConnectionLifespan = 1000ms;
  timing_.reconnectMaxInterval = 1500ms;
  TestMaster master(serverOptions());
  ManualClock& clock = manualClock_;
  MasterConnection& mc = startAndConnect(master, clock);
  const uint32_t sessionId = mc.currentSessionId();

  // A link that dies younger than the healthy lifespan is made again after the longest reconnect
  // interval exactly. (The advertiser's link, never dropped before, comes back at once.)
  master.closeAllConnections();
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(1499ms);
  EXPECT_EQ(registrations(master, 3).size(), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, 2, 10s));
  const std::vector<uint32_t> reclaimTypes = typesOnConnection(master, registrations(master, 3).at(0).connectionId);
  ASSERT_GE(reclaimTypes.size(), 3u);
  EXPECT_EQ(reclaimTypes[0], testbed_type::kInfo);
  EXPECT_EQ(reclaimTypes[1], testbed_type::kTopologyRequest);
  EXPECT_EQ(reclaimTypes[2], testbed_type::kRegisterClient);

  // One that lived for the healthy lifespan is made again at once. A reply proves the new link
  // active (activation restarts its age) before the time moves.
  EXPECT_EQ(bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); }).second, master.uuid());
  clock.advance(1000ms);
  master.closeAllConnections();
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, 3, 10s));
  EXPECT_EQ(bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); }).second, master.uuid());
  EXPECT_EQ(registrations(master, 3).size(), 2u);
  EXPECT_EQ(master.sessions().find(sessionId)->reclaims, 2);
  EXPECT_EQ(mc.currentSessionId(), sessionId);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(MasterConnectionClusterTest, RefusedReclaimGivesANewSessionAndReRegistersShadows) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  const uint32_t oldSession = mc.currentSessionId();
  cluster_->sessions().forgetAll();
  cluster_->server(0).closeAllConnections();
  // The new session is the client's once a request goes through on its link.
  ASSERT_TRUE(waitForRegistrations(cluster_->server(0), 8, 2));
  EXPECT_EQ(mc.sendAndReceiveResponse(readlink(), kReadlinkReply).second, cluster_->server(0).uuid());
  const uint32_t newSession = mc.currentSessionId();
  EXPECT_NE(newSession, oldSession);
  EXPECT_NE(newSession, 0u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(waitForShadowLink(cluster_->server(i), newSession)) << i;
  }
  EXPECT_EQ(unmounts_, 0);
  EXPECT_EQ(mc.sendAndReceiveResponse(readlink(), kReadlinkReply).second, cluster_->server(0).uuid());
}

// The first session runs no routine of a master change: nothing was pushed to the client yet. A
// new session that replaces one the master forgot runs them once, behind its own routines, after
// which requests go on in the new session.
TEST_F(MasterConnectionTest, ANewSessionInPlaceOfAForgottenOneRunsTheMasterChangeRoutinesOnce) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  MasterConnection& mc = makeConnection();
  std::mutex runsMutex;
  std::vector<std::string> runs;
  test_deadline::EventCount changes;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(runsMutex);
    runs.push_back(what);
  };
  auto registered = mc.addRoutine(MasterConnection::kPostRegister, [&](Socket&, QarVersion) { note("new session"); });
  auto changed = mc.addMasterChangeRoutine([&] {
    note("master change");
    changes.add();
  });
  registered.enable();
  changed.enable();
  mc.initialize();
  const uint32_t firstSession = mc.currentSessionId();
  // Only the registration's routine so far; the whole list at the end shows that the first session
  // ran no master-change routine whenever the dispatcher would have run it.
  EXPECT_EQ(bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); }).second, master.uuid());
  {
    std::lock_guard<std::mutex> lock(runsMutex);
    EXPECT_EQ(runs, std::vector<std::string>{"new session"});
  }
  master.forgetSessions();
  ASSERT_TRUE(changes.waitForAtLeast(1));
  EXPECT_EQ(bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); }).second, master.uuid());
  EXPECT_NE(mc.currentSessionId(), firstSession);
  EXPECT_EQ(master.sessions().find(firstSession)->reclaims, 0);
  EXPECT_EQ(unmounts_, 0);
  std::lock_guard<std::mutex> lock(runsMutex);
  EXPECT_EQ(runs, (std::vector<std::string>{"new session", "new session", "master change"}));
}

TEST_F(MasterConnectionTest, WrongPasswordAtStartEndsInitializeWithoutRetry) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port(), [](Configuration& c) { c.password = "wrong"; });
  makeConnection();
  try {
    connection_->initialize();
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_THAT(e.what(), HasSubstr("error while establishing session with the master server: Incorrect password ("));
  }
  EXPECT_EQ(master.log().count(testbed_type::kRegisterClient), 1u);
  EXPECT_EQ(connection_->currentSessionId(), 0u);
}

TEST_F(MasterConnectionTest, UnreachableServerEndsInitializeAtOnce) {
  TestMaster master(serverOptions());
  master.start();
  const uint16_t port = master.port();
  master.stop();
  configure(port);
  makeConnection();
  try {
    connection_->initialize();
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_THAT(e.what(), HasSubstr("exception while connecting to the topology advertiser\n  caused by: "));
  }
}

TEST_F(MasterConnectionTest, ClusterWithoutMasterIsRetriedUntilTheConnectTimeout) {
  TestMasterOptions o = serverOptions();
  o.role = TestMasterRole::kShadow;
  TestMaster shadow(o);
  shadow.start();
  configure(shadow.port(), [](Configuration& c) { c.masterConnectTimeout = 600ms; });
  ManualClock& clock = manualClock_;
  clock.setAutoAdvance(true);
  makeConnection(clock);
  try {
    connection_->initialize();
    ADD_FAILURE() << "no exception";
  } catch (const AllRetriesFailedException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not establish metadata session\n  caused by: temporary issue while "
                                    "fetching cluster topology\n  caused by: no master server is present"));
  }
  // From 50 ms, doubling, until the 600 ms are used up; then the last attempt.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 100ms, 200ms, 250ms}));
  EXPECT_EQ(shadow.log().count(testbed_type::kInfo), 5u);
}

TEST_F(MasterConnectionTest, RefusedNewSessionUnmountsWithoutKeepRetryingAuth) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  MasterConnection& mc = connect();
  master.sessions().forgetAll();
  master.updateOptions([](TestMasterOptions& o) { o.password = "changed"; });
  master.closeAllConnections();
  {
    std::unique_lock<std::mutex> lock(unmountMutex_);
    ASSERT_TRUE(unmounted_.wait_for(lock, 10s, [&] { return unmounts_ >= 1; }));
  }
  EXPECT_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply), MasterConnectionException);
  // Once every thread is joined, the callback has still been called once.
  shutdown();
  EXPECT_EQ(unmounts_, 1);
}

TEST_F(MasterConnectionTest, RefusedNewSessionIsRetriedLaterWithKeepRetryingAuth) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port(), [](Configuration& c) { c.keepRetryingAuth = true; });
  ManualClock& clock = manualClock_;
  MasterConnection& mc = connect(clock);
  const uint32_t oldSession = mc.currentSessionId();
  master.sessions().forgetAll();
  master.updateOptions([](TestMasterOptions& o) { o.password = "changed"; });
  master.closeAllConnections();
  // The young link waits the longest reconnect interval (400 ms); then the reclaim is refused and
  // a new registration follows at once, and is refused too.
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(400ms);
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, 3, 10s));
  EXPECT_EQ(registrations(master, 3).size(), 1u);
  EXPECT_EQ(registrations(master, 8).size(), 2u);
  // The next new registration waits the prolonged interval (1500 ms), and not a moment less.
  ASSERT_TRUE(clock.waitForBlocked(1));
  master.updateOptions([](TestMasterOptions& o) { o.password = "p"; });
  clock.advance(1499ms);
  EXPECT_EQ(master.log().count(testbed_type::kRegisterClient), 3u);
  clock.advance(1ms);
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, 4, 10s));
  bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  EXPECT_NE(mc.currentSessionId(), oldSession);
  EXPECT_EQ(registrations(master, 8).size(), 3u);
  EXPECT_EQ(unmounts_, 0);
}

TEST_F(MasterConnectionTest, TemporaryRefusalsNeverUnmount) {
  TestMaster master(serverOptions());
  ManualClock& clock = manualClock_;
  MasterConnection& mc = startAndConnect(master, clock);
  const uint32_t oldSession = mc.currentSessionId();
  master.sessions().forgetAll();
  // The reclaim and the new registrations meet 49, 56 and 57 before one goes through.
  master.script().addForVersion(testbed_type::kRegisterClient, 3, ScriptAction::withStatus(49));
  master.script().addForVersion(testbed_type::kRegisterClient, 3, ScriptAction::withStatus(56));
  master.script().addForVersion(testbed_type::kRegisterClient, 8, ScriptAction::withStatus(57));
  master.script().addForVersion(testbed_type::kRegisterClient, 8, ScriptAction::withStatus(49));
  master.closeAllConnections();
  // Each pause, then how many registrations the server has seen after it: the young link's
  // 400 ms; a temporary refusal keeps the pause at its 400 ms ceiling; the refused reclaim is
  // followed by a new registration at once; then the pauses grow by 50 ms from nothing.
  const struct {
    std::chrono::milliseconds pause;
    size_t before;
    size_t after;
  } steps[] = {{400ms, 1, 2}, {400ms, 2, 3}, {400ms, 3, 5}, {50ms, 5, 6}, {100ms, 6, 7}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after);
    ASSERT_TRUE(clock.waitForBlocked(1));
    clock.advance(step.pause - 1ms);
    EXPECT_EQ(master.log().count(testbed_type::kRegisterClient), step.before);
    clock.advance(1ms);
    ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, step.after, 10s));
  }
  bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  EXPECT_NE(mc.currentSessionId(), oldSession);
  EXPECT_EQ(registrations(master, 3).size(), 3u);  // 49, 56, then the refusal of the lost session
  EXPECT_EQ(registrations(master, 8).size(), 4u);  // the first session, 57, 49, the new one
  EXPECT_EQ(unmounts_, 0);
}

TEST_F(MasterConnectionTest, DelayedInitLeavesTheFirstSessionToTheDispatcher) {
  TestMaster master(serverOptions());
  master.start();
  const uint16_t port = master.port();
  master.stop();
  configure(port, [](Configuration& c) { c.delayedInit = true; });
  MasterConnection& mc = connect();
  EXPECT_EQ(mc.currentSessionId(), 0u);
  EXPECT_EQ(mc.masterUuid(), "");
  try {
    mc.waitForSession(0us);
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(), "timeout while waiting for a session with the master server to be established");
  }
  master.start();
  ASSERT_NO_THROW(mc.waitForSession(10s));
  EXPECT_NE(mc.currentSessionId(), 0u);
  EXPECT_EQ(mc.masterUuid(), master.uuid());
}

TEST_F(MasterConnectionClusterTest, ReplacedServerIsSupersededAndNeverReconnected) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  const std::string oldUuid = cluster_->server(2).uuid();
  cluster_->replace(2);
  const std::string newUuid = cluster_->server(2).uuid();
  ASSERT_TRUE(waitForShadowLink(cluster_->server(2), mc.currentSessionId()));
  ASSERT_TRUE(mc.waitForState([&] {
    const std::optional<MasterConnection::RecordView> replacement = recordOf(mc, newUuid);
    return !recordOf(mc, oldUuid).has_value() && replacement.has_value() &&
           replacement->connectionState == MasterConnection::ConnectionState::kActive;
  },
                              patience()));
}

TEST_F(MasterConnectionClusterTest, UnreadableTopologyClosesOnlyItsSendersLink) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  const uint64_t masterLink = cluster_->server(0).connections().at(0).id;
  // Version 0, epoch 1, one server announced but none follows.
  TestbedPacket unreadable(testbed_type::kTopology, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  ASSERT_EQ(cluster_->server(1).sendToAll(unreadable), 1u);
  ASSERT_TRUE(cluster_->server(1).waitForAcceptedConnections(2, 5s));
  EXPECT_TRUE(cluster_->server(1).waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& links) {
        return links.size() == 2 && !links[0].open && links[1].shadowSessionId == mc.currentSessionId();
      },
      5s));
  std::vector<ConnectionSnapshot> masterLinks = cluster_->server(0).connections();
  ASSERT_EQ(masterLinks.size(), 1u);
  EXPECT_EQ(masterLinks[0].id, masterLink);
  EXPECT_TRUE(masterLinks[0].open);
}

// An empty topology names no master: it changes nothing about the master, and the link it came
// on stays up, so the next request is answered at once (the clock never moves) over that link.
TEST_F(MasterConnectionTest, EmptyTopologyOnTheMasterLinkKeepsTheLink) {
  TestMaster master(serverOptions());
  ManualClock& clock = manualClock_;
  MasterConnection& mc = startAndConnect(master, clock);
  const uint64_t masterLink = sessionLink(master, mc.currentSessionId());
  ASSERT_NE(masterLink, 0u);
  // Version 0, epoch 2 (so that the server's own topology of epoch 1, which may still be on its
  // way, is outdated when it comes), no servers.
  ASSERT_TRUE(master.sendTo(masterLink, TestbedPacket(testbed_type::kTopology,
                                                      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0})));
  ASSERT_TRUE(noticeHandledAfterTheRest(master, masterLink));
  EXPECT_EQ(mc.masterUuid(), master.uuid());
  // Applied: the server it does not list is out of the cluster, its link kept.
  const std::optional<MasterConnection::RecordView> record = recordOf(mc, master.uuid());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->clusterState, MasterConnection::ClusterState::kOutOfCluster);
  EXPECT_EQ(record->connectionState, MasterConnection::ConnectionState::kActive);

  auto request = std::async(std::launch::async, [&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  ASSERT_TRUE(readyWithin(request));
  EXPECT_EQ(request.get().second, master.uuid());
  ASSERT_EQ(master.log().ofType(kReadlink).size(), 1u);
  EXPECT_EQ(master.log().ofType(kReadlink).at(0).connectionId, masterLink);
  EXPECT_EQ(registrations(master, 3).size(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
}

// Every reply of a readlink names the inode its request asked for, so a reply handed to the wrong
// caller shows.
void installEchoingReadlink(OperationTable& table) {
  table.set(kReadlink, [](const OperationRequest& request) {
    WireReader in = request.packet.fields();
    in.u32();  // message id
    const uint32_t inode = in.u32();
    WireWriter body;
    body.u32(request.messageId).string("target-" + std::to_string(inode));
    return std::vector<TestbedPacket>{TestbedPacket::legacy(kReadlinkReply, body)};
  });
}

// Whether the readlink reply names `inode`.
bool answersInode(const NetworkPacket& reply, uint32_t inode) {
  uint32_t messageId = 0;
  std::string target;
  matocl::readlink::deserialize(reply, messageId, target);
  return target == "target-" + std::to_string(inode);
}

// Sends a readlink of `inode` and tells whether the reply names it; throws what the request throws.
bool readlinkAnswered(MasterConnection& mc, uint32_t inode) {
  return answersInode(mc.sendAndReceiveResponse(readlink(inode), kReadlinkReply).first, inode);
}

// The reply `master` would have given to the readlink it logged `index`-th.
TestbedPacket readlinkReplyTo(const TestMaster& master, size_t index) {
  const LoggedPacket request = master.log().ofType(kReadlink).at(index);
  WireReader in = request.packet.fields();
  const uint32_t messageId = in.u32();
  const uint32_t inode = in.u32();
  WireWriter body;
  body.u32(messageId).string("target-" + std::to_string(inode));
  return TestbedPacket::legacy(kReadlinkReply, body);
}

TEST_F(MasterConnectionClusterTest, SoakThousandRequestsThroughTwoFailovers) {
  startCluster();
  cluster_->setOperationInstaller(installEchoingReadlink);
  configure(cluster_->entryPort(), [](Configuration& c) { c.requestTimeout = 10s; });
  MasterConnection& mc = connectToCluster();
  // Slow answers keep requests in flight across both failovers.
  for (size_t i = 0; i < cluster_->size(); ++i) {
    cluster_->server(i).script().add(kReadlink, ScriptAction::delayed(20ms), FaultScript::kForever);
  }
  constexpr int kThreads = 16;
  constexpr int kPerThread = 63;
  std::atomic<int> answered{0};
  std::atomic<int> misdelivered{0};
  std::atomic<int> failed{0};
  std::atomic<int> unclear{0};
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::async(std::launch::async, [&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        const uint32_t inode = i * 1000 + j;
        try {
          if (answersInode(mc.sendAndReceiveResponse(readlink(inode), kReadlinkReply).first, inode)) {
            ++answered;
          } else {
            ++misdelivered;
          }
        } catch (const Exception& e) {
          ++failed;
          if (std::string(e.what()).empty()) {
            ++unclear;
          }
        } catch (const QarError&) {
          ++failed;
        }
      }
    }));
  }
  // Each failover comes while requests flow: after the old master answered a good share.
  ASSERT_TRUE(cluster_->server(0).log().waitForCount(kReadlink, 150, 20s));
  cluster_->promote(1);
  ASSERT_TRUE(cluster_->server(1).log().waitForCount(kReadlink, 150, 20s));
  cluster_->promote(2);
  const bool stillRunning = workers.back().wait_for(0ms) != std::future_status::ready;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(answered + misdelivered + failed, kThreads * kPerThread);
  EXPECT_EQ(misdelivered, 0);
  EXPECT_EQ(unclear, 0);
  EXPECT_GT(answered, kThreads * kPerThread / 2);
  EXPECT_TRUE(stillRunning);
  EXPECT_EQ(mc.masterUuid(), cluster_->server(2).uuid());
  size_t received = 0;
  for (size_t i = 0; i < cluster_->size(); ++i) {
    received += cluster_->server(i).log().count(kReadlink);
  }
  EXPECT_GE(received, static_cast<size_t>(answered.load()));
}

// Callers on an idle link write and read the link themselves; the dispatcher meanwhile drops links
// the server closed, reclaims the session on new ones and follows a failover. Every call must end
// with its own reply: none lost (a failed call), none answered twice or crossed (a wrong reply).
TEST_F(MasterConnectionClusterTest, CallersReadingTheirRepliesRaceReconnectionsAndAFailover) {
  startCluster();
  cluster_->setOperationInstaller(installEchoingReadlink);
  configure(cluster_->entryPort(), [](Configuration& c) { c.requestTimeout = 20s; });
  MasterConnection& mc = connectToCluster();
  const uint32_t sessionId = mc.currentSessionId();
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  std::atomic<int> answered{0};
  std::atomic<int> crossed{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::async(std::launch::async, [&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        const uint32_t inode = (i + 1) * 10000 + j;
        try {
          if (answersInode(mc.sendAndReceiveResponse(readlink(inode), kReadlinkReply).first, inode)) {
            ++answered;
          } else {
            ++crossed;
          }
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(failuresMutex);
          failures.push_back(e.what());
        }
      }
    }));
  }
  // The server closes the session's link three times while requests flow, each time after the
  // link brought a good share of them; then the master changes.
  TestMaster& first = cluster_->server(0);
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(first.log().waitForCount(kReadlink, 150 * round, 30s)) << round;
    const uint64_t link = sessionLink(first, sessionId);
    ASSERT_NE(link, 0u);
    first.closeConnection(link);
    ASSERT_TRUE(waitForSessionLinks(first, sessionId, 1 + round)) << round;
  }
  ASSERT_TRUE(first.log().waitForCount(kReadlink, 600, 30s));
  cluster_->promote(1);
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);
  }
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(crossed, 0);
  EXPECT_EQ(answered, kThreads * kPerThread);
  // The callers may all be done before the new topology is read (the old master answers until
  // then): the failover is followed by the link on its own.
  ASSERT_TRUE(mc.waitForState([&] { return mc.masterUuid() == cluster_->server(1).uuid(); }, patience()));
  EXPECT_EQ(mc.currentSessionId(), sessionId);
  const auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(7), kReadlinkReply);
  EXPECT_TRUE(answersInode(reply, 7));
  EXPECT_EQ(uuid, cluster_->server(1).uuid());
}

// 32 callers share the link while the master's link thread is held in the first one's request: the
// others' requests leave together and their replies come back together, read by the callers
// themselves, reading passing from one caller to the next. Every caller gets its own reply exactly
// once, also when the server closes the link in the middle of such a batch (the requests whose
// replies were lost go again on the next link), puts a notice in front of one reply (it reaches its
// handler on the dispatcher) or drops one request of it (its caller gives up at its time-out, on the
// manual clock, while the replies around it reach their callers; or, with callers reading the link,
// its reply comes only after all the others reached their callers, and still reaches its own).
TEST_F(MasterConnectionTest, CallersWhoseRequestsShareABatchEachGetTheirOwnReplyOnce) {
  constexpr uint32_t kHeld = 1;
  constexpr uint32_t kMiddle = 116;
  constexpr int kCallers = 32;
  struct Case {
    const char* name;
    std::optional<ScriptAction> middle;  // what the server does with request kMiddle
    bool noticeBeforeMiddle;
    bool middleGivesUp;  // then on the manual clock, which the test moves past the time-out
    bool middleAnsweredLate;  // by the test, once every other caller has its reply
  };
  const std::vector<Case> cases = {
      {"one batch", std::nullopt, false, false, false},
      {"link closed mid-batch", ScriptAction::close(), false, false, false},
      {"notice mid-batch", std::nullopt, true, false, false},
      {"request dropped mid-batch", ScriptAction::drop(), false, true, false},
      {"request answered late mid-batch", ScriptAction::drop(), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::milliseconds requestTimeout = c.middleGivesUp ? 3s : 20s;
    TestMaster master(serverOptions());
    // Holds the master's link thread inside the first request's handling, so that the requests of
    // the other callers pile up on the link behind it and are read and answered as one batch.
    OneShotGate gate;
    master.operations().set(kReadlink, [&gate, &c](const OperationRequest& request) {
      WireReader in = request.packet.fields();
      in.u32();  // message id
      const uint32_t inode = in.u32();
      if (inode == kHeld) {
        gate.pass();
      }
      WireWriter body;
      body.u32(request.messageId).string("target-" + std::to_string(inode));
      std::vector<TestbedPacket> out;
      if (inode == kMiddle && c.noticeBeforeMiddle) {
        out.push_back(TestbedPacket(4558, {0, 0, 0, 0, 0, 0, 0, 1}));
      }
      out.push_back(TestbedPacket::legacy(kReadlinkReply, body));
      return out;
    });
    if (c.middle) {
      master.script().addWhen(
          kReadlink,
          [](const RequestView& view) {
            WireReader in = view.packet.fields();
            in.u32();  // message id
            return in.u32() == kMiddle;
          },
          *c.middle);
    }
    master.start();
    configure(master.port(), [&](Configuration& config) { config.requestTimeout = requestTimeout; });
    MasterConnection& mc = c.middleGivesUp ? connect(manualClock_) : connect();
    std::atomic<int> notices{0};
    mc.registerSpecialPacket(4558, [&](const NetworkPacket&, const std::string&) { ++notices; });
    std::atomic<int> answered{0};
    std::atomic<int> crossed{0};
    std::atomic<int> gaveUp{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    auto call = [&](uint32_t inode) {
      try {
        ++(readlinkAnswered(mc, inode) ? answered : crossed);
      } catch (const MasterConnectionException& e) {
        if (inode == kMiddle && c.middleGivesUp &&
            std::string(e.what()) == "timeout when waiting for response while handling message (type 412)") {
          ++gaveUp;
          return;
        }
        std::lock_guard<std::mutex> lock(failuresMutex);
        failures.push_back(std::to_string(inode) + ": " + e.what());
      }
    };
    std::vector<std::future<void>> callers;
    callers.push_back(std::async(std::launch::async, call, kHeld));
    ASSERT_TRUE(gate.waitUntilEntered());
    std::optional<std::future<void>> middleCaller;
    for (uint32_t inode = 101; inode < 100 + kCallers; ++inode) {
      if (inode == kMiddle && (c.middleGivesUp || c.middleAnsweredLate)) {
        middleCaller = std::async(std::launch::async, call, inode);
      } else {
        callers.push_back(std::async(std::launch::async, call, inode));
      }
    }
    gate.open();
    for (auto& caller : callers) {
      ASSERT_EQ(caller.wait_for(60s), std::future_status::ready);
    }
    if (middleCaller && c.middleAnsweredLate) {
      EXPECT_EQ(middleCaller->wait_for(0s), std::future_status::timeout);
      std::optional<LoggedPacket> dropped;
      for (const LoggedPacket& logged : master.log().ofType(kReadlink)) {
        WireReader in = logged.packet.fields();
        in.u32();  // message id
        if (in.u32() == kMiddle) dropped = logged;
      }
      ASSERT_TRUE(dropped.has_value());
      WireWriter body;
      body.u32(dropped->packet.messageId().value_or(0)).string("target-" + std::to_string(kMiddle));
      ASSERT_TRUE(master.sendTo(dropped->connectionId, TestbedPacket::legacy(kReadlinkReply, body)));
      ASSERT_TRUE(readyWithin(*middleCaller));
    } else if (middleCaller) {
      // Every other caller has its reply while the clock stands still; the dropped request's caller
      // waits until the clock reaches its time-out, and not a moment before.
      ASSERT_TRUE(manualClock_.waitForBlocked(1));
      manualClock_.advance(requestTimeout - 1ms);
      EXPECT_EQ(middleCaller->wait_for(0s), std::future_status::timeout);
      manualClock_.advance(1ms);
      ASSERT_TRUE(readyWithin(*middleCaller));
    }
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_EQ(crossed, 0);
    EXPECT_EQ(gaveUp, c.middleGivesUp ? 1 : 0);
    EXPECT_EQ(answered, kCallers - gaveUp);
    EXPECT_EQ(notices, c.noticeBeforeMiddle ? 1 : 0);
    // The session goes on: the next request gets its own reply.
    EXPECT_TRUE(answersInode(bounded([&] { return mc.sendAndReceiveResponse(readlink(7), kReadlinkReply); }).first, 7));
    connection_->shutdown();
    connection_.reset();
  }
}

// While the dispatcher is held inside a notice's handler, 32 callers wait on the link, the first
// reading it. The server answers the first alone and then, once the first caller has its reply and
// is gone, either the others, who get their replies, each its own and exactly once, only because
// the first caller handed reading on to one of them (the dispatcher never reads); or it closes the
// link, which the caller that took reading over finds faulty before the dispatcher can look, and
// every request on it goes again, answered, over the next link of the same session.
TEST_F(MasterConnectionTest, ReadingPassesFromCallerToCallerWithoutTheDispatcher) {
  using Step = MasterConnection::LinkStep;
  watchSteps_ = true;
  // No heartbeats either way: a heartbeat on the link is the dispatcher's to read.
  timing_.socketPollTimeout = std::chrono::hours(1);
  timing_.heartbeatSendInterval = std::chrono::hours(1);
  timing_.heartbeatReceiveMaxInterval = std::chrono::hours(2);
  constexpr int kCallers = 32;
  for (const bool closeLink : {false, true}) {
    SCOPED_TRACE(closeLink ? "link closed under the next reader" : "replies come");
    // A master older than the HA protocol: no topology answer comes on the link after the login.
    TestMasterOptions serverOptions = session_test::makeSessionServerOptions(0ms);
    serverOptions.version = TestbedVersion(2, 10, 0);
    TestMaster master(serverOptions);
    // The test answers every request itself, when it chooses to.
    master.script().add(kReadlink, ScriptAction::drop(), FaultScript::kForever);
    master.start();
    configure(master.port(), [](Configuration& config) { config.requestTimeout = 60s; });
    MasterConnection& mc = connect();
    const uint32_t sessionId = mc.currentSessionId();
    const uint64_t link = sessionLink(master, sessionId);
    ASSERT_NE(link, 0u);
    OneShotGate dispatcherGate;
    mc.registerSpecialPacket(4559, [&](const NetworkPacket&, const std::string&) { dispatcherGate.pass(); });
    ASSERT_TRUE(master.sendTo(link, TestbedPacket(4559, {0, 0, 0, 0, 0, 0, 0, 2})));
    ASSERT_TRUE(dispatcherGate.waitUntilEntered());

    std::atomic<int> answered{0};
    std::atomic<int> crossed{0};
    std::atomic<int> failed{0};
    auto call = [&](uint32_t inode) {
      try {
        ++(readlinkAnswered(mc, inode) ? answered : crossed);
      } catch (const std::exception&) {
        ++failed;
      }
    };
    const auto replyTo = [&](size_t index) { return readlinkReplyTo(master, index); };
    // The first caller finds the link idle and reads it; the others find it read and wait. They
    // come one after the other, each once the reader waits for data and every caller before is done
    // sending, so that each finds the link idle and writes its request itself. A caller that comes
    // while another still writes queues behind it, and a writer takes at most a few gathered writes
    // of such packets along (a slow one, woken again for every next caller, runs out of them): the
    // rest is the dispatcher's to write, which the test holds.
    const int sentBefore = steps_.count(Step::kRequestSent);
    const int waitsBefore = steps_.count(Step::kCallerWaitsForData);
    auto first = std::async(std::launch::async, call, 1);
    ASSERT_TRUE(master.log().waitForCount(kReadlink, 1, 10s));
    ASSERT_TRUE(steps_.waitForCount(Step::kCallerWaitsForData, waitsBefore + 1));
    std::vector<std::future<void>> others;
    for (uint32_t inode = 101; inode < 100 + kCallers; ++inode) {
      others.push_back(std::async(std::launch::async, call, inode));
      const int callers = static_cast<int>(inode) - 99;
      ASSERT_TRUE(steps_.waitForCount(Step::kRequestSent, sentBefore + callers));
      ASSERT_TRUE(master.log().waitForCount(kReadlink, callers, 10s))
          << master.log().count(kReadlink) << " requests reached the master";
    }
    ASSERT_TRUE(master.sendTo(link, replyTo(0)));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    bool allInTime = true;
    if (closeLink) {
      master.closeConnection(link);
      EXPECT_TRUE(mc.waitForState(
          [&] {
            const std::optional<MasterConnection::RecordView> record = recordOf(mc, MasterConnection::kNonHaMasterUuid);
            return record.has_value() && record->connectionState == MasterConnection::ConnectionState::kError;
          },
          patience()))
          << "the reader did not find the link faulty";
      master.script().clear(kReadlink);
      installEchoingReadlink(master.operations());
    } else {
      for (size_t i = 1; i < kCallers; ++i) {
        ASSERT_TRUE(master.sendTo(link, replyTo(i)));
      }
      for (auto& caller : others) {
        allInTime = caller.wait_for(10s) == std::future_status::ready && allInTime;
      }
    }
    dispatcherGate.open();
    for (auto& caller : others) {
      ASSERT_EQ(caller.wait_for(60s), std::future_status::ready);
    }
    EXPECT_TRUE(allInTime) << "replies waited for the dispatcher";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(crossed, 0);
    EXPECT_EQ(answered, kCallers);
    EXPECT_EQ(mc.currentSessionId(), sessionId);
    const uint64_t lastLink = sessionLink(master, sessionId);
    if (closeLink) {
      EXPECT_NE(lastLink, link);
      EXPECT_EQ(master.log().count(kReadlink), 2u * kCallers - 1);
    } else {
      // The link stayed, and the dispatcher reads it again once it is free.
      EXPECT_EQ(lastLink, link);
    }
    EXPECT_TRUE(noticeHandledAfterTheRest(master, lastLink));
    shutdown();
  }
}

// A caller that reads its own reply meets an unsolicited packet first: the packet and everything
// behind it go to the dispatcher, whose handler runs before the reply it precedes is handed over.
TEST_F(MasterConnectionTest, UnsolicitedPacketBeforeAReplyIsHandledFirst) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  MasterConnection& mc = connect();
  std::atomic<int> handled{0};
  mc.registerSpecialPacket(4558, [&](const NetworkPacket&, const std::string&) { ++handled; });
  master.operations().set(kReadlink, [](const OperationRequest& request) {
    WireWriter body;
    body.u32(request.messageId).string("after-notice");
    return std::vector<TestbedPacket>{TestbedPacket(4558, {0, 0, 0, 0, 0, 0, 0, 1}),
                                      TestbedPacket::legacy(kReadlinkReply, body)};
  });
  for (int round = 1; round <= 3; ++round) {
    const auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
    uint32_t messageId = 0;
    std::string target;
    matocl::readlink::deserialize(reply, messageId, target);
    EXPECT_EQ(target, "after-notice");
    EXPECT_EQ(handled.load(), round);
  }
  // The link stayed: nothing was refused on the way.
  EXPECT_EQ(master.openConnectionCount(), 2u);
}

// A caller gives up at its time-out while its reply is still to come; the reply that comes later
// reaches nobody, and the next request gets its own reply.
TEST_F(MasterConnectionTest, LateReplyOfAGivenUpRequestReachesNobody) {
  TestMaster master(serverOptions());
  installEchoingReadlink(master.operations());
  master.start();
  configure(master.port(), [](Configuration& c) { c.requestTimeout = 300ms; });
  MasterConnection& mc = connect();
  master.script().add(kReadlink, ScriptAction::drop());
  try {
    mc.sendAndReceiveResponse(readlink(11), kReadlinkReply);
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(), "timeout when waiting for response while handling message (type 412)");
  }
  ASSERT_TRUE(master.log().waitForCount(kReadlink, 1, 10s));
  const LoggedPacket unanswered = master.log().ofType(kReadlink).at(0);
  ASSERT_TRUE(unanswered.packet.messageId().has_value());
  WireWriter late;
  late.u32(*unanswered.packet.messageId()).string("target-11");
  // The link may be closed already (the time-out condemned it); when it is not, the reply arrives.
  master.sendTo(unanswered.connectionId, TestbedPacket::legacy(kReadlinkReply, late));
  // The session goes on over a new link, which the next request waits for no longer than its
  // time-out: it is sent once the link is up.
  ASSERT_TRUE(waitForSessionLinks(master, mc.currentSessionId(), 2));
  ASSERT_TRUE(mc.waitForState(
      [&] {
        const std::optional<MasterConnection::RecordView> record = recordOf(mc, master.uuid());
        return record.has_value() && record->connectionState == MasterConnection::ConnectionState::kActive;
      },
      patience()));
  const auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(12), kReadlinkReply);
  EXPECT_TRUE(answersInode(reply, 12));
  EXPECT_EQ(master.log().count(kReadlink), 2u);
}

// The dispatcher sleeps in a poll of an hour that no heartbeat cuts short, while callers write and
// read the link themselves: a notice that comes after each exchange still reaches its handler, and
// over the same link.
TEST_F(MasterConnectionTest, NoticeAfterACallersOwnExchangeReachesADispatcherInALongPoll) {
  timing_.socketPollTimeout = std::chrono::hours(1);
  timing_.heartbeatSendInterval = std::chrono::hours(1);
  timing_.heartbeatReceiveMaxInterval = std::chrono::hours(2);
  TestMaster master(session_test::makeSessionServerOptions(0ms));
  installEchoingReadlink(master.operations());
  master.start();
  configure(master.port());
  MasterConnection& mc = connect();
  const uint32_t sessionId = mc.currentSessionId();
  const uint64_t link = sessionLink(master, sessionId);
  ASSERT_NE(link, 0u);
  for (uint32_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(answersInode(mc.sendAndReceiveResponse(readlink(round), kReadlinkReply).first, round));
    EXPECT_TRUE(noticeHandledAfterTheRest(master, link));
  }
  EXPECT_EQ(sessionLink(master, sessionId), link);
  EXPECT_EQ(master.log().count(kReadlink), 5u);
}

// The client of the tests below: its dispatcher polls for an hour, reviews a watch that a caller's
// race took off its link once an hour (or every `review`), and neither side sends heartbeats; the
// master, older than the HA protocol (no topology traffic on the link), answers no readlink by
// itself. Only what a caller or the watch does delivers a reply then.
class MasterConnectionWatchTest : public MasterConnectionTest {
 protected:
  using Step = MasterConnection::LinkStep;

  MasterConnection& connectWithALongPoll(std::chrono::milliseconds review = std::chrono::hours(1)) {
    timing_.socketPollTimeout = std::chrono::hours(1);
    timing_.linkWatchReviewInterval = review;
    timing_.heartbeatSendInterval = std::chrono::hours(1);
    timing_.heartbeatReceiveMaxInterval = std::chrono::hours(2);
    watchSteps_ = true;
    TestMasterOptions options = session_test::makeSessionServerOptions(0ms);
    options.version = TestbedVersion(2, 10, 0);
    master_ = std::make_unique<TestMaster>(options);
    master_->script().add(kReadlink, ScriptAction::drop(), FaultScript::kForever);
    master_->start();
    configure(master_->port(), [](Configuration& config) { config.requestTimeout = 60s; });
    MasterConnection& mc = connect();
    link_ = sessionLink(*master_, mc.currentSessionId());
    mc.registerSpecialPacket(4558, [this](const NetworkPacket&, const std::string&) {
      std::lock_guard<std::mutex> guard(noticeMutex_);
      ++noticesHandled_;
      noticeHandled_.notify_all();
    });
    return mc;
  }

  // A readlink of inode 1 on a thread of its own, whose caller reads the link; `raced` reaches the
  // socket before that caller waits for data, so that the dispatcher's watch takes it and goes off
  // the socket. Returns with the dispatcher held where it found the watch off, before its review,
  // and the caller free to go on.
  std::future<bool> raceTheFirstReader(MasterConnection& mc, const std::function<TestbedPacket()>& raced) {
    steps_.arm(Step::kCallerWaitsForData);
    steps_.arm(Step::kWatchFoundOff);
    auto first = std::async(std::launch::async, [&mc] { return readlinkAnswered(mc, 1); });
    EXPECT_TRUE(steps_.held(Step::kCallerWaitsForData));
    EXPECT_TRUE(master_->log().waitForCount(kReadlink, 1, 10s));
    EXPECT_TRUE(master_->sendTo(link_, raced()));
    EXPECT_TRUE(steps_.held(Step::kWatchFoundOff));
    steps_.release(Step::kCallerWaitsForData);
    return first;
  }

  static TestbedPacket notice() { return TestbedPacket(4558, {0, 0, 0, 0, 0, 0, 0, 1}); }

  bool waitForNotices(int count) {
    std::unique_lock<std::mutex> lock(noticeMutex_);
    return noticeHandled_.wait_for(lock, 10s, [&] { return noticesHandled_ >= count; });
  }

  void TearDown() override {
    MasterConnectionTest::TearDown();
    master_.reset();
  }

  std::unique_ptr<TestMaster> master_;
  uint64_t link_ = 0;
};

// While a caller that reads the link hands replies of others out, the callers it wakes send their
// next requests: held, they leave together in one write once it lets go, and the master takes them
// in one receive (without the hold, each would leave in a write of its own, a receive each).
TEST_F(MasterConnectionTest, RequestsOfCallersWokenByAReaderLeaveInOneWrite) {
  using Step = MasterConnection::LinkStep;
  constexpr int kCallers = 8;
  // No heartbeat either way: it would be a write, and a receive, of its own. Nor dispatcher rounds
  // on timers of its own. A round the link's data starts may come while the reader holds: it leaves
  // the held requests to the reader.
  timing_.heartbeatSendInterval = std::chrono::hours(1);
  timing_.heartbeatReceiveMaxInterval = std::chrono::hours(2);
  timing_.socketPollTimeout = std::chrono::hours(1);
  timing_.linkWatchReviewInterval = std::chrono::hours(1);
  watchSteps_ = true;
  TestMasterOptions serverOptions = session_test::makeSessionServerOptions(0ms);
  serverOptions.version = TestbedVersion(2, 10, 0);
  TestMaster master(serverOptions);
  // The first request's handling holds the master's link thread, so that the other requests pile
  // up behind it and are answered together: one caller reads the batch and wakes the others.
  OneShotGate gate;
  master.operations().set(kReadlink, [&gate](const OperationRequest& request) {
    WireReader in = request.packet.fields();
    in.u32();  // message id
    const uint32_t inode = in.u32();
    if (inode == 1) gate.pass();
    WireWriter body;
    body.u32(request.messageId).string("target-" + std::to_string(inode));
    return std::vector<TestbedPacket>{TestbedPacket::legacy(kReadlinkReply, body)};
  });
  master.start();
  configure(master.port(), [](Configuration& config) { config.requestTimeout = 60s; });
  MasterConnection& mc = connect();
  const uint64_t link = sessionLink(master, mc.currentSessionId());
  ASSERT_NE(link, 0u);
  const auto receives = [&] {
    for (const ConnectionSnapshot& c : master.connections()) {
      if (c.id == link) return c.receives;
    }
    return size_t{0};
  };
  std::atomic<int> answered{0};
  // Every caller but the first asks again once answered.
  auto call = [&](uint32_t inode) {
    answered += readlinkAnswered(mc, inode) ? 1 : 0;
    if (inode != 1) answered += readlinkAnswered(mc, inode + 100) ? 1 : 0;
  };
  steps_.arm(Step::kRepliesHandedOut);
  std::vector<std::future<void>> callers;
  callers.push_back(std::async(std::launch::async, call, 1));
  ASSERT_TRUE(gate.waitUntilEntered());
  // The others one after the other, once the first caller waits for data with writes let go, so
  // that each finds the link idle and writes its request itself: all are on the socket before the
  // gate opens, and the master takes them in one receive. (Callers sending at once, or into a hold,
  // may leave a request to the dispatcher or the holder, whose write could follow the gate.) The
  // master's link thread receives nothing before the gate opens.
  ASSERT_TRUE(steps_.waitForCount(Step::kCallerWaitsForData, 1));
  for (uint32_t inode = 2; inode <= kCallers; ++inode) {
    callers.push_back(std::async(std::launch::async, call, inode));
    ASSERT_TRUE(steps_.waitForCount(Step::kRequestSent, static_cast<int>(inode)));
  }
  const size_t receivesBefore = receives();
  gate.open();
  // The reader of the batch hands at least the replies of the other six callers asking again out
  // at once; it holds their writes until they have all asked.
  ASSERT_TRUE(steps_.held(Step::kRepliesHandedOut));
  EXPECT_TRUE(steps_.waitForCount(Step::kRequestSent, kCallers + kCallers - 2));
  steps_.release(Step::kRepliesHandedOut);
  for (auto& caller : callers) {
    ASSERT_TRUE(readyWithin(caller));
  }
  EXPECT_EQ(answered.load(), 2 * kCallers - 1);
  ASSERT_EQ(master.log().count(kReadlink), size_t{2 * kCallers - 1});
  // The first requests behind the held one in one receive, the next requests of the callers the
  // reader woke in another, the reader's own next request in a third at most.
  EXPECT_LE(receives() - receivesBefore, 3u);
}

// A caller sends its request while another reads the link, after that reader looked for a caller
// to hand reading on to and before it gave reading back: it is turned away from reading and waits.
// The reader hears of it as it gives reading back and hands reading on to it, so that its reply is
// read at once, although the dispatcher's watch is off the socket and would be reviewed only an
// hour later.
TEST_F(MasterConnectionWatchTest, ACallerTurnedAwayAsTheReaderLeavesGetsItsReplyWithoutAReview) {
  MasterConnection& mc = connectWithALongPoll();
  ASSERT_NE(link_, 0u);
  steps_.arm(Step::kReaderFoundNoneToHandOn);
  auto first = raceTheFirstReader(mc, [this] { return readlinkReplyTo(*master_, 0); });
  ASSERT_TRUE(steps_.held(Step::kReaderFoundNoneToHandOn));
  auto second = std::async(std::launch::async, [&mc] { return readlinkAnswered(mc, 2); });
  // Sent, so turned away before.
  ASSERT_TRUE(master_->log().waitForCount(kReadlink, 2, 10s));
  steps_.release(Step::kReaderFoundNoneToHandOn);
  ASSERT_TRUE(readyWithin(first));
  EXPECT_TRUE(first.get());
  steps_.release(Step::kWatchFoundOff);
  ASSERT_TRUE(master_->sendTo(link_, readlinkReplyTo(*master_, 1)));
  ASSERT_TRUE(readyWithin(second));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(sessionLink(*master_, mc.currentSessionId()), link_);
}

// A caller that reads the link, with the dispatcher's watch off the socket since an earlier race,
// meets a notice before its reply: it leaves the notice, and reading, to the dispatcher, and waits.
// Its reply comes once the dispatcher has handled the notice, at a review that found a reading
// since the one before; the caller put the watch back as it left with its request still waiting,
// so the reply is read at once, not at the next review an hour later.
TEST_F(MasterConnectionWatchTest, ARequestLeftBehindANoticeGetsItsReplyWithoutAReview) {
  MasterConnection& mc = connectWithALongPoll();
  ASSERT_NE(link_, 0u);
  auto first = raceTheFirstReader(mc, [this] { return readlinkReplyTo(*master_, 0); });
  ASSERT_TRUE(readyWithin(first));
  EXPECT_TRUE(first.get());
  // Reviewed after the reading: off, and due again in an hour.
  steps_.release(Step::kWatchFoundOff);
  auto second = std::async(std::launch::async, [&mc] { return readlinkAnswered(mc, 2); });
  ASSERT_TRUE(master_->log().waitForCount(kReadlink, 2, 10s));
  ASSERT_TRUE(master_->sendTo(link_, notice()));
  ASSERT_TRUE(waitForNotices(1));
  ASSERT_TRUE(master_->sendTo(link_, readlinkReplyTo(*master_, 1)));
  ASSERT_TRUE(readyWithin(second));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(sessionLink(*master_, mc.currentSessionId()), link_);
}

// A watch that a caller's race took off the socket comes back for what arrives once the callers
// left the link: at the review that finds the link left alone, which the dispatcher polls for
// instead of its hour; or, when a review found a caller reading, at that reading's end, with no
// review meanwhile. Either way a notice sent after the reading reaches its handler.
TEST_F(MasterConnectionWatchTest, AWatchOffTheSocketComesBackOnceTheCallersLeftTheLink) {
  struct Case {
    const char* name;
    std::chrono::milliseconds review;
    bool reviewDuringTheReading;
  };
  const std::vector<Case> cases = {
      {"review after the reading", 20ms, false},
      {"review during the reading", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterConnection& mc = connectWithALongPoll(c.review);
    ASSERT_NE(link_, 0u);
    if (c.reviewDuringTheReading) {
      // The reader stays away from the socket until the dispatcher has reviewed the watch twice
      // during the reading. A one-way packet queued while the dispatcher is in a round or polls
      // after it leaves only after that round; one more, queued once it has left, wakes a poll in
      // progress: three in a row take two rounds at least.
      steps_.arm(Step::kReaderFoundNoneToHandOn);
    }
    auto first = raceTheFirstReader(mc, [this] { return readlinkReplyTo(*master_, 0); });
    if (c.reviewDuringTheReading) {
      ASSERT_TRUE(steps_.held(Step::kReaderFoundNoneToHandOn));
      const size_t heartbeats = master_->log().count(0);
      steps_.release(Step::kWatchFoundOff);
      for (size_t sent = 1; sent <= 3; ++sent) {
        mc.sendPacket(NetworkPacket(std::vector<uint8_t>(PacketHeader::kSize, 0)));
        ASSERT_TRUE(master_->log().waitForCount(0, heartbeats + sent, 10s));
      }
      steps_.release(Step::kReaderFoundNoneToHandOn);
    }
    ASSERT_TRUE(readyWithin(first));
    EXPECT_TRUE(first.get());
    steps_.release(Step::kWatchFoundOff);
    ASSERT_TRUE(master_->sendTo(link_, notice()));
    EXPECT_TRUE(waitForNotices(1));
    EXPECT_EQ(sessionLink(*master_, mc.currentSessionId()), link_);
    shutdown();
    steps_.reset();
    noticesHandled_ = 0;
  }
}

TEST_F(MasterConnectionTest, RoutinesRunInTheirRolesOnTheNewLink) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  ManualClock& clock = manualClock_;
  MasterConnection& mc = makeConnection(clock);
  std::vector<std::string> calls;
  std::mutex callsMutex;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(what);
  };
  mc.addRoutine(MasterConnection::kPreRegister, [&](Socket& socket, QarVersion version) {
      NetworkPacket reply = mc.sendAndReceiveResponseSync(socket, NetworkPacket::make(4005, 0), 4006, 2s);
      record("pre " + version.toString() + " bits " + std::to_string(reply.bytes().back()));
    }).keepForever();
  mc.addRoutine(MasterConnection::kPostRegister, [&](Socket&, QarVersion) { record("post"); }).keepForever();
  auto reclaimGuard =
      std::make_unique<ElementEraserGuard<MasterConnection::RoutineList>>(mc.addRoutine(
          MasterConnection::kPostReconnect, [&](Socket&, QarVersion) { record("reclaim"); }));
  reclaimGuard->enable();
  mc.initialize();
  {
    std::lock_guard<std::mutex> lock(callsMutex);
    EXPECT_THAT(calls, ::testing::ElementsAre("pre 5.13.1 bits 26", "post"));
  }
  const uint64_t masterLink = registrations(master, 8).at(0).connectionId;
  EXPECT_THAT(typesOnConnection(master, masterLink),
              ::testing::IsSupersetOf({testbed_type::kChunkSizeBits, testbed_type::kRegisterClient}));
  EXPECT_EQ(typesOnConnection(master, masterLink).at(1), testbed_type::kChunkSizeBits);

  // The young link comes back after the longest reconnect interval.
  const uint32_t sessionId = mc.currentSessionId();
  master.closeAllConnections();
  ASSERT_TRUE(clock.waitForBlocked(1));
  clock.advance(400ms);
  ASSERT_TRUE(waitForSessionLinks(master, sessionId, 2));
  ASSERT_NO_THROW(bounded([&] { mc.waitForSession(5s); }));
  {
    std::lock_guard<std::mutex> lock(callsMutex);
    EXPECT_THAT(calls, ::testing::ElementsAre("pre 5.13.1 bits 26", "post", "reclaim"));
  }
  // A routine whose guard is gone no longer runs.
  reclaimGuard.reset();
  // A reply proves the link active; once it lived for the healthy lifespan it comes back at once.
  bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  clock.advance(800ms);
  master.closeAllConnections();
  ASSERT_TRUE(waitForSessionLinks(master, sessionId, 3));
  ASSERT_NO_THROW(bounded([&] { mc.waitForSession(5s); }));
  std::lock_guard<std::mutex> lock(callsMutex);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(MasterConnectionClusterTest, PeriodicPacketsReachTheirTargetsAndFollowAReclaimAtOnce) {
  startCluster();
  MasterConnection& mc = makeConnection();
  // Shaped as a 4606 (inode, change id), which the test master decodes.
  auto oneWay = [](uint32_t type) {
    return [type](QarVersion) { return NetworkPacket::make(type, 0, uint32_t(7), uint64_t(9)); };
  };
  mc.addPeriodicPacket(PeriodicPacket(oneWay(4606), PeriodicPacket::kToMaster, 100000, QarVersion())).keepForever();
  mc.addPeriodicPacket(PeriodicPacket(oneWay(4559), PeriodicPacket::kToShadows, 100000, QarVersion()))
      .keepForever();
  // Newer than every server: never sent.
  mc.addPeriodicPacket(PeriodicPacket(oneWay(4499), PeriodicPacket::kToAllServers, 100000, QarVersion(6, 0, 0)))
      .keepForever();
  // A factory with nothing to say sends nothing.
  mc.addPeriodicPacket(PeriodicPacket([](QarVersion) { return NetworkPacket(); }, PeriodicPacket::kToAllServers,
                                      100000, QarVersion()))
      .keepForever();
  mc.initialize();
  TestMaster& master = cluster_->server(0);
  ASSERT_TRUE(master.log().waitForCount(4606, 3, 5s));
  ASSERT_TRUE(cluster_->server(1).log().waitForCount(4559, 3, 5s));
  ASSERT_TRUE(cluster_->server(2).log().waitForCount(4559, 3, 5s));
  EXPECT_EQ(master.log().count(4559), 0u);
  EXPECT_EQ(cluster_->server(1).log().count(4606), 0u);
  EXPECT_EQ(cluster_->advertiser()->log().count(4606) + cluster_->advertiser()->log().count(4559), 0u);
  for (TestMaster* server : {&master, &cluster_->server(1), cluster_->advertiser()}) {
    EXPECT_EQ(server->log().count(4499), 0u);
    EXPECT_TRUE(server->protocolErrors().empty());
  }

  // After a reclaim the master's periodic packets go out on the new link right away.
  master.closeAllConnections();
  ASSERT_TRUE(waitForSessionLinks(master, mc.currentSessionId(), 2));
  // The link carries the session once the reclaim is handled; the packet is logged right after.
  ASSERT_TRUE(waitForRegistrations(master, 3, 1));
  const uint64_t newLink = registrations(master, 3).at(0).connectionId;
  ASSERT_TRUE(master.log().waitFor(
      [&](const std::vector<LoggedPacket>& packets) {
        return std::count_if(packets.begin(), packets.end(), [&](const LoggedPacket& p) {
                 return p.connectionId == newLink && p.packet.type != 0;
               }) >= 4;
      },
      10s));
  const std::vector<uint32_t> types = typesOnConnection(master, newLink);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[2], testbed_type::kRegisterClient);
  EXPECT_EQ(types[3], 4606u);
}

TEST_F(MasterConnectionTest, ChangedRegistrationFlagsRefreshTheSessionOnce) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port());
  MasterConnection& mc = connect();
  const uint32_t sessionId = mc.currentSessionId();
  EXPECT_EQ(master.sessions().find(sessionId)->flags, 0xAu);
  configuration_->registrationFlags = 0x1A;
  ASSERT_TRUE(master.log().waitForCount(testbed_type::kRegisterClient, 2, 10s));
  // Replies come in later rounds of the dispatcher, each of which could have refreshed again.
  for (int i = 0; i < 3; ++i) {
    mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
  }
  EXPECT_EQ(master.sessions().find(sessionId)->flags, 0x1Au);
  EXPECT_EQ(master.sessions().find(sessionId)->refreshes, 1);
  EXPECT_EQ(registrations(master, 7).at(0).packet.bytes(), cltoma::registerClientRefresh::build(sessionId, 0x1A).bytes());
}

TEST_F(MasterConnectionTest, RefreshIsNeverSentToMastersWithoutIt) {
  TestMaster master(serverOptions(TestbedVersion(5, 11, 0)));
  MasterConnection& mc = startAndConnect(master);
  configuration_->registrationFlags = 0x1A;
  // Replies come in later rounds of the dispatcher, each of which would have refreshed.
  for (int i = 0; i < 3; ++i) {
    mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
  }
  EXPECT_EQ(registrations(master, 7).size(), 0u);
}

TEST_F(MasterConnectionTest, OneWayPacketsAndProtocolErrors) {
  TestMaster master(serverOptions());
  master.start();
  configure(master.port(), [](Configuration& c) { c.delayedInit = true; });
  MasterConnection& mc = makeConnection();
  try {
    mc.sendPacket(NetworkPacket::make(4606, 0, uint32_t(1)));
    ADD_FAILURE() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_STREQ(e.what(), "failed to send message (type 4606)\n  caused by: no connection to master");
  }
  mc.initialize();
  ASSERT_NO_THROW(mc.waitForSession(5s));
  mc.sendPacket(NetworkPacket::make(4606, 0, uint32_t(1)));
  ASSERT_TRUE(master.log().waitForCount(4606, 1, 5s));

  // A protocol error on the master's link closes it; the session is reclaimed on a new one.
  mc.protocolError("no such server");
  mc.protocolError(mc.masterUuid());
  ASSERT_TRUE(waitForSessionLinks(master, mc.currentSessionId(), 2));
  EXPECT_NO_THROW(mc.sendAndReceiveResponse(readlink(), kReadlinkReply));
}

TEST_F(MasterConnectionTest, StateWaitsEndAtAChangeOrAtTheDeadline) {
  std::unique_ptr<TestMaster> server;
  MasterConnection& mc = connectToNonHaMaster(server);
  const uint64_t loggedIn = mc.stateChangeCount();
  EXPECT_GT(loggedIn, 0u);
  // Without a change a wait ends at its deadline, here one already passed.
  EXPECT_FALSE(mc.waitForStateChange(loggedIn, std::chrono::steady_clock::now()));
  // A protocol error marks the master's link faulty before the call returns.
  mc.protocolError(mc.masterUuid());
  const uint64_t marked = mc.stateChangeCount();
  EXPECT_GT(marked, loggedIn);
  EXPECT_TRUE(mc.waitForStateChange(loggedIn, std::chrono::steady_clock::now()));
  // The dispatcher drops the link and the session is reclaimed on a new one; each step wakes the
  // waiters, the last one with the new link active.
  EXPECT_TRUE(mc.waitForState(
      [&] {
        const MasterConnection::StateView state = mc.state();
        return state.records.size() == 1 &&
               state.records[0].connectionState == MasterConnection::ConnectionState::kActive;
      },
      patience()));
  EXPECT_TRUE(waitForSessionLinks(*server, mc.currentSessionId(), 2));
}

TEST_F(MasterConnectionClusterTest, UnsolicitedPacketsReachTheirHandlerWithTheSender) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> sources;
  mc.registerSpecialPacket(4558, [&](const NetworkPacket& packet, const std::string& source) {
    EXPECT_EQ(packet.size(), 16u);
    std::lock_guard<std::mutex> lock(mutex);
    sources.push_back(source);
    arrived.notify_all();
  });
  TestbedPacket notice(4558, {0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_EQ(cluster_->server(0).sendToAll(notice), 1u);
  ASSERT_EQ(cluster_->server(1).sendToAll(notice), 1u);
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return sources.size() >= 2; }));
  EXPECT_THAT(sources, ::testing::UnorderedElementsAre(cluster_->server(0).uuid(), cluster_->server(1).uuid()));
}

TEST_F(MasterConnectionClusterTest, UnlistedServerKeepsItsLinkAndIsDroppedAfterTheRetentionTime) {
  startCluster();
  // The unlisted server's own topology still names itself and brings it back into the cluster when
  // it is handled last. It answers the topology check of the connecting client, but not the request
  // that follows on the new link, whose answer could come at any time; its own announcements are
  // then all awaited below, before the master has the final word.
  cluster_->server(2).script().add(testbed_type::kTopologyRequest, ScriptAction::normal());
  cluster_->server(2).script().add(testbed_type::kTopologyRequest, ScriptAction::drop(), FaultScript::kForever);
  ManualClock& clock = manualClock_;
  MasterConnection& mc = connectToCluster(clock);
  const std::string uuid = cluster_->server(2).uuid();
  auto stateOf = [&](const std::string& id) {
    std::optional<MasterConnection::ClusterState> state;
    if (const auto record = recordOf(mc, id)) {
      state = record->clusterState;
    }
    return state;
  };
  ASSERT_TRUE(waitForShadowLink(cluster_->server(2), mc.currentSessionId()));
  uint64_t unlistedLink = 0;
  for (const ConnectionSnapshot& c : cluster_->server(2).connections()) {
    if (c.open && c.shadowSessionId == mc.currentSessionId()) unlistedLink = c.id;
  }
  cluster_->setListed(2, false);
  ASSERT_TRUE(noticeHandledAfterTheRest(cluster_->server(2), unlistedLink));
  const uint64_t masterLink = sessionLink(cluster_->server(0), mc.currentSessionId());
  for (int round = 1; round <= 20 && stateOf(uuid) != MasterConnection::ClusterState::kOutOfCluster; ++round) {
    cluster_->server(0).sendTopology();
    ASSERT_TRUE(noticeHandledAfterTheRest(cluster_->server(0), masterLink));
  }
  ASSERT_EQ(stateOf(uuid), MasterConnection::ClusterState::kOutOfCluster);
  // Out of the cluster, its link is kept however long it lasts.
  clock.advance(5s);
  bounded([&] { return mc.sendAndReceiveResponse(readlink(), kReadlinkReply); });
  EXPECT_EQ(cluster_->server(2).openConnectionCount(), 1u);
  // Once it drops, the record keeps reconnecting for the retention time (1 s) from the drop, its
  // end included, and is then given up and removed.
  // Counting the threads already waiting on the clock makes sure the reconnecting one waits too
  // (and so has started its retention time) before the clock moves.
  const size_t waitingBefore = clock.blocked();
  cluster_->kill(2);
  ASSERT_TRUE(clock.waitForBlocked(waitingBefore + 1));
  clock.advance(1000ms);
  EXPECT_TRUE(stateOf(uuid).has_value());
  clock.advance(1ns);
  ASSERT_TRUE(mc.waitForState([&] { return !stateOf(uuid).has_value(); }, patience()));
}

TEST_F(MasterConnectionClusterTest, AdvertiserTopologyNamesTheMasterWhenNoServerDoes) {
  startCluster();
  MasterConnection& mc = connectToCluster();
  cluster_->demote(0);
  ASSERT_TRUE(mc.waitForState([&] { return mc.masterUuid() == MasterConnection::kMissingMasterUuid; }, patience()));
  // Server 1 takes over without telling anybody; only the advertiser knows.
  cluster_->server(1).setRole(TestMasterRole::kMaster);
  TestMaster& advertiser = *cluster_->advertiser();
  advertiser.setPeers({cluster_->server(1).selfNode(), cluster_->server(0).selfNode(), cluster_->server(2).selfNode()});
  advertiser.setEpoch(cluster_->epoch() + 1);
  auto [reply, uuid] = mc.sendAndReceiveResponse(readlink(), kReadlinkReply);
  EXPECT_EQ(uuid, cluster_->server(1).uuid());
  EXPECT_GE(advertiser.log().count(testbed_type::kTopologyRequest), 2u);
}

TEST(MasterConnectionBackoffTest, RetriesOnlyOnRequestAndStopsAfterTheTimeout) {
  ManualClock clock;
  clock.setAutoAdvance(true);
  // Growth factors of 1.8, 2.2, 2.0 and 1.9: each sleep is the previous one times its factor.
  std::vector<int> draws = {800, 1200, 1000, 900, 1100};
  size_t drawn = 0;
  auto random = [&](int low, int high) {
    EXPECT_EQ(low, 800);
    EXPECT_EQ(high, 1200);
    return draws.at(drawn++);
  };
  int calls = 0;
  try {
    MasterConnection::retryWithExponentialBackoff(
        Timeout(10s, clock), 500000,
        [&] {
          ++calls;
          throw RetryWithBackoffException("again");
        },
        clock, random);
    ADD_FAILURE() << "no exception";
  } catch (const AllRetriesFailedException& e) {
    EXPECT_STREQ(e.what(), "again");
  }
  // 500 ms, then 500 * 1.8, 900 * 2.2 and 1980 * 2.0 ms; the fifth would be 7524 ms but only
  // 2660 ms of the 10 s are left; one last call after the time-out, and no sixth sleep.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 900ms, 1980ms, 3960ms, 2660ms}));
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(drawn, 5u);

  // Any other exception ends it at once, without a sleep.
  ManualClock other;
  other.setAutoAdvance(true);
  calls = 0;
  EXPECT_THROW(MasterConnection::retryWithExponentialBackoff(
                   Timeout(5s, other), 1000,
                   [&] {
                     ++calls;
                     throw MasterConnectionException("final");
                   },
                   other, random),
               MasterConnectionException);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(other.sleeps().empty());

  // A call that returns ends it.
  calls = 0;
  drawn = 2;
  MasterConnection::retryWithExponentialBackoff(
      Timeout(5s, other), 1000,
      [&] {
        if (++calls < 3) {
          throw RetryWithBackoffException("again");
        }
      },
      other, random);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(other.sleeps(), (std::vector<std::chrono::nanoseconds>{1ms, 2ms}));
}

}  // namespace

}  // namespace qar
