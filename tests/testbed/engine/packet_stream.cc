#include "testbed/engine/packet_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qar::testbed {

void PlainPacketStream::readExact(uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    // The whole rest in one call, however many segments it comes in: the thread wakes once per
    // packet instead of once per segment (a signal or the peer's close may still cut it short).
    ssize_t n = ::recv(fd_, buffer + done, size - done, MSG_WAITALL);
    if (n == 0) throw StreamClosedError("connection closed by peer");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StreamClosedError(std::string("recv failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void PlainPacketStream::writeAll(const uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd_, buffer + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StreamClosedError(std::string("send failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

TestbedPacket readPacket(PacketStream& stream) {
  uint8_t header[TestbedPacket::kHeaderSize];
  stream.readExact(header, sizeof(header));
  WireReader reader(header, sizeof(header));
  uint32_t type = reader.u32();
  uint32_t length = reader.u32();
  if (length > kTestbedMaxPacketData) {
    throw WireFormatError("packet type " + std::to_string(type) + " declares " +
                          std::to_string(length) + " data bytes, more than accepted");
  }
  TestbedPacket packet(type, std::vector<uint8_t>(length));
  if (length > 0) stream.readExact(packet.data.data(), length);
  return packet;
}

void writePacket(PacketStream& stream, const TestbedPacket& packet) {
  std::vector<uint8_t> bytes = packet.bytes();
  stream.writeAll(bytes.data(), bytes.size());
}

}  // namespace qar::testbed
