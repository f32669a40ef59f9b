#include "transport/qar_async_connection.h"

#include <utility>

#include "qar_common/core/timeout.h"

namespace qar {

namespace {

int64_t sinceEpochNs(Clock::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

QarAsyncConnection::QarAsyncConnection(AprSocket socket, const Clock& clock)
    : socket_(std::move(socket)),
      clock_(clock),
      reader_(socket_, PacketReaderMode::kReadAhead),
      lastReceiveNs_(sinceEpochNs(clock.now())),
      writer_(socket_),
      sendTimer_(clock) {}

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
