/*
 * Tells status replies from data replies by the header's type, then by data length for legacy
 * packets or version otherwise.
 */
#include "qar_common/core/status_reply.h"

namespace qar {

uint32_t packetVersion(const NetworkPacket& packet) {
  PacketHeader header;
  deserialize(packet.data(), packet.size(), header);
  if (header.type <= PacketHeader::kMaxOldPacketType) {
    return 0;
  }
  uint32_t version = 0;
  // The header read has already thrown on anything shorter than a header, so this subtraction
  // cannot wrap.
  deserialize(packet.data() + PacketHeader::kSize, packet.size() - PacketHeader::kSize, version);
  return version;
}

bool isStatusReply(const NetworkPacket& packet) {
  PacketHeader header;
  deserialize(packet.data(), packet.size(), header);
  if (header.type <= PacketHeader::kMaxOldPacketType) {
    return header.length <= kMaxLegacyStatusReplyLength;
  }
  return packetVersion(packet) == kStatusPacketVersion;
}

}  // namespace qar
