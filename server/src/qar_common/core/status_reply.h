#pragma once

// The status form of master replies, and how a caller tells it from the data form.
//
// A new-style reply of version 0 is a status reply: message id u32, then a QarStatus byte (a byte of
// kStatusCount or more reads as kStatusCount). A legacy reply that may carry either outcome is a
// status reply when its header's length is below 6; every legacy data reply is longer.
//
// Stateless functions; any thread. They throw IncorrectDeserializationException on packets too
// short to hold what they look at.

#include <cstdint>

#include "qar_common/core/message.h"
#include "qar_common/core/network_packet.h"

namespace qar {

// The declaration of a status reply of one message type: `StatusReply<"matocl", "access", 405>`.
template <MessageName Namespace, MessageName Name, uint32_t Type>
using StatusReply = MessageVersion<Namespace, Name, Type, 0, uint32_t /*messageId*/, QarStatus /*status*/>;

// The version that a status reply carries.
constexpr uint32_t kStatusPacketVersion = 0;

// The largest data length of a legacy status reply (message id and status byte).
constexpr uint32_t kMaxLegacyStatusReplyLength = 5;

// The packet version of a new-style packet: the u32 after the header. A legacy packet has none and
// gives 0.
uint32_t packetVersion(const NetworkPacket& packet);

// Whether a reply is in its status form: version 0 for a new-style packet, a data length below 6
// for a legacy one. The caller then reads it with the message's status reader, which still checks
// the exact length.
bool isStatusReply(const NetworkPacket& packet);

}  // namespace qar
