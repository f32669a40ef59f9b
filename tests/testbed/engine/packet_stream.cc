#include "testbed/engine/packet_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace qar::testbed {

void PlainPacketStream::setReadAhead(size_t bytes) {
  ahead_.assign(bytes, 0);
  aheadStart_ = aheadEnd_ = 0;
}

size_t PlainPacketStream::takeAhead(uint8_t* buffer, size_t size) {
  const size_t taken = std::min(size, buffered());
  if (taken == 0) return 0;
  std::memcpy(buffer, ahead_.data() + aheadStart_, taken);
  aheadStart_ += taken;
  if (aheadStart_ == aheadEnd_) aheadStart_ = aheadEnd_ = 0;
  return taken;
}

void PlainPacketStream::readExact(uint8_t* buffer, size_t size) {
  size_t done = takeAhead(buffer, size);
  if (done < size && !ahead_.empty()) {
    // One receive for what is asked and whatever follows it already; it returns as soon as there
    // is anything, so the rest, if still missing, is waited for below without reading ahead.
    iovec pieces[2] = {{buffer + done, size - done}, {ahead_.data(), ahead_.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    ssize_t n;
    do {
      n = ::recvmsg(fd_, &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) throw StreamClosedError("connection closed by peer");
    if (n < 0) throw StreamClosedError(std::string("recv failed: ") + std::strerror(errno));
    const size_t got = static_cast<size_t>(n);
    if (got > size - done) aheadEnd_ = got - (size - done);
    done = std::min(size, done + got);
  }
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

TestbedPacket readPacket(PacketStream& stream, std::vector<uint8_t> spare) {
  uint8_t header[TestbedPacket::kHeaderSize];
  stream.readExact(header, sizeof(header));
  WireReader reader(header, sizeof(header));
  uint32_t type = reader.u32();
  uint32_t length = reader.u32();
  if (length > kTestbedMaxPacketData) {
    throw WireFormatError("packet type " + std::to_string(type) + " declares " +
                          std::to_string(length) + " data bytes, more than accepted");
  }
  spare.resize(length);
  TestbedPacket packet(type, std::move(spare));
  if (length > 0) stream.readExact(packet.data.data(), length);
  return packet;
}

void writePacket(PacketStream& stream, const TestbedPacket& packet) {
  std::vector<uint8_t> bytes = packet.bytes();
  stream.writeAll(bytes.data(), bytes.size());
}

}  // namespace qar::testbed
