// Byte streams that carry packets between a test server and one client: plain TCP, and (through
// the same interface) the TLS stretch of a login.
#ifndef QAR_TESTS_TESTBED_ENGINE_PACKET_STREAM_H_
#define QAR_TESTS_TESTBED_ENGINE_PACKET_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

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
//
// With read-ahead, a receive that waits for the bytes asked for also takes up to that many bytes
// that are already there after them (as a rule the next packet's head) and hands them out first:
// a packet whose head came with the one before it costs one receive instead of two. Only for a
// stream whose descriptor nobody else reads afterwards (no TLS stretch on it).
class PlainPacketStream : public PacketStream {
 public:
  explicit PlainPacketStream(int fd) : fd_(fd) {}
  void readExact(uint8_t* buffer, size_t size) override;
  void writeAll(const uint8_t* buffer, size_t size) override;
  // Bytes to read ahead at most (0: none, the default). Call before the first read.
  void setReadAhead(size_t bytes);
  // Bytes already read ahead and not yet handed out: the peer sent them, though the socket no
  // longer shows them as readable.
  size_t buffered() const { return aheadEnd_ - aheadStart_; }

 private:
  // Hands out what was read ahead; returns how many bytes it gave.
  size_t takeAhead(uint8_t* buffer, size_t size);

  int fd_;
  std::vector<uint8_t> ahead_;
  size_t aheadStart_ = 0;
  size_t aheadEnd_ = 0;
};

// Largest data length a test server accepts in one packet; a longer header is a protocol error.
constexpr uint32_t kTestbedMaxPacketData = 64u << 20;

// Reads one whole packet. Throws StreamClosedError, or WireFormatError for an oversized header.
// The packet's data reuse `spare` (a former packet's): bytes of it that the new data cover are not
// zeroed first.
TestbedPacket readPacket(PacketStream& stream, std::vector<uint8_t> spare = {});
// Writes one whole packet. Throws StreamClosedError.
void writePacket(PacketStream& stream, const TestbedPacket& packet);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_PACKET_STREAM_H_
