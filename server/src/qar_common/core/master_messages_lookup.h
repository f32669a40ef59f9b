#pragma once

// Master messages: volume statistics and quotas, directory listings, access checks, path lookups,
// attribute changes, opens, releases and symbolic-link reads; and the records only they carry.
//
// Requests are written with kMessageIdPlaceholder as their message id, which the master session
// replaces. uid and gid are the caller's, from the per-thread operation record. A legacy reply that
// may carry either outcome is a status reply when isStatusReply() says so (status_reply.h); a
// new-style reply picks its reader by its packet version.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException, or QuotaOwnerTypeOutOfRangeException for an owner-type byte
// above 2.

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/pramm_vector.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/sharing_info.h"
#include "qar_common/core/status_reply.h"

namespace qar {

struct QuotaInformation;

// The answer to fsStats. The statfs answer uses the two spaces and the inode count; the third and
// fourth values are carried and not read.
struct QarVolumeStats {
  uint64_t totalSpace = 0;
  uint64_t availableSpace = 0;
  uint64_t thirdValue = 0;
  uint64_t fourthValue = 0;
  uint32_t inodeCount = 0;

  // Narrows the statistics to what a quota leaves: available space becomes the smaller of itself
  // and the quota's headroom (0 when usage is past the limit), total space becomes usage plus
  // available space. A quota without a size limit (0) changes nothing.
  void narrowByQuota(const QuotaInformation& quota);

  QAR_SERIALIZABLE_FIELDS(totalSpace, availableSpace, thirdValue, fourthValue, inodeCount)
  bool operator==(const QarVolumeStats&) const = default;
};

// Whose quota is asked for. This client asks for kGroup (with the mounted root's inode) and
// kProject (with the queried path's inode).
enum class QuotaOwnerType : uint8_t {
  kUser = 0,
  kGroup = 1,
  kProject = 2,
};
QAR_DECLARE_ENUM_READER(QuotaOwnerType, 3, QuotaOwnerTypeOutOfRangeException)

// One quota entry, 53 bytes on the wire. Only the size limit and the usage are read by the client.
struct QuotaInformation {
  QuotaOwnerType ownerType = QuotaOwnerType::kUser;
  uint32_t ownerId = 0;
  uint64_t firstValue = 0;
  uint64_t secondValue = 0;
  uint64_t thirdValue = 0;
  uint64_t fourthValue = 0;
  uint64_t sizeLimit = 0;  // bytes; 0 means no limit
  uint64_t sizeUsed = 0;   // bytes

