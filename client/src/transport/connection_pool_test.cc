/*
 * Exercises the pool, the per-client bundle around it, the server statistics and the limiter. Pool
 * tests use real loopback sockets and keep the accepted peers in a vector, so the far ends stay
 * open while the test runs. Counters belong to the whole process, so expectations compare with a
 * value read shortly before the step. Where an exact moment matters, a manual clock is stepped
 * instead of waiting.
 */
#include "transport/connection_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "qar_common/core/manual_clock.h"
#include "qar_common/core/timeout.h"

#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using transport_test::counter;

// A connected socket to `listener` whose peer has been accepted (and kept by the caller).
AprSocket connectedSocket(ConnectionPool& pool, ListenSocketTCP& listener,
                          std::vector<std::unique_ptr<AprSocket>>& peers) {
  // 0x7f000001 is 127.0.0.1. The pool must hold no idle socket for this listener: a reused one
  // would bring no new connection for the accept below, which would then fail.
  AprSocket socket = pool.getConnection(NetworkAddress(0x7f000001, listener.boundPort()));
  // The connect is non-blocking and may still be in progress; once the socket is writable,
  // doneConnecting completes it.
  if (!socket.isConnected()) {
    EXPECT_TRUE(socket.waitToWriteData(seconds(5)));
    socket.doneConnecting();
  }
  // One connect is accepted per call, so peers[i] is the far end of the i-th socket made this way.
  peers.push_back(listener.accept(seconds(5)));
  EXPECT_TRUE(peers.back());
  return socket;
}

// Two connections go back in a known order and must come out in the same order, first returned
// first.
TEST(ConnectionPoolTest, ReusesOldestUnexpiredConnectionFirst) {
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<AprSocket>> peers;
  ConnectionPool pool(seconds(60));
  const NetworkAddress address(0x7f000001, listener.boundPort());

  const auto newBefore = counter("ConnectionPool.get.new");
  AprSocket first = connectedSocket(pool, listener, peers);
  AprSocket second = connectedSocket(pool, listener, peers);
  EXPECT_EQ(counter("ConnectionPool.get.new"), newBefore + 2);

  // Mark each connection by a byte its peer sends, to tell them apart later.
  transport_test::writeAll(*peers[0], {1});
  transport_test::writeAll(*peers[1], {2});
  transport_test::readExactly(first, 1);
  transport_test::readExactly(second, 1);
  // These bytes stay unread while the sockets sit in the pool, so the first byte read after reuse
  // tells which connection came back: 11 for the first, 22 for the second.
  transport_test::writeAll(*peers[0], {11});
  transport_test::writeAll(*peers[1], {22});

  const auto putBefore = counter("ConnectionPool.put");
  const auto reusedBefore = counter("ConnectionPool.get.reused");
  pool.putConnection(std::move(first));
  pool.putConnection(std::move(second));
  EXPECT_EQ(counter("ConnectionPool.put"), putBefore + 2);

  AprSocket again = pool.getConnection(address);
  EXPECT_TRUE(again.isConnected());
  EXPECT_EQ(transport_test::readExactly(again, 1), std::vector<uint8_t>{11});
  AprSocket againSecond = pool.getConnection(address);
  EXPECT_EQ(transport_test::readExactly(againSecond, 1), std::vector<uint8_t>{22});
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore + 2);
}

// One pooled connection to a loopback listener, on a pool whose time a test steps.
class PooledConnectionTest : public ::testing::Test {
 protected:
  // The clock does not move during set-up, so the pooled connection's five seconds start at the
  // clock's initial reading.
  void SetUp() override { pool_.putConnection(connectedSocket(pool_, listener_, peers_)); }

  ListenSocketTCP listener_{"127.0.0.1", 0};
  std::vector<std::unique_ptr<AprSocket>> peers_;
  // Declared before pool_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse. For the same reason listener_ precedes address_, which reads its port.
  ManualClock clock_;
  ConnectionPool pool_{ConnectionPool::kIdleLifetime, clock_};
  const NetworkAddress address_{0x7f000001, listener_.boundPort()};
};

