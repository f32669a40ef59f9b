/*
 * Tests how the follower changes a session's state when topology and demotion packets arrive,
 * without any network. Scene builds a small session by hand, the tests pass packets straight to
 * the handlers, and then they look at the master, the epoch, the records and a request that was
 * waiting on the master. The connecting routine is replaced by one that writes down its arguments,
 * so a new server's connection attempt can be checked as well.
 */
#include "master/master_topology_follower.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "master/master_connection_record.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using Record = MasterConnectionRecord;

HaClusterNode node(const std::string& uuid, HaNodeRole role, uint32_t ip, QarVersion version = QarVersion(5, 13, 0)) {
  HaClusterNode n;
  n.uuid = uuid;
  n.role = role;
  n.version = version;
  n.address1 = NetworkAddress(ip, 9421);
  return n;
}

// A session on master u-1 (10.0.0.1) with shadow u-2 (10.0.0.2) at epoch 5, neither linked, and a
// request waiting on the master; a record's connecting thread only notes that it ran.
struct Scene {
  Scene() {
    // update() dereferences this pointer when it makes a record for a new server.
    options_.clock = &clock_;
    MutexLock lock(state_.mutex);
    // Any value but 0 would do: with 0, update() returns before it changes anything.
    state_.currentSession.sessionId = 9;
    state_.masterUuid = "u-1";
    state_.epoch = 5;
    for (const auto& [uuid, ip] : {std::pair<std::string, uint32_t>{"u-1", 0x0a000001}, {"u-2", 0x0a000002}}) {
      state_.metadataConnections.emplace(uuid, std::make_unique<Record>(MasterConnectionRole::kMetadata, uuid,
                                                                        NetworkAddress(ip, 9421),
                                                                        QarVersion(5, 13, 0), 10s, clock_));
    }
    // The record and the scene share the reply, so its outcome can still be read after the record
    // has discarded its requests.
    masterWaiter_ = state_.metadataConnections.at("u-1")->pendingRequests[3] = std::make_shared<PendingReply>();
  }

  // A connecting thread writes to connects_, so it has to be joined before the members are
  // destroyed. The join can be done under the state mutex because the callback takes just
  // connectsMutex_.
  ~Scene() {
    MutexLock lock(state_.mutex);
    for (auto& entry : state_.metadataConnections) {
      entry.second->joinConnectingThreadIfNeeded();
    }
  }

  // What became of the master's waiting request: "waiting", or the status it was failed with.
  std::string masterWaiterOutcome() {
    // Asked first because take() on a reply that is not ready would read a packet that is absent.
    if (!masterWaiter_->ready()) {
      return "waiting";
    }
    try {
      // Rethrows the stored exception if the request was failed, so the next line is reached just
      // for a reply that holds a packet.
      masterWaiter_->take();
      return "filled";
    } catch (const QarError& e) {
      return "status " + std::to_string(e.status());
    }
  }

  // The order of the members matters: state_ is built from clock_ and calls back into connects_,
  // and follower_ keeps references to state_, options_ and registry_. Each must be declared before
  // its user, so that it is also destroyed after it.
  ManualClock clock_;
  MasterConnectionOptions options_;
  MasterSessionRegistry registry_;
  std::mutex connectsMutex_;
  std::vector<std::pair<std::string, bool>> connects_;
  MasterSessionState state_{clock_,
                            [this](Record& record, bool reconnect) {
                              std::lock_guard<std::mutex> lock(connectsMutex_);
                              connects_.emplace_back(record.uuid, reconnect);
                            },
                            1s};
  MasterTopologyFollower follower_{state_, options_, registry_};
  std::shared_ptr<PendingReply> masterWaiter_;
};

