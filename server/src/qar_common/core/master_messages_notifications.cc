#include "qar_common/core/master_messages_notifications.h"

#include "qar_common/core/exceptions.h"

namespace qar {

namespace matocl {

MetadataChangeNotification metadataChanged::deserializeAnyVersion(const NetworkPacket& packet) {
  MetadataChangeNotification n;
  switch (packetVersion(packet)) {
    case 0:
      deserialize(packet, n.inode, n.events);
      break;
    case 1:
      deserialize(packet, n.inode, n.changed_path, n.events);
      break;
    case 2:
      deserialize(packet, n.inode, n.changed_path, n.dir_path, n.events);
      break;
    case 3:
      deserialize(packet, n.inode, n.changed_path, n.dir_path, n.events, n.notificationFlags);
      break;
    default:
      // The newest reader names the received version in its refusal (and refuses a wrong type
      // first).
      deserialize(packet, n.inode, n.changed_path, n.dir_path, n.events, n.notificationFlags);
      throw IncorrectDeserializationException("unexpected version of matocl::metadataChanged");
  }
  return n;
}

}  // namespace matocl

}  // namespace qar