// At 4,999,999,999 ns of a 5 s lifetime, cleanup must leave the connection alone and a lookup must
// still return it.
TEST_F(PooledConnectionTest, IdleConnectionIsReusedUpToTheLastNanosecondOfItsLifetime) {
  clock_.advance(ConnectionPool::kIdleLifetime - nanoseconds(1));
  const auto reusedBefore = counter("ConnectionPool.get.reused");
  const auto closedBefore = counter("ConnectionPool.closed-sockets");
  pool_.cleanup();
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closedBefore);
  AprSocket reused = pool_.getConnection(address_);
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore + 1);
  EXPECT_TRUE(reused.isConnected());
}

// The other side of the boundary: at exactly 5 s the entry already counts as expired, so the
// lookup starts a new connect.
TEST_F(PooledConnectionTest, ExpiredConnectionIsClosedAndReplaced) {
  clock_.advance(ConnectionPool::kIdleLifetime);
  const auto reusedBefore = counter("ConnectionPool.get.reused");
  const auto newBefore = counter("ConnectionPool.get.new");
  const auto closedBefore = counter("ConnectionPool.closed-sockets");
  AprSocket fresh = pool_.getConnection(address_);
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore);
  EXPECT_EQ(counter("ConnectionPool.get.new"), newBefore + 1);
  // Dropped on the way, not counted as cleaned up.
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closedBefore);
  // The old connection was closed: its peer sees the end of the stream (within a real-time limit).
  uint8_t byte;
  Timeout patience(seconds(30));
  // Reading at the end of the stream throws, which ends the loop. If the old socket were still
  // open, the loop would run out after 30 seconds without an exception and the expectation would
  // fail.
  EXPECT_THROW(
      {
        while (!patience.expired()) {
          if (peers_[0]->waitForDataToRead(seconds(1))) {
            peers_[0]->read(&byte, 1);
          }
        }
      },
      SocketException);
}

// When cleanup runs, the first two entries are 1 + 4 = 5 seconds old and expire, while the third
// is 4 seconds old and stays.
TEST(ConnectionPoolTest, CleanupClosesOnlyExpiredConnections) {
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<AprSocket>> peers;
  ManualClock clock;
  ConnectionPool pool(seconds(5), clock);
  AprSocket first = connectedSocket(pool, listener, peers);
  AprSocket second = connectedSocket(pool, listener, peers);
  AprSocket third = connectedSocket(pool, listener, peers);
  pool.putConnection(std::move(first));
  pool.putConnection(std::move(second));
  clock.advance(seconds(1));
  pool.putConnection(std::move(third));  // one second younger than the other two
  clock.advance(seconds(4));

  const auto closedBefore = counter("ConnectionPool.closed-sockets");
  pool.cleanup();
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closedBefore + 2);
  const auto reusedBefore = counter("ConnectionPool.get.reused");
  AprSocket kept = pool.getConnection(NetworkAddress(0x7f000001, listener.boundPort()));
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore + 1);
  clock.advance(seconds(1));  // the young one would expire now had it stayed in the pool
  // The clock stands at 6 s, when the original entry would have expired; the new entry made here
  // lasts until 11 s.
  pool.putConnection(std::move(kept));
  pool.cleanup();  // but it went out and came back: its five seconds start again
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closedBefore + 2);
}

// An entry exists only while its socket is in the pool: putting one back raises the live count by
// one, and taking it out destroys the entry although the socket lives on.
TEST(ConnectionPoolTest, LiveEntriesAreCounted) {
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<AprSocket>> peers;
  ConnectionPool pool(seconds(60));
  const auto before = counter("objects.ConnectionPool::PoolEntry");
  pool.putConnection(connectedSocket(pool, listener, peers));
  EXPECT_EQ(counter("objects.ConnectionPool::PoolEntry"), before + 1);
  AprSocket back = pool.getConnection(NetworkAddress(0x7f000001, listener.boundPort()));
  EXPECT_EQ(counter("objects.ConnectionPool::PoolEntry"), before);
}

