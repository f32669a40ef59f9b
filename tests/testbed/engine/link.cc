#include "testbed/engine/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qar::testbed {

namespace {

// Bytes one batch reads at most: many small requests, or a larger one whole.
constexpr size_t kBatchBytes = size_t{64} << 10;

uint32_t u32At(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void appendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void appendPacket(std::vector<uint8_t>& out, const TestbedPacket& packet) {
  appendU32(out, packet.type);
  appendU32(out, static_cast<uint32_t>(packet.data.size()));
  out.insert(out.end(), packet.data.begin(), packet.data.end());
}

}  // namespace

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
  // Behind whatever replies are queued, in the same write.
  appendPacket(queued_, packet);
  return writeQueuedLocked();
}

void Link::queue(const TestbedPacket& packet) {
  if (silent_ || (serverSilent_ && *serverSilent_)) return;
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) return;
  appendPacket(queued_, packet);
  // A stream of the link's own frames each write (a TLS record per packet, as a client reading
  // packet by packet expects), and its requests come one at a time anyway.
  if (own_) writeQueuedLocked();
}

bool Link::flush() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (queued_.empty()) return true;
  if (closed_) {
    queued_.clear();
    return false;
  }
  return writeQueuedLocked();
}

bool Link::writeQueuedLocked() {
  PacketStream& stream = own_ ? *own_ : plain_;
  // Timed before the write: once the bytes are out, the peer may already move the clock on.
  const Clock::TimePoint sentAt = clock_.now();
  bool sent = true;
  try {
    stream.writeAll(queued_.data(), queued_.size());
    lastSent_ = sentAt;
  } catch (const StreamClosedError&) {
    ::shutdown(fd_, SHUT_RDWR);
    sent = false;
  }
  queued_.clear();
  return sent;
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

void Link::receiveBatch(std::vector<TestbedPacket>& batch, const std::function<bool(uint32_t type)>& endsBatch,
                        bool mayTakeOver) {
  if (hasOwnStream() || plain_.buffered() > 0) {
    batch.push_back(receive());
    return;
  }
  if (!mayTakeOver || carried_ > 0) {
    receiveAvailable(batch, endsBatch);
    return;
  }
  // Looked at before it is taken, so that no byte beyond the batch's last packet leaves the
  // socket: the stream a request switches to reads the rest from the descriptor itself.
  if (inbox_.empty()) inbox_.resize(kBatchBytes);
  ssize_t n;
  do {
    n = ::recv(fd_, inbox_.data(), inbox_.size(), MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n == 0) throw StreamClosedError("connection closed by peer");
  if (n < 0) throw StreamClosedError(std::string("recv failed: ") + std::strerror(errno));
  const size_t seen = static_cast<size_t>(n);
  size_t end = 0;
  size_t whole = 0;
  while (end + TestbedPacket::kHeaderSize <= seen) {
    const uint32_t type = u32At(inbox_.data() + end);
    const uint32_t length = u32At(inbox_.data() + end + 4);
    if (length > kTestbedMaxPacketData || end + TestbedPacket::kHeaderSize + length > seen) break;
    end += TestbedPacket::kHeaderSize + length;
    ++whole;
    if (endsBatch(type)) break;
  }
  if (whole == 0) {
    // Waits for the rest of it (or reports its oversized header) as a single packet would.
    batch.push_back(receive());
    return;
  }
  size_t taken = 0;
  while (taken < end) {
    // The bytes were seen on the socket already, so this does not wait.
    n = ::recv(fd_, inbox_.data() + taken, end - taken, MSG_WAITALL);
    if (n == 0) throw StreamClosedError("connection closed by peer");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StreamClosedError(std::string("recv failed: ") + std::strerror(errno));
    }
    taken += static_cast<size_t>(n);
  }
  for (size_t at = 0; at < end;) {
    const uint32_t type = u32At(inbox_.data() + at);
    const uint32_t length = u32At(inbox_.data() + at + 4);
    const uint8_t* data = inbox_.data() + at + TestbedPacket::kHeaderSize;
    batch.emplace_back(type, std::vector<uint8_t>(data, data + length));
    at += TestbedPacket::kHeaderSize + length;
  }
}

void Link::receiveAvailable(std::vector<TestbedPacket>& batch,
                            const std::function<bool(uint32_t type)>& endsBatch) {
  if (inbox_.size() < kBatchBytes) inbox_.resize(kBatchBytes);
  while (true) {
    // Whole packets kept from a batch that ended early are served first: the client may have sent
    // them all at once and now waits for their replies, sending nothing more.
    size_t at = 0;
    while (at + TestbedPacket::kHeaderSize <= carried_) {
      const uint32_t type = u32At(inbox_.data() + at);
      const uint32_t length = u32At(inbox_.data() + at + 4);
      if (length > kTestbedMaxPacketData || at + TestbedPacket::kHeaderSize + length > carried_) break;
      const uint8_t* data = inbox_.data() + at + TestbedPacket::kHeaderSize;
      batch.emplace_back(type, std::vector<uint8_t>(data, data + length));
      at += TestbedPacket::kHeaderSize + length;
      if (endsBatch(type)) break;
    }
    if (at > 0) {
      carried_ -= at;
      if (carried_ > 0) std::memmove(inbox_.data(), inbox_.data() + at, carried_);
      return;
    }
    // No whole packet is held: what is held is the start of one, which the inbox must have room for.
    size_t needed = TestbedPacket::kHeaderSize;
    if (carried_ >= TestbedPacket::kHeaderSize) {
      const uint32_t type = u32At(inbox_.data());
      const uint32_t length = u32At(inbox_.data() + 4);
      if (length > kTestbedMaxPacketData) {
        throw WireFormatError("packet type " + std::to_string(type) + " declares " + std::to_string(length) +
                              " data bytes, more than accepted");
      }
      needed = TestbedPacket::kHeaderSize + length;
    }
    // A packet larger than the inbox is read into a larger one. As the held packet is not whole,
    // the room left is never empty: a receive into none would look like the peer's close.
    if (needed > inbox_.size()) inbox_.resize(needed);
    ssize_t n;
    do {
      n = ::recv(fd_, inbox_.data() + carried_, inbox_.size() - carried_, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) throw StreamClosedError("connection closed by peer");
    if (n < 0) throw StreamClosedError(std::string("recv failed: ") + std::strerror(errno));
    receives_.fetch_add(1);
    carried_ += static_cast<size_t>(n);
  }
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

void Link::shutdownReading() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!closed_) ::shutdown(fd_, SHUT_RD);
}

void Link::finish() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (closed_) return;
  closed_ = true;
  own_.reset();
  ::close(fd_);
}

}  // namespace qar::testbed
