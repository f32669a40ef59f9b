#include "transport/qar_async_connection.h"

#include <apr_portable.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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

// Two epoll descriptors holding the socket, both exclusive: the caller's, which the reading caller
// waits in, and the multiplexer's, which the multiplexer polls. The caller's was added first, so a
// wake-up for data stops at a caller waiting in it and reaches the multiplexer's poll only when no
// caller waits: a caller's reply wakes the caller alone without any change of the watch per
// request. Data that comes while a caller reads but does not wait yet (its reply often beats it to
// the wait: the peer may run on the caller's own processor as soon as the request is written) does
// reach the multiplexer, whose read step then takes the socket out of its descriptor (see
// receiveData). It stays out while callers keep reading, so that their replies wake nobody else
// whatever the order, and no reading pays a change of the watch. It goes back when a reading ends
// with data possibly left on the socket, with replies still owed that no caller will read, or after
// a review found it in progress; otherwise the multiplexer's thread puts it back once a review finds
// that no caller began reading since the review before (see reviewReceiveWatch). An epoll
// descriptor polls readable while one of its sockets is ready, and adding back a socket that holds
// data wakes a poll of it in progress.
struct QarAsyncConnection::Watch {
  explicit Watch(apr_socket_t* socket) {
    if (apr_os_sock_get(&socketFd, socket) != APR_SUCCESS || socketFd < 0) {
      throw OsException("cannot make the receive watch: the socket has no descriptor");
    }
    callerFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (callerFd < 0) {
      throw watchFailure("make", errno);
    }
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
      const int error = errno;
      ::close(callerFd);
      throw watchFailure("make", error);
    }
    // The caller's first: the kernel wakes exclusive waiters in the order they were added.
    if (!add(callerFd) || !add(epollFd)) {
      const int error = errno;
      closeDescriptors();
      throw watchFailure("arm", error);
    }
    if (apr_pool_create_unmanaged(&pool) != APR_SUCCESS) {
      closeDescriptors();
      throw OsException("cannot make the receive watch: no memory for its pool");
    }
    apr_os_file_t osFile = epollFd;
    if (apr_os_file_put(&file, &osFile, APR_FOPEN_READ, pool) != APR_SUCCESS) {
      apr_pool_destroy(pool);
      closeDescriptors();
      throw OsException("cannot make the receive watch: cannot wrap its descriptor");
    }
  }
  ~Watch() {
    closeDescriptors();
    apr_pool_destroy(pool);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void closeDescriptors() const {
    ::close(epollFd);
    ::close(callerFd);
  }
  bool add(int fd) const {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    return ::epoll_ctl(fd, EPOLL_CTL_ADD, socketFd, &event) == 0;
  }
  // An exclusive entry cannot be modified, only removed and added again (behind the caller's).
  bool withdraw() const { return ::epoll_ctl(epollFd, EPOLL_CTL_DEL, socketFd, nullptr) == 0; }
  bool restore() const { return add(epollFd); }

  apr_os_sock_t socketFd = -1;
  int callerFd = -1;
  int epollFd = -1;
  apr_pool_t* pool = nullptr;
  apr_file_t* file = nullptr;
  // Whether the multiplexer's descriptor holds the socket; changed under the connection's readMutex_.
  bool shown = true;
  // Readings begun, and how many had begun at the last review; under readMutex_.
  uint64_t readingsBegun = 0;
  uint64_t readingsAtReview = 0;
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
  // so it needs no wake-up for this. A watch that woke the multiplexer for it is withdrawn, or it
  // would wake every poll until the caller has read; see Watch for when it goes back.
  if ((readState_ & kCallerReads) != 0) {
    if (watch_ != nullptr && watch_->shown) {
      if (!watch_->withdraw()) {
        throw OsException(std::string("cannot withdraw the receive watch: ") + std::strerror(errno));
      }
      watch_->shown = false;
    }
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
  if ((readState_ & kCallerReads) != 0) {
    // The reader learns of it at its end: this caller may wait for a reply that only a reader, or
    // a watch that the reader puts back, would find.
    readState_ |= kCallerTurnedAway;
    return false;
  }
  if (watch_ != nullptr) {
    ++watch_->readingsBegun;
  }
  readState_ = kCallerReads;
  return true;
}

bool QarAsyncConnection::waitForDataAsCaller(std::chrono::microseconds timeout) {
  if (watch_ == nullptr) {
    return socket_.waitForDataToRead(timeout);
  }
  // In the caller's descriptor, so that the data's wake-up ends here (see Watch). A signal does not
  // restart the wait from the beginning: the deadline stays where it was.
  const Clock::TimePoint deadline = clock_.now() + timeout;
  epoll_event event{};
  int count = 0;
  do {
    const auto left = std::max(deadline - clock_.now(), Clock::TimePoint::duration::zero());
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int limit = static_cast<int>(std::min<int64_t>(milliseconds, std::numeric_limits<int>::max()));
    count = ::epoll_wait(watch_->callerFd, &event, 1, limit);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    throw SocketException(std::string("failed to wait for data to read: ") + std::strerror(errno));
  }
  if (count == 0) {
    return false;
  }
  if ((event.events & (EPOLLERR | EPOLLHUP)) != 0) {
    throw SocketException("connection closed while polling for data to read");
  }
  // The wake-up stopped at the caller: until a read empties the socket, the multiplexer's
  // descriptor may not know of what it holds.
  std::lock_guard<std::mutex> lock(readMutex_);
  callerMayLeaveData_ = true;
  return true;
}

void QarAsyncConnection::readAsCaller() {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (reader_.readData() > 0) {
    noteDataReceived();
  }
  // A read that filled the reader's room may have left bytes on the socket.
  callerMayLeaveData_ = reader_.lastReadFilledRoom();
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

QarAsyncConnection::CallerReceiveEnd QarAsyncConnection::endCallerReceive(bool repliesOwed) {
  std::lock_guard<std::mutex> lock(readMutex_);
  const bool turnedAway = (readState_ & kCallerTurnedAway) != 0;
  if (turnedAway && !repliesOwed && !reader_.isPacketComplete()) {
    // Reading stays taken; a caller turned away from now on sets the bit again.
    readState_ &= ~kCallerTurnedAway;
    return CallerReceiveEnd::kCallerTurnedAway;
  }
  const bool multiplexerWaits = (readState_ & kMultiplexerWaits) != 0;
  const bool reviewWaits = (readState_ & kReviewWaitsForEnd) != 0;
  readState_ = 0;
  const bool dataMayBeLeft = std::exchange(callerMayLeaveData_, false);
  if (watch_ != nullptr && dataMayBeLeft) {
    // No wake-up will announce what is left: added again, the socket is looked at at once, and what
    // it holds wakes the multiplexer's poll.
    if (watch_->shown && watch_->withdraw()) {
      watch_->shown = false;
    }
    showWatchLocked();
  } else if (watch_ != nullptr && !watch_->shown && (repliesOwed || turnedAway || reviewWaits)) {
    // A turned-away caller's reply may still come, after the packets left here.
    showWatchLocked();
  }
  if (reader_.isPacketComplete()) {
    return CallerReceiveEnd::kPacketsLeft;
  }
  return multiplexerWaits ? CallerReceiveEnd::kWakeItsPoll : CallerReceiveEnd::kNothing;
}

QarAsyncConnection::WatchReview QarAsyncConnection::reviewReceiveWatch() {
  std::lock_guard<std::mutex> lock(readMutex_);
  if (watch_ == nullptr || watch_->shown) {
    return WatchReview::kShown;
  }
  if ((readState_ & kCallerReads) != 0 && watch_->readingsBegun == watch_->readingsAtReview) {
    // The reading (or its hand-overs) outlasted a review interval, as a long blocking request does:
    // a reader reads whatever comes, so no review is needed before its end, which puts the watch
    // back. A reading that began since the last review is the common short one, whose race took the
    // watch off: its end must not put it back, or the next reply would race again.
    readState_ |= kReviewWaitsForEnd;
    return WatchReview::kOffUntilReadingEnds;
  }
  if (readState_ == 0 && watch_->readingsBegun == watch_->readingsAtReview) {
    // Data that came meanwhile shows at once.
    showWatchLocked();
    return WatchReview::kShown;
  }
  watch_->readingsAtReview = watch_->readingsBegun;
  return WatchReview::kOffReviewDue;
}

bool QarAsyncConnection::receiveWatchShown() const {
  std::lock_guard<std::mutex> lock(readMutex_);
  return watch_ != nullptr && watch_->shown;
}

void QarAsyncConnection::showWatchLocked() {
  if (watch_->restore()) {
    watch_->shown = true;
  } else {
    // Not seen to happen (the descriptors are the connection's own); should it, a link nobody
    // watches must not look healthy: shut down, it reports a hang-up on the socket's own
    // descriptor, which the multiplexer polls too.
    socket_.shutdownBothWays();
  }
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