TEST(ConnectionPoolDeathTest, UnconnectedSocketCannotGoBack) {
  ConnectionPool pool;
  // The statement runs in a child process, whose error output must match the pattern. The doubled
  // backslashes make the parentheses literal in the regular expression.
  EXPECT_DEATH(pool.putConnection(AprSocket()), "connection.isConnected\\(\\)");
}

// Sums over the buckets because the time a connect takes, and so the bucket it lands in, varies
// from run to run.
uint64_t connectsRecorded(const TimeHistogram& histogram) {
  uint64_t total = 0;
  for (const HistogramBucket& bucket : histogram.histogram().getBuckets()) total += bucket.count;
  return total;
}

// Two clients in one process: neither reuses the other's idle sockets, spends the other's budget of
// extra connections or learns the other's chunkserver failures; a new socket of the pool records its
// connect in the histogram it was given.
TEST(ChunkserverConnectionsTest, EachClientKeepsItsOwnPartsAndPoolSocketsRecordTheirConnects) {
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<AprSocket>> peers;
  const NetworkAddress address(0x7f000001, listener.boundPort());
  transport_test::TestChunkserverConnections first(10, 1);
  transport_test::TestChunkserverConnections second(10, 2);
  EXPECT_NE(&first.connections.pool(), &second.connections.pool());

  const uint64_t connectsBefore = connectsRecorded(first.histograms.connect);
  // The inner call finds the first pool empty and opens a new connection, which records one
  // connect; the outer call then leaves that socket idle in the same pool.
  first.connections.pool().putConnection(connectedSocket(first.connections.pool(), listener, peers));
  EXPECT_EQ(connectsRecorded(first.histograms.connect), connectsBefore + 1);

  const auto newBefore = counter("ConnectionPool.get.new");
  // The second pool is asked for the very address the first has an idle socket for; a shared pool
  // would count a reuse here instead of a new connection.
  AprSocket fromSecond = second.connections.pool().getConnection(address);
  EXPECT_EQ(counter("ConnectionPool.get.new"), newBefore + 1);  // the first client's idle socket stays
  const auto reusedBefore = counter("ConnectionPool.get.reused");
  AprSocket fromFirst = first.connections.pool().getConnection(address);
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore + 1);

  // The same request gets opposite answers because the clients were built with different second
  // arguments, 1 and 2. A refusal takes nothing, so the order of the two lines does not decide the
  // result.
  EXPECT_FALSE(first.connections.limiter().canCreateExtraConnections(2));
  EXPECT_TRUE(second.connections.limiter().canCreateExtraConnections(2));

  first.connections.statistics().markFailed(address);
  EXPECT_TRUE(first.connections.statistics().getEntry(address).failed);
  EXPECT_FALSE(second.connections.statistics().getEntry(address).failed);
}

// Follows one address through its states: healthy with a default version, failed, then connected
// again. The entry's mutex is held while several of its fields are read together.
TEST(ServerStatisticsTest, EntriesStartHealthyAndRecordFailures) {
  ManualClock clock;
  ServerStatistics statistics(clock);
  const NetworkAddress address(0x0a000005, 9422);
  {
    ServerStatsEntry& entry = statistics.getEntry(address);
    std::lock_guard<std::mutex> lock(entry.mutex);
    EXPECT_FALSE(entry.failed);
    EXPECT_EQ(entry.version, QarVersion());
  }
  clock.advance(seconds(9));
  statistics.markFailed(address);
  statistics.setVersion(address, QarVersion(5, 13, 1));
  // The failure was marked at 9 s and the clock now reads 11.5 s, so a timer that had run since
  // the entry was made would show 11,500 ms rather than 2,500.
  clock.advance(milliseconds(2500));
  {
    ServerStatsEntry& entry = statistics.getEntry(address);
    std::lock_guard<std::mutex> lock(entry.mutex);
    EXPECT_TRUE(entry.failed);
    EXPECT_EQ(entry.timer.elapsedTime(), milliseconds(2500));  // restarted by the failure
  }
  EXPECT_EQ(statistics.getVersion(address), QarVersion(5, 13, 1));
  statistics.markConnected(address);
  EXPECT_FALSE(statistics.getEntry(address).failed);
  // Another address has its own entry.
  EXPECT_NE(&statistics.getEntry(address), &statistics.getEntry(NetworkAddress(0x0a000005, 9423)));
}

