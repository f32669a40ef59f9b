#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "transport/socket.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/serialization.h"
#include "transport/transport_exceptions.h"

namespace qar {

// How far one read step may read.
enum class PacketReaderMode : uint8_t {
  // Never read past the end of the packet being assembled, so that the socket can be handed to another
  // protocol after a packet without losing bytes.
  kUntilPacketEnd = 0,
  // Read as much as the buffer has room for; one read may bring several packets.
  kReadAhead = 1,
};

// Cuts the bytes of a socket into whole packets (8-byte header plus the length it announces), in
// non-blocking steps or synchronously with a time-out.
//
// Owns its buffer and the complete packets not yet picked; the socket is not owned and must outlive it.
// No lock: one thread at a time. readData throws PacketReaderException; receivePacketNow also
// TimeoutException and the socket's failures while waiting.
class PacketReader {
 public:
  static constexpr uint32_t kInitialBufferSize = 8192;
  static constexpr uint32_t kShrinkThreshold = 16 * 1024 * 1024;
  // The largest packet, header included, that any reader of the wire layer accepts.
  static constexpr uint32_t kMaxPacketSize = kMaxDeserializedBytesCount;

  PacketReader(Socket& socket, PacketReaderMode mode);
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // One non-blocking read step; complete packets are queued. Returns the number of bytes taken from
  // the socket (0 when it had nothing now).
  uint32_t readData();
  bool isPacketComplete() const { return !receivedPackets_.empty(); }
  // Whether the last read step took as many bytes as it had room for, so that the socket may hold
  // more.
  bool lastReadFilledRoom() const { return lastReadFilledRoom_; }
  // Removes and returns the oldest complete packet; requires isPacketComplete().
  NetworkPacket pickPacket();
  // The oldest complete packet, left in place; requires isPacketComplete().
  const NetworkPacket& frontPacket() const { return receivedPackets_.front(); }
  // Waits at most `timeout` for one whole packet.
  NetworkPacket receivePacketNow(std::chrono::microseconds timeout);

  uint32_t bufferCapacity() const { return buffer_.size(); }

 private:
  // Growable storage whose content survives a resize (as far as it fits).
  class Buffer {
   public:
    explicit Buffer(uint32_t size) { resize(size); }
    uint8_t* data() const { return storage_.get(); }
    uint32_t size() const { return size_; }
    // Throws std::bad_alloc and keeps the old storage when the new one cannot be had.
    void resize(uint32_t size);

   private:
    struct FreeDeleter {
      void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> storage_;
    uint32_t size_ = 0;
  };

  void cutPackets();

  Socket& socket_;
  std::deque<NetworkPacket> receivedPackets_;
  Buffer buffer_;
  uint32_t bufferDataLength_ = 0;
  uint32_t expectedSize_ = 8;
  bool lastReadFilledRoom_ = false;
  const PacketReaderMode mode_;
};

}  // namespace qar
