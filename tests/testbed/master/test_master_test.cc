// Tests of the test master itself, from a raw socket, so that the fake cannot drift from the
// protocol the client is tested against.
#include "testbed/master/test_master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "qar_common/core/manual_clock.h"
#include "testbed/engine/raw_client.h"
#include "testbed/master/change_notifier.h"
#include "testbed/master/lock_notices.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};
constexpr uint32_t kPlaceholderId = 0xDEAD70AD;

TestbedPacket infoRequest() { return TestbedPacket(testbed_type::kInfo, {}); }

TestbedPacket reclaim(uint32_t sessionId, const std::string& token) {
  WireWriter body;
  body.version(kTestbedProtocolVersion).u32(sessionId).string("u").string(token);
  return TestbedPacket::make(testbed_type::kRegisterClient, 3, body);
}

TestbedPacket shadowRegistration(uint32_t sessionId, const std::string& token) {
  WireWriter body;
  body.version(kTestbedProtocolVersion).u32(sessionId).string("u").string(token);
  return TestbedPacket::make(testbed_type::kRegisterToShadow, 0, body);
}

TestbedPacket lookupRequest(uint32_t id) {
  WireWriter body;
  body.u32(id).u32(1).string("sub").u8(5).u32(0).u32(0);
  return TestbedPacket::make(4407, 0, body);
}

struct Registration {
  uint32_t replyVersion = 0;
  uint32_t sessionId = 0;
  std::string token;
  uint8_t status = 0;
};

Registration readRegistration(const TestbedPacket& reply) {
  EXPECT_EQ(reply.type, testbed_type::kRegisterClientReply);
  Registration r;
  r.replyVersion = reply.packetVersion();
  WireReader in = reply.fields();
  if (r.replyVersion == 0) {
    r.status = in.u8();
    in.string();
  } else {
    in.version();
    r.sessionId = in.u32();
    in.u8();
    if (r.replyVersion >= 2) r.token = in.string();
  }
  in.expectEnd("4401");
  return r;
}

class TestMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.heartbeatPeriod = milliseconds(0);
    options_.user = "u";
    options_.password = "p";
  }
  TestMaster& start() {
    master_ = std::make_unique<TestMaster>(options_);
    master_->start();
    return *master_;
  }
  Registration login(RawClient& client) {
    auto reply = client.exchange(passwordLoginRequest(8), kWait);
    EXPECT_TRUE(reply.has_value());
    return reply ? readRegistration(*reply) : Registration{};
  }

  TestMasterOptions options_;
  std::unique_ptr<TestMaster> master_;
};

TEST_F(TestMasterTest, InfoReplyIsLegacyAnd76BytesWithTheVersion) {
  options_.version = TestbedVersion(2, 9, 24);
  start();
  RawClient client(master_->port());
  auto reply = client.exchange(infoRequest(), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kInfoReply);
  ASSERT_EQ(reply->data.size(), 76u);
  EXPECT_EQ(std::vector<uint8_t>(reply->data.begin(), reply->data.begin() + 4),
            (std::vector<uint8_t>{0x00, 0x02, 0x09, 0x18}));
  EXPECT_TRUE(master_->connections().at(0).sawInfo);
}

TEST_F(TestMasterTest, TopologyListsItselfFirstThenItsPeers) {
  options_.epoch = 7;
  start();
  TopologyNode peer;
  peer.uuid = "peer-uuid";
  peer.role = TopologyNode::kShadow;
  peer.version = TestbedVersion(5, 13, 1);
  peer.address1 = {0x7F000001, 1234};
  master_->setPeers({peer});

  RawClient client(master_->port());
  TestbedPacket request = topologyRequest();
  ASSERT_EQ(request.bytes(), (std::vector<uint8_t>{0, 0, 0x0f, 0xa8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 5,
                                                   13, 1}));
  auto reply = client.exchange(request, kWait);
  ASSERT_TRUE(reply);
  ClusterTopology topology = decodeTopology(*reply);
  EXPECT_EQ(topology.epoch, 7u);
  ASSERT_EQ(topology.nodes.size(), 2u);
  EXPECT_EQ(topology.nodes[0].uuid, master_->uuid());
  EXPECT_EQ(topology.nodes[0].role, TopologyNode::kMaster);
  EXPECT_EQ(topology.nodes[0].address1.port, master_->port());
  EXPECT_EQ(topology.nodes[0].address1.ip, 0x7F000001u);
  EXPECT_EQ(topology.nodes[1], peer);
}

