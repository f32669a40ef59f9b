/*
 * Moves bytes over IPv4 TCP sockets, leaving connects, polls and ownership to APR while vectored
 * reads and the sends go straight to the descriptor. Connects run through doConnect, which reports
 * a status and leaves connected_ false; the blocking path sets the flag on success, the
 * asynchronous one through recordConnected. From then on a read or write that returns 0 means
 * "nothing now", and failures and a closed peer are exceptions, so callers pair these calls with
 * the two wait methods. The APR handle lives in the socket's pool and must be closed before that
 * pool goes.
 */
#include "transport/apr_socket.h"

#include <apr_poll.h>
#include <apr_portable.h>
#include <arpa/inet.h>

#include <array>
#include <optional>
#include <atomic>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

#include "config/local_hostname.h"
#include "transport/apr_memory.h"
#include "transport/time_histogram.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

// Registered before main so that every thread finds the counters complete.
struct AprSocketStatistics {
  WatchStats::Watch& socketCount = WatchStats::getInstance().registerWatch("AprSocket.socket-count");
  std::atomic<unsigned long long>& created = UsageStats::getInstance().registerCounter("AprSocket.created");
  std::atomic<unsigned long long>& connected =
      UsageStats::getInstance().registerCounter("AprSocket.connected");
  std::atomic<unsigned long long>& closed = UsageStats::getInstance().registerCounter("AprSocket.closed");
};

// A function-local static is built on the first call, so a socket created while other globals are
// still being initialized also finds its counters registered.
AprSocketStatistics& statistics() {
  static AprSocketStatistics gStatistics;
  return gStatistics;
}

// Nothing reads this reference; its initializer makes the call that registers the counters at
// start-up.
[[maybe_unused]] const AprSocketStatistics& gAprSocketStatistics = statistics();

// The most buffers one writev passes on. With 40 buffers the first 32 are offered and the caller
// sees from the returned byte count that the rest are still to send.
constexpr size_t kMaxIoVectors = 32;

}  // namespace

std::string aprErrorString(apr_status_t status) {
  char buffer[1024];
  apr_strerror(status, buffer, sizeof(buffer));
  return buffer;
}

SocketException::SocketException(const std::string& message, apr_status_t status)
    : OsException(message + " (" + aprErrorString(status) + ")", QarStatus::kIoError) {}

SocketException::SocketException(const std::string& message) : OsException(message) {}

SocketException::SocketException(const std::string& message, const Exception& cause)
    : OsException(message, cause) {}

void aprCheckStatus(apr_status_t status, const std::string& message) {
  if (status != APR_SUCCESS) {
    throw SocketException(message, status);
  }
}

void AprPoolDestroyer::operator()(apr_pool_t* pool) const {
  apr_pool_destroy(pool);
}

AprPoolGuard temporaryPoolGuard(apr_pool_t** pool) {
  if (*pool != nullptr) {
    return AprPoolGuard();
  }
  // The new pool is stored through the caller's pointer, so the code after this call uses the same
  // variable whether the pool was passed in or made here.
  aprCheckStatus(apr_pool_create_unmanaged(pool), "can't allocate memory for a temporary pool");
  return AprPoolGuard(*pool);
}

AprSocket::AprSocket() : AprSocket(Options()) {}

// Makes only the pool. The handle stays null until doConnect creates it, and a socket destroyed
// before that counts no close.
AprSocket::AprSocket(const Options& options) : options_(options), socketCount_(statistics().socketCount) {
  aprCheckStatus(options_.memory != nullptr ? options_.memory->createPool(&pool_) : apr_pool_create_unmanaged(&pool_),
                 "can't allocate memory for master connection");
}

AprSocket::AprSocket(apr_socket_t* socket, apr_pool_t* pool)
    : connected_(true), pool_(pool), socket_(socket), socketCount_(statistics().socketCount) {
  statistics().created.fetch_add(1);
  apr_sockaddr_t* address = nullptr;
  if (apr_socket_addr_get(&address, APR_REMOTE, socket_) != APR_SUCCESS || address == nullptr) {
    // The destructor does not run for a failed constructor: release what was adopted here, once.
    apr_socket_close(socket_);
    apr_pool_destroy(pool_);
    socket_ = nullptr;
    pool_ = nullptr;
    throw SocketException("can't get remote address for the socket");
  }
  if (address->family == APR_INET) {
    remoteAddress_.ip = ntohl(address->sa.sin.sin_addr.s_addr);
    // The peer's own port is dropped, whereas a socket that connected keeps the port it was given.
    remoteAddress_.port = 0;
  }
}

