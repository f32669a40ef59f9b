/*
 * Rewrites the message id inside a finished packet, leaving its size and other bytes alone. The
 * header's type gives the id's place, and checkAndSetMsgId compares the old id before handing over
 * to setMsgId.
 */
#include "qar_common/core/network_packet.h"

#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.NetworkPacket"});

}  // namespace

void NetworkPacket::throwUnexpectedEndOfBuffer() {
  serialization_detail::throwUnexpectedEndOfBuffer();
}

void NetworkPacket::setMsgId(uint32_t id) {
  PacketHeader header;
  deserialize(bytes_, header);
  const uint32_t offset = PacketHeader::dataOffset(header.type);
  // Must come before the subtraction below: the sizes are unsigned, so 10 - 12 would wrap to a
  // huge number and pass the next check.
  if (bytes_.size() < offset) {
    throwUnexpectedEndOfBuffer();
  }
  if (bytes_.size() - offset < 4) {
    throw IncorrectDeserializationException("packet does not contain a message ID");
  }
  uint8_t* destination = bytes_.data() + offset;
  serialize(&destination, id);
}

void NetworkPacket::checkAndSetMsgId(uint32_t expected, uint32_t id) {
  uint32_t current;
  deserializeData(current);
  if (current != expected) {
    throw IncorrectDeserializationException("expected packet ID " + std::to_string(expected) +
                                            " when setting packet message ID, got " + std::to_string(current));
  }
  setMsgId(id);
}

}  // namespace qar