TEST(MasterTopologyFollowerTest, RecordsFollowTheTopologyASessionServerSends) {
  const std::string notMaster = "status " + std::to_string(kNotMaster);
  const struct Case {
    std::string name;
    std::string source;
    uint64_t epoch;
    std::vector<HaClusterNode> nodes;
    std::string master;
    // Can move although the topology is not applied: the changed address case ends at epoch 11
    // with its new server u-3 left out.
    uint64_t epochAfter;
    // The state of u-2, whichever server is the master afterwards.
    MasterClusterState shadowState;
    std::string masterWaiter;
    // Whether u-3 has a record at the end.
    bool newRecord;
  } cases[] = {
      {"an outdated epoch is ignored",
       "u-1",
       4,
       {node("u-2", HaNodeRole::kMaster, 0x0a000002),
        node("u-1", HaNodeRole::kShadow, 0x0a000001)},
       "u-1",
       5,
       MasterClusterState::kInCluster,
       "waiting",
       false},
      {"a server of no record is ignored",
       "u-7",
       8,
       {node("u-2", HaNodeRole::kMaster, 0x0a000002)},
       "u-1",
       5,
       MasterClusterState::kInCluster,
       "waiting",
       false},
      {"a new master takes over",
       "u-2",
       6,
       {node("u-2", HaNodeRole::kMaster, 0x0a000002, QarVersion(5, 14, 2)),
        node("u-1", HaNodeRole::kShadow, 0x0a000001)},
       "u-2",
       6,
       MasterClusterState::kInCluster,
       notMaster,
       false},
      {"the master steps down",
       "u-1",
       7,
       {node("u-1", HaNodeRole::kShadow, 0x0a000001),
        node("u-2", HaNodeRole::kShadow, 0x0a000002)},
       kMissingMasterUuid,
       7,
       MasterClusterState::kInCluster,
       notMaster,
       false},
      {"a shadow leaves the cluster",
       "u-1",
       9,
       {node("u-1", HaNodeRole::kMaster, 0x0a000001)},
       "u-1",
       9,
       MasterClusterState::kOutOfCluster,
       "waiting",
       false},
      {"a new server gets a record that connects",
       "u-1",
       10,
       {node("u-1", HaNodeRole::kMaster, 0x0a000001),
        node("u-2", HaNodeRole::kShadow, 0x0a000002),
        node("u-3", HaNodeRole::kShadow, 0x0a000003)},
       "u-1",
       10,
       MasterClusterState::kInCluster,
       "waiting",
       true},
      {"a changed address is ignored",
       "u-1",
       11,
       {node("u-1", HaNodeRole::kMaster, 0x0a000001),
        node("u-3", HaNodeRole::kShadow, 0x0a000003),
        node("u-2", HaNodeRole::kShadow, 0x0a000009)},
       "u-1",
       11,
       MasterClusterState::kInCluster,
       "waiting",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, since the epoch and records left by one would decide the
    // next.
    auto scene = std::make_unique<Scene>();
    scene->follower_.handleTopologyPacket(matoan::haClusterTopology::build(c.epoch, c.nodes), c.source);
    const MasterSessionState::StateView view = scene->state_.view();
    EXPECT_EQ(view.masterUuid, c.master);
    // Declared after `scene`, so it is released first. The destructor of Scene locks the same
    // mutex and would otherwise block.
    MutexLock lock(scene->state_.mutex);
    EXPECT_EQ(scene->state_.epoch, c.epochAfter);
    EXPECT_EQ(scene->state_.metadataConnections.at("u-2")->clusterState, c.shadowState);
    EXPECT_EQ(scene->state_.metadataConnections.count("u-3"), c.newRecord ? 1u : 0u);
    if (c.newRecord) {
      Record& added = *scene->state_.metadataConnections.at("u-3");
      EXPECT_EQ(added.connectionState, MasterConnectionState::kConnecting);
      // Joined before connects_ is read, or the callback might not have run yet.
      added.joinConnectingThread();
      std::lock_guard<std::mutex> connectsLock(scene->connectsMutex_);
      EXPECT_EQ(scene->connects_, (std::vector<std::pair<std::string, bool>>{{"u-3", false}}));
    }
    // The node carries 5.14.2 while the records were made with 5.13.0, so a match shows that the
    // version came from the topology.
    if (c.master == "u-2") {
      EXPECT_EQ(scene->state_.masterVersionNow(), QarVersion(5, 14, 2));
    }
    EXPECT_EQ(scene->masterWaiterOutcome(), c.masterWaiter);
  }
}

TEST(MasterTopologyFollowerTest, AMastersDemotionNoticeEndsItsRole) {
  Scene scene;
  // From a shadow: nothing changes.
  scene.follower_.handleDemotionPacket(NetworkPacket::make(4013, 0), "u-2");
  EXPECT_EQ(scene.state_.view().masterUuid, "u-1");
  EXPECT_EQ(scene.masterWaiterOutcome(), "waiting");
  // Read after the shadow's notice, so the comparison at the end measures the master's notice
  // alone.
  const uint64_t before = scene.state_.stateChangeCount();
  // The handler ignores the packet's content and goes by the source UUID. No record has a
  // connection here, so no answer is queued.
  scene.follower_.handleDemotionPacket(NetworkPacket::make(4013, 0), "u-1");
  EXPECT_EQ(scene.state_.view().masterUuid, kMissingMasterUuid);
  EXPECT_EQ(scene.masterWaiterOutcome(), "status " + std::to_string(kNotMaster));
  EXPECT_GT(scene.state_.stateChangeCount(), before);
}

}  // namespace

}  // namespace qar
