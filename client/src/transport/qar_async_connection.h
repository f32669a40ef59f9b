#pragma once

#include <chrono>
#include <memory>

#include "transport/apr_socket.h"
#include "transport/multiplexable.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/timer.h"

namespace qar {

// One TCP connection exchanging whole packets under a Multiplexer: reads ahead through a PacketReader,
// writes through a PacketWriter and times the last data in and out for the multiplexer's time-outs.
//
// Owns its socket, reader and writer; not movable (the reader and writer refer to the socket).
// enqueuePacket, enqueueObject and wantSend may be called from any thread; everything else belongs to
// the multiplexer's thread while registered, to the owner's thread otherwise. Throws what the reader,
// writer and socket throw, and TimeoutException from the synchronous calls.
//
// The activity timers read the clock given at construction (which must outlive the connection); the
// synchronous calls bound real waits for the socket, so their limits are real time.
class QarAsyncConnection : public Multiplexable {
 public:
  // The socket is connected already, or its asynchronous connect has been started.
  explicit QarAsyncConnection(AprSocket socket, const Clock& clock = realClock());
  QarAsyncConnection(const QarAsyncConnection&) = delete;
  QarAsyncConnection& operator=(const QarAsyncConnection&) = delete;

  void enqueuePacket(NetworkPacket packet) { writer_.sendPacket(std::move(packet)); }
  void enqueueObject(std::shared_ptr<const Writable> object) { writer_.sendData(std::move(object)); }

  bool hasReceivedPacket() const { return reader_.isPacketComplete(); }
  NetworkPacket getReceivedPacket() { return reader_.pickPacket(); }

  NetworkPacket receivePacketNow(std::chrono::microseconds timeout);
  void sendPacketNow(NetworkPacket packet, std::chrono::microseconds timeout);

  bool wantReceive() override { return true; }
  void receiveData() override;
  std::chrono::microseconds timeSinceDataReceived() const override;
  bool wantSend() override { return writer_.hasPendingData(); }
  void sendData() override;
  std::chrono::microseconds timeSinceDataSent() const override;
  AprSocket& getSocket() override { return socket_; }

 private:
  AprSocket socket_;
  PacketReader reader_;
  PacketWriter writer_;
  Timer receiveTimer_;
  Timer sendTimer_;
};

}  // namespace qar