TEST_F(TestMasterTest, TopologyBytesFollowTheMessageLayout) {
  TopologyNode node;
  node.uuid = "ab";
  node.role = TopologyNode::kShadow;
  node.version = TestbedVersion(2, 11, 0);
  node.address1 = {0x0A000001, 9421};
  TestbedPacket packet = encodeTopology(ClusterTopology{3, {node}});
  std::vector<uint8_t> expected = {0, 0, 0x0f, 0xa9, 0, 0, 0, 46,  // header
                                   0, 0, 0, 0,                     // version
                                   0, 0, 0, 0, 0, 0, 0, 3,         // epoch
                                   0, 0, 0, 1,                     // count
                                   0, 0, 0, 3, 'a', 'b', 0,        // uuid
                                   1,                              // role
                                   0, 2, 11, 0,                    // version
                                   10, 0, 0, 1, 0x24, 0xcd,        // address1
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(packet.bytes(), expected);
  EXPECT_EQ(decodeTopology(packet).nodes.at(0), node);
  EXPECT_THROW(encodeTopology(ClusterTopology{1, std::vector<TopologyNode>(257)}),
               std::invalid_argument);
}

TEST_F(TestMasterTest, ServerWithoutHaIgnoresTopologyRequests) {
  options_.version = TestbedVersion(2, 10, 9);
  start();
  RawClient client(master_->port());
  client.send(topologyRequest());
  auto reply = client.exchange(infoRequest(), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kInfoReply);
  ASSERT_EQ(master_->protocolErrors().size(), 1u);
}

TEST_F(TestMasterTest, PasswordLoginFormsAndCredentials) {
  struct Case {
    uint32_t form;
    std::string user, password;
    bool issueToken;
    uint32_t expectedReplyVersion;
    uint8_t expectedStatus;
  };
  const Case cases[] = {
      {0, "u", "p", true, 2, 0},
      {5, "u", "p", true, 2, 0},
      {8, "u", "p", true, 2, 0},
      {8, "u", "p", false, 1, 0},
      {8, "u", "x", true, 0, 37},
      {0, "v", "p", true, 0, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("form " + std::to_string(c.form) + " " + c.user + "/" + c.password);
    options_.issueToken = c.issueToken;
    start();
    RawClient client(master_->port());
    auto reply = client.exchange(passwordLoginRequest(c.form, c.user, c.password, 0x11), kWait);
    ASSERT_TRUE(reply);
    Registration r = readRegistration(*reply);
    EXPECT_EQ(r.replyVersion, c.expectedReplyVersion);
    EXPECT_EQ(r.status, c.expectedStatus);
    if (c.expectedStatus == 0) {
      auto session = master_->sessions().find(r.sessionId);
      ASSERT_TRUE(session);
      EXPECT_EQ(session->token, r.token);
      EXPECT_EQ(r.token.empty(), !c.issueToken);
      EXPECT_EQ(session->flags, c.form >= 5 ? 0x11u : 0u);
      EXPECT_EQ(master_->connections().at(0).sessionId, r.sessionId);
    } else {
      EXPECT_TRUE(master_->sessions().all().empty());
    }
    EXPECT_TRUE(master_->protocolErrors().empty());
  }
}

TEST_F(TestMasterTest, ReclaimTakesOverAKnownSessionOnly) {
  start();
  Registration first;
  {
    RawClient client(master_->port());
    first = login(client);
  }
  RawClient again(master_->port());
  auto refused = again.exchange(reclaim(first.sessionId, "not-the-token"), kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(readRegistration(*refused).status, testbed_status::kBadSessionId);
  auto accepted = again.exchange(reclaim(first.sessionId, first.token), kWait);
  ASSERT_TRUE(accepted);
  Registration r = readRegistration(*accepted);
  EXPECT_EQ(r.replyVersion, 0u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(master_->sessions().find(first.sessionId)->reclaims, 1);

  // A refusal scripted for the reclaim form alone leaves new sessions alone.
  master_->script().addForVersion(testbed_type::kRegisterClient, 3, ScriptAction::withStatus(49));
  auto scripted = again.exchange(reclaim(first.sessionId, first.token), kWait);
  ASSERT_TRUE(scripted);
  EXPECT_EQ(readRegistration(*scripted).status, 49);
  EXPECT_EQ(login(again).status, 0);
  ASSERT_TRUE(master_->waitForConnections(
      [&](const std::vector<ConnectionSnapshot>& all) {
        return all.size() == 2 && all[1].sessionId != 0 && all[1].sessionId != first.sessionId;
      },
      kWait));

  master_->setRole(TestMasterRole::kShadow);
  auto notMaster = again.exchange(reclaim(first.sessionId, first.token), kWait);
  ASSERT_TRUE(notMaster);
  EXPECT_EQ(readRegistration(*notMaster).status, testbed_status::kNotMaster);
}

// Forgotten sessions lose their links, so that their clients notice, and are refused when
// reclaimed with their own tokens; a new session is still given.
TEST_F(TestMasterTest, ForgottenSessionsLoseTheirLinksAndCannotBeReclaimed) {
  start();
  RawClient first(master_->port());
  RawClient second(master_->port());
  const Registration sessions[] = {login(first), login(second)};
  ASSERT_NE(sessions[0].sessionId, sessions[1].sessionId);
  master_->forgetSessions();
  EXPECT_TRUE(master_->waitForConnections(
      [](const std::vector<ConnectionSnapshot>& all) {
        return all.size() == 2 && std::none_of(all.begin(), all.end(), [](const auto& c) { return c.open; });
      },
      kWait));
  RawClient again(master_->port());
  for (const Registration& session : sessions) {
    SCOPED_TRACE(session.sessionId);
    EXPECT_TRUE(master_->sessions().find(session.sessionId)->closed);
    auto refused = again.exchange(reclaim(session.sessionId, session.token), kWait);
    ASSERT_TRUE(refused);
    EXPECT_EQ(readRegistration(*refused).status, testbed_status::kBadSessionId);
  }
  const Registration renewed = login(again);
  EXPECT_EQ(renewed.status, 0);
  EXPECT_FALSE(master_->sessions().find(renewed.sessionId)->closed);
}

TEST_F(TestMasterTest, ShadowRegistrationChecksRoleAndToken) {
  start();
  RawClient client(master_->port());
  Registration session = login(client);
  auto statusOf = [&](const TestbedPacket& request) -> int {
    auto reply = client.exchange(request, kWait);
    if (!reply || reply->type != testbed_type::kRegisterToShadowReply) return -1;
    EXPECT_EQ(reply->data.size(), 5u);
    return reply->fields().u8();
  };
  EXPECT_EQ(statusOf(shadowRegistration(session.sessionId, session.token)),
            testbed_status::kNotShadowMaster);
  master_->setRole(TestMasterRole::kShadow);
  EXPECT_EQ(statusOf(shadowRegistration(session.sessionId, "")), testbed_status::kBadSessionId);
  EXPECT_EQ(statusOf(shadowRegistration(session.sessionId + 1, session.token)),
            testbed_status::kBadSessionId);
  EXPECT_EQ(statusOf(shadowRegistration(session.sessionId, session.token)), testbed_status::kOk);
  EXPECT_EQ(master_->connections().at(0).shadowSessionId, session.sessionId);
  // A shadow refuses new sessions.
  auto reply = client.exchange(passwordLoginRequest(8), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(readRegistration(*reply).status, testbed_status::kNotMaster);
}

TEST_F(TestMasterTest, PromotedShadowPushesToSessionsRegisteredWithItAsShadow) {
  start();
  RawClient owner(master_->port());
  Registration session = login(owner);
  ASSERT_NE(session.sessionId, 0u);
  master_->setRole(TestMasterRole::kShadow);
  RawClient follower(master_->port());
  auto accepted = follower.exchange(shadowRegistration(session.sessionId, session.token), kWait);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->fields().u8(), testbed_status::kOk);

  // As a shadow it pushes nothing to the link registered with it as a shadow.
  const TestbedPacket notice = encodeFileUnlocked(0x0a0b0c0d);
  EXPECT_EQ(master_->sendToSession(session.sessionId, notice), 1u);
  auto toOwner = owner.receive(kWait);
  ASSERT_TRUE(toOwner);
  EXPECT_EQ(toOwner->bytes(), notice.bytes());

  master_->setRole(TestMasterRole::kMaster);
  EXPECT_EQ(master_->sendToSession(session.sessionId + 1, notice), 0u);
  EXPECT_EQ(master_->sendToSession(session.sessionId, notice), 2u);
  auto toFollower = follower.receive(kWait);
  ASSERT_TRUE(toFollower);
  EXPECT_EQ(toFollower->bytes(),
            (std::vector<uint8_t>{0, 0, 0x11, 0xde, 0, 0, 0, 8, 0, 0, 0, 0, 0x0a, 0x0b, 0x0c, 0x0d}));
  ASSERT_TRUE(owner.receive(kWait));
  const TestbedPacket unlocked = encodeRangeLocksChanged(0x01020304);
  EXPECT_EQ(master_->sendToSession(ChangeNotifier::kAllSessions, unlocked), 2u);
  auto allToFollower = follower.receive(kWait);
  ASSERT_TRUE(allToFollower);
  EXPECT_EQ(allToFollower->bytes(), unlocked.bytes());
}

TEST_F(TestMasterTest, CloseAndRefreshFormsAreRecordedWithoutReply) {
  start();
  RawClient client(master_->port());
  Registration session = login(client);
  WireWriter refresh;
  refresh.u32(session.sessionId).u64(0x5);
  client.send(TestbedPacket::make(testbed_type::kRegisterClient, 7, refresh));
  WireWriter close;
  close.u32(session.sessionId);
  TestbedPacket closeForm = TestbedPacket::make(testbed_type::kRegisterClient, 2, close);
  ASSERT_EQ(closeForm.bytes().size(), 16u);
  client.send(closeForm);
  // The next packet that comes back answers the info request: nothing answered the two forms.
  auto reply = client.exchange(infoRequest(), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kInfoReply);
  auto stored = master_->sessions().find(session.sessionId);
  EXPECT_TRUE(stored->closed);
  EXPECT_EQ(stored->refreshes, 1);
  EXPECT_EQ(stored->flags, 0x5u);
  auto logged = master_->log().ofType(testbed_type::kRegisterClient);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2].packet.bytes(), closeForm.bytes());
}

TEST_F(TestMasterTest, ChunkSizeAndChunkserverList) {
  options_.chunkSizeBits = 20;
  options_.chunkservers = {ChunkserverEntry{TestbedVersion(5, 13, 1), 0x0A000002, 9422, "ssd"},
                           ChunkserverEntry{TestbedVersion(256, 0, 0), 0x0A000003, 9422, "_"}};
  start();
  RawClient client(master_->port());
  WireWriter none;
  auto bits = client.exchange(TestbedPacket::make(testbed_type::kChunkSizeBits, 0, none), kWait);
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->bytes(), (std::vector<uint8_t>{0, 0, 0x0f, 0xa6, 0, 0, 0, 5, 0, 0, 0, 0, 20}));

  WireWriter zero;
  zero.u8(0);
  auto list = client.exchange(TestbedPacket::make(testbed_type::kListChunkservers, 0, zero), kWait);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->type, testbed_type::kListChunkserversReply);
  WireReader in = list->fields();
  ASSERT_EQ(in.u32(), 2u);
  for (const ChunkserverEntry& expected : options_.chunkservers) {
    EXPECT_EQ(in.version(), expected.version);
    EXPECT_EQ(in.u32(), expected.ip);
    EXPECT_EQ(in.u16(), expected.port);
    in.u64(), in.u64(), in.u32(), in.u64(), in.u64(), in.u32(), in.u32();
    EXPECT_EQ(in.string(), expected.label);
  }
  in.expectEnd("1550");
  // The empty list is 16 bytes.
  master_->updateOptions([](TestMasterOptions& o) { o.chunkservers.clear(); });
  EXPECT_EQ(master_->sendChunkserverList(), 1u);
  auto empty = client.receive(kWait);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes().size(), 16u);
}

