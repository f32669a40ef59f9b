#pragma once

#include <cstdint>

namespace qar {

// The 8 bytes in front of every packet: its type and the number of data bytes that follow the
// header (the header's own bytes are not counted). Both travel as big-endian u32.
//
// Types up to kMaxOldPacketType are legacy packets whose fields start right after the header;
// every higher type is a new-style packet that carries a u32 packet version first. A plain value:
// any thread, nothing throws.
struct PacketHeader {
  // The only test that tells the two conventions apart is "type above kMaxOldPacketType", so a
  // received type above kMaxQarPacketType still reads as new-style. Only the writer of new-style
  // packets refuses types outside kMinQarPacketType..kMaxQarPacketType.
  static constexpr uint32_t kMaxOldPacketType = 1000;
  static constexpr uint32_t kMinQarPacketType = 1001;
  static constexpr uint32_t kMaxQarPacketType = 20000;

  static constexpr uint32_t kSize = 8;

  PacketHeader() = default;
  constexpr PacketHeader(uint32_t packetType, uint32_t dataLength) : type(packetType), length(dataLength) {}

  // Where the data fields start, and so where a request's message id lives.
  static constexpr uint32_t dataOffset(uint32_t packetType) {
    return packetType > kMaxOldPacketType ? kSize + 4 : kSize;
  }

  bool operator==(const PacketHeader&) const = default;

  uint32_t type = 0;
  uint32_t length = 0;
};

// What a request builder writes into the message-id field. The master session replaces it with a
// fresh id before each attempt to send (NetworkPacket::checkAndSetMsgId); the master client exposes
// it as MasterClient::kMessageIdPlaceholder. It lives here so that the wire layer and the fake
// servers can name it without depending on the master client.
constexpr uint32_t kMessageIdPlaceholder = 0xdead70ad;

}  // namespace qar