// The source is left without pool and handle, so its destructor releases nothing. It cannot
// connect again without a pool and is fit only to be destroyed or assigned to.
AprSocket::AprSocket(AprSocket&& other) noexcept
    : options_(other.options_),
      remoteAddress_(std::exchange(other.remoteAddress_, NetworkAddress())),
      connected_(std::exchange(other.connected_, false)),
      connectTimer_(other.connectTimer_),
      pool_(std::exchange(other.pool_, nullptr)),
      socket_(std::exchange(other.socket_, nullptr)),
      socketCount_(std::move(other.socketCount_)) {}

// Handle and pool change places instead of being released: the connection held here before stays
// open inside the other object until that one lets go of it.
AprSocket& AprSocket::operator=(AprSocket&& other) noexcept {
  std::swap(options_, other.options_);
  std::swap(remoteAddress_, other.remoteAddress_);
  std::swap(connected_, other.connected_);
  std::swap(pool_, other.pool_);
  std::swap(socket_, other.socket_);
  WatchStats::Watch::ScopedIncrement mine(std::move(socketCount_));
  socketCount_ = std::move(other.socketCount_);
  other.socketCount_ = std::move(mine);
  return *this;
}

AprSocket::~AprSocket() {
  if (socket_ != nullptr) {
    statistics().closed.fetch_add(1);
    // Closing also removes the cleanup that APR registered in the pool, so destroying the pool
    // afterwards does not close the descriptor a second time. The reverse order would use a handle
    // whose memory is gone.
    apr_socket_close(socket_);
  }
  if (pool_ != nullptr) {
    apr_pool_destroy(pool_);
  }
}

// A caller that asks for the record must pass its own pool: a temporary one is destroyed on return
// and takes the record with it.
NetworkAddress AprSocket::resolveHost(const std::string& host, uint16_t port, apr_sockaddr_t** record,
                                      apr_pool_t* pool) {
  AprPoolGuard guard = temporaryPoolGuard(&pool);
  apr_sockaddr_t* address = nullptr;
  // The lookup is synchronous, so even startConnecting can wait here when given a name instead of
  // a numeric address. Only the first address found is used.
  apr_status_t status = apr_sockaddr_info_get(&address, host.c_str(), APR_INET, port, 0, pool);
  if (status != APR_SUCCESS || address == nullptr) {
    throw SocketException("can't resolve hostname " + host, status);
  }
  NetworkAddress result;
  result.ip = ntohl(address->sa.sin.sin_addr.s_addr);
  result.port = port;
  if (record != nullptr) {
    *record = address;
  }
  return result;
}

// Returns the status of the connect itself instead of throwing, because "in progress" is a failure
// to connect() but the normal outcome for startConnecting(). Failures in the steps before it do
// throw.
apr_status_t AprSocket::doConnect(const std::string& host, uint16_t port,
                                  std::chrono::microseconds timeout) {
  massert(!isConnected());
  apr_sockaddr_t* address = nullptr;
  remoteAddress_ = resolveHost(host, port, &address, pool_);

  if (socket_ != nullptr) {
    // A socket whose earlier connect failed is not reused by its owner; replace its handle anyway.
    statistics().closed.fetch_add(1);
    apr_socket_close(socket_);
    socket_ = nullptr;
  }
  aprCheckStatus(apr_socket_create(&socket_, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool_),
                 "can't create a socket");
  statistics().created.fetch_add(1);

  // Without this, small packets could be held back until earlier data is acknowledged. The status
  // is ignored, since the connection works without the option.
  apr_socket_opt_set(socket_, APR_TCP_NODELAY, 1);
  // APR counts in microseconds too, so 5 seconds passes as 5000000. Zero switches the handle to
  // non-blocking.
  aprCheckStatus(apr_socket_timeout_set(socket_, timeout.count()), "failed to set timeout for socket");

  // Set before the connect because TCP agrees on window scaling in the handshake, and a larger
  // receive buffer set later could not be fully used.
  if (options_.bufferSize != 0) {
    auto size = static_cast<int32_t>(static_cast<uint32_t>(options_.bufferSize));
    apr_socket_opt_set(socket_, APR_SO_RCVBUF, size);
    apr_socket_opt_set(socket_, APR_SO_SNDBUF, size);
  }

  // Started after the name lookup, so the histogram measures the connect alone.
  connectTimer_.reset();
  return apr_socket_connect(socket_, address);
}