TEST_F(TestMasterTest, OperationsEchoTheMessageId) {
  start();
  RawClient client(master_->port());
  // New-style request with the placeholder id, answered by the canned status reply.
  auto lookup = client.exchange(lookupRequest(kPlaceholderId), kWait);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->bytes(), (std::vector<uint8_t>{0, 0, 0x11, 0x38, 0, 0, 0, 9, 0, 0, 0, 0, 0xde,
                                                   0xad, 0x70, 0xad, 0}));
  // Legacy request: id + status, 5 bytes of data.
  WireWriter getattr;
  getattr.u32(77).u32(1).u32(0).u32(0);
  auto legacy = client.exchange(TestbedPacket::legacy(412, getattr), kWait);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->bytes(), (std::vector<uint8_t>{0, 0, 0x01, 0x9d, 0, 0, 0, 5, 0, 0, 0, 77, 0}));
  // A handler replaces the canned reply.
  master_->operations().set(4407, [](const OperationRequest& r) {
    WireWriter body;
    body.u32(r.messageId).u32(42);
    return std::vector<TestbedPacket>{TestbedPacket::make(4408, 1, body)};
  });
  auto handled = client.exchange(lookupRequest(5), kWait);
  ASSERT_TRUE(handled);
  EXPECT_EQ(handled->packetVersion(), 1u);
  EXPECT_EQ(handled->messageId(), 5u);
  // The default status of canned replies is a knob.
  master_->operations().setDefaultStatus(3);
  auto missing = client.exchange(TestbedPacket::legacy(412, getattr), kWait);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->data.back(), 3);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

