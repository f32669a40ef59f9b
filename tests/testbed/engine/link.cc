#include "testbed/engine/link.h"

#include <sys/socket.h>
#include <unistd.h>

namespace qar::testbed {

Link::Link(uint64_t id, int fd, uint16_t peerPort, Clock& clock)
    : id_(id), fd_(fd), peerPort_(peerPort), clock_(clock), plain_(fd), lastSent_(clock.now()) {}

Link::~Link() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!closed_) ::close(fd_);
}

bool Link::send(const TestbedPacket& packet) {
  if (silent_ || (serverSilent_ && *serverSilent_)) return false;
  std::lock_guard<std::mutex> lock(writeMutex_);
  return sendLocked(packet);
}

bool Link::sendUnsolicited(const TestbedPacket& packet,
                           std::optional<Clock::TimePoint> onlyIfQuietSince) {
  if (silent_ || (serverSilent_ && *serverSilent_)) return false;
  std::lock_guard<std::mutex> lock(writeMutex_);
  // Inside a protected stretch only the stretch's own packets may pass.
  if (own_ || protectedStretch_) return false;
  if (onlyIfQuietSince && lastSent_ > *onlyIfQuietSince) return false;
  return sendLocked(packet);
}

bool Link::sendLocked(const TestbedPacket& packet) {
  if (closed_) return false;
  PacketStream& stream = own_ ? *own_ : plain_;
  // Timed before the write: once the bytes are out, the peer may already move the clock on.
  const Clock::TimePoint sentAt = clock_.now();
  try {
    writePacket(stream, packet);
    lastSent_ = sentAt;
    return true;
  } catch (const StreamClosedError&) {
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
}

void Link::beginProtectedStretch() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  protectedStretch_ = true;
}

void Link::setStream(std::unique_ptr<PacketStream> stream) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  own_ = std::move(stream);
  if (!own_) protectedStretch_ = false;
}

bool Link::hasOwnStream() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return own_ != nullptr;
}

TestbedPacket Link::receive() {
  // Only this thread changes own_, so reading through it without the lock is safe.
  PacketStream* stream;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    stream = own_ ? own_.get() : &plain_;
  }
  return readPacket(*stream, std::move(spare_));
}

void Link::recycle(std::vector<uint8_t> data) {
  // Kept up to a block with its head; a rare larger packet is not worth holding on to.
  constexpr size_t kKeptBytes = size_t{1} << 17;
  if (data.capacity() <= kKeptBytes) spare_ = std::move(data);
}

void Link::shutdown() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void Link::finish() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) return;
  closed_ = true;
  own_.reset();
  ::close(fd_);
}

}  // namespace qar::testbed
