// Tests of the test cluster from raw sockets: topologies, promotion, demotion and restarts.
#include "testbed/master/test_cluster.h"

#include <gtest/gtest.h>

#include "testbed/engine/raw_client.h"
#include "testbed/master/metadata_handlers.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;
// An upper bound for each wait; a passing test goes on as soon as its packet or event is there.
constexpr milliseconds kWait{5000};

// Registration with a shadow and form 3 of client registration share this body: version, session
// id, user, token. The server reads the user and ignores it, so a fixed "u" will do.
TestbedPacket sessionPacket(uint32_t type, uint32_t form, uint32_t sessionId,
                            const std::string& token) {
  WireWriter body;
  body.version(kTestbedProtocolVersion).u32(sessionId).string("u").string(token);
  return TestbedPacket::make(type, form, body);
}

// Uses a link of its own for one exchange, so the links a test is watching see no extra packet.
// Throws when no reply comes, which fails the calling test.
ClusterTopology askTopology(uint16_t port) {
  RawClient client(port);
  auto reply = client.exchange(topologyRequest(), kWait);
  if (!reply) throw std::runtime_error("no topology from port " + std::to_string(port));
  return decodeTopology(*reply);
}

class TestClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClusterOptions options;
    options.servers = 3;
    // Several tests take the next packet on a link to be the topology or notice they wait for, so
    // no heartbeat may come in between.
    options.serverOptions.heartbeatPeriod = milliseconds(0);
    cluster_ = std::make_unique<TestCluster>(options);
    cluster_->start();
  }

  // Registers a session with the master (server 0) on `client`.
  std::pair<uint32_t, std::string> login(RawClient& client) {
    auto reply = client.exchange(passwordLoginRequest(0), kWait);
    // Version 2 of the reply is the one that carries a token after the session id and a zero byte.
    // Without a reply the result is id 0 and an empty token.
    EXPECT_TRUE(reply && reply->packetVersion() == 2);
    if (!reply) return {};
    WireReader in = reply->fields();
    in.version();
    uint32_t id = in.u32();
    in.u8();
    return {id, in.string()};
  }

  std::unique_ptr<TestCluster> cluster_;
};

TEST_F(TestClusterTest, AdvertiserListsTheMasterFirstAndServersListThemselvesFirst) {
  ClusterTopology advertised = askTopology(cluster_->entryPort());
  EXPECT_EQ(advertised.epoch, 1u);
  // Three nodes for three servers: the advertiser does not list itself.
  ASSERT_EQ(advertised.nodes.size(), 3u);
  EXPECT_EQ(advertised.nodes[0].uuid, cluster_->server(0).uuid());
  EXPECT_EQ(advertised.nodes[0].role, TopologyNode::kMaster);
  EXPECT_EQ(advertised.nodes[0].address1.port, cluster_->server(0).port());
  for (size_t i = 0; i < 3; ++i) {
    ClusterTopology own = askTopology(cluster_->server(i).port());
    ASSERT_EQ(own.nodes.size(), 3u);
    EXPECT_EQ(own.nodes[0].uuid, cluster_->server(i).uuid());
    EXPECT_EQ(own.nodes[0].role, i == 0 ? TopologyNode::kMaster : TopologyNode::kShadow);
  }
  // The advertiser holds no sessions.
  RawClient client(cluster_->entryPort());
  auto reply = client.exchange(passwordLoginRequest(0), kWait);
  ASSERT_TRUE(reply);
  // A refusal is version 0 and starts with the status, while an accepted login starts with the
  // server's version.
  EXPECT_EQ(reply->packetVersion(), 0u);
  EXPECT_EQ(reply->fields().u8(), testbed_status::kNotMaster);
}

TEST_F(TestClusterTest, ShadowsKnowTheMastersSessions) {
  RawClient master(cluster_->server(0).port());
  auto [sessionId, token] = login(master);
  RawClient shadow(cluster_->server(1).port());
  auto reply =
      shadow.exchange(sessionPacket(testbed_type::kRegisterToShadow, 0, sessionId, token), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fields().u8(), testbed_status::kOk);
}