void AprSocket::connect(const std::string& host, uint16_t port, std::chrono::microseconds timeout) {
  apr_status_t status = doConnect(host, port, timeout);
  // With a zero timeout a connect that does not complete at once comes back as in progress and is
  // thrown here as a failure.
  if (status != APR_SUCCESS) {
    throw SocketException("failed to connect to " + host + ":" + std::to_string(port), status);
  }
  // The timeout was meant for the connect only; left in place, it would make a read on an empty
  // socket wait that long instead of returning 0.
  aprCheckStatus(apr_socket_timeout_set(socket_, 0), "failed to make the socket non-blocking");
  connected_ = true;
}

void AprSocket::connect(const NetworkAddress& address, std::chrono::microseconds timeout) {
  NetworkAddress withoutPort = address;
  withoutPort.port = 0;
  connect(withoutPort.toString(':'), address.port, timeout);
}

void AprSocket::startConnecting(const std::string& host, uint16_t port) {
  apr_status_t status = doConnect(host, port, kConnectAsynchronously);
  // connected_ stays false here, so a read or write before doneConnecting() hits the assertion.
  if (APR_STATUS_IS_EINPROGRESS(status)) {
    return;
  }
  if (status != APR_SUCCESS) {
    throw SocketException("failed to connect to " + host + ":" + std::to_string(port), status);
  }
  recordConnected();
}

void AprSocket::startConnecting(const NetworkAddress& address) {
  NetworkAddress withoutPort = address;
  withoutPort.port = 0;
  startConnecting(withoutPort.toString(':'), address.port);
}

// Asks the socket nothing: the caller must already have seen it writable and without an error. The
// time recorded runs until this call, including any delay in noticing the completion.
void AprSocket::doneConnecting() {
  recordConnected();
}

void AprSocket::recordConnected() {
  connected_ = true;
  if (options_.connectHistogram != nullptr) {
    options_.connectHistogram->addMeasurement(connectTimer_.elapsed_us());
  }
  statistics().connected.fetch_add(1);
}

uint32_t AprSocket::read(uint8_t* buffer, uint32_t size) {
  massert(isConnected());
  apr_size_t length = size;
  apr_status_t status = apr_socket_recv(socket_, reinterpret_cast<char*>(buffer), &length);
  if (status == APR_SUCCESS) {
    return static_cast<uint32_t>(length);
  }
  // Only an empty socket gives 0; a peer that closed its end arrives as APR_EOF and is thrown
  // below.
  if (APR_STATUS_IS_EAGAIN(status)) {
    return 0;
  }
  throw SocketException("failed to read data from socket", status);
}

namespace {

// The descriptor under an APR socket, for the sends below.
int descriptorOf(apr_socket_t* socket) {
  // The APR handle goes on owning the descriptor, so users of this value must not close it.
  apr_os_sock_t descriptor = -1;
  apr_os_sock_get(&descriptor, socket);
  return descriptor;
}

}  // namespace

// The buffers need room for at least one byte in total: with none the system call returns 0, which
// is taken for a closed peer.
uint32_t AprSocket::readv(const iovec* buffers, int count) {
  massert(isConnected());
  const int descriptor = descriptorOf(socket_);
  while (true) {
    // A connected socket is non-blocking: this never waits.
    const ssize_t received = ::readv(descriptor, buffers, count);
    if (received > 0) {
      return static_cast<uint32_t>(received);
    }
    if (received == 0) {
      // As apr_socket_recv reports a peer that closed its end.
      throw SocketException("failed to read data from socket", APR_EOF);
    }
    // A signal interrupted the call before any byte was moved, so repeating it loses nothing.
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    throw SocketException("failed to read data from socket", APR_FROM_OS_ERROR(errno));
  }
}

