#pragma once

// The tool protocol: requests that companion tools send to the client's master proxy (`tltocl`,
// tool to client) and the client's replies (`cltotl`). Tool requests carry no message id; every
// request has packet version 0, and the reply to type T has type T + 1, version 0 for a status
// (or detailed status) and version 1 for data. A packet of type 0 is a keep-alive answered with
// the 8-byte header alone. Packets of any other type are master requests that the proxy forwards.
//
// Three requests (snapshot, exchangeData, setPermissions) put their paths before the caller's
// OperationContext; every other one puts the context first.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException, or SpecialIdRoleOutOfRangeException,
// SugidClearModeOutOfRangeException and PermissionTypeOutOfRangeException for bytes beyond those
// enumerations.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/message.h"
#include "qar_common/core/object_storage_links.h"
#include "qar_common/core/sharing_info.h"

namespace qar {

// On whose behalf a tool asks: its user's uid and gid and its process id (12 bytes).
struct OperationContext {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;

  QAR_SERIALIZABLE_FIELDS(uid, gid, pid)
  bool operator==(const OperationContext&) const = default;
};

// The header-only keep-alive, both ways.
using toolKeepAlive = MessageVersion<"tltocl", "keepAlive", 0, 0>;

namespace tltocl {

using snapshot = MessageVersion<"tltocl", "snapshot", 10468, 0, std::string /*destination*/,
                                std::string /*source*/, OperationContext /*context*/, bool /*overwrite*/>;

using exchangeData = MessageVersion<"tltocl", "exchangeData", 14484, 0, std::string /*first*/,
                                    std::string /*second*/, OperationContext /*context*/>;

using listLocks = MessageVersion<"tltocl", "listLocks", 14570, 0, OperationContext /*context*/,
                                 std::string /*path*/>;

using listOpenFiles = MessageVersion<"tltocl", "listOpenFiles", 14572, 0, OperationContext /*context*/,
                                     std::string /*path*/>;

// The open-flags byte is the data service's open mode, passed on unchanged.
using openFile = MessageVersion<"tltocl", "openFile", 14574, 0, OperationContext /*context*/,
                                std::string /*path*/, uint8_t /*flags*/, SharingInfo /*sharing*/>;

using subtreeSetSpecialIds = MessageVersion<"tltocl", "subtreeSetSpecialIds", 14576, 0,
                                            OperationContext /*context*/, std::string /*path*/,
                                            uint32_t /*value*/, SpecialIdRole /*role*/,
                                            std::vector<uint32_t> /*ids*/>;

using subtreeGetSpecialIds = MessageVersion<"tltocl", "subtreeGetSpecialIds", 14578, 0,
                                            OperationContext /*context*/, std::string /*path*/,
                                            uint32_t /*value*/, SpecialIdRole /*role*/>;

using setPermissions = MessageVersion<"tltocl", "setPermissions", 14580, 0, std::string /*path*/,
                                      OperationContext /*context*/, std::vector<uint32_t> /*groups*/,
                                      SetPermissionsRequest /*request*/>;

using createObjectStorageLink = MessageVersion<"tltocl", "createObjectStorageLink", 14582, 0,
                                               OperationContext /*context*/, std::string /*path*/,
                                               uint64_t /*value*/,
                                               ObjectStorageLink::AmazonS3Metadata /*metadata*/>;

using getObjectStorageLink = MessageVersion<"tltocl", "getObjectStorageLink", 14584, 0,
                                            OperationContext /*context*/, std::string /*path*/>;

using deleteObjectStorageLink = MessageVersion<"tltocl", "deleteObjectStorageLink", 14586, 0,
                                               OperationContext /*context*/, std::string /*path*/,
                                               uint64_t /*value*/>;

using findObjectStorageLinks = MessageVersion<"tltocl", "findObjectStorageLinks", 14588, 0,
                                              OperationContext /*context*/, std::string /*path*/,
                                              uint64_t /*value*/,
                                              std::map<std::string, std::string> /*filter*/>;

using subtreeSetFlags = MessageVersion<"tltocl", "subtreeSetFlags", 14590, 0, OperationContext /*context*/,
                                       std::string /*path*/, uint64_t /*first*/, uint64_t /*second*/>;

using subtreeGetFlags = MessageVersion<"tltocl", "subtreeGetFlags", 14592, 0, OperationContext /*context*/,
                                       std::string /*path*/>;

}  // namespace tltocl

namespace cltotl {

// Version 0 of every reply is its status form: the status byte alone (13 bytes in all; status 0 is
// the success of requests without data), or, for the object-storage link requests, a
// QarDetailedStatus (length 15 + the two texts). Version 1 carries the data.

using snapshot = MessageVersion<"cltotl", "snapshot", 10469, 0, QarStatus /*status*/>;
using exchangeData = MessageVersion<"cltotl", "exchangeData", 14485, 0, QarStatus /*status*/>;
struct listLocks : Message<MessageVersion<"cltotl", "listLocks", 14571, 0, QarStatus /*status*/>,
                           MessageVersion<"cltotl", "listLocks", 14571, 1,
                                          std::vector<SessionFileLockInfoWithPid> /*locks*/>> {};
struct listOpenFiles : Message<MessageVersion<"cltotl", "listOpenFiles", 14573, 0, QarStatus /*status*/>,
                               MessageVersion<"cltotl", "listOpenFiles", 14573, 1, uint32_t /*sessionId*/,
                                              std::vector<SessionOpenFileInfo> /*files*/>> {};
using openFile = MessageVersion<"cltotl", "openFile", 14575, 0, QarStatus /*status*/>;
using subtreeSetSpecialIds = MessageVersion<"cltotl", "subtreeSetSpecialIds", 14577, 0, QarStatus /*status*/>;
struct subtreeGetSpecialIds
    : Message<MessageVersion<"cltotl", "subtreeGetSpecialIds", 14579, 0, QarStatus /*status*/>,
              MessageVersion<"cltotl", "subtreeGetSpecialIds", 14579, 1, std::vector<uint32_t> /*ids*/>> {};
struct setPermissions : Message<MessageVersion<"cltotl", "setPermissions", 14581, 0, QarStatus /*status*/>,
                                MessageVersion<"cltotl", "setPermissions", 14581, 1,
                                               RecursiveOperationResult /*result*/>> {};
struct createObjectStorageLink
    : Message<MessageVersion<"cltotl", "createObjectStorageLink", 14583, 0, QarDetailedStatus /*status*/>,
              MessageVersion<"cltotl", "createObjectStorageLink", 14583, 1, ObjectStorageLinkDetails /*details*/>> {};
struct getObjectStorageLink
    : Message<MessageVersion<"cltotl", "getObjectStorageLink", 14585, 0, QarDetailedStatus /*status*/>,
              MessageVersion<"cltotl", "getObjectStorageLink", 14585, 1, ObjectStorageLinkDetails /*details*/>> {};
using deleteObjectStorageLink =
    MessageVersion<"cltotl", "deleteObjectStorageLink", 14587, 0, QarDetailedStatus /*status*/>;
struct findObjectStorageLinks
    : Message<MessageVersion<"cltotl", "findObjectStorageLinks", 14589, 0, QarDetailedStatus /*status*/>,
              MessageVersion<"cltotl", "findObjectStorageLinks", 14589, 1,
                             std::vector<ObjectStorageLinkDetails> /*links*/>> {};
using subtreeSetFlags = MessageVersion<"cltotl", "subtreeSetFlags", 14591, 0, QarStatus /*status*/>;
struct subtreeGetFlags : Message<MessageVersion<"cltotl", "subtreeGetFlags", 14593, 0, QarStatus /*status*/>,
                                 MessageVersion<"cltotl", "subtreeGetFlags", 14593, 1, uint64_t /*flags*/>> {};

}  // namespace cltotl

}  // namespace qar