// The old master ends a chunk lock, or grants one, and dies before its answer goes out; the
// client sends the same request to the promoted shadow on the link it registered there. Both
// requests must succeed as if answered the first time, or the write-back loses the rest of the
// file ("Wrong lock id") or waits for a lock that it holds ("Chunk locked").
TEST_F(TestClusterTest, ARequestAnsweredByTheOldMasterSucceedsAgainAtTheNewOne) {
  auto files = std::make_shared<TestNamespace>();
  // All three servers work on the same namespace object, so what the old master did to the file is
  // there for the new one.
  cluster_->setOperationInstaller([files](OperationTable& table) { installMetadataHandlers(table, files); });
  uint32_t inode = 0;
  ASSERT_EQ(files->create(TestNamespace::kRootInode, "f", 'f', 0644, 0, 0, inode), ns_status::kOk);
  RawClient master(cluster_->server(0).port());
  auto [sessionId, token] = login(master);
  RawClient shadow(cluster_->server(1).port());
  auto registered =
      shadow.exchange(sessionPacket(testbed_type::kRegisterToShadow, 0, sessionId, token), kWait);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->fields().u8(), testbed_status::kOk);

  // Raised before each request, so the repeated requests below carry new message ids and are not
  // byte for byte the same packets.
  uint32_t messageId = 0x51;
  auto writeChunk = [&](RawClient& link, uint32_t index, uint32_t lockId) {
    WireWriter body;
    body.u32(++messageId).u32(inode).u32(index).u32(lockId);
    return link.exchange(TestbedPacket::make(1434, 0, body), kWait);
  };
  auto writeChunkEnd = [&](RawClient& link, uint64_t chunkId, uint32_t lockId, uint64_t length) {
    WireWriter body;
    body.u32(++messageId).u64(chunkId).u32(lockId).u32(inode).u64(length);
    return link.exchange(TestbedPacket::make(1436, 0, body), kWait);
  };
  struct Lock {
    uint64_t chunkId = 0;
    uint32_t version = 0;
    uint32_t lockId = 0;
  };
  // Reads a grant: message id, a 64-bit field not used here, then chunk id, version and lock id. A
  // refusal or a missing reply fails the test and gives a lock of zeros.
  auto granted = [&](const std::optional<TestbedPacket>& reply) {
    Lock lock;
    EXPECT_TRUE(reply && reply->type == 1435 && reply->packetVersion() == 1);
    if (!reply || reply->type != 1435 || reply->packetVersion() != 1) return lock;
    WireReader in = reply->fields();
    in.u32();
    in.u64();
    lock.chunkId = in.u64();
    lock.version = in.u32();
    lock.lockId = in.u32();
    return lock;
  };
  // Reads the status byte after the message id. No reply, or one of another type, gives 0xFF, so
  // it does not pass for success. It is of use for 1435 only when a refusal is expected, as a
  // grant has other fields there.
  auto status = [](const std::optional<TestbedPacket>& reply) {
    if (!reply || (reply->type != 1435 && reply->type != 1437)) return uint8_t{0xFF};
    WireReader in = reply->fields();
    in.u32();
    return in.u8();
  };

  const Lock first = granted(writeChunk(master, 0, 0));
  // The first lock is ended at the old master, while the second below is granted and left held:
  // these are the two states a client can be in when the master dies.
  ASSERT_EQ(status(writeChunkEnd(master, first.chunkId, first.lockId, 1000)), ns_status::kOk);
  const Lock second = granted(writeChunk(master, 1, 0));
  ASSERT_NE(second.lockId, 0u);
  cluster_->kill(0);
  cluster_->promote(1);
  // The promotion sends its topology on this link first; it is taken off here, before the requests
  // go out and their replies are read.
  auto topology = shadow.receive(kWait);
  ASSERT_TRUE(topology);
  ASSERT_EQ(decodeTopology(*topology).nodes.at(0).uuid, cluster_->server(1).uuid());
  // The link registered only as a shadow link, yet the promoted server takes its requests as those
  // of the same session.
  EXPECT_EQ(status(writeChunkEnd(shadow, first.chunkId, first.lockId, 1000)), ns_status::kOk);
  const Lock again = granted(writeChunk(shadow, 1, 0));
  // The same chunk, lock and version must come back: a new lock id would mean that the session's
  // own lock was not recognised.
  EXPECT_EQ(again.chunkId, second.chunkId);
  EXPECT_EQ(again.lockId, second.lockId);
  EXPECT_EQ(again.version, second.version);
  // Chunk 1 ends with a file length of 1048576 + 10 = 1048586, which must replace the 1000 set by
  // the first chunk.
  EXPECT_EQ(status(writeChunkEnd(shadow, again.chunkId, again.lockId, (1 << 20) + 10)), ns_status::kOk);
  NodeAttributes attributes;
  ASSERT_EQ(files->attributes(inode, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.length, (1u << 20) + 10);
  // Another session still finds a chunk that this one holds locked.
  const Lock third = granted(writeChunk(shadow, 2, 0));
  RawClient other(cluster_->server(1).port());
  // A login of its own gives this link a different session, which must not inherit the lock on
  // chunk 2.
  login(other);
  WireWriter body;
  body.u32(++messageId).u32(inode).u32(2).u32(0);
  EXPECT_EQ(status(other.exchange(TestbedPacket::make(1434, 0, body), kWait)), ns_status::kChunkLocked);
  EXPECT_NE(third.lockId, 0u);
}

