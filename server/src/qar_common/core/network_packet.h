#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qar_common/core/packet_header.h"
#include "qar_common/core/serialization.h"
#include "qar_common/core/stats_countable.h"

namespace qar {

// One whole packet, header included, as the bytes it owns. Built by the request writers (make,
// or a message declaration's build) or framed from received bytes by the transport, then moved
// through queues and read. Every live packet counts in "objects.NetworkPacket".
//
// A packet is used by one thread at a time and passed on by moves. The message-id accessors and
// deserializeData throw IncorrectDeserializationException on packets too short for what they read;
// make stops the program for a type outside the new-style range (a programming error).
class NetworkPacket : public StatsCountable<NetworkPacket> {
 public:
  static std::string className() { return "NetworkPacket"; }

  NetworkPacket() = default;
  // Takes the bytes over whole; they should hold 8 + length bytes as the header says.
  explicit NetworkPacket(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  NetworkPacket(const NetworkPacket&) = default;
  NetworkPacket(NetworkPacket&&) noexcept = default;
  NetworkPacket& operator=(const NetworkPacket&) = default;
  NetworkPacket& operator=(NetworkPacket&&) noexcept = default;

  // A new-style packet of the given type (1001..20000) and version carrying the fields.
  template <class... T>
  static NetworkPacket make(uint32_t type, uint32_t version, const T&... fields) {
    NetworkPacket packet;
    massert(type >= PacketHeader::kMinQarPacketType && type <= PacketHeader::kMaxQarPacketType);
    const PacketHeader header(type, 4 + (0u + ... + serializedSize(fields)));
    serialize(packet.bytes_, header, version, fields...);
    return packet;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  // Reads the leading data fields (after the version of a new-style packet) without requiring that
  // they are all the packet holds; the u32 instance reads a request's or a reply's message id.
  template <class... T>
  void deserializeData(T&... fields) const {
    PacketHeader header;
    deserialize(bytes_, header);
    const uint32_t offset = PacketHeader::dataOffset(header.type);
    if (bytes_.size() < offset) {
      throwUnexpectedEndOfBuffer();
    }
    deserialize(bytes_.data() + offset, bytes_.size() - offset, fields...);
  }

  // Overwrites the message id, which is the first data field.
  void setMsgId(uint32_t id);

  // Overwrites the message id after checking that it still holds `expected` (the placeholder on
  // the first attempt, the previous attempt's id on later ones).
  void checkAndSetMsgId(uint32_t expected, uint32_t id);

 private:
  [[noreturn]] static void throwUnexpectedEndOfBuffer();

  std::vector<uint8_t> bytes_;
};

}  // namespace qar