namespace {

// The bytes a send took; 0 when the socket has no room now. MSG_NOSIGNAL: a send on a link whose peer
// went away, or that another thread shut down to end a wait on it, fails with an exception instead
// of raising SIGPIPE in the whole process.
uint32_t sendWithoutSignal(apr_socket_t* socket, msghdr& message) {
  const int descriptor = descriptorOf(socket);
  while (true) {
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
    // May be less than was offered. Of buffers of 100 and 50 bytes, a result of 120 means the
    // first went whole and 20 bytes of the second; the caller continues from there.
    if (sent >= 0) {
      return static_cast<uint32_t>(sent);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    throw SocketException("failed to send data to socket", APR_FROM_OS_ERROR(errno));
  }
}

}  // namespace

uint32_t AprSocket::write(const uint8_t* data, uint32_t size) {
  massert(isConnected());
  // iovec has no const form; sendmsg only reads through the pointer.
  iovec vector{const_cast<uint8_t*>(data), size};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  return sendWithoutSignal(socket_, message);
}

uint32_t AprSocket::writev(const std::vector<OutgoingData>& buffers) {
  std::array<struct iovec, kMaxIoVectors> vectors;
  size_t count = std::min(buffers.size(), kMaxIoVectors);
  // Here 0 does not mean a full socket: there was nothing to send, and no system call is made.
  if (count == 0) {
    return 0;
  }
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<uint8_t*>(buffers[i].data);
    vectors[i].iov_len = buffers[i].size;
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  return sendWithoutSignal(socket_, message);
}

// Leaves connected_ and the handle as they are, so a later read or write passes its assertion and
// fails with an exception instead of ending the process.
void AprSocket::shutdownBothWays() noexcept {
  if (socket_ != nullptr) {
    apr_socket_shutdown(socket_, APR_SHUTDOWN_READWRITE);
  }
}

// A time-out is the only empty result; a failed poll and a dead connection throw with the caller's
// two messages. A negative timeout waits without limit.
std::optional<apr_pollfd_t> AprSocket::pollFor(apr_int16_t events, std::chrono::microseconds timeout,
                                               const char* pollFailure, const char* closedFailure) {
  massert(socket_ != nullptr);
  apr_pollfd_t pollfd{};
  pollfd.p = pool_;
  pollfd.desc_type = APR_POLL_SOCKET;
  pollfd.reqevents = events;
  pollfd.desc.s = socket_;
  apr_int32_t signalled = 0;
  apr_status_t status = apr_poll(&pollfd, 1, &signalled, timeout.count());
  if (APR_STATUS_IS_TIMEUP(status)) {
    return std::nullopt;
  }
  if (status != APR_SUCCESS) {
    throw SocketException(pollFailure, status);
  }
  // An invalid descriptor is as dead as one in error; ignoring it would make callers spin.
  if (pollfd.rtnevents & (APR_POLLERR | APR_POLLHUP | APR_POLLNVAL)) {
    // Poll reports these events without being asked for them. A refused asynchronous connect
    // surfaces here, when its owner waits for writability.
    throw SocketException(closedFailure);
  }
  return pollfd;
}

bool AprSocket::waitForDataToRead(std::chrono::microseconds timeout) {
  massert(isConnected());
  std::optional<apr_pollfd_t> polled = pollFor(APR_POLLIN, timeout, "failed to poll receiving socket",
                                               "connection closed while polling for data to read");
  if (!polled) {
    return false;
  }
  const apr_pollfd_t& pollfd = *polled;
  // Holds because reading was the only event requested and the error events have already thrown.
  massert(pollfd.rtnevents & APR_POLLIN);
  return true;
}

// Does not assert a connected socket, unlike waitForDataToRead, so it can also wait for a connect
// in progress to complete; the caller then calls doneConnecting().
bool AprSocket::waitToWriteData(std::chrono::microseconds timeout) {
  std::optional<apr_pollfd_t> polled = pollFor(APR_POLLOUT, timeout, "failed to poll sending socket",
                                               "connection closed while polling for write possibility");
  if (!polled) {
    return false;
  }
  const apr_pollfd_t& pollfd = *polled;
  massert(pollfd.rtnevents & APR_POLLOUT);
  return true;
}

std::string AprSocket::getHostname(apr_pool_t* pool) {
  return localHostname(pool);
}

}  // namespace qar