TEST_F(TestClusterTest, PromotionSendsTheNextEpochWithTheNewMasterFirst) {
  RawClient master(cluster_->server(0).port());
  RawClient shadow(cluster_->server(1).port());
  // A client can be connected before the server has taken up its link, and promote() sends only on
  // links the server has. Without these waits the topology could miss a client.
  ASSERT_TRUE(cluster_->server(1).waitForAcceptedConnections(1, kWait));
  ASSERT_TRUE(cluster_->server(0).waitForAcceptedConnections(1, kWait));
  cluster_->promote(1);
  EXPECT_EQ(cluster_->masterIndex(), 1u);

  auto fromNew = shadow.receive(kWait);
  ASSERT_TRUE(fromNew);
  ClusterTopology topology = decodeTopology(*fromNew);
  EXPECT_EQ(topology.epoch, 2u);
  ASSERT_EQ(topology.nodes.size(), 3u);
  EXPECT_EQ(topology.nodes[0].uuid, cluster_->server(1).uuid());
  EXPECT_EQ(topology.nodes[0].role, TopologyNode::kMaster);

  auto fromOld = master.receive(kWait);
  ASSERT_TRUE(fromOld);
  ClusterTopology old = decodeTopology(*fromOld);
  EXPECT_EQ(old.epoch, 2u);
  EXPECT_EQ(old.nodes[0].uuid, cluster_->server(0).uuid());
  EXPECT_EQ(old.nodes[0].role, TopologyNode::kShadow);
  // Behind the old master itself comes the new master, before shadow 2, so a client of the old one
  // finds the master at once.
  EXPECT_EQ(old.nodes[1].uuid, cluster_->server(1).uuid());

  // The old master now refuses new sessions; the new one accepts them.
  auto refused = master.exchange(passwordLoginRequest(0), kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->fields().u8(), testbed_status::kNotMaster);
  RawClient client(cluster_->server(1).port());
  // login() gives id 0 when there was no reply, so any other id shows a session was made.
  EXPECT_NE(login(client).first, 0u);
}

TEST_F(TestClusterTest, DemotionSendsMarkNotMasterAndLeavesNoMaster) {
  RawClient master(cluster_->server(0).port());
  ASSERT_TRUE(cluster_->server(0).waitForAcceptedConnections(1, kWait));
  cluster_->demote(0);
  auto notice = master.receive(kWait);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->type, testbed_type::kMarkNotMaster);
  EXPECT_FALSE(cluster_->masterIndex().has_value());
  // Even with no master, a server answers topology requests and names itself, now as a shadow.
  EXPECT_EQ(askTopology(cluster_->server(0).port()).nodes[0].role, TopologyNode::kShadow);
  // The client's acknowledgement is recorded and not answered.
  WireWriter zero;
  master.send(TestbedPacket::make(testbed_type::kMarkNotMasterAck, 0, zero));
  // Since no reply comes back, the packet log is the only place to see that the acknowledgement
  // arrived.
  EXPECT_TRUE(cluster_->server(0).log().waitForCount(testbed_type::kMarkNotMasterAck, 1, kWait));
}

