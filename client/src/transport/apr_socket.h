#pragma once

#include <sys/uio.h>

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/socket.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/timer.h"
#include "qar_common/core/watch_stats.h"

namespace qar {

class AprMemory;
class TimeHistogram;

// Failure of a plain socket. Always carries kIoError.
class SocketException : public OsException {
 public:
  // The message followed by APR's text for `status` in parentheses.
  SocketException(const std::string& message, apr_status_t status);
  // The message unchanged.
  explicit SocketException(const std::string& message);
  // The message chained with the failure that caused it.
  SocketException(const std::string& message, const Exception& cause);
};

// APR's text for a status.
std::string aprErrorString(apr_status_t status);

// Throws SocketException(message, status) unless the status is APR_SUCCESS.
void aprCheckStatus(apr_status_t status, const std::string& message);

// Destroys an APR pool at the end of a scope.
struct AprPoolDestroyer {
  void operator()(apr_pool_t* pool) const;
};
using AprPoolGuard = std::unique_ptr<apr_pool_t, AprPoolDestroyer>;

// When *pool is null, creates an unmanaged pool there and returns a guard that destroys it; otherwise
// returns an empty guard.
AprPoolGuard temporaryPoolGuard(apr_pool_t** pool);

// A TCP socket over IPv4. Connected either at once with a time-out or asynchronously (the connect being
// completed by whoever polls it for writability); once connected it never blocks.
//
// Owns its APR pool and socket handle; move-only. One thread at a time; the statistics it touches are
// atomic. Throws SocketException; misuse (reading an unconnected socket, connecting twice) is a fatal
// assertion.
class AprSocket : public Socket {
 public:
  // The connect time-out that makes a connect non-blocking.
  static constexpr std::chrono::microseconds kConnectAsynchronously{0};

  // What every connect of the socket applies.
  struct Options {
    // SO_RCVBUF and SO_SNDBUF of a new connection; 0 keeps the system's.
    uint64_t bufferSize = 0;
    // Takes the time from the start of a non-blocking connect until it completed; null: kept nowhere.
    // Must outlive the socket.
    TimeHistogram* connectHistogram = nullptr;
    // Where the socket's pool draws its memory from; null: an allocator of the socket's own. Must
    // outlive the socket.
    AprMemory* memory = nullptr;
  };

  // Without a buffer size and without a connect histogram.
  AprSocket();
  explicit AprSocket(const Options& options);
  // Adopts a socket accepted by a listener together with the pool it lives in (both become owned, also
  // when this constructor throws).
  AprSocket(apr_socket_t* socket, apr_pool_t* pool);
  AprSocket(AprSocket&& other) noexcept;
  AprSocket& operator=(AprSocket&& other) noexcept;
  AprSocket(const AprSocket&) = delete;
  AprSocket& operator=(const AprSocket&) = delete;
  ~AprSocket() override;

  // Blocking connect; on return the socket is connected and non-blocking.
  void connect(const std::string& host, uint16_t port, std::chrono::microseconds timeout);
  void connect(const NetworkAddress& address, std::chrono::microseconds timeout);

  // Non-blocking connect; the socket may be connected on return. Otherwise poll it for writability and
  // call doneConnecting().
  void startConnecting(const std::string& host, uint16_t port);
  void startConnecting(const NetworkAddress& address);
  void doneConnecting();

  bool isConnected() const { return connected_; }
  NetworkAddress getRemoteAddress() const { return remoteAddress_; }

  // The APR handle, for poll sets; null before a connect.
  apr_socket_t* aprSocket() const { return socket_; }

  uint32_t read(uint8_t* buffer, uint32_t size) override;
  // Reads into the buffers in order, in one system call: what a message's head, its payload and the
  // start of the next message need. The bytes read; 0 when the socket holds nothing now.
  uint32_t readv(const iovec* buffers, int count);
  uint32_t write(const uint8_t* data, uint32_t size) override;
  uint32_t writev(const std::vector<OutgoingData>& buffers) override;
  bool waitForDataToRead(std::chrono::microseconds timeout) override;
  bool waitToWriteData(std::chrono::microseconds timeout) override;
  // Shuts both directions down, keeping the descriptor: a wait on the socket in another thread
  // returns at once, and the reads and writes that follow fail. Throws nothing.
  void shutdownBothWays() noexcept;

  // The local host name (see localHostname); `pool` may be null. Throws OsException on failure.
  static std::string getHostname(apr_pool_t* pool = nullptr);

  // Resolves an IPv4 address. When `record` is given, the APR address record is stored there and lives
  // in `pool`.
  static NetworkAddress resolveHost(const std::string& host, uint16_t port, apr_sockaddr_t** record,
                                    apr_pool_t* pool);

 private:
  apr_status_t doConnect(const std::string& host, uint16_t port, std::chrono::microseconds timeout);
  void recordConnected();
  // Polls the socket alone; empty on a time-out.
  std::optional<apr_pollfd_t> pollFor(apr_int16_t events, std::chrono::microseconds timeout,
                                      const char* pollFailure, const char* closedFailure);

  Options options_;
  NetworkAddress remoteAddress_;
  bool connected_ = false;
  Timer connectTimer_;
  apr_pool_t* pool_ = nullptr;
  apr_socket_t* socket_ = nullptr;
  WatchStats::Watch::ScopedIncrement socketCount_;
};

}  // namespace qar
