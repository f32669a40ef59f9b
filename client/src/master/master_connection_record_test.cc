/*
 * Exercises connection records without sockets or connecting threads: the tests set states, timers
 * and waiting requests by hand and check what the record answers. Retention is measured on a
 * ManualClock, so its limit can be hit to the nanosecond. The failure tests put PendingReply
 * entries into pendingRequests, keep a shared pointer of their own, then call discardRequests or
 * destroy the record and read the entry afterwards.
 */
#include "master/master_connection_record.h"

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"

namespace qar {

namespace {

using Record = MasterConnectionRecord;
using Role = MasterConnectionRole;
using State = MasterConnectionState;
using Cluster = MasterClusterState;
using namespace std::chrono_literals;

// Records cannot be copied, so this relies on the returned temporary being built directly in the
// caller's variable; returning a named local would not compile.
Record metadataRecord(const Clock& clock = realClock(), std::chrono::nanoseconds retention = 10s) {
  return Record(Role::kMetadata, "u-1", NetworkAddress(0x0a000001, 9421), QarVersion(5, 13, 0), retention, clock);
}

// The reply of a pending entry, or the text of what it was failed with.
std::string outcome(PendingReply& reply) {
  if (!reply.ready()) {
    return "not ready";
  }
  // Handlers are tried in order, so the one that reports a status has to stand before the general
  // Exception one.
  try {
    return "reply of " + std::to_string(reply.take().size()) + " bytes";
  } catch (const QarError& e) {
    return "status " + std::to_string(e.status());
  } catch (const Exception& e) {
    return e.what();
  }
}

TEST(ConnectionRecordTest, StartsIdleInClusterWithoutLink) {
  Record record = metadataRecord();
  EXPECT_EQ(record.connectionState, State::kIdle);
  EXPECT_EQ(record.clusterState, Cluster::kInCluster);
  EXPECT_EQ(record.sessionId, 0u);
  EXPECT_EQ(record.connectionCount, 0);
  EXPECT_FALSE(record.hasConnection());
  // Together with the idle check above, these are the states that count as having no link; the
  // loop sets them directly and leaves `connection` null.
  for (State state : {State::kConnecting, State::kGivenUp, State::kDiscarded}) {
    record.connectionState = state;
    EXPECT_FALSE(record.hasConnection());
  }
}

TEST(ConnectionRecordTest, KeepsConnectingByClusterState) {
  // Declared before the record so that it is destroyed after it, since the record's timers read
  // it.
  ManualClock clock;
  Record record = metadataRecord(clock, 300ms);
  EXPECT_TRUE(record.shouldKeepConnecting());
  record.clusterState = Cluster::kSuperseded;
  EXPECT_FALSE(record.shouldKeepConnecting());
  // Out of the cluster: the retention time counts from the last drop, its end included.
  record.clusterState = Cluster::kOutOfCluster;
  record.disconnectionTimer.reset();
  clock.advance(300ms);
  EXPECT_TRUE(record.shouldKeepConnecting());
  // Elapsed time goes from exactly 300 ms, which still passes, to 300 ms plus 1 ns, the first
  // value beyond the retention time.
  clock.advance(1ns);
  EXPECT_FALSE(record.shouldKeepConnecting());
  // Every drop starts the retention time again.
  record.disconnectionTimer.reset();
  EXPECT_TRUE(record.shouldKeepConnecting());
}

TEST(ConnectionRecordTest, DiscardedRequestsFailButTheirEntriesAbsorbLateReplies) {
  Record record = metadataRecord();
  // `auto` copies the shared pointer out of the map slot, so `waiting` still refers to the
  // original entry after discardRequests puts another one under id 7.
  auto waiting = record.pendingRequests[7] = std::make_shared<PendingReply>();
  record.discardRequests(std::make_exception_ptr(QarError(kNotMaster)));
  EXPECT_EQ(outcome(*waiting), "status " + std::to_string(kNotMaster));
  ASSERT_EQ(record.pendingRequests.count(7), 1u);
  std::shared_ptr<PendingReply> absorbing = record.pendingRequests.at(7);
  // The slot must hold a fresh entry: the old one already carries its failure, while a late reply
  // with id 7 still needs somewhere to go.
  ASSERT_NE(absorbing, waiting);
  absorbing->setValue(NetworkPacket(std::vector<uint8_t>(8, 0)));
  EXPECT_EQ(outcome(*absorbing), "reply of 8 bytes");
}

TEST(ConnectionRecordTest, AReplyThatIsThereStaysWhenTheLinkFails) {
  ManualClock clock;
  Record record = metadataRecord(clock);
  auto answered = record.pendingRequests[1] = std::make_shared<PendingReply>();
  auto unanswered = record.pendingRequests[2] = std::make_shared<PendingReply>();
  // The reply is set before the link fails; that order is what separates entry 1, which keeps its
  // 9 bytes, from entry 2, which gets the failure.
  answered->setValue(NetworkPacket(std::vector<uint8_t>(9, 0)));
  record.discardRequests(std::make_exception_ptr(Exception("link lost")));
  EXPECT_EQ(outcome(*answered), "reply of 9 bytes");
  EXPECT_EQ(outcome(*unanswered), "link lost");
  // A wait on an entry nobody fills ends at its deadline on the clock, not before.
  PendingReply never;
  EXPECT_EQ(never.waitOrRead(clock, clock.now()), PendingReply::Wake::kTimedOut);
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
  // Each kind of failure gets a record with two waiters; the address of each caught object is
  // noted so the two can be compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caughtAs);
    Record record = metadataRecord();
    std::shared_ptr<PendingReply> waiting[] = {record.pendingRequests[1] = std::make_shared<PendingReply>(),
                                               record.pendingRequests[2] = std::make_shared<PendingReply>()};
    record.discardRequests(c.failure);
    const void* objects[2] = {};
    for (int i = 0; i < 2; ++i) {
      std::string caughtAs;
      try {
        waiting[i]->take();
      } catch (const QarError& e) {
        objects[i] = &e;
        caughtAs = "status " + std::to_string(e.status());
      } catch (const MultiplexableException& e) {
        objects[i] = &e;
        // The prefix proves that the type survived: if the failure arrived as a plain Exception,
        // the text would be "link lost" and not match "link: link lost".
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
  std::shared_ptr<PendingReply> waiting;
  {
    // The inner scope ends the record's life while `waiting` keeps the entry alive, so the failure
    // set by the destructor can still be read.
    Record record = metadataRecord();
    waiting = record.pendingRequests[1] = std::make_shared<PendingReply>();
  }
  EXPECT_EQ(outcome(*waiting), "connection to the metadata server was broken before receiving response");
}

TEST(ConnectionRecordTest, TextForms) {
  // The role word comes from the argument, not from the record, so one record reads as master or
  // shadow. An empty UUID drops the parenthesis, and a topology record ignores the role.
  const Record master = metadataRecord();
  EXPECT_EQ(master.toString(HaNodeRole::kMaster), "the master metadata server at 10.0.0.1:9421 (UUID u-1)");
  EXPECT_EQ(master.toString(HaNodeRole::kShadow), "the shadow metadata server at 10.0.0.1:9421 (UUID u-1)");
  const Record unnamed(Role::kMetadata, "", NetworkAddress(0x7f000001, 1), QarVersion(), 10s, realClock());
  EXPECT_EQ(unnamed.toString(HaNodeRole::kShadow), "the shadow metadata server at 127.0.0.1:1");
  const Record advertiser(Role::kTopology, "", NetworkAddress(0x7f000001, 9421), QarVersion(), 10s, realClock());
  EXPECT_EQ(advertiser.toString(HaNodeRole::kMaster), "the topology advertiser at 127.0.0.1:9421");
}

}  // namespace

}  // namespace qar