TEST_F(TestClusterTest, KilledMasterComesBackWithItsSessions) {
  uint16_t port = cluster_->server(0).port();
  std::string uuid = cluster_->server(0).uuid();
  RawClient first(port);
  auto [sessionId, token] = login(first);
  cluster_->kill(0);
  EXPECT_TRUE(first.waitForClose(kWait));
  // The port must be free while the server is down, so that a client sees a refused connection and
  // not a silent one.
  EXPECT_THROW(RawClient refused(port), StreamClosedError);
  cluster_->restart(0);
  EXPECT_EQ(cluster_->server(0).port(), port);
  EXPECT_EQ(cluster_->server(0).uuid(), uuid);
  RawClient again(port);
  // kill() closes links but ends no session, so the id and token are still good for a reclaim with
  // form 3.
  auto reply =
      again.exchange(sessionPacket(testbed_type::kRegisterClient, 3, sessionId, token), kWait);
  ASSERT_TRUE(reply);
  // An accepted reclaim uses the same version 0 packet as a refusal; only the status tells them
  // apart.
  EXPECT_EQ(reply->packetVersion(), 0u);
  EXPECT_EQ(reply->fields().u8(), testbed_status::kOk);
}

TEST_F(TestClusterTest, ReplacementPutsANewUuidAtTheSameAddress) {
  RawClient watcher(cluster_->server(0).port());
  ASSERT_TRUE(cluster_->server(0).waitForAcceptedConnections(1, kWait));
  uint16_t port = cluster_->server(2).port();
  std::string oldUuid = cluster_->server(2).uuid();
  // The watcher sits on server 0, which is not replaced, so its link lives on to receive the
  // broadcast.
  cluster_->replace(2);
  EXPECT_NE(cluster_->server(2).uuid(), oldUuid);
  EXPECT_EQ(cluster_->server(2).port(), port);
  auto broadcast = watcher.receive(kWait);
  ASSERT_TRUE(broadcast);
  ClusterTopology topology = decodeTopology(*broadcast);
  EXPECT_EQ(topology.epoch, 2u);
  bool listed = false;
  for (const TopologyNode& node : topology.nodes) {
    EXPECT_NE(node.uuid, oldUuid);
    // Both must hold for one node: the new UUID and the old port.
    listed |= node.uuid == cluster_->server(2).uuid() && node.address1.port == port;
  }
  EXPECT_TRUE(listed);
}

TEST_F(TestClusterTest, UnlistedServerLeavesEveryTopology) {
  RawClient watcher(cluster_->server(0).port());
  ASSERT_TRUE(cluster_->server(0).waitForAcceptedConnections(1, kWait));
  cluster_->setListed(2, false);
  auto broadcast = watcher.receive(kWait);
  ASSERT_TRUE(broadcast);
  ClusterTopology topology = decodeTopology(*broadcast);
  EXPECT_EQ(topology.nodes.size(), 2u);
  for (const TopologyNode& node : topology.nodes) EXPECT_NE(node.uuid, cluster_->server(2).uuid());
  // The advertiser's view must shrink as well: three servers less the unlisted one leaves two.
  EXPECT_EQ(askTopology(cluster_->entryPort()).nodes.size(), 2u);
}

TEST_F(TestClusterTest, InstalledOperationsFollowReplacement) {
  int installs = 0;
  cluster_->setOperationInstaller([&installs](OperationTable& table) {
    ++installs;
    table.set(402, [](const OperationRequest& r) {
      return std::vector<TestbedPacket>{TestbedPacket::statusReply(402, r.messageId, 9)};
    });
  });
  // One run for each of the three servers; the advertiser gets none. The replacement below adds
  // the fourth.
  EXPECT_EQ(installs, 3);
  cluster_->replace(0);
  EXPECT_EQ(installs, 4);
  RawClient client(cluster_->server(0).port());
  WireWriter body;
  body.u32(1);
  auto reply = client.exchange(TestbedPacket::legacy(402, body), kWait);
  ASSERT_TRUE(reply);
  // The status is the last byte of the reply, so 9 shows that the handler of the replaced server
  // answered.
  EXPECT_EQ(reply->data.back(), 9);
}

TEST(TestClusterWithoutAdvertiserTest, EntryIsServerZero) {
  TestClusterOptions options;
  options.servers = 2;
  options.dedicatedAdvertiser = false;
  TestCluster cluster(options);
  cluster.start();
  EXPECT_EQ(cluster.advertiser(), nullptr);
  EXPECT_EQ(cluster.entryPort(), cluster.server(0).port());
}

}  // namespace

}  // namespace qar::testbed
