#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace qar {

// A server or protocol version: 16-bit major, 8-bit minor, 8-bit micro, ordered by major, then
// minor, then micro. A plain value; any thread.
class QarVersion {
 public:
  constexpr QarVersion() = default;
  constexpr QarVersion(std::uint16_t majorVersion, std::uint8_t minorVersion,
                       std::uint8_t microVersion)
      : major_(majorVersion), minor_(minorVersion), micro_(microVersion) {}

  // The 32-bit form used wherever a version travels or is stored as one number (the chunkserver
  // statistics, the client-version extended attribute): major << 16 | minor << 8 | micro, so the
  // numeric order of the form is the order of the versions.
  static constexpr QarVersion fromUint32(std::uint32_t value) {
    return QarVersion(static_cast<std::uint16_t>(value >> 16),
                      static_cast<std::uint8_t>((value >> 8) & 0xFF),
                      static_cast<std::uint8_t>(value & 0xFF));
  }
  constexpr std::uint32_t toUint32() const {
    return (static_cast<std::uint32_t>(major_) << 16) | (static_cast<std::uint32_t>(minor_) << 8) |
           static_cast<std::uint32_t>(micro_);
  }

  // Not named major()/minor(): glibc's <sys/sysmacros.h> defines macros of those names.
  constexpr std::uint16_t majorVersion() const { return major_; }
  constexpr std::uint8_t minorVersion() const { return minor_; }
  constexpr std::uint8_t microVersion() const { return micro_; }

  // "<major>.<minor>.<micro>" in decimal.
  std::string toString() const;

  // Member order is the comparison order.
  constexpr auto operator<=>(const QarVersion&) const = default;
  constexpr bool operator==(const QarVersion&) const = default;

 private:
  std::uint16_t major_ = 0;
  std::uint8_t minor_ = 0;
  std::uint8_t micro_ = 0;
};

// The protocol version this client implements.
inline constexpr QarVersion kImplementedProtocolVersion(5, 13, 1);
// The oldest master the client works with, and the first master version of each feature: a feature
// is used when the master's version is at least its threshold.
inline constexpr QarVersion kFirstSupportedMasterVersion(2, 9, 10);
inline constexpr QarVersion kFirstMasterVersionWithNewAclProtocol(2, 9, 11);
inline constexpr QarVersion kFirstVersionWithGSSAPI(2, 9, 24);
inline constexpr QarVersion kFirstVersionWithCanRemoveNodeRequests(2, 10, 1);
inline constexpr QarVersion kFirstVersionWithMetadataChangeNotifications(2, 10, 2);
inline constexpr QarVersion kFirstVersionWithToolsProtocol(2, 10, 3);
inline constexpr QarVersion kFirstVersionWithQarHa(2, 11, 0);
inline constexpr QarVersion kFirstVersionWithSynchronousRelease(2, 11, 3);
inline constexpr QarVersion kFirstVersionWithWindowsSharing(2, 12, 1);
inline constexpr QarVersion kFirstVersionWithFileLocking(2, 13, 0);
inline constexpr QarVersion kFirstVersionWithRegistrationFlags(2, 14, 1);
inline constexpr QarVersion kFirstVersionWithBroadcastMetadataChange(2, 14, 4);
inline constexpr QarVersion kFirstVersionWithCaseInsensitiveLookups(2, 14, 5);
inline constexpr QarVersion kFirstVersionWithSubtreeSpecialIds(2, 15, 0);
inline constexpr QarVersion kFirstVersionWithMandatoryFileLocking(2, 15, 1);
inline constexpr QarVersion kFirstVersionWithNotificationByPath(2, 15, 4);
inline constexpr QarVersion kFirstVersionWithUnlinkWithParentAttributes(5, 0, 1);
inline constexpr QarVersion kFirstVersionWithProjectQuotas(5, 1, 0);
inline constexpr QarVersion kFirstVersionWithGetPermissions(5, 4, 4);
inline constexpr QarVersion kFirstVersionWithRenameWithParentAttributes(5, 4, 6);
inline constexpr QarVersion kFirstVersionWithMtimeUpdateMode(5, 4, 9);
inline constexpr QarVersion kFirstVersionWithFollowSymlinksSessionFlags(5, 11, 0);
inline constexpr QarVersion kFirstVersionWithSessionRefresh(5, 11, 1);
inline constexpr QarVersion kFirstVersionWithQosPoolsPerLabel(5, 13, 0);
inline constexpr QarVersion kFirstVersionWithReservedInodesErrors(5, 13, 1);
// The version the master's chunkserver list gives a chunkserver that is not connected.
inline constexpr QarVersion kDisconnectedChunkserverVersion(256, 0, 0);

}  // namespace qar
