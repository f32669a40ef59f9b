#include "transport/qar_async_connection.h"

#include <utility>

#include "qar_common/core/timeout.h"

namespace qar {

QarAsyncConnection::QarAsyncConnection(AprSocket socket, const Clock& clock)
    : socket_(std::move(socket)),
      reader_(socket_, PacketReaderMode::kReadAhead),
      writer_(socket_),
      receiveTimer_(clock),
      sendTimer_(clock) {}

void QarAsyncConnection::receiveData() {
  // Only data restarts the timer: Multiplexer::handleEvents runs a read step whether or not anything
  // arrived, and a peer that stays silent must still reach the receive time-out.
  if (reader_.readData() > 0) receiveTimer_.reset();
}

void QarAsyncConnection::sendData() {
  writer_.writeData();
  sendTimer_.reset();
}

std::chrono::microseconds QarAsyncConnection::timeSinceDataReceived() const {
  return std::chrono::microseconds(receiveTimer_.elapsed_us());
}

std::chrono::microseconds QarAsyncConnection::timeSinceDataSent() const {
  return std::chrono::microseconds(sendTimer_.elapsed_us());
}

NetworkPacket QarAsyncConnection::receivePacketNow(std::chrono::microseconds timeout) {
  Timeout deadline(timeout);
  while (!reader_.isPacketComplete()) {
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remainingTime());
    if (remaining.count() <= 0) {
      throw TimeoutException("timeout when synchronously receiving packet");
    }
    if (socket_.waitForDataToRead(remaining)) {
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