// The burst of 500 is spent as 300 + 200, so one more is refused. Requests count the refused
// connection too, giving 501 against 500 grants.
TEST(ConnectionLimiterTest, GrantsBurstThenRefusesAndNeverGrantsMoreThanBurst) {
  ManualClock clock;
  ConnectionLimiter limiter(10, 500, clock);
  const auto requestsBefore = counter("ConnectionLimiter.requests");
  const auto grantsBefore = counter("ConnectionLimiter.grants");
  EXPECT_TRUE(limiter.canCreateExtraConnections(300));
  EXPECT_TRUE(limiter.canCreateExtraConnections(200));
  EXPECT_FALSE(limiter.canCreateExtraConnections(1));
  EXPECT_EQ(counter("ConnectionLimiter.requests"), requestsBefore + 501);
  EXPECT_EQ(counter("ConnectionLimiter.grants"), grantsBefore + 500);

  // Zero is always granted and counts nothing.
  EXPECT_TRUE(limiter.canCreateExtraConnections(0));
  EXPECT_EQ(counter("ConnectionLimiter.requests"), requestsBefore + 501);

  // Ten per second: a whole connection is back after exactly 100 ms.
  clock.advance(milliseconds(100));
  EXPECT_TRUE(limiter.canCreateExtraConnections(1));
  EXPECT_FALSE(limiter.canCreateExtraConnections(1));
  // Another second at ten per second brings ten tokens. The refused request for 11 takes none of
  // them, which is why the request for 10 still succeeds.
  clock.advance(milliseconds(1000));
  EXPECT_FALSE(limiter.canCreateExtraConnections(11));
  EXPECT_TRUE(limiter.canCreateExtraConnections(10));
  // However long nothing is asked, the budget never exceeds the burst.
  clock.advance(std::chrono::hours(1));
  // An hour at ten per second would add 36,000 tokens, but the bucket holds no more than 500.
  EXPECT_FALSE(limiter.canCreateExtraConnections(501));
  EXPECT_TRUE(limiter.canCreateExtraConnections(500));

  // A new limiter starts with its full burst. The high rate does not help a request above the
  // burst: 6 can never fit into a bucket of 5.
  ConnectionLimiter small(1000, 5, clock);
  EXPECT_FALSE(small.canCreateExtraConnections(6));
  EXPECT_TRUE(small.canCreateExtraConnections(5));
}

// After 99,999,999 ns at ten per second the bucket holds slightly less than one token, and a
// fraction must not be rounded up into a grant.
TEST(ConnectionLimiterTest, ATokenIsNotBackANanosecondEarly) {
  ManualClock clock;
  ConnectionLimiter limiter(10, 1, clock);
  EXPECT_TRUE(limiter.canCreateExtraConnections(1));
  clock.advance(milliseconds(100) - nanoseconds(1));
  EXPECT_FALSE(limiter.canCreateExtraConnections(1));
}

TEST(ConnectionLimiterTest, AClockThatWentBackIsRefused) {
  // A clock whose readings can be set freely, including backwards.
  class SettableClock : public Clock {
   public:
    TimePoint now() const override { return now_; }
    void sleepFor(std::chrono::nanoseconds) override {}
    bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint,
                   const Predicate& predicate) override {
      // Returns at once without waiting; this and sleepFor are here because the interface requires
      // them, while the limiter itself only calls now().
      return predicate();
    }
    TimePoint now_{std::chrono::hours(2)};
  };
  SettableClock clock;
  ConnectionLimiter limiter(10, 5, clock);
  // The bucket took its starting time when the limiter was built, so even the first request, one
  // nanosecond earlier, runs backwards.
  clock.now_ -= nanoseconds(1);
  try {
    limiter.canCreateExtraConnections(1);
    // Reached only if nothing was thrown. The exception is caught by hand because its text is
    // checked as well as its type.
    FAIL() << "expected the bucket to refuse the time";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TokenBucket clock is not steady!");
  }
}

}  // namespace

}  // namespace qar
