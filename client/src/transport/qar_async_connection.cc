#include "transport/qar_async_connection.h"

#include <apr_portable.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "qar_common/core/timeout.h"

namespace qar {

namespace {

int64_t sinceEpochNs(Clock::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

OsException watchFailure(const char* what, int error) {
  return OsException(std::string("cannot ") + what + " the receive watch: " + std::strerror(error));
}

}  // namespace

// An epoll descriptor holding the socket, level-triggered; an epoll descriptor polls readable while
// one of its sockets is ready for what it is armed with, and re-arming a socket that holds data
// wakes a poll of it already in progress.
struct QarAsyncConnection::Watch {
  explicit Watch(apr_socket_t* socket) {
    if (apr_os_sock_get(&socketFd, socket) != APR_SUCCESS || socketFd < 0) {
      throw OsException("cannot make the receive watch: the socket has no descriptor");
    }
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
      throw watchFailure("make", errno);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, socketFd, &event) != 0) {
      const int error = errno;
      ::close(epollFd);
      throw watchFailure("arm", error);
    }
    if (apr_pool_create_unmanaged(&pool) != APR_SUCCESS) {
      ::close(epollFd);
      throw OsException("cannot make the receive watch: no memory for its pool");
    }
    apr_os_file_t osFile = epollFd;
    if (apr_os_file_put(&file, &osFile, APR_FOPEN_READ, pool) != APR_SUCCESS) {
      apr_pool_destroy(pool);
      ::close(epollFd);
      throw OsException("cannot make the receive watch: cannot wrap its descriptor");
    }
  }
  ~Watch() {
    ::close(epollFd);
    apr_pool_destroy(pool);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool arm(bool on) const {
    epoll_event event{};
    // Hang-ups and errors are reported either way; a disarmed socket's end of file is not.
    event.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    return ::epoll_ctl(epollFd, EPOLL_CTL_MOD, socketFd, &event) == 0;
  }

  apr_os_sock_t socketFd = -1;
  int epollFd = -1;
  apr_pool_t* pool = nullptr;
  apr_file_t* file = nullptr;
};

QarAsyncConnection::QarAsyncConnection(AprSocket socket, const Clock& clock, ReceiveWatch watch)
    : socket_(std::move(socket)),
      clock_(clock),
      watch_(watch == ReceiveWatch::kKeptByConnection ? std::make_unique<Watch>(socket_.aprSocket()) : nullptr),
      reader_(socket_, PacketReaderMode::kReadAhead),
      lastReceiveNs_(sinceEpochNs(clock.now())),
      writer_(socket_),
      sendTimer_(clock) {}

QarAsyncConnection::~QarAsyncConnection() = default;

apr_file_t* QarAsyncConnection::receiveWatch() { return watch_ != nullptr ? watch_->file : nullptr; }

bool QarAsyncConnection::callerReadsNotingWaitLocked() {
  if ((readState_ & kCallerReads) == 0) {
    return false;
  }
  readState_ |= kMultiplexerWaits;
  return true;
}

void QarAsyncConnection::noteDataReceived() { lastReceiveNs_.store(sinceEpochNs(clock_.now())); }

bool QarAsyncConnection::wantReceive() {
  // Asked right before the poll: a connection that a caller reads is left out of it, so that its
  // data wakes only the caller.
  std::lock_guard<std::mutex> lock(readMutex_);
  return !callerReadsNotingWaitLocked();
}

void QarAsyncConnection::receiveData() {
  std::lock_guard<std::mutex> lock(readMutex_);
  // The caller reads what came; the multiplexer's thread asks wantReceive() again before it polls,
  // so it needs no wake-up for this.
  if ((readState_ & kCallerReads) != 0) {
    return;
  }
  // Only data restarts the timer: Multiplexer::handleEvents runs a read step whether or not anything
  // arrived, and a peer that stays silent must still reach the receive time-out.
  if (reader_.readData() > 0) {
    noteDataReceived();
  }
}

bool QarAsyncConnection::hasReceivedPacket() const {
  std::lock_guard<std::mutex> lock(readMutex_);
  return reader_.isPacketComplete();
}

NetworkPacket QarAsyncConnection::getReceivedPacket() {
  std::lock_guard<std::mutex> lock(readMutex_);
  return reader_.pickPacket();
}

bool QarAsyncConnection::pickReceivedPacket(NetworkPacket& packet) {
  std::lock_guard<std::mutex> lock(readMutex_);
  // As in receiveData(): what the caller leaves it reports at its end.
  if ((readState_ & kCallerReads) != 0 || !reader_.isPacketComplete()) {
    return false;
  }
  packet = reader_.pickPacket();
  return true;
}

bool QarAsyncConnection::beginCallerReceive() {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (readState_ != 0) {
    return false;
  }
  // Disarmed before the caller's request leaves, so that its reply wakes the caller alone.
  if (watch_ != nullptr && !watch_->arm(false)) {
    return false;
  }
  readState_ = kCallerReads;
  return true;
}

bool QarAsyncConnection::waitForDataAsCaller(std::chrono::microseconds timeout) {
  return socket_.waitForDataToRead(timeout);
}

void QarAsyncConnection::readAsCaller() {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (reader_.readData() > 0) {
    noteDataReceived();
  }
}

bool QarAsyncConnection::takeReceivedPackets(const std::function<bool(const NetworkPacket&)>& wanted,
                                             std::vector<NetworkPacket>& taken) {
  std::lock_guard<std::mutex> lock(readMutex_);
  while (reader_.isPacketComplete()) {
    if (!wanted(reader_.frontPacket())) {
      return true;
    }
    taken.push_back(reader_.pickPacket());
  }
  return false;
}

QarAsyncConnection::CallerReceiveEnd QarAsyncConnection::endCallerReceive() {
  std::lock_guard<std::mutex> lock(readMutex_);
  const bool multiplexerWaits = (readState_ & kMultiplexerWaits) != 0;
  readState_ = 0;
  if (watch_ != nullptr && !watch_->arm(true)) {
    // Not seen to happen (the descriptors are the connection's own); should it, a link nobody
    // watches must not look healthy: shut down, it reports a hang-up that the multiplexer sees.
    socket_.shutdownBothWays();
  }
  if (reader_.isPacketComplete()) {
    return CallerReceiveEnd::kPacketsLeft;
  }
  return multiplexerWaits ? CallerReceiveEnd::kWakeItsPoll : CallerReceiveEnd::kNothing;
}

void QarAsyncConnection::sendData() {
  writer_.writeData();
  sendTimer_.reset();
}

std::chrono::microseconds QarAsyncConnection::timeSinceDataReceived() const {
  const auto elapsed = std::chrono::nanoseconds(sinceEpochNs(clock_.now()) - lastReceiveNs_.load());
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
}

std::chrono::microseconds QarAsyncConnection::timeSinceDataSent() const {
  return std::chrono::microseconds(sendTimer_.elapsed_us());
}

NetworkPacket QarAsyncConnection::receivePacketNow(std::chrono::microseconds timeout) {
  Timeout deadline(timeout);
  std::unique_lock<std::mutex> lock(readMutex_);
  while (!reader_.isPacketComplete()) {
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remainingTime());
    if (remaining.count() <= 0) {
      throw TimeoutException("timeout when synchronously receiving packet");
    }
    lock.unlock();
    const bool readable = socket_.waitForDataToRead(remaining);
    lock.lock();
    if (readable) {
      reader_.readData();
    }
  }
  return reader_.pickPacket();
}

void QarAsyncConnection::sendPacketNow(NetworkPacket packet, std::chrono::microseconds timeout) {
  writer_.sendPacket(std::move(packet));
  Timeout deadline(timeout);
  while (writer_.hasPendingData()) {
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remainingTime());
    if (remaining.count() <= 0) {
      throw TimeoutException("timeout when synchronously sending packet");
    }
    if (socket_.waitToWriteData(remaining)) {
      writer_.writeData();
    }
  }
}

}  // namespace qar
