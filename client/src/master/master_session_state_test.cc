/*
 * Fills a session state by hand and checks what its queries, copies and waits report, with no
 * server involved. Members are set with the state's mutex held. The queries that require the mutex
 * run inside the same lock, while view(), stateChangeCount() and the waits take it themselves and
 * so are called after the locked block ends. The shared fixture's connect function does nothing;
 * the last test makes a state of its own to watch that function being called.
 */
#include "master/master_session_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using Record = MasterConnectionRecord;

// The address is a plain number with the first octet on top: 0x0a000001 is shown as 10.0.0.1. A
// new record has no link.
std::unique_ptr<Record> recordOf(const std::string& uuid, uint32_t ip, const Clock& clock) {
  return std::make_unique<Record>(MasterConnectionRole::kMetadata, uuid, NetworkAddress(ip, 9421),
                                  QarVersion(5, 13, 0), 10s, clock);
}

class MasterSessionStateTest : public ::testing::Test {
 protected:
  // Must stay above state_: members are destroyed in reverse order, and the state's timer reads
  // this clock.
  ManualClock clock_;
  MasterSessionState state_{clock_, [](Record&, bool) {}, 1s};
};

TEST_F(MasterSessionStateTest, ConnectedToMasterOnlyWithASessionAndTheMastersLink) {
  MutexLock lock(state_.mutex);
  // No session yet.
  EXPECT_FALSE(state_.isConnectedToMaster());
  // Zero stands for no session, so any other number gets past the first check and leaves the
  // master's name to decide.
  state_.currentSession.sessionId = 17;
  // A session, but no master named.
  state_.masterUuid = kMissingMasterUuid;
  EXPECT_FALSE(state_.isConnectedToMaster());
  // A master named that has no record.
  state_.masterUuid = "u-master";
  EXPECT_FALSE(state_.isConnectedToMaster());
  // Its record, but without a link.
  state_.metadataConnections.emplace("u-master", recordOf("u-master", 0x0a000001, clock_));
  // Session, name and record are now all there, so only the missing link can make this false.
  EXPECT_FALSE(state_.isConnectedToMaster());
}

TEST_F(MasterSessionStateTest, NamesRecordsByTheCurrentMaster) {
  MutexLock lock(state_.mutex);
  state_.metadataConnections.emplace("u-a", recordOf("u-a", 0x0a000001, clock_));
  state_.metadataConnections.emplace("u-b", recordOf("u-b", 0x0a000002, clock_));
  // Both records were made with the same role, so the words "master" and "shadow" below can come
  // only from comparing UUIDs with this one.
  state_.masterUuid = "u-b";
  EXPECT_EQ(state_.describe(*state_.metadataConnections.at("u-a")),
            "the shadow metadata server at 10.0.0.1:9421 (UUID u-a)");
  EXPECT_EQ(state_.describe(*state_.metadataConnections.at("u-b")),
            "the master metadata server at 10.0.0.2:9421 (UUID u-b)");
  std::vector<std::string> uuids = state_.recordUuids();
  // The records are in an unordered map, whose order is not fixed, so the keys are sorted before
  // comparing. The joined text below is accepted in either order instead.
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(uuids, (std::vector<std::string>{"u-a", "u-b"}));
  const std::string known = state_.knownUuids();
  EXPECT_TRUE(known == "u-a, u-b" || known == "u-b, u-a") << known;
}