TEST_F(TestMasterTest, NonMasterAnswersOperationsWithNotMasterError) {
  start();
  master_->setRole(TestMasterRole::kShadow);
  RawClient client(master_->port());
  auto reply = client.exchange(lookupRequest(9), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kError);
  EXPECT_EQ(reply->packetVersion(), 1u);
  WireReader in = reply->fields();
  EXPECT_EQ(in.u32(), 9u);
  EXPECT_EQ(in.u8(), testbed_status::kNotMaster);
  in.string();
  in.expectEnd("4012");
}

TEST_F(TestMasterTest, ScriptedAnswers) {
  start();
  RawClient client(master_->port());
  FaultScript& script = master_->script();

  script.add(4407, ScriptAction::withStatus(4));
  script.add(4407, ScriptAction::error(56));
  script.add(4407, ScriptAction::wrongType());
  script.add(4407, ScriptAction::wrongVersion(7));
  script.add(4407, ScriptAction::wrongId());
  script.add(4407, ScriptAction::wrongId(1234));

  auto status = client.exchange(lookupRequest(10), kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, 4408u);
  EXPECT_EQ(status->data.back(), 4);

  auto error = client.exchange(lookupRequest(11), kWait);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, testbed_type::kError);
  EXPECT_EQ(error->messageId(), 11u);

  auto wrongType = client.exchange(lookupRequest(12), kWait);
  ASSERT_TRUE(wrongType);
  EXPECT_EQ(wrongType->type, 4508u);

  auto wrongVersion = client.exchange(lookupRequest(13), kWait);
  ASSERT_TRUE(wrongVersion);
  EXPECT_EQ(wrongVersion->packetVersion(), 7u);
  EXPECT_EQ(wrongVersion->messageId(), 13u);

  auto wrongId = client.exchange(lookupRequest(14), kWait);
  ASSERT_TRUE(wrongId);
  EXPECT_EQ(wrongId->messageId(), 15u);
  auto chosenId = client.exchange(lookupRequest(14), kWait);
  ASSERT_TRUE(chosenId);
  EXPECT_EQ(chosenId->messageId(), 1234u);

  // The queue is used up: normal answers again.
  auto normal = client.exchange(lookupRequest(16), kWait);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->type, 4408u);
  EXPECT_EQ(normal->messageId(), 16u);
  EXPECT_EQ(master_->log().count(4407), 7u);
}

