#pragma once

// Master messages that keep the client's picture of the namespace and of its open files in step
// with other sessions: subscriptions to metadata changes, the master's change notifications, the
// client's own change broadcasts, the periodic reports of the inodes held open, and the master's
// answers to them.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException.

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/sharing_info.h"
#include "qar_common/core/status_reply.h"

namespace qar {

// Bits of the u16 event mask shared by subscriptions, notifications and broadcasts; bits 7..15
// are 0 in everything the client sends.
struct MetadataChangeEvents {
  static constexpr uint16_t kCreate = 0x0001;
  static constexpr uint16_t kDelete = 0x0002;
  static constexpr uint16_t kPermChange = 0x0004;
  static constexpr uint16_t kLengthChange = 0x0008;
  static constexpr uint16_t kMoveFrom = 0x0010;
  static constexpr uint16_t kMoveTo = 0x0020;
  static constexpr uint16_t kMetafileChange = 0x0040;
};

// An open inode with the sharing restrictions it is held under: 12 bytes on the wire.
struct InodeWithSharing {
  uint32_t inode = 0;
  SharingInfo sharing;

  QAR_SERIALIZABLE_FIELDS(inode, sharing)
  bool operator==(const InodeWithSharing&) const = default;
};

// An inode and a status: 5 bytes on the wire; a status byte of kStatusCount or more reads as
// kStatusCount.
struct InodeWithStatus {
  uint32_t inode = 0;
  QarStatus status = QarStatus::kOk;

  QAR_SERIALIZABLE_FIELDS(inode, status)
  bool operator==(const InodeWithStatus&) const = default;
};

// One change notification, whatever version carried it: the fields a version does not carry stay
// empty or 0. Bit 0 of notificationFlags asks the metadata service to keep its cached entries.
struct MetadataChangeNotification {
  uint32_t inode = 0;
  std::string dir_path;
  std::string changed_path;
  uint16_t events = 0;
  uint32_t notificationFlags = 0;

  bool operator==(const MetadataChangeNotification&) const = default;
};

namespace cltoma {

struct metadataChangeSubscribe : MessageVersion<"cltoma", "metadataChangeSubscribe", 4554, 0,
                                                uint32_t /*messageId*/, uint32_t /*inode*/, uint16_t /*events*/,
                                                uint16_t /*flags*/> {
  struct flags {
    // Set in every subscription the client makes.
    static constexpr uint16_t kAlwaysSet = 0x0001 | 0x0008;
    // Send the full path of the changed file as well.
    static constexpr uint16_t kShowPath = 0x0002;
    // Notify also the changes this client made itself.
    static constexpr uint16_t kGetMine = 0x0004;
  };
};

using metadataChangeUnsubscribe = MessageVersion<"cltoma", "metadataChangeUnsubscribe", 4556, 0,
                                                 uint32_t /*messageId*/, uint32_t /*inode*/>;

// No message id and no reply.
using broadcastMetadataChange = MessageVersion<"cltoma", "broadcastMetadataChange", 4559, 0, uint32_t /*inode*/,
                                               uint16_t /*events*/>;

// Periodic: the inodes this client holds open, to the end of the packet (legacy, no count).
using reservedInodes = MessageVersion<"cltoma", "reservedInodes", 499, 0, PrammVector<uint32_t> /*inodes*/>;

// Periodic: the same report with each inode's sharing restrictions.
using reservedInodesWithSharing = MessageVersion<"cltoma", "reservedInodesWithSharing", 4499, 0,
                                                 std::vector<InodeWithSharing> /*inodes*/>;

}  // namespace cltoma

namespace matocl {

using metadataChangeSubscribe = StatusReply<"matocl", "metadataChangeSubscribe", 4555>;

using metadataChangeUnsubscribe = StatusReply<"matocl", "metadataChangeUnsubscribe", 4557>;

// Pushed: one notification, in one of four versions, each read to its last byte. The changed entry's
// path comes first (from version 1), the directory's after it (from version 2).
struct metadataChanged
    : Message<MessageVersion<"matocl", "metadataChanged", 4558, 0, uint32_t /*inode*/, uint16_t /*events*/>,
              MessageVersion<"matocl", "metadataChanged", 4558, 1, uint32_t /*inode*/,
                             std::string /*changed_path*/, uint16_t /*events*/>,
              MessageVersion<"matocl", "metadataChanged", 4558, 2, uint32_t /*inode*/,
                             std::string /*changed_path*/, std::string /*dir_path*/, uint16_t /*events*/>,
              MessageVersion<"matocl", "metadataChanged", 4558, 3, uint32_t /*inode*/,
                             std::string /*changed_path*/, std::string /*dir_path*/, uint16_t /*events*/,
                             uint32_t /*notificationFlags*/>> {
  static constexpr uint32_t kNewestVersion = 3;

  // Reads a notification of any of the four versions; a packet of another type or version is
  // refused (the version's message names the version received), never turned into an empty
  // notification.
  static MetadataChangeNotification deserializeAnyVersion(const NetworkPacket& packet);
};

// Pushed: a file's length changed. Only the inode is used.
using fileLengthChanged = MessageVersion<"matocl", "fileLengthChanged", 4551, 0, uint32_t /*inode*/,
                                         uint64_t /*length*/>;

// Pushed: inodes of the client's report that the master did not take as reported, with the reason.
using reservedInodesErrors = MessageVersion<"matocl", "reservedInodesErrors", 4496, 0,
                                            std::vector<InodeWithStatus> /*errors*/>;

}  // namespace matocl

}  // namespace qar