  QAR_SERIALIZABLE_FIELDS(ownerType, ownerId, firstValue, secondValue, thirdValue, fourthValue, sizeLimit,
                          sizeUsed)
  bool operator==(const QuotaInformation&) const = default;
};

// The one entry that a getQuota reply must hold; any other count throws Exception (kIoError)
// "Expected exactly one QuotaInformation entry, but got <count>". The reply itself was well formed,
// so this is a failure of the operation, not a protocol error.
QuotaInformation takeSingleQuotaInformation(std::vector<QuotaInformation>&& entries);

// The rule by which the master clears the set-user-id and set-group-id bits on a change of
// attributes: seven values whose meaning is the master's. This client sends
// kClientSugidClearMode with every change it builds and range-tests the values it forwards.
enum class SugidClearMode : uint8_t {};
QAR_DECLARE_ENUM_READER(SugidClearMode, 7, SugidClearModeOutOfRangeException)
constexpr SugidClearMode kClientSugidClearMode = static_cast<SugidClearMode>(4);

namespace cltoma {

using fsStats = MessageVersion<"cltoma", "fsStats", 402, 0, uint32_t /*messageId*/>;

using getQuota = MessageVersion<"cltoma", "getQuota", 1541, 2, uint32_t /*messageId*/, uint32_t /*uid*/,
                                uint32_t /*gid*/, uint32_t /*inode*/, QuotaOwnerType /*ownerType*/>;

struct getDir : MessageVersion<"cltoma", "getDir", 428, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                               uint32_t /*uid*/, uint32_t /*gid*/, uint8_t /*flags*/> {
  struct flags {
    // The reply carries each entry's attributes; the client always sets it.
    static constexpr uint8_t kFetchAttributes = 0x01;
  };
};

// The access mask is the one the kernel passed, cut to its low 8 bits.
using access = MessageVersion<"cltoma", "access", 404, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                              uint32_t /*uid*/, uint32_t /*gid*/, uint8_t /*mask*/>;

// The path is resolved from the inode, components separated by "/".
struct lookupPath : MessageVersion<"cltoma", "lookupPath", 4407, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                   std::string /*path*/, uint8_t /*flags*/, uint32_t /*uid*/, uint32_t /*gid*/> {
  struct flags {
    // Resolve symbolic links on the master; meaningful only with kOverrideSymlinkResolution.
    static constexpr uint8_t kResolveSymlinks = 0x01;
    // Compare names without regard to case (masters 2.14.5 and later).
    static constexpr uint8_t kCaseInsensitive = 0x02;
    // Override the master's own setting for resolving symbolic links with kResolveSymlinks.
    static constexpr uint8_t kOverrideSymlinkResolution = 0x04;
  };
};

// Only the values whose bit is set in setMask are applied; a time set to "now" sets both bits of
// that time.
struct setattr : MessageVersion<"cltoma", "setattr", 410, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                uint32_t /*uid*/, uint32_t /*gid*/, uint8_t /*setMask*/, uint16_t /*newMode*/,
                                uint32_t /*newUid*/, uint32_t /*newGid*/, uint32_t /*newAtime*/,
                                uint32_t /*newMtime*/, SugidClearMode /*sugidClearMode*/> {
  struct setMask {
    static constexpr uint8_t kMode = 0x02;
    static constexpr uint8_t kUid = 0x04;
    static constexpr uint8_t kGid = 0x08;
    static constexpr uint8_t kMtimeNow = 0x10;
    static constexpr uint8_t kMtime = 0x20;
    static constexpr uint8_t kAtime = 0x40;
    static constexpr uint8_t kAtimeNow = 0x80;
  };
};

// The open flags of open and sharingOpen. A request forwarded for a tool carries the tool's byte.
struct OpenFlags {
  static constexpr uint8_t kRead = 0x01;
  static constexpr uint8_t kWrite = 0x02;
  static constexpr uint8_t kCreated = 0x04;  // this client created the file just before the open
  static constexpr uint8_t kSynchronousWrites = 0x20;
};

using open = MessageVersion<"cltoma", "open", 430, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                            uint32_t /*uid*/, uint32_t /*gid*/, uint8_t /*flags*/>;

using sharingOpen = MessageVersion<"cltoma", "sharingOpen", 4430, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                   uint32_t /*uid*/, uint32_t /*gid*/, uint8_t /*flags*/, SharingInfo /*sharing*/>;

using release = MessageVersion<"cltoma", "release", 4600, 0, uint32_t /*messageId*/, uint32_t /*inode*/>;

using updateAccess = MessageVersion<"cltoma", "updateAccess", 4602, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                    SharingInfo /*sharing*/>;

using readlink = MessageVersion<"cltoma", "readlink", 412, 0, uint32_t /*messageId*/, uint32_t /*inode*/>;

}  // namespace cltoma

namespace matocl {

// Only the data form is read: a status reply fails as a too-short packet.
using fsStats = MessageVersion<"matocl", "fsStats", 403, 0, uint32_t /*messageId*/, QarVolumeStats /*stats*/>;

struct getQuota : Message<StatusReply<"matocl", "getQuota", 1542>,
                          MessageVersion<"matocl", "getQuota", 1542, 1, uint32_t /*messageId*/,
                                         std::vector<QuotaInformation> /*entries*/>> {};

struct getDir : Message<StatusReply<"matocl", "getDir", 429>,
                        MessageVersion<"matocl", "getDir", 429, 0, uint32_t /*messageId*/,
                                       PrammVector<QarDirEntry> /*entries*/>> {};

using access = StatusReply<"matocl", "access", 405>;

struct lookupPath : Message<StatusReply<"matocl", "lookupPath", 4408>,
                            MessageVersion<"matocl", "lookupPath", 4408, 1, uint32_t /*messageId*/, QarNodeInfo>,
                            MessageVersion<"matocl", "lookupPath", 4408, 2, uint32_t /*messageId*/,
                                           QarLookupResult>> {};

struct setattr : Message<StatusReply<"matocl", "setattr", 411>,
                         MessageVersion<"matocl", "setattr", 411, 0, uint32_t /*messageId*/, QarFileAttributes>> {};

struct open : Message<StatusReply<"matocl", "open", 431>,
                      MessageVersion<"matocl", "open", 431, 0, uint32_t /*messageId*/, QarFileAttributes>> {};

// Version 1 carries no media label: the file's label is then kMediaLabelWildcard. Version 2
// carries it (possibly empty).
struct sharingOpen
    : Message<StatusReply<"matocl", "sharingOpen", 4431>,
              MessageVersion<"matocl", "sharingOpen", 4431, 1, uint32_t /*messageId*/, QarFileAttributes>,
              MessageVersion<"matocl", "sharingOpen", 4431, 2, uint32_t /*messageId*/, QarFileAttributes,
                             std::string /*mediaLabel*/>> {};

using release = StatusReply<"matocl", "release", 4601>;

using updateAccess = StatusReply<"matocl", "updateAccess", 4603>;

struct readlink : Message<StatusReply<"matocl", "readlink", 413>,
                          MessageVersion<"matocl", "readlink", 413, 0, uint32_t /*messageId*/,
                                         std::string /*target*/>> {};

}  // namespace matocl

}  // namespace qar