TEST_F(TestMasterTest, ScriptedSessionRefusalsAndCounts) {
  start();
  master_->script().add(testbed_type::kRegisterClient, ScriptAction::withStatus(49), 2);
  master_->script().add(testbed_type::kInfo, ScriptAction::withStatus(22));
  RawClient client(master_->port());
  for (int i = 0; i < 2; ++i) {
    auto reply = client.exchange(passwordLoginRequest(0), kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(readRegistration(*reply).status, 49);
  }
  EXPECT_EQ(login(client).status, 0);
  // A request without a status form of its own gets the error packet.
  auto info = client.exchange(infoRequest(), kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, testbed_type::kError);
}

// Heartbeats and delayed replies on a manual clock. One thread at a time waits on the clock (the
// heartbeat thread, or the delayed-reply thread while a reply waits), so once it is pending again
// after an advance, whatever it sent is already in the client's socket and a zero-wait read shows
// exactly what came.
class TimedMasterTest : public TestMasterTest {
 protected:
  static constexpr std::chrono::nanoseconds kNanosecond{1};
  void SetUp() override {
    TestMasterTest::SetUp();
    options_.clock = &clock_;
  }
  // The master's threads use the clock until it stops, and the base's members outlive ours.
  void TearDown() override { master_.reset(); }
  // Starts the master and waits until its heartbeat thread waits for its first period.
  void startTicking(milliseconds period) {
    options_.heartbeatPeriod = period;
    start();
    ASSERT_TRUE(clock_.waitForPending(1));
  }
  // Moves the clock and waits until the heartbeat thread has done what that caused.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    ASSERT_TRUE(clock_.waitForPending(1));
  }
  // How many heartbeats `client` has received by now, without waiting; any other packet fails.
  static int heartbeatsArrived(RawClient& client) {
    int heard = 0;
    while (auto packet = client.receiveAny(milliseconds(0))) {
      EXPECT_EQ(packet->bytes(), std::vector<uint8_t>(8, 0));
      ++heard;
    }
    return heard;
  }
  ManualClock clock_;
};

TEST_F(TimedMasterTest, AHeartbeatComesExactlyWhenAPeriodPassedWithoutTraffic) {
  startTicking(milliseconds(30));
  RawClient client(master_->port());
  ASSERT_TRUE(master_->waitForAcceptedConnections(1, kWait));
  for (int period = 1; period <= 3; ++period) {
    advance(milliseconds(30) - kNanosecond);
    EXPECT_EQ(heartbeatsArrived(client), 0) << "period " << period;
    advance(kNanosecond);
    EXPECT_EQ(heartbeatsArrived(client), 1) << "period " << period;
  }
}

