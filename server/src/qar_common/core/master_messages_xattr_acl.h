#pragma once

// Master messages about extended attributes, access control lists, permissions and subtree
// settings, and the records only they carry.
//
// getxattr and setxattr are legacy packets whose attribute name is a PrammString<uint8_t>: their
// builders refuse a name longer than 255 bytes with QarError(kNameTooLong), and setxattr a value
// longer than kMaxXattrValueLength with QarError(kValueOrSizeTooBig), the name first, before
// anything is built. setAcl and getAcl carry lists in the byte form of the POSIX ACL extended
// attributes, which the client neither builds nor parses. setPermissions and the subtree messages
// are forwarded for tools: the client passes their values between the tool and the master.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException or an enumeration's subclass of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/message.h"
#include "qar_common/core/name_checked_request.h"
#include "qar_common/core/pramm_string.h"
#include "qar_common/core/qar_acl.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/status_reply.h"

namespace qar {

// The longest extended-attribute value the client sends.
constexpr size_t kMaxXattrValueLength = 65536;

// Throws QarError(kValueOrSizeTooBig) for a value longer than kMaxXattrValueLength bytes.
void verifyXattrValueLength(const std::string& value);

// What getxattr asks for. An empty attribute name addresses the list of the node's attribute
// names, returned as one value with the names separated by zero bytes.
enum class GetxattrMode : uint8_t {
  kValue = 0,
  kLength = 1,
};

enum class SetxattrMode : uint8_t {
  kCreateOrReplace = 0,
  kCreateOnly = 1,   // the attribute must not exist
  kReplaceOnly = 2,  // the attribute must exist
  kRemove = 3,       // sent with an empty value
};

// Which list of a node: "system.posix_acl_access" or "system.posix_acl_default".
enum class AclType : uint8_t {
  kAccess = 0,
  kDefault = 1,
};

// The form in which getAcl returns a list. The client always asks for the byte form of the POSIX
// ACL extended attribute.
enum class AclFormat : uint8_t {
  kPosixXattr = 1,
};

// A node's ownership, mode and both lists, as getPermissions returns them. A list is meaningful
// only when its flag bit is set.
struct FilePermissions {
  static constexpr uint64_t kHasAccessAcl = 0x1;
  static constexpr uint64_t kHasDefaultAcl = 0x2;

  uint64_t flags = 0;
  QarFileAttributes attributes;
  QarAcl accessAcl;
  QarAcl defaultAcl;

  QAR_SERIALIZABLE_FIELDS(flags, attributes, accessAcl, defaultAcl)
  bool operator==(const FilePermissions&) const = default;
};

// Enumerations of the tools' requests, whose values are settled between the tool and the master;
// the client only range-tests them.
enum class SpecialIdRole : uint8_t {};
QAR_DECLARE_ENUM_READER(SpecialIdRole, 1, SpecialIdRoleOutOfRangeException)

enum class PermissionType : uint8_t {};
QAR_DECLARE_ENUM_READER(PermissionType, 9, PermissionTypeOutOfRangeException)

struct ChangedPermissionEntry {
  uint64_t first = 0;
  PermissionType type{};
  uint32_t second = 0;
  uint32_t third = 0;

  QAR_SERIALIZABLE_FIELDS(first, type, second, third)
  bool operator==(const ChangedPermissionEntry&) const = default;
};

struct RemovedPermissionEntry {
  uint64_t first = 0;
  PermissionType type{};
  uint32_t second = 0;

  QAR_SERIALIZABLE_FIELDS(first, type, second)
  bool operator==(const RemovedPermissionEntry&) const = default;
};

// A recursive permission change from a tool: 29 + 17 x changed + 13 x removed bytes.
struct SetPermissionsRequest {
  uint64_t first = 0;
  SugidClearMode sugidClearMode{};
  uint32_t second = 0;
  uint32_t third = 0;
  uint32_t fourth = 0;
  std::vector<ChangedPermissionEntry> changed;
  std::vector<RemovedPermissionEntry> removed;

  QAR_SERIALIZABLE_FIELDS(first, sugidClearMode, second, third, fourth, changed, removed)
  bool operator==(const SetPermissionsRequest&) const = default;
};

// The answer to setPermissions: three counters handed back to the tool.
struct RecursiveOperationResult {
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t third = 0;

