#include "master/master_connection.h"

#include <gtest/gtest.h>

#include <thread>

namespace qar {

namespace {

using Record = MasterConnection::ConnectionRecord;
using Role = MasterConnection::ConnectionRole;
using State = MasterConnection::ConnectionState;
using Cluster = MasterConnection::ClusterState;
using namespace std::chrono_literals;

Record metadataRecord(std::chrono::nanoseconds retention = 10s) {
  return Record(Role::kMetadata, "u-1", NetworkAddress(0x0a000001, 9421), QarVersion(5, 13, 0), retention);
}

TEST(ConnectionRecordTest, StartsIdleInClusterWithoutLink) {
  Record record = metadataRecord();
  EXPECT_EQ(record.connectionState, State::kIdle);
  EXPECT_EQ(record.clusterState, Cluster::kInCluster);
  EXPECT_EQ(record.sessionId, 0u);
  EXPECT_EQ(record.connectionCount, 0);
  EXPECT_FALSE(record.hasConnection());
  for (State state : {State::kConnecting, State::kGivenUp, State::kDiscarded}) {
    record.connectionState = state;
    EXPECT_FALSE(record.hasConnection());
  }
}

TEST(ConnectionRecordTest, KeepsConnectingByClusterState) {
  Record record = metadataRecord(300ms);
  EXPECT_TRUE(record.shouldKeepConnecting());
  record.clusterState = Cluster::kSuperseded;
  EXPECT_FALSE(record.shouldKeepConnecting());
  record.clusterState = Cluster::kOutOfCluster;
  record.disconnectionTimer.reset();
  EXPECT_TRUE(record.shouldKeepConnecting());
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(record.shouldKeepConnecting());
  // Every drop starts the retention time again.
  record.disconnectionTimer.reset();
  EXPECT_TRUE(record.shouldKeepConnecting());
}

TEST(ConnectionRecordTest, DiscardedRequestsFailButTheirEntriesAbsorbLateReplies) {
  Record record = metadataRecord();
  std::future<NetworkPacket> waiting = record.pendingRequests[7].get_future();
  record.discardRequests(std::make_exception_ptr(QarError(kNotMaster)));
  try {
    waiting.get();
    ADD_FAILURE() << "no exception";
  } catch (const QarError& e) {
    EXPECT_EQ(e.status(), kNotMaster);
  }
  ASSERT_EQ(record.pendingRequests.count(7), 1u);
  std::future<NetworkPacket> absorbed = record.pendingRequests.at(7).get_future();
  record.pendingRequests.at(7).set_value(NetworkPacket(std::vector<uint8_t>(8, 0)));
  EXPECT_EQ(absorbed.get().size(), 8u);
}

// Waiters run on threads of their own, so they must not share one exception object; each keeps
// the type and text of the failure.
TEST(ConnectionRecordTest, EveryFailedWaiterCatchesAnExceptionOfItsOwn) {
  const struct {
    std::exception_ptr failure;
    std::string caughtAs;
  } cases[] = {
      {std::make_exception_ptr(QarError(kNotMaster)), "status " + std::to_string(kNotMaster)},
      {std::make_exception_ptr(MultiplexableException("link lost", nullptr)), "link: link lost"},
      {std::make_exception_ptr(Exception("poll failed")), "poll failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caughtAs);
    Record record = metadataRecord();
    std::future<NetworkPacket> waiting[] = {record.pendingRequests[1].get_future(),
                                            record.pendingRequests[2].get_future()};
    record.discardRequests(c.failure);
    const void* objects[2] = {};
    for (int i = 0; i < 2; ++i) {
      std::string caughtAs;
      try {
        waiting[i].get();
      } catch (const QarError& e) {
        objects[i] = &e;
        caughtAs = "status " + std::to_string(e.status());
      } catch (const MultiplexableException& e) {
        objects[i] = &e;
        caughtAs = std::string("link: ") + e.what();
      } catch (const Exception& e) {
        objects[i] = &e;
        caughtAs = e.what();
      }
      EXPECT_EQ(caughtAs, c.caughtAs);
    }
    EXPECT_NE(objects[0], objects[1]);
  }
}

TEST(ConnectionRecordTest, DestroyingARecordFailsWhatIsPending) {
  std::future<NetworkPacket> waiting;
  {
    Record record = metadataRecord();
    waiting = record.pendingRequests[1].get_future();
  }
  try {
    waiting.get();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "connection to the metadata server was broken before receiving response");
  }
}

TEST(ConnectionRecordTest, TextForms) {
  const Record master = metadataRecord();
  EXPECT_EQ(master.toString(HaNodeRole::kMaster), "the master metadata server at 10.0.0.1:9421 (UUID u-1)");
  EXPECT_EQ(master.toString(HaNodeRole::kShadow), "the shadow metadata server at 10.0.0.1:9421 (UUID u-1)");
  const Record unnamed(Role::kMetadata, "", NetworkAddress(0x7f000001, 1), QarVersion());
  EXPECT_EQ(unnamed.toString(HaNodeRole::kShadow), "the shadow metadata server at 127.0.0.1:1");
  const Record advertiser(Role::kTopology, "", NetworkAddress(0x7f000001, 9421), QarVersion());
  EXPECT_EQ(advertiser.toString(HaNodeRole::kMaster), "the topology advertiser at 127.0.0.1:9421");
}

}  // namespace

}  // namespace qar