TEST_F(TimedMasterTest, SwitchingHeartbeatsOffStopsThemAtOnceAndOnRestartsThePeriod) {
  startTicking(milliseconds(30));
  RawClient client(master_->port());
  ASSERT_TRUE(master_->waitForAcceptedConnections(1, kWait));
  advance(milliseconds(20));
  master_->updateOptions([](TestMasterOptions& o) { o.heartbeatPeriod = milliseconds(0); });
  // Off: the thread leaves the clock, and no time brings a heartbeat.
  clock_.advance(std::chrono::hours(1));
  master_->updateOptions([](TestMasterOptions& o) { o.heartbeatPeriod = milliseconds(30); });
  ASSERT_TRUE(clock_.waitForPending(1));
  EXPECT_EQ(heartbeatsArrived(client), 0);
  // On again: the period counts from the switch.
  advance(milliseconds(30) - kNanosecond);
  EXPECT_EQ(heartbeatsArrived(client), 0);
  advance(kNanosecond);
  EXPECT_EQ(heartbeatsArrived(client), 1);
}

TEST_F(TimedMasterTest, HeartbeatsReachAClientThatSpeaksMoreOftenThanThePeriod) {
  startTicking(milliseconds(100));
  RawClient client(master_->port());
  // The client's own keep-alives every 10 ms must not silence the server's: it hears one at
  // 100 ms and at 200 ms, and at no other step.
  std::vector<int> heardAt;
  for (int step = 1; step <= 25; ++step) {
    client.send(TestbedPacket(testbed_type::kHeartbeat, {}));
    ASSERT_TRUE(master_->log().waitForCount(testbed_type::kHeartbeat, step, kWait));
    advance(milliseconds(10));
    for (int n = heartbeatsArrived(client); n > 0; --n) heardAt.push_back(step * 10);
  }
  EXPECT_EQ(heardAt, (std::vector<int>{100, 200}));
}

TEST_F(TimedMasterTest, OnlyALinkQuietForAWholePeriodGetsOne) {
  startTicking(milliseconds(100));
  RawClient quiet(master_->port());
  RawClient answered(master_->port());
  ASSERT_TRUE(master_->waitForAcceptedConnections(2, kWait));
  // The server last spoke on `answered` a nanosecond after it was quiet on `quiet`.
  advance(kNanosecond);
  ASSERT_TRUE(answered.exchange(infoRequest(), kWait));
  advance(milliseconds(100) - kNanosecond);
  EXPECT_EQ(heartbeatsArrived(quiet), 1);
  EXPECT_EQ(heartbeatsArrived(answered), 0);
  // The next period finds both quiet.
  advance(milliseconds(100));
  EXPECT_EQ(heartbeatsArrived(quiet), 1);
  EXPECT_EQ(heartbeatsArrived(answered), 1);
}

TEST_F(TimedMasterTest, DelayedReplyLetsLaterRepliesOvertakeIt) {
  options_.heartbeatPeriod = milliseconds(0);
  start();
  master_->script().add(4407, ScriptAction::delayed(milliseconds(600)));
  master_->script().add(4407, ScriptAction::normal());
  master_->script().add(4407, ScriptAction::error(56).after(milliseconds(50)));
  RawClient client(master_->port());
  client.send(lookupRequest(1));
  client.send(lookupRequest(2));
  client.send(lookupRequest(3));
  auto second = client.receive(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->messageId(), 2u);
  // A link's requests are handled in order: once 4 is answered, 1 and 3 wait, both from now.
  auto fourth = client.exchange(lookupRequest(4), kWait);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->messageId(), 4u);
  ASSERT_TRUE(clock_.waitForPending(1));

  // The reply that waits next comes once `wait` more has passed, and not a nanosecond earlier.
  auto nextAfter = [&](std::chrono::nanoseconds wait) -> std::optional<TestbedPacket> {
    advance(wait - kNanosecond);
    EXPECT_FALSE(client.receiveAny(milliseconds(0)));
    clock_.advance(kNanosecond);
    return client.receive(kWait);
  };
  auto third = nextAfter(milliseconds(50));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->messageId(), 3u);
  EXPECT_EQ(third->type, testbed_type::kError);
  auto first = nextAfter(milliseconds(550));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->messageId(), 1u);
}

TEST_F(TimedMasterTest, DropCloseAndSilence) {
  startTicking(milliseconds(20));
  master_->script().add(4407, ScriptAction::drop());
  RawClient client(master_->port());
  client.send(lookupRequest(1));
  auto next = client.exchange(lookupRequest(2), kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->messageId(), 2u);

  master_->script().add(4407, ScriptAction::goSilent());
  client.send(lookupRequest(3));
  ASSERT_TRUE(master_->log().waitForCount(4407, 3, kWait));
  // Nothing more comes, not even heartbeats on a link quiet for many periods.
  for (int period = 0; period < 3; ++period) advance(milliseconds(20));
  EXPECT_FALSE(client.receiveAny(milliseconds(0)));
  EXPECT_TRUE(master_->connections().at(0).silent);

  RawClient other(master_->port());
  master_->script().add(testbed_type::kInfo, ScriptAction::close());
  other.send(infoRequest());
  EXPECT_TRUE(other.waitForClose(kWait));
  EXPECT_EQ(master_->log().count(testbed_type::kInfo), 1u);
}

