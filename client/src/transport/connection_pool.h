#pragma once

#include <chrono>
#include <list>
#include <map>
#include <mutex>

#include "transport/apr_socket.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"

namespace qar {

// Keeps connected chunkserver sockets that their last user left in a clean state for a few seconds, so
// that the next exchange with the same chunkserver skips the connect; a miss starts a new non-blocking
// connect.
//
// Owns the idle sockets. Every operation may be called from any thread; one mutex guards the map and is
// not held while a new connect starts. getConnection passes the socket's SocketException through; handing
// back an unconnected socket is a fatal assertion. Idle times are measured on the clock given at
// construction, which must outlive the pool. New sockets connect with the socket options given at
// construction.
class ConnectionPool {
 public:
  static constexpr std::chrono::microseconds kIdleLifetime{5'000'000};

  // An idle socket and the moment it expires.
  struct PoolEntry : public StatsCountable<PoolEntry> {
    static std::string className() { return "ConnectionPool::PoolEntry"; }
    PoolEntry(AprSocket socket, std::chrono::microseconds lifetime, const Clock& clock)
        : socket(std::move(socket)), expiry(lifetime, clock) {}
    AprSocket socket;
    Timeout expiry;
  };

  // `idleLifetime` other than the default serves tests only.
  explicit ConnectionPool(std::chrono::microseconds idleLifetime = kIdleLifetime,
                          const Clock& clock = realClock(), const AprSocket::Options& socketOptions = {})
      : idleLifetime_(idleLifetime), clock_(clock), socketOptions_(socketOptions) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The oldest unexpired idle socket to `address`, or a new socket whose connect has been started.
  AprSocket getConnection(const NetworkAddress& address);
  void putConnection(AprSocket connection);
  // Closes expired idle sockets.
  void cleanup();

 private:
  const std::chrono::microseconds idleLifetime_;
  const Clock& clock_;
  const AprSocket::Options socketOptions_;
  std::mutex mutex_;
  std::map<NetworkAddress, std::list<PoolEntry>> connections_;
};

}  // namespace qar
