#pragma once

// Master messages that change the namespace: symbolic links, hard links, nodes and directories,
// renames, removals (and the questions whether a removal would succeed), snapshots and data
// exchanges, in their legacy and new forms.
//
// Names are one path component inside a parent directory. Legacy requests and the new-style mknod
// and mkdir carry them as PrammString<uint8_t>; their builders refuse a name longer than 255 bytes
// with QarError(kNameTooLong) before anything is built (name_checked_request.h). The destination
// name of the new-style rename is held to the same limit; other string names are not. A symbolic
// link's target is never tested.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException.

#include <cstdint>
#include <string>

#include "qar_common/core/message.h"
#include "qar_common/core/name_checked_request.h"
#include "qar_common/core/pramm_string.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/status_reply.h"

namespace qar {

// The kind of node that mknod creates, as the master's node-type letter. Only written.
enum class QarFileType : uint8_t {
  kFile = 'f',
  kDirectory = 'd',
  kSymlink = 'l',
  kFifo = 'q',
  kBlockDevice = 'b',
  kCharacterDevice = 'c',
  kSocket = 's',
};

namespace cltoma {

using symlink = NameCheckedRequest<MessageVersion<"cltoma", "symlink", 414, 0, uint32_t /*messageId*/,
                                                  uint32_t /*parent*/, PrammString<uint8_t> /*name*/,
                                                  std::string /*target*/, uint32_t /*uid*/, uint32_t /*gid*/>>;

// The existing node comes before the parent that gets the new entry.
using link = NameCheckedRequest<MessageVersion<"cltoma", "link", 426, 0, uint32_t /*messageId*/, uint32_t /*inode*/,
                                               uint32_t /*parent*/, PrammString<uint8_t> /*name*/,
                                               uint32_t /*uid*/, uint32_t /*gid*/>>;

// mode is the permission part of the requested mode (low 12 bits); umask is sent beside it, not
// applied. rdev is the device number of a device node, else 0.
using mknod = NameCheckedRequest<MessageVersion<"cltoma", "mknod", 1416, 0, uint32_t /*messageId*/,
                                                uint32_t /*parent*/, PrammString<uint8_t> /*name*/,
                                                QarFileType /*type*/, uint16_t /*mode*/, uint16_t /*umask*/,
                                                uint32_t /*uid*/, uint32_t /*gid*/, uint32_t /*rdev*/>>;

// copySetGid: whether the parent's set-group-id bit is copied to the new directory.
using mkdir = NameCheckedRequest<MessageVersion<"cltoma", "mkdir", 1418, 0, uint32_t /*messageId*/,
                                                uint32_t /*parent*/, PrammString<uint8_t> /*name*/,
                                                uint16_t /*mode*/, uint16_t /*umask*/, uint32_t /*uid*/,
                                                uint32_t /*gid*/, bool /*copySetGid*/>>;

using renameLegacy =
    NameCheckedRequest<MessageVersion<"cltoma", "renameLegacy", 424, 0, uint32_t /*messageId*/,
                                      uint32_t /*sourceParent*/, PrammString<uint8_t> /*sourceName*/,
                                      uint32_t /*destinationParent*/, PrammString<uint8_t> /*destinationName*/,
                                      uint32_t /*uid*/, uint32_t /*gid*/>>;

// The destination name (field 4) is tested like a legacy name; the source name is not.
using rename = NameCheckedRequest<MessageVersion<"cltoma", "rename", 4428, 0, uint32_t /*messageId*/,
                                                 uint32_t /*sourceParent*/, std::string /*sourceName*/,
                                                 uint32_t /*destinationParent*/, std::string /*destinationName*/,
                                                 uint32_t /*uid*/, uint32_t /*gid*/>,
                                  4>;

using unlinkLegacy =
    NameCheckedRequest<MessageVersion<"cltoma", "unlinkLegacy", 420, 0, uint32_t /*messageId*/, uint32_t /*parent*/,
                                      PrammString<uint8_t> /*name*/, uint32_t /*uid*/, uint32_t /*gid*/>>;

using unlink = MessageVersion<"cltoma", "unlink", 4424, 0, uint32_t /*messageId*/, uint32_t /*parent*/,
                              std::string /*name*/, uint32_t /*uid*/, uint32_t /*gid*/>;

using canUnlink = MessageVersion<"cltoma", "canUnlink", 4420, 0, uint32_t /*messageId*/, uint32_t /*parent*/,
                                 std::string /*name*/, uint32_t /*uid*/, uint32_t /*gid*/>;

using rmdirLegacy =
    NameCheckedRequest<MessageVersion<"cltoma", "rmdirLegacy", 422, 0, uint32_t /*messageId*/, uint32_t /*parent*/,
                                      PrammString<uint8_t> /*name*/, uint32_t /*uid*/, uint32_t /*gid*/>>;

using rmdir = MessageVersion<"cltoma", "rmdir", 4426, 0, uint32_t /*messageId*/, uint32_t /*parent*/,
                             std::string /*name*/, uint32_t /*uid*/, uint32_t /*gid*/>;

using canRmdir = MessageVersion<"cltoma", "canRmdir", 4422, 0, uint32_t /*messageId*/, uint32_t /*parent*/,
                                std::string /*name*/, uint32_t /*uid*/, uint32_t /*gid*/>;

// The source node comes before the parent that gets the copy; the flag is the tool's, unchanged.
using makeSnapshot =
    NameCheckedRequest<MessageVersion<"cltoma", "makeSnapshot", 468, 0, uint32_t /*messageId*/,
                                      uint32_t /*sourceInode*/, uint32_t /*destinationParent*/,
                                      PrammString<uint8_t> /*destinationName*/, uint32_t /*uid*/, uint32_t /*gid*/,
                                      bool /*snapshotFlag*/>>;

using exchangeData = MessageVersion<"cltoma", "exchangeData", 4484, 0, uint32_t /*messageId*/,
                                    uint32_t /*firstInode*/, uint32_t /*secondInode*/, uint32_t /*uid*/,
                                    uint32_t /*gid*/>;

}  // namespace cltoma

namespace matocl {

struct symlink : Message<StatusReply<"matocl", "symlink", 415>,
                         MessageVersion<"matocl", "symlink", 415, 0, uint32_t /*messageId*/, QarNodeInfo>> {};

struct link : Message<StatusReply<"matocl", "link", 427>,
                      MessageVersion<"matocl", "link", 427, 0, uint32_t /*messageId*/, QarNodeInfo>> {};

struct mknod : Message<StatusReply<"matocl", "mknod", 1417>,
                       MessageVersion<"matocl", "mknod", 1417, 1, uint32_t /*messageId*/, QarNodeInfo>> {};

struct mkdir : Message<StatusReply<"matocl", "mkdir", 1419>,
                       MessageVersion<"matocl", "mkdir", 1419, 1, uint32_t /*messageId*/, QarNodeInfo>> {};

struct renameLegacy
    : Message<StatusReply<"matocl", "renameLegacy", 425>,
              MessageVersion<"matocl", "renameLegacy", 425, 0, uint32_t /*messageId*/, QarNodeInfo>> {};

// Version 1: the moved node, then the source parent's and the destination parent's attributes.
struct rename : Message<StatusReply<"matocl", "rename", 4429>,
                        MessageVersion<"matocl", "rename", 4429, 1, uint32_t /*messageId*/, QarNodeInfo,
                                       QarFileAttributes /*sourceParent*/,
                                       QarFileAttributes /*destinationParent*/>> {};

using unlinkLegacy = StatusReply<"matocl", "unlinkLegacy", 421>;

// Version 1 carries the parent directory's attributes after the removal.
struct unlink : Message<StatusReply<"matocl", "unlink", 4425>,
                        MessageVersion<"matocl", "unlink", 4425, 1, uint32_t /*messageId*/,
                                       QarFileAttributes /*parent*/>> {};

using canUnlink = StatusReply<"matocl", "canUnlink", 4421>;

using rmdirLegacy = StatusReply<"matocl", "rmdirLegacy", 423>;

struct rmdir : Message<StatusReply<"matocl", "rmdir", 4427>,
                       MessageVersion<"matocl", "rmdir", 4427, 1, uint32_t /*messageId*/,
                                      QarFileAttributes /*parent*/>> {};

using canRmdir = StatusReply<"matocl", "canRmdir", 4423>;

using makeSnapshot = StatusReply<"matocl", "makeSnapshot", 469>;

using exchangeData = StatusReply<"matocl", "exchangeData", 4485>;

}  // namespace matocl

}  // namespace qar
