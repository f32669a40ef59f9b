#include "qar_common/core/master_messages_bandwidth.h"

#include "qar_common/core/status_reply.h"

namespace qar {

namespace matocl {

QosClientConfiguration iolimitsConfig::deserializeAnyVersion(const NetworkPacket& packet) {
  QosClientConfiguration configuration;
  if (packetVersion(packet) != kVersion) {
    PacketHeader header;
    ::qar::deserialize(packet.data(), packet.size(), header);
    if (header.type != kType) {
      deserialize(packet, configuration);  // refuses the type with the reader's own message
    }
    return configuration;
  }
  deserialize(packet, configuration);
  return configuration;
}

}  // namespace matocl

}  // namespace qar