TEST_F(MasterSessionStateTest, ViewCopiesEveryRecordTheAdvertiserAndTheMaster) {
  {
    MutexLock lock(state_.mutex);
    auto record = recordOf("u-view", 0x0a000003, clock_);
    record->sessionId = 41;
    record->connectionState = MasterConnectionState::kGivenUp;
    record->clusterState = MasterClusterState::kOutOfCluster;
    state_.metadataConnections.emplace("u-view", std::move(record));
    // The advertiser is kept outside the map, so the view has to show it separately and still
    // count one record.
    state_.topologyAdvertiser = std::make_unique<Record>(MasterConnectionRole::kTopology, "",
                                                         NetworkAddress(0x0a000004, 9419), QarVersion(), 10s, clock_);
    // Names a server without a record, to show that the view copies the name without looking it
    // up.
    state_.masterUuid = "u-elsewhere";
  }
  const MasterSessionState::StateView view = state_.view();
  // Stops the test on a wrong count, because the next line takes element 0.
  ASSERT_EQ(view.records.size(), 1u);
  const MasterSessionState::RecordView& shown = view.records[0];
  EXPECT_EQ(shown.role, MasterConnectionRole::kMetadata);
  EXPECT_EQ(shown.uuid, "u-view");
  EXPECT_EQ(shown.address, NetworkAddress(0x0a000003, 9421));
  EXPECT_FALSE(shown.hasConnection);
  EXPECT_EQ(shown.sessionId, 41u);
  EXPECT_EQ(shown.connectionState, MasterConnectionState::kGivenUp);
  EXPECT_EQ(shown.clusterState, MasterClusterState::kOutOfCluster);
  ASSERT_TRUE(view.advertiser.has_value());
  EXPECT_EQ(view.advertiser->role, MasterConnectionRole::kTopology);
  EXPECT_EQ(view.advertiser->address, NetworkAddress(0x0a000004, 9419));
  EXPECT_EQ(view.masterUuid, "u-elsewhere");
}

TEST_F(MasterSessionStateTest, WaitsEndOnAChangeOrAtTheirDeadline) {
  const uint64_t before = state_.stateChangeCount();
  // Nothing changed and the deadline is now: the wait says so at once.
  EXPECT_FALSE(state_.waitForStateChange(before, std::chrono::steady_clock::now()));
  {
    MutexLock lock(state_.mutex);
    state_.noteStateChange();
  }
  EXPECT_EQ(state_.stateChangeCount(), before + 1);
  // The deadline has passed by the time it is checked, yet the wait succeeds: it compares counts,
  // and before + 1 differs from `before`, so a change made earlier is not missed.
  EXPECT_TRUE(state_.waitForStateChange(before, std::chrono::steady_clock::now()));

  // A waiter for a state is woken by the change that makes it true.
  auto waiter = std::async(std::launch::async, [this] {
    // Runs without the mutex, since both the wait and the function it is given lock it.
    return state_.waitForState(
        [this] {
          MutexLock lock(state_.mutex);
          return state_.masterUuid == "u-new";
        },
        std::chrono::steady_clock::now() + test_deadline::kPatience);
  });
  {
    MutexLock lock(state_.mutex);
    state_.masterUuid = "u-new";
    // Either thread may come first. If the name is already set, the waiter's first look succeeds;
    // if not, the raised count ends its wait and it looks again.
    state_.noteStateChange();
  }
  // Checked before get(), which would otherwise block for as long as the waiter does.
  ASSERT_TRUE(test_deadline::isReadyInTime(waiter));
  EXPECT_TRUE(waiter.get());
}

TEST_F(MasterSessionStateTest, ARecordConnectsThroughTheFunctionTheStateWasMadeWith) {
  // Declared before the state and the record, so it outlives them and the connecting thread that
  // fills it. A promise takes one value, so the function may be called only once.
  std::promise<std::pair<std::string, bool>> called;
  MasterSessionState state(
      clock_, [&](Record& record, bool reconnect) { called.set_value({record.uuid, reconnect}); },
      1s);
  std::unique_ptr<Record> record = recordOf("u-connect", 0x0a000005, clock_);
  {
    MutexLock lock(state.mutex);
    state.startConnecting(*record, true);
    EXPECT_EQ(record->connectionState, MasterConnectionState::kConnecting);
  }
  std::future<std::pair<std::string, bool>> call = called.get_future();
  ASSERT_TRUE(test_deadline::isReadyInTime(call));
  EXPECT_EQ(call.get(), std::make_pair(std::string("u-connect"), true));
  // This record was never put into the state, so the test itself must join the thread before the
  // record goes.
  record->joinConnectingThread();
}

}  // namespace

}  // namespace qar