TEST_F(TestMasterTest, UnsolicitedPacketsReachEveryLink) {
  start();
  RawClient a(master_->port());
  RawClient b(master_->port());
  ASSERT_TRUE(master_->waitForAcceptedConnections(2, kWait));
  EXPECT_EQ(master_->sendMarkNotMaster(), 2u);
  for (RawClient* client : {&a, &b}) {
    auto notice = client->receive(kWait);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->bytes(), (std::vector<uint8_t>{0, 0, 0x0f, 0xad, 0, 0, 0, 4, 0, 0, 0, 0}));
  }
  master_->setEpoch(12);
  EXPECT_EQ(master_->sendTopology(), 2u);
  auto topology = a.receive(kWait);
  ASSERT_TRUE(topology);
  EXPECT_EQ(decodeTopology(*topology).epoch, 12u);
  uint64_t id = master_->connections().at(1).id;
  EXPECT_TRUE(master_->sendTo(id, TestbedPacket(testbed_type::kHeartbeat, {})));
  EXPECT_TRUE(b.receiveAny(kWait));
}

TEST_F(TestMasterTest, MalformedPacketsCloseOnlyTheirLink) {
  start();
  RawClient good(master_->port());
  RawClient bad(master_->port());
  TestbedPacket login = passwordLoginRequest(0);
  login.data.push_back(0);  // a byte too many
  bad.send(login);
  EXPECT_TRUE(bad.waitForClose(kWait));
  ASSERT_EQ(master_->protocolErrors().size(), 1u);
  EXPECT_NE(master_->protocolErrors()[0].find("left over"), std::string::npos);

  RawClient oversized(master_->port());
  oversized.sendBytes({0, 0, 1, 0x9c, 0x7f, 0xff, 0xff, 0xff});
  EXPECT_TRUE(oversized.waitForClose(kWait));

  auto reply = good.exchange(infoRequest(), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kInfoReply);
}

TEST_F(TestMasterTest, UnexpectedLengthsAreReportedAndAnswered) {
  start();
  RawClient client(master_->port());
  WireWriter extra;
  extra.u8(1);
  auto reply = client.exchange(TestbedPacket::legacy(testbed_type::kInfo, extra), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, testbed_type::kInfoReply);
  ASSERT_EQ(master_->protocolErrors().size(), 1u);
  EXPECT_NE(master_->protocolErrors()[0].find("expected 0"), std::string::npos);
  // One-way packets are checked too, and still never answered.
  client.send(TestbedPacket::legacy(testbed_type::kHeartbeat, extra));
  client.send(TestbedPacket::make(testbed_type::kMarkNotMasterAck, 0, extra));
  client.send(TestbedPacket(testbed_type::kHeartbeat, {}));
  ASSERT_TRUE(client.exchange(infoRequest(), kWait));
  EXPECT_EQ(master_->protocolErrors().size(), 3u);
}

class FakeKerberos : public KerberosAcceptor {
 public:
  std::vector<uint8_t> accept(const std::vector<uint8_t>& token) override {
    if (token != std::vector<uint8_t>{1, 2, 3}) throw std::runtime_error("bad ticket");
    return {9, 8};
  }
};

TEST_F(TestMasterTest, KerberosLoginGoesThroughTheAcceptor) {
  start();
  RawClient client(master_->port());
  auto kerberosLogin = [&](std::vector<uint8_t> token) {
    WireWriter body;
    body.version(kTestbedProtocolVersion)
        .string("/mnt/q")
        .string("/")
        .u64(0)
        .string("h")
        .byteVector(token);
    return client.exchange(TestbedPacket::make(testbed_type::kRegisterClient, 9, body), kWait);
  };
  auto unconfigured = kerberosLogin({1, 2, 3});
  ASSERT_TRUE(unconfigured);
  EXPECT_EQ(readRegistration(*unconfigured).status, testbed_status::kExternalAuthenticationError);

  master_->setKerberosAcceptor(std::make_shared<FakeKerberos>());
  auto refused = kerberosLogin({7});
  ASSERT_TRUE(refused);
  EXPECT_EQ(readRegistration(*refused).status, testbed_status::kExternalAuthenticationError);

  auto accepted = kerberosLogin({1, 2, 3});
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->packetVersion(), 3u);
  WireReader in = accepted->fields();
  in.version();
  uint32_t sessionId = in.u32();
  in.u8();
  EXPECT_FALSE(in.string().empty());
  EXPECT_EQ(in.byteVector(), (std::vector<uint8_t>{9, 8}));
  in.expectEnd("4401 version 3");
  EXPECT_TRUE(master_->sessions().find(sessionId).has_value());
}

