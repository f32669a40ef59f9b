// A blocking client on a plain socket that plays the client's side of the protocol by hand:
// the tool of the test servers' own tests and of byte-exact checks.
#ifndef QAR_TESTS_TESTBED_ENGINE_RAW_CLIENT_H_
#define QAR_TESTS_TESTBED_ENGINE_RAW_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testbed/engine/packet_stream.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

struct RawClientOptions {
  // The socket's receive buffer, set before it connects so that the window it offers is small
  // from the start (a test that must hold a server in a send); 0 keeps the system's default.
  int receiveBufferBytes = 0;
};

// Owns one connected socket. One thread at a time. connect() and send() throw
// StreamClosedError; receive() returns nothing on time-out or end of stream.
class RawClient {
 public:
  explicit RawClient(uint16_t port, RawClientOptions options = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const TestbedPacket& packet);
  void sendBytes(const std::vector<uint8_t>& bytes);
  // The next packet, heartbeats (type 0) included.
  std::optional<TestbedPacket> receiveAny(std::chrono::milliseconds timeout);
  // The next packet that is not a heartbeat.
  std::optional<TestbedPacket> receive(std::chrono::milliseconds timeout);
  // Sends and waits for the next packet that is not a heartbeat.
  std::optional<TestbedPacket> exchange(const TestbedPacket& packet,
                                        std::chrono::milliseconds timeout);
  // True when the server closed the connection within the time-out.
  bool waitForClose(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }
  // Replaces the stream packets go through (a test TLS layer that never buffers ahead of the
  // socket); null restores plain.
  void setStream(std::unique_ptr<PacketStream> stream) { stream_ = std::move(stream); }

 private:
  bool readable(std::chrono::milliseconds timeout);
  PacketStream& stream() { return stream_ ? *stream_ : plain_; }

  int fd_ = -1;
  PlainPacketStream plain_;
  std::unique_ptr<PacketStream> stream_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_RAW_CLIENT_H_
