#include "transport/packet_writer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "qar_common/core/massert.h"
#include "qar_common/core/timeout.h"

namespace qar {

namespace {

// A packet queued for writing; the writer is its only owner.
class WritableNetworkPacket : public Writable {
 public:
  explicit WritableNetworkPacket(NetworkPacket packet) : packet_(std::move(packet)) {}
  const uint8_t* data() const override { return packet_.data(); }
  uint32_t size() const override { return static_cast<uint32_t>(packet_.size()); }

 private:
  NetworkPacket packet_;
};

}  // namespace

PacketWriter::PacketWriter(Socket& socket) : socket_(socket) {
  gather_.reserve(kMaxBuffersPerWrite);
}

void PacketWriter::sendData(std::shared_ptr<const Writable> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  outgoing_.push_back(std::move(data));
}

void PacketWriter::sendPacket(NetworkPacket packet) {
  sendData(std::make_shared<const WritableNetworkPacket>(std::move(packet)));
}

bool PacketWriter::hasPendingData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !outgoing_.empty();
}

bool PacketWriter::wantsWrite() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !outgoing_.empty() && !callerWriting_ && !held_;
}

bool PacketWriter::sendPacketFromCaller(NetworkPacket packet) {
  auto item = std::make_shared<const WritableNetworkPacket>(std::move(packet));
  std::unique_lock<std::mutex> lock(mutex_);
  if (!outgoing_.empty() || callerWriting_ || held_) {
    outgoing_.push_back(std::move(item));
    // A caller writing now takes this packet along before it lets go of the socket, and so does
    // the holder when it lets go of its hold.
    return !callerWriting_ && !held_;
  }
  callerWriting_ = true;
  lock.unlock();
  uint32_t written = 0;
  try {
    written = socket_.write(item->data(), item->size());
  } catch (...) {
    lock.lock();
    callerWriting_ = false;
    throw;
  }
  lock.lock();
  if (written < item->size()) {
    // Ahead of whatever was queued meanwhile: those bytes go after this packet's.
    outgoing_.push_front(std::move(item));
    offset_ = written;
    callerWriting_ = false;
    return true;
  }
  return writeQueuedAsCallerLocked(lock);
}

void PacketWriter::holdCallerWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

bool PacketWriter::releaseCallerWrites() {
  std::unique_lock<std::mutex> lock(mutex_);
  held_ = false;
  if (outgoing_.empty() || callerWriting_ || threadWriting_) {
    // A caller writing now takes the queue along; so does the writing thread, which asks again
    // whether to write before it waits.
    return false;
  }
  callerWriting_ = true;
  return writeQueuedAsCallerLocked(lock);
}

bool PacketWriter::writeQueuedAsCallerLocked(std::unique_lock<std::mutex>& lock) {
  // Packets other callers queued meanwhile go out from here too, gathered, instead of each costing
  // the writing thread a wake-up. A few rounds at most: this caller has a reply to wait for.
  for (int round = 0; round < kCallerWriteRounds && !outgoing_.empty(); ++round) {
    gatherLocked(callerGather_);
    lock.unlock();
    uint32_t written = 0;
    try {
      written = socket_.writev(callerGather_);
    } catch (const std::exception&) {
      // The writing thread meets the failure on the rest.
      lock.lock();
      break;
    }
    lock.lock();
    const bool whole = written == totalSize(callerGather_);
    consumeLocked(written);
    if (!whole) {
      break;
    }
  }
  callerWriting_ = false;
  return !outgoing_.empty();
}

void PacketWriter::gatherLocked(std::vector<Socket::OutgoingData>& gather) const {
  gather.clear();
  const size_t count = std::min(outgoing_.size(), kMaxBuffersPerWrite);
  for (size_t i = 0; i < count; ++i) {
    const Writable& item = *outgoing_[i];
    gather.push_back({item.data(), item.size()});
  }
  gather.front().data += offset_;
  gather.front().size -= offset_;
}

uint64_t PacketWriter::totalSize(const std::vector<Socket::OutgoingData>& gather) {
  uint64_t total = 0;
  for (const Socket::OutgoingData& piece : gather) total += piece.size;
  return total;
}

void PacketWriter::consumeLocked(uint64_t written) {
  uint64_t done = uint64_t(offset_) + written;
  while (!outgoing_.empty() && done >= outgoing_.front()->size()) {
    done -= outgoing_.front()->size();
    outgoing_.pop_front();
  }
  offset_ = static_cast<uint32_t>(done);
  if (outgoing_.empty()) {
    massert(offset_ == 0);
  }
}

void PacketWriter::writeData() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (callerWriting_) {
    // The caller leaves what it could not write queued and wakes the writing thread for it.
    return;
  }
  if (held_) {
    // The holder writes the queue in one go when it lets go: a step now would send the requests
    // queued so far on their own, and the rest in a write after it.
    return;
  }
  if (outgoing_.empty()) {
    // A caller letting go of its hold wrote the queue since this thread saw it wanting a write.
    return;
  }
  massert(offset_ < outgoing_.front()->size());

  uint32_t written = 0;
  threadWriting_ = true;
  try {
    if (outgoing_.size() == 1) {
      const Writable& item = *outgoing_.front();
      const uint8_t* from = item.data() + offset_;
      uint32_t length = item.size() - offset_;
      lock.unlock();
      written = socket_.write(from, length);
    } else {
      gatherLocked(gather_);
      lock.unlock();
      written = socket_.writev(gather_);
    }
  } catch (...) {
    lock.lock();
    threadWriting_ = false;
    throw;
  }
  // A caller removes items only while it writes (callerWriting_), never while threadWriting_ is
  // set, so the ranges handed to the socket stayed valid while unlocked.
  lock.lock();
  threadWriting_ = false;
  consumeLocked(written);
}

void PacketWriter::sendPacketNow(NetworkPacket packet, std::chrono::microseconds timeout) {
  Timeout deadline(timeout);
  sendPacket(std::move(packet));
  writeData();
  while (true) {
    if (!hasPendingData()) {
      return;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remainingTime());
    if (remaining.count() <= 0) {
      throw TimeoutException("timeout when sending packet");
    }
    if (socket_.waitToWriteData(remaining)) {
      writeData();
    }
  }
}

}  // namespace qar