// Stands in for TLS: the bytes pass unchanged, but the server must route the login through it.
class PassThroughStream : public PacketStream {
 public:
  PassThroughStream(int fd, std::atomic<int>& uses) : plain_(fd), uses_(uses) {}
  void readExact(uint8_t* buffer, size_t size) override {
    ++uses_;
    plain_.readExact(buffer, size);
  }
  void writeAll(const uint8_t* buffer, size_t size) override {
    ++uses_;
    plain_.writeAll(buffer, size);
  }

 private:
  PlainPacketStream plain_;
  std::atomic<int>& uses_;
};

class PassThroughTls : public TlsAcceptor {
 public:
  std::unique_ptr<PacketStream> handshake(int fd) override {
    return std::make_unique<PassThroughStream>(fd, uses);
  }
  std::atomic<int> uses{0};
};

TEST_F(TimedMasterTest, TlsStretchCarriesTheLoginAndIolimits) {
  options_.iolimitsGroups = {"g1"};
  startTicking(milliseconds(10));
  auto tls = std::make_shared<PassThroughTls>();
  master_->setTlsAcceptor(tls);
  RawClient client(master_->port());
  WireWriter none;
  client.send(TestbedPacket::make(testbed_type::kStartTls, 0, none));
  auto reply = client.exchange(passwordLoginRequest(8), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(readRegistration(*reply).status, 0);
  auto iolimits = client.receiveAny(kWait);
  ASSERT_TRUE(iolimits);
  EXPECT_EQ(iolimits->type, testbed_type::kIolimitsConfig);
  EXPECT_EQ(iolimits->packetVersion(), 1u);
  WireReader in = iolimits->fields();
  EXPECT_EQ(in.u64(), 0u);
  EXPECT_EQ(in.u32(), 1u);
  EXPECT_EQ(in.string(), "g1");
  // Until 4403 the server sends nothing, heartbeats included.
  for (int period = 0; period < 3; ++period) advance(milliseconds(10));
  EXPECT_FALSE(client.receiveAny(milliseconds(0)));
  EXPECT_GT(tls->uses, 0);
  client.send(TestbedPacket::make(testbed_type::kEndTls, 0, none));
  auto info = client.exchange(infoRequest(), kWait);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, testbed_type::kInfoReply);
  // Plain from the end of TLS on: the stretch's stream is no longer used.
  int usesAfterEnd = tls->uses;
  ASSERT_TRUE(client.exchange(infoRequest(), kWait));
  EXPECT_EQ(tls->uses, usesAfterEnd);
  // Heartbeats again, a period after the last reply.
  advance(milliseconds(10));
  EXPECT_EQ(heartbeatsArrived(client), 1);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

TEST_F(TestMasterTest, StartTlsWithoutAcceptorClosesTheLink) {
  start();
  RawClient client(master_->port());
  WireWriter none;
  client.send(TestbedPacket::make(testbed_type::kStartTls, 0, none));
  EXPECT_TRUE(client.waitForClose(kWait));
  EXPECT_EQ(master_->protocolErrors().size(), 1u);
}

TEST_F(TestMasterTest, RestartKeepsPortUuidAndSessions) {
  start();
  uint16_t port = master_->port();
  std::string uuid = master_->uuid();
  Registration session;
  {
    RawClient client(port);
    session = login(client);
    master_->stop();
    EXPECT_TRUE(client.waitForClose(kWait));
  }
  EXPECT_THROW(RawClient refused(port), StreamClosedError);
  master_->start();
  EXPECT_EQ(master_->port(), port);
  EXPECT_EQ(master_->uuid(), uuid);
  RawClient client(port);
  auto reply = client.exchange(reclaim(session.sessionId, session.token), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(readRegistration(*reply).status, 0);
}

TEST_F(TestMasterTest, ManyClientsWithPipelinedRequestsGetEveryReplyInOrder) {
  options_.heartbeatPeriod = milliseconds(5);
  start();
  constexpr int kClients = 16;
  constexpr uint32_t kRequests = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      RawClient client(master_->port());
      for (uint32_t i = 0; i < kRequests; ++i) client.send(lookupRequest(c * 1000 + i));
      for (uint32_t i = 0; i < kRequests; ++i) {
        auto reply = client.receive(kWait);
        if (!reply || reply->messageId() != c * 1000 + i) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(master_->log().count(4407), kClients * kRequests);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

}  // namespace

}  // namespace qar::testbed
