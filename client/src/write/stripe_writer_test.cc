#include "write/stripe_writer.h"

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"
#include "qar_common/core/usage_stats.h"
#include "transport/transport_test_util.h"

// The stripe writer's options and the worker pool of the stripe writers. Writing against chunkservers is tested with the test
// chunkserver in tests/integration/stripe_writer_test.cc.

namespace qar {

namespace {

unsigned long long idleWorkers() {
  return UsageStats::getInstance().registerCounter("objects.Pool<ConnectionEventWorker>::ItemEntry").load();
}

// The defaults of cs-connect-timeout (three times), cs-write-timeout and the two worker-count
// options; the mount maps the record's values (mount/client_options_test.cc).
TEST(StripeWriterOptionsTest, DefaultsAreTheOptionsDefaults) {
  using std::chrono::microseconds;
  const StripeWriter::Options defaults;
  EXPECT_EQ(microseconds(30'000), defaults.connectTimeout);
  EXPECT_EQ(microseconds(4'000'000), defaults.receiveTimeout);
  EXPECT_EQ(10u, defaults.maxConnPerSendThread);
  EXPECT_EQ(2u, defaults.minSendThreadsPerWritebackThread);
}

TEST(StripeWriterWorkerPoolTest, ThirteenthIdleWorkerGoesOnlyAfterThreeSecondsIdle) {
  ManualClock clock;
  const unsigned long long before = idleWorkers();
  {
    transport_test::TestChunkserverConnections connections(1000, 1000, clock);
    StripeWriter::WorkerPool& pool = connections.connections.eventWorkers();
    // The cleanup thread waits for its first period.
    ASSERT_TRUE(clock.waitForPending(1));
    std::vector<ConnectionEventWorker> workers;
    for (int i = 0; i < 13; ++i) workers.push_back(pool.get());
    for (ConnectionEventWorker& worker : workers) pool.put(std::move(worker));
    EXPECT_EQ(before + 13, idleWorkers());

    // Cleanups within the idle lifetime keep all thirteen.
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(clock.waitForPending(1));
    EXPECT_EQ(before + 13, idleWorkers());

    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.waitForPending(1));
    EXPECT_EQ(before + 12, idleWorkers());

    // The most recently returned one comes out first and is used again.
    ConnectionEventWorker reused = pool.get();
    EXPECT_EQ(before + 11, idleWorkers());
    pool.put(std::move(reused));
  }
  EXPECT_EQ(before, idleWorkers());
}

// The idle workers belong to one client's chunkserver connections and end with them; another
// client's pool is not touched.
TEST(StripeWriterWorkerPoolTest, IdleWorkersEndWithTheirClientsConnections) {
  transport_test::TestChunkserverConnections other;
  other.connections.eventWorkers().put(ConnectionEventWorker());
  const unsigned long long before = idleWorkers();
  {
    transport_test::TestChunkserverConnections connections;
    EXPECT_NE(&connections.connections.eventWorkers(), &other.connections.eventWorkers());
    connections.connections.eventWorkers().put(ConnectionEventWorker());
    connections.connections.eventWorkers().put(ConnectionEventWorker());
    EXPECT_EQ(before + 2, idleWorkers());
  }
  EXPECT_EQ(before, idleWorkers());
}

TEST(StripeWriterWorkerPoolTest, ShutdownLeavesNoIdleWorker) {
  StripeWriter::WorkerPool pool(ChunkserverConnections::kMaxPreservedEventWorkers,
                                ChunkserverConnections::kEventWorkerIdleLifetime);
  const unsigned long long before = idleWorkers();
  pool.put(ConnectionEventWorker());
  pool.put(ConnectionEventWorker());
  EXPECT_EQ(before + 2, idleWorkers());
  pool.shutdown();
  EXPECT_EQ(before, idleWorkers());
}

}  // namespace

}  // namespace qar
