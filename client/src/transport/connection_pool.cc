/*
 * Keeps a list of idle sockets per address: returned sockets join at the back, and lookups take
 * from the front. Within a pool each entry gets the same lifetime, so the front expires first and
 * both lookup and cleanup can stop at the first entry that is still alive. The counters belong to
 * the process and add up over its pools.
 */
#include "transport/connection_pool.h"

#include <atomic>
#include <utility>

#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

struct ConnectionPoolStatistics {
  std::atomic<unsigned long long>& getNew = UsageStats::getInstance().registerCounter("ConnectionPool.get.new");
  std::atomic<unsigned long long>& getReused =
      UsageStats::getInstance().registerCounter("ConnectionPool.get.reused");
  std::atomic<unsigned long long>& put = UsageStats::getInstance().registerCounter("ConnectionPool.put");
  std::atomic<unsigned long long>& closedSockets =
      UsageStats::getInstance().registerCounter("ConnectionPool.closed-sockets");
};

ConnectionPoolStatistics& statistics() {
  static ConnectionPoolStatistics gStatistics;
  return gStatistics;
}

[[maybe_unused]] const ConnectionPoolStatistics& gConnectionPoolStatistics = statistics();

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.ConnectionPool::PoolEntry",
});

}  // namespace

AprSocket ConnectionPool::getConnection(const NetworkAddress& address) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Creates an empty list for an address asked for the first time, so the loop needs no separate
    // case for it.
    std::list<PoolEntry>& entries = connections_[address];
    while (!entries.empty()) {
      // Expired sockets met here are closed by destroying their entry, without adding to the
      // closed-sockets counter, which counts cleanup's work.
      if (entries.front().expiry.expired()) {
        entries.pop_front();
        continue;
      }
      AprSocket socket = std::move(entries.front().socket);
      entries.pop_front();
      statistics().getReused.fetch_add(1);
      return socket;
    }
  }
  AprSocket socket(socketOptions_);
  socket.startConnecting(address);
  statistics().getNew.fetch_add(1);
  return socket;
}

void ConnectionPool::putConnection(AprSocket connection) {
  massert(connection.isConnected());
  massert(connection.getRemoteAddress().port != 0 && connection.getRemoteAddress().ip != 0);
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied out before the next line moves the socket into its entry, since the address is also the
  // map key.
  NetworkAddress address = connection.getRemoteAddress();
  connections_[address].emplace_back(std::move(connection), idleLifetime_, clock_);
  statistics().put.fetch_add(1);
}

void ConnectionPool::cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [address, entries] : connections_) {
    while (!entries.empty() && entries.front().expiry.expired()) {
      statistics().closedSockets.fetch_add(1);
      entries.pop_front();
    }
  }
}

}  // namespace qar
