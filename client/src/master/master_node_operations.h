#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "master/master_operation_channel.h"
#include "qar_common/caller.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_namespace.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/sharing_info.h"

namespace qar {

// The master operations on nodes and directory entries: attributes, open and close, links and
// their targets, creation, rename and removal, ACLs and permissions, extended attributes, the
// exchange of two files' data and snapshots. Where the master's version decides the form of a
// request, each operation reads it at the call.
//
// Borrows the channel, which must outlive it; owns nothing. Any thread, many at once. Throws as
// MasterClient does (master_client.h), and refuses locally with kNameTooLong (a name over 255
// bytes), kValueOrSizeTooBig (an extended attribute over 64 KiB) and kOperationNotSupported.
class MasterNodeOperations {
 public:
  static constexpr uint32_t kMaximumXattrNameLength = 255;
  static constexpr uint32_t kMaximumXattrDataLength = 65536;

  explicit MasterNodeOperations(MasterOperationChannel& channel) : channel_(channel) {}
  MasterNodeOperations(const MasterNodeOperations&) = delete;
  MasterNodeOperations& operator=(const MasterNodeOperations&) = delete;

  // Attributes, open and close.
  QarFileAttributes setattr(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode, uint32_t newUid,
                            uint32_t newGid, uint32_t newAtime, uint32_t newMtime, SugidClearMode sugidClearMode);
  QarFileAttributes open(const Caller& caller, uint32_t inode, uint8_t flags);
  // Also gives the file's media label ("_" when the master sends none).
  QarFileAttributes open(const Caller& caller, uint32_t inode, uint8_t flags, const SharingInfo& sharing,
                         std::string& mediaLabel);
  void close(uint32_t inode);
  void updateInodeAccess(uint32_t inode, const SharingInfo& sharing);
  std::string readlink(uint32_t inode);

  // Namespace changes.
  QarNodeInfo symlink(const Caller& caller, uint32_t parentInode, const std::string& name, const std::string& target);
  QarNodeInfo link(const Caller& caller, uint32_t parentInode, const std::string& name, uint32_t inode);
  QarNodeInfo mknod(const Caller& caller, uint32_t parentInode, const std::string& name, uint16_t mode, uint16_t umask,
                    QarFileType type, uint32_t rdev);
  QarNodeInfo mkdir(const Caller& caller, uint32_t parentInode, const std::string& name, uint16_t mode, uint16_t umask,
                    bool copySetGid);
  QarNodeInfo renameLegacy(const Caller& caller, uint32_t sourceParentInode, const std::string& sourceName,
                           uint32_t destinationParentInode, const std::string& destinationName);
  QarNodeInfo rename(const Caller& caller, uint32_t sourceParentInode, const std::string& sourceName,
                     uint32_t destinationParentInode, const std::string& destinationName,
                     QarFileAttributes& sourceParentAttributes, QarFileAttributes& destinationParentAttributes,
                     bool& haveParentAttributes);
  void unlink(const Caller& caller, uint32_t parentInode, const std::string& name, QarFileAttributes& parentAttributes,
              bool& haveParentAttributes);
  void rmdir(const Caller& caller, uint32_t parentInode, const std::string& name, QarFileAttributes& parentAttributes,
             bool& haveParentAttributes);
  QarStatus canUnlink(const Caller& caller, uint32_t parentInode, const std::string& name);
  QarStatus canRmdir(const Caller& caller, uint32_t parentInode, const std::string& name);
  void makeSnapshot(const Caller& caller, uint32_t destinationParentInode, const std::string& destinationName,
                    uint32_t sourceInode, bool canOverwrite);

  // ACLs and permissions.
  void setAcl(const Caller& caller, uint32_t inode, AclType type, const std::string& aclAsXattr);
  std::string getAclXattr(const Caller& caller, uint32_t inode, AclType type);
  void deleteAcl(const Caller& caller, uint32_t inode, AclType type);
  FilePermissions getPermissions(const Caller& caller, uint32_t inode);
  // Sends the caller's groups (Caller::groups) in place of its gid.
  RecursiveOperationResult setPermissions(const Caller& caller, uint32_t inode, const SetPermissionsRequest& request);

  // Extended attributes and data exchange.
  uint32_t xattrLength(const Caller& caller, uint32_t inode, const std::string& name);
  uint32_t xattrListLength(const Caller& caller, uint32_t inode);
  std::string getxattr(const Caller& caller, uint32_t inode, const std::string& name);
  std::vector<std::string> listxattr(const Caller& caller, uint32_t inode);
  void setxattr(const Caller& caller, uint32_t inode, const std::string& name, const std::string& value,
                SetxattrMode mode);
  void removexattr(const Caller& caller, uint32_t inode, const std::string& name);
  void exchangeData(const Caller& caller, uint32_t lhsInode, uint32_t rhsInode);

  // Splits the name list of getxattr (names each followed by a NUL) into names.
  static std::vector<std::string> splitXattrNameList(const std::string& list);

 private:
  uint32_t doGetXattrLength(const Caller& caller, uint32_t inode, const std::string& name);
  std::string doGetXattr(const Caller& caller, uint32_t inode, const std::string& name);
  void doSetOrRemoveXattr(const Caller& caller, uint32_t inode, const std::string& name, const std::string& value,
                          SetxattrMode mode);
  template <class LegacyRequest, class LegacyReply, class Request, class Reply>
  void removeEntry(const Caller& caller, const char* operation, uint32_t parentInode, const std::string& name,
                   QarFileAttributes& parentAttributes, bool& haveParentAttributes);

  MasterOperationChannel& channel_;
};

}  // namespace qar