  QAR_SERIALIZABLE_FIELDS(first, second, third)
  bool operator==(const RecursiveOperationResult&) const = default;
};

namespace cltoma {

// The byte after the inode is always 0.
using getxattr = NameCheckedRequest<MessageVersion<"cltoma", "getxattr", 478, 0, uint32_t /*messageId*/,
                                                   uint32_t /*inode*/, uint8_t /*zero*/, uint32_t /*uid*/,
                                                   uint32_t /*gid*/, PrammString<uint8_t> /*name*/,
                                                   GetxattrMode /*mode*/>>;

struct setxattr : NameCheckedRequest<MessageVersion<"cltoma", "setxattr", 480, 0, uint32_t /*messageId*/,
                                                    uint32_t /*inode*/, uint8_t /*zero*/, uint32_t /*uid*/,
                                                    uint32_t /*gid*/, PrammString<uint8_t> /*name*/,
                                                    PrammString<uint32_t> /*value*/, SetxattrMode /*mode*/>> {
  static void serialize(std::vector<uint8_t>& buffer, uint32_t messageId, uint32_t inode, uint8_t zero,
                        uint32_t uid, uint32_t gid, const PrammString<uint8_t>& name,
                        const PrammString<uint32_t>& value, SetxattrMode mode) {
    verifyLegacyNameLength(name);
    verifyXattrValueLength(value);
    Declaration::serialize(buffer, messageId, inode, zero, uid, gid, name, value, mode);
  }

  static NetworkPacket build(uint32_t messageId, uint32_t inode, uint8_t zero, uint32_t uid, uint32_t gid,
                             const PrammString<uint8_t>& name, const PrammString<uint32_t>& value,
                             SetxattrMode mode) {
    verifyLegacyNameLength(name);
    verifyXattrValueLength(value);
    return Declaration::build(messageId, inode, zero, uid, gid, name, value, mode);
  }
};

using setAcl = MessageVersion<"cltoma", "setAcl", 1531, 1, uint32_t /*messageId*/, uint32_t /*inode*/,
                              uint32_t /*uid*/, uint32_t /*gid*/, AclType /*type*/, std::string /*aclAsXattr*/>;

using getAcl = MessageVersion<"cltoma", "getAcl", 1533, 1, uint32_t /*messageId*/, uint32_t /*inode*/,
                              uint32_t /*uid*/, uint32_t /*gid*/, AclType /*type*/, AclFormat /*format*/>;

using deleteAcl = MessageVersion<"cltoma", "deleteAcl", 1535, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                 uint32_t /*uid*/, uint32_t /*gid*/, AclType /*type*/>;

// The u64 is always 0.
using getPermissions = MessageVersion<"cltoma", "getPermissions", 4622, 0, uint32_t /*messageId*/,
                                      uint32_t /*inode*/, uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*zero*/>;

// The tool's group ids travel as a vector; there is no single gid.
using setPermissions = MessageVersion<"cltoma", "setPermissions", 4620, 0, uint32_t /*messageId*/,
                                      uint32_t /*inode*/, uint32_t /*uid*/, std::vector<uint32_t> /*gids*/,
                                      SetPermissionsRequest /*request*/>;

using subtreeSetSpecialIds =
    MessageVersion<"cltoma", "subtreeSetSpecialIds", 4596, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                   uint32_t /*uid*/, uint32_t /*gid*/, uint32_t /*value*/, SpecialIdRole /*role*/,
                   std::vector<uint32_t> /*ids*/>;

using subtreeGetSpecialIds = MessageVersion<"cltoma", "subtreeGetSpecialIds", 4598, 0, uint32_t /*messageId*/,
                                            uint32_t /*inode*/, uint32_t /*uid*/, uint32_t /*gid*/,
                                            uint32_t /*value*/, SpecialIdRole /*role*/>;

using subtreeSetFlags = MessageVersion<"cltoma", "subtreeSetFlags", 4638, 0, uint32_t /*messageId*/,
                                       uint32_t /*inode*/, uint32_t /*uid*/, uint32_t /*gid*/, uint64_t /*first*/,
                                       uint64_t /*second*/>;

using subtreeGetFlags = MessageVersion<"cltoma", "subtreeGetFlags", 4640, 0, uint32_t /*messageId*/,
                                       uint32_t /*inode*/, uint32_t /*uid*/, uint32_t /*gid*/>;

}  // namespace cltoma

namespace matocl {

// The length form answers GetxattrMode::kLength, the value form GetxattrMode::kValue.
struct getxattr
    : Message<StatusReply<"matocl", "getxattr", 479>,
              MessageVersion<"matocl", "getxattr", 479, 0, uint32_t /*messageId*/, uint32_t /*length*/>,
              MessageVersion<"matocl", "getxattr", 479, 0, uint32_t /*messageId*/, PrammString<uint32_t> /*value*/>> {};

using setxattr = StatusReply<"matocl", "setxattr", 481>;

using setAcl = StatusReply<"matocl", "setAcl", 1532>;

// Only version 2 carries the list; any other version goes to the status reader.
struct getAcl : Message<StatusReply<"matocl", "getAcl", 1534>,
                        MessageVersion<"matocl", "getAcl", 1534, 2, uint32_t /*messageId*/, std::string /*acl*/>> {};

using deleteAcl = StatusReply<"matocl", "deleteAcl", 1536>;

// The only form read: a status reply fails the version check.
using getPermissions =
    MessageVersion<"matocl", "getPermissions", 4623, 1, uint32_t /*messageId*/, FilePermissions>;

struct setPermissions : Message<StatusReply<"matocl", "setPermissions", 4621>,
                                MessageVersion<"matocl", "setPermissions", 4621, 1, uint32_t /*messageId*/,
                                               RecursiveOperationResult>> {};

using subtreeSetSpecialIds = StatusReply<"matocl", "subtreeSetSpecialIds", 4597>;

struct subtreeGetSpecialIds : Message<StatusReply<"matocl", "subtreeGetSpecialIds", 4599>,
                                      MessageVersion<"matocl", "subtreeGetSpecialIds", 4599, 1,
                                                     uint32_t /*messageId*/, std::vector<uint32_t> /*ids*/>> {};

using subtreeSetFlags = StatusReply<"matocl", "subtreeSetFlags", 4639>;

struct subtreeGetFlags : Message<StatusReply<"matocl", "subtreeGetFlags", 4641>,
                                 MessageVersion<"matocl", "subtreeGetFlags", 4641, 1, uint32_t /*messageId*/,
                                                uint64_t /*flags*/>> {};

}  // namespace matocl

}  // namespace qar
