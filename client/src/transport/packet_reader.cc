/*
 * Reads a byte stream from a socket and cuts it into packets, each an 8-byte header whose last
 * four bytes give the body length, followed by the body. readData() makes one read and queues the
 * packets it completes, pickPacket() takes the oldest, and receivePacketNow() repeats both until a
 * deadline. Between calls, expectedSize_ is the header size or the full size of the packet under
 * way.
 */
#include "transport/packet_reader.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "qar_common/core/massert.h"
#include "qar_common/core/timeout.h"
#include "transport/transport_exceptions.h"

namespace qar {

namespace {

constexpr uint32_t kHeaderSize = 8;

uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

PacketReader::PacketReader(Socket& socket, PacketReaderMode mode)
    : socket_(socket), buffer_(kInitialBufferSize), mode_(mode) {}

void PacketReader::Buffer::resize(uint32_t size) {
  void* grown = std::realloc(storage_.get(), size);
  // The old block is still valid and owned here; it is released only after success, when realloc
  // has already disposed of it.
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  (void)storage_.release();
  storage_.reset(static_cast<uint8_t*>(grown));
  size_ = size;
}

uint32_t PacketReader::readData() {
  if (bufferDataLength_ >= kHeaderSize && expectedSize_ == kHeaderSize) {
    // A refused header is still waiting at the front: refuse it again rather than reading on.
    cutPackets();
  }
  if (expectedSize_ > buffer_.size()) {
    buffer_.resize(expectedSize_);
  } else if (buffer_.size() > kShrinkThreshold && expectedSize_ < kShrinkThreshold) {
    // Loses nothing: the buffered bytes belong to one unfinished packet and are fewer than
    // expectedSize_.
    buffer_.resize(kShrinkThreshold);
  }

  // Without read-ahead a read stops at the end of the header or packet: for a 100-byte body, at
  // most 8 bytes, then 100.
  uint32_t room = mode_ == PacketReaderMode::kReadAhead ? buffer_.size() - bufferDataLength_
                                                        : expectedSize_ - bufferDataLength_;
  uint32_t received;
  try {
    received = socket_.read(buffer_.data() + bufferDataLength_, room);
  } catch (const Exception& e) {
    throw PacketReaderException("failed to read data into packet", e);
  }
  massert(received <= room);
  lastReadFilledRoom_ = received == room;
  bufferDataLength_ += received;
  massert(bufferDataLength_ <= buffer_.size());
  cutPackets();
  return received;
}

void PacketReader::cutPackets() {
  uint8_t* data = buffer_.data();
  uint32_t position = 0;
  while (bufferDataLength_ - position >= kHeaderSize) {
    if (expectedSize_ == kHeaderSize) {
      // Added in 64 bits, as a length of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits and pass the
      // limit.
      uint64_t declared = uint64_t(readBigEndian32(data + position + 4)) + kHeaderSize;
      if (declared > kMaxPacketSize) {
        // Keep the header at the front so that every later step refuses the stream too.
        if (position > 0) {
          std::memmove(data, data + position, bufferDataLength_ - position);
          bufferDataLength_ -= position;
        }
        throw PacketReaderException("packet of " + std::to_string(declared) +
                                    " bytes exceeds the limit of " + std::to_string(kMaxPacketSize) +
                                    " bytes");
      }
      expectedSize_ = static_cast<uint32_t>(declared);
    }
    // expectedSize_ is kept, so the next read can size the buffer for the whole packet.
    if (bufferDataLength_ - position < expectedSize_) {
      break;
    }
    receivedPackets_.emplace_back(std::vector<uint8_t>(data + position, data + position + expectedSize_));
    position += expectedSize_;
    expectedSize_ = kHeaderSize;
  }
  if (position > 0) {
    uint32_t left = bufferDataLength_ - position;
    if (left > 0) {
      std::memmove(data, data + position, left);
    }
    bufferDataLength_ = left;
  }
}

NetworkPacket PacketReader::pickPacket() {
  massert(isPacketComplete());
  NetworkPacket packet = std::move(receivedPackets_.front());
  receivedPackets_.pop_front();
  return packet;
}

NetworkPacket PacketReader::receivePacketNow(std::chrono::microseconds timeout) {
  Timeout deadline(timeout);
  while (true) {
    if (isPacketComplete()) {
      return pickPacket();
    }
    // The deadline covers the whole call, so bytes trickling in do not extend it. A packet already
    // queued is returned even with a time-out of 0.
    auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remainingTime());
    if (remaining.count() <= 0) {
      throw TimeoutException("timeout when receiving packet");
    }
    if (socket_.waitForDataToRead(remaining)) {
      readData();
    }
  }
}

}  // namespace qar
