#include "transport/connection_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "transport/chunkserver_connections.h"
#include "transport/connection_limiter.h"
#include "transport/transport_test_util.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using transport_test::counter;

// A connected socket to `listener` whose peer has been accepted (and kept by the caller).
AprSocket connectedSocket(ConnectionPool& pool, ListenSocketTCP& listener,
                          std::vector<std::unique_ptr<AprSocket>>& peers) {
  AprSocket socket = pool.getConnection(NetworkAddress(0x7f000001, listener.boundPort()));
  if (!socket.isConnected()) {
    EXPECT_TRUE(socket.waitToWriteData(seconds(5)));
    socket.doneConnecting();
  }
  peers.push_back(listener.accept(seconds(5)));
  EXPECT_TRUE(peers.back());
  return socket;
}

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

TEST(ConnectionPoolTest, ExpiredConnectionIsClosedAndReplaced) {
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<AprSocket>> peers;
  ConnectionPool pool(milliseconds(20));
  const NetworkAddress address(0x7f000001, listener.boundPort());
  pool.putConnection(connectedSocket(pool, listener, peers));
  std::this_thread::sleep_for(milliseconds(30));

  const auto reusedBefore = counter("ConnectionPool.get.reused");
  const auto newBefore = counter("ConnectionPool.get.new");
  const auto closedBefore = counter("ConnectionPool.closed-sockets");
  AprSocket fresh = pool.getConnection(address);
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore);
  EXPECT_EQ(counter("ConnectionPool.get.new"), newBefore + 1);
  // Dropped on the way, not counted as cleaned up.
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closedBefore);
  // The old connection was closed: its peer sees the end of the stream.
  uint8_t byte;
  EXPECT_THROW(
      {
        while (true) {
          if (peers[0]->waitForDataToRead(seconds(5))) {
            peers[0]->read(&byte, 1);
          }
        }
      },
      SocketException);
}

TEST(ConnectionPoolTest, CleanupClosesOnlyExpiredConnections) {
  ListenSocketTCP listener("127.0.0.1", 0);
  std::vector<std::unique_ptr<AprSocket>> peers;
  ConnectionPool shortLived(milliseconds(20));
  ConnectionPool longLived(seconds(60));
  AprSocket first = connectedSocket(shortLived, listener, peers);
  AprSocket second = connectedSocket(shortLived, listener, peers);
  shortLived.putConnection(std::move(first));
  shortLived.putConnection(std::move(second));
  longLived.putConnection(connectedSocket(longLived, listener, peers));
  std::this_thread::sleep_for(milliseconds(30));

  const auto closedBefore = counter("ConnectionPool.closed-sockets");
  shortLived.cleanup();
  longLived.cleanup();
  EXPECT_EQ(counter("ConnectionPool.closed-sockets"), closedBefore + 2);
  const auto reusedBefore = counter("ConnectionPool.get.reused");
  AprSocket kept = longLived.getConnection(NetworkAddress(0x7f000001, listener.boundPort()));
  EXPECT_EQ(counter("ConnectionPool.get.reused"), reusedBefore + 1);
}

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
  EXPECT_DEATH(pool.putConnection(AprSocket()), "connection.isConnected\\(\\)");
}

TEST(ConnectionPoolTest, ProcessWideInstancesAreSingletons) {
  EXPECT_EQ(&ChunkserverConnections::getPool(), &ChunkserverConnections::getPool());
  EXPECT_EQ(&ChunkserverConnections::getStatistics(), &ChunkserverConnections::getStatistics());
}

TEST(ServerStatisticsTest, EntriesStartHealthyAndRecordFailures) {
  ServerStatistics statistics;
  const NetworkAddress address(0x0a000005, 9422);
  {
    ServerStatsEntry& entry = statistics.getEntry(address);
    std::lock_guard<std::mutex> lock(entry.mutex);
    EXPECT_FALSE(entry.failed);
    EXPECT_EQ(entry.version, QarVersion());
  }
  statistics.markFailed(address);
  statistics.setVersion(address, QarVersion(5, 13, 1));
  {
    ServerStatsEntry& entry = statistics.getEntry(address);
    std::lock_guard<std::mutex> lock(entry.mutex);
    EXPECT_TRUE(entry.failed);
    EXPECT_LT(entry.timer.elapsed_ms(), 10000);
  }
  EXPECT_EQ(statistics.getVersion(address), QarVersion(5, 13, 1));
  statistics.markConnected(address);
  EXPECT_FALSE(statistics.getEntry(address).failed);
  // Another address has its own entry.
  EXPECT_NE(&statistics.getEntry(address), &statistics.getEntry(NetworkAddress(0x0a000005, 9423)));
}

TEST(ConnectionLimiterTest, GrantsBurstThenRefusesAndNeverGrantsMoreThanBurst) {
  ConnectionLimiter limiter(10, 500);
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

  std::this_thread::sleep_for(milliseconds(110));
  EXPECT_TRUE(limiter.canCreateExtraConnections(1));

  ConnectionLimiter small(1000, 5);
  EXPECT_FALSE(small.canCreateExtraConnections(6));
  EXPECT_TRUE(small.canCreateExtraConnections(5));
}

}  // namespace

}  // namespace qar
