// Byte streams that carry packets between a test server and one client: plain TCP, and (through
// the same interface) the TLS stretch of a login.
#ifndef QAR_TESTS_TESTBED_ENGINE_PACKET_STREAM_H_
#define QAR_TESTS_TESTBED_ENGINE_PACKET_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// Raised when the peer closed the stream or the stream failed.
class StreamClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A blocking byte stream. Implementations are used by one reading thread and any number of
// writers serialised by the caller. readExact and writeAll throw StreamClosedError.
class PacketStream {
 public:
  virtual ~PacketStream() = default;
  virtual void readExact(uint8_t* buffer, size_t size) = 0;
  virtual void writeAll(const uint8_t* buffer, size_t size) = 0;
};

// A connected TCP socket. Does not own the descriptor (the connection does).
class PlainPacketStream : public PacketStream {
 public:
  explicit PlainPacketStream(int fd) : fd_(fd) {}
  void readExact(uint8_t* buffer, size_t size) override;
  void writeAll(const uint8_t* buffer, size_t size) override;

 private:
  int fd_;
};

// Largest data length a test server accepts in one packet; a longer header is a protocol error.
constexpr uint32_t kTestbedMaxPacketData = 64u << 20;

// Reads one whole packet. Throws StreamClosedError, or WireFormatError for an oversized header.
TestbedPacket readPacket(PacketStream& stream);
// Writes one whole packet. Throws StreamClosedError.
void writePacket(PacketStream& stream, const TestbedPacket& packet);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_PACKET_STREAM_H_
