#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "config/configuration.h"
#include "master/master_connection.h"
#include "master/master_data_operations.h"
#include "master/master_lock_operations.h"
#include "master/master_lookups.h"
#include "master/master_node_operations.h"
#include "master/master_operation_channel.h"
#include "master/master_subtree_operations.h"
#include "master/master_reply.h"
#include "master/periodic_packet.h"
#include "transport/server_statistics.h"
#include "transport/socket.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/locked_range.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/master_messages_chunkservers.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_namespace.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/object_storage_links.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/caller.h"
#include "qar_common/element_eraser_guard.h"

namespace qar {

class SpecialFile;

// The client side of the master's request and reply protocol: one method per master operation.
//
// Each operation reads the current master's version where the operation depends on it, builds the
// request with the message-id placeholder (and, where the operation acts for a user, the uid and
// gid of the Caller it is handed), sends it over the owned MasterConnection, and decodes the reply
// into its result. MasterClient never retries, never caches and starts no thread. It is the facade
// of the session and of the groups of operations, each in a class of its own (README.md): the
// methods below forward to them.
//
// Owns the MasterConnection and the groups of operations. Any thread may call any operation, many
// at once; initializeSession() and closeSession() are called once each by the owner, closeSession()
// before destruction.
//
// Throws QarError (or QarDetailedError for object-storage links) with the status a master returned
// or a local refusal (kOperationNotSupported, kValueOrSizeTooBig, kNameTooLong), never wrapped;
// MasterClientException "MasterClient::<operation> failed" with the cause chained for every other
// failure (transport, time-out, undecodable reply, which is also reported to the session as a
// protocol error of the answering server).
class MasterClient {
 public:
  static constexpr uint32_t kMessageIdPlaceholder = ::qar::kMessageIdPlaceholder;
  static constexpr uint32_t kVolumeRootInode = MasterReplyDecoder::kRootInode;
  static constexpr uint32_t kMaxChunkPartLocations = 128;
  static constexpr uint32_t kMaximumFileNameLength = 255;
  static constexpr uint32_t kMaximumXattrNameLength = MasterNodeOperations::kMaximumXattrNameLength;
  static constexpr uint32_t kMaximumXattrDataLength = MasterNodeOperations::kMaximumXattrDataLength;
  static constexpr int64_t kListChunkserversSendInterval = 60'000'000;  // microseconds

  struct Options {
    // Handed to the owned MasterConnection; its login's subfolder, Kerberos choice and request
    // time-out are the client's too.
    MasterConnection::Options connection = MasterConnection::defaultOptions();
    // How path lookups follow symbolic links on masters too old to take it as a session flag.
    FollowSymlinksMode clientSymlinks = FollowSymlinksMode::kServerDefault;
    bool caseInsensitiveLookup = option_defaults::kCaseInsensitiveLookup.yes();
    // What the session asks of the master's version: the new ACL requests, and notifications of
    // metadata changes (only warned about).
    bool allowChangingPermissions = option_defaults::kAllowChangingPermissions.yes();
    bool metawatchEnabled = option_defaults::kMetawatch.yes();
    // Learns the chunkservers' versions from the master's lists; null keeps them nowhere. Must
    // outlive the client.
    ServerStatistics* chunkserverStatistics = nullptr;
  };

  MasterClient(std::function<void()> unmountCallback, Options options);
  // With Options() as they are: no master to connect to, for what needs a client but no session.
  explicit MasterClient(std::function<void()> unmountCallback);
  ~MasterClient();
  MasterClient(const MasterClient&) = delete;
  MasterClient& operator=(const MasterClient&) = delete;

  // Registers the session routines, the periodic chunkserver list and its handler, then starts the
  // connection (which establishes the first session unless that is delayed).
  void initializeSession();
  void closeSession();

  // Before the first session has announced the size, 1 byte: every offset is then its own chunk.
  uint64_t chunkSize() const { return uint64_t{1} << chunkSizeBits_.load(); }
  uint8_t chunkSizeBits() const { return chunkSizeBits_.load(); }
  // The end of the last chunk a 32-bit chunk index names at chunkSize(): a byte at or past it has an
  // index that wraps to one of the file's first chunks.
  uint64_t addressableEnd() const { return chunkSize() << 32; }
  QarVersion masterVersion() const;
  std::string masterUuid() const;
  uint32_t currentSessionId() const;
  // Pass-through to MasterConnection::markWithoutSession().
  std::optional<uint64_t> markWithoutSession() const;
  uint32_t getRootDirectoryInode() { return lookups_.getRootDirectoryInode(); }

  // A new "/.-master-connections" control file over the owned connection; the caller owns it and
  // must destroy it before this object.
  std::unique_ptr<SpecialFile> getMasterConnectionsFile() const;

  // Pass-through to MasterConnection::waitForState(): waits for `condition` on the session's state
  // without polling, until the real-time `deadline`.
  bool waitForConnectionState(const std::function<bool()>& condition,
                              std::chrono::steady_clock::time_point deadline) const;

  // Pass-through to the connection's registries.
  ElementEraserGuard<MasterConnection::RoutineList> addRoutine(MasterConnection::RoutineRole role,
                                                               MasterConnection::Routine routine);
  ElementEraserGuard<MasterConnection::MasterChangeRoutineList> addMasterChangeRoutine(
      MasterConnection::MasterChangeRoutine routine);
  void registerSpecialPacket(uint32_t type, MasterConnection::SpecialPacketHandler handler);
  ElementEraserGuard<MasterConnection::PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet);

  // Sends a companion tool's request (whose message id must be 0) over the session and returns the
  // reply with message id 0, whatever its type.
  NetworkPacket forwardPacketAndReceiveResponse(NetworkPacket request);

  // True for the statuses after which a caller may try the operation again.
  static bool isErrorRecoverable(QarStatus status);

  // Session set-up (routines and the chunkserver list).
  void updateChunkserverInfo(const std::vector<ChunkserverInfo>& chunkservers);
  uint32_t lookupRootDirectory(Socket& socket) { return lookups_.lookupRootDirectory(socket); }

  // Lookups, directory reads, access, volume statistics, quotas, change subscriptions
  // (MasterLookups).
  QarVolumeStats getStatistics() { return lookups_.getStatistics(); }
  QuotaInformation getQuota(const Caller& caller, uint32_t ownerId, QuotaOwnerType ownerType) {
    return lookups_.getQuota(caller, ownerId, ownerType);
  }
  std::vector<QarDirEntry> readDir(const Caller& caller, uint32_t inode) { return lookups_.readDir(caller, inode); }
  void access(const Caller& caller, uint32_t inode, uint8_t mode) { lookups_.access(caller, inode, mode); }
  QarLookupResult lookupRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                     FollowSymlinksMode mode, CaseSensitivity sensitivity) {
    return lookups_.lookupRelativePath(caller, parentInode, path, mode, sensitivity);
  }
  QarLookupResult lookupAbsolutePath(const Caller& caller, const std::string& path) {
    return lookups_.lookupAbsolutePath(caller, path);
  }
  QarLookupResult lookupAbsolutePath(const Caller& caller, const std::string& path, FollowSymlinksMode mode) {
    return lookups_.lookupAbsolutePath(caller, path, mode);
  }
  QarStatus findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                             FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out) {
    return lookups_.findRelativePath(caller, parentInode, path, mode, sensitivity, out);
  }
  QarStatus findAbsolutePath(const Caller& caller, const std::string& path, QarLookupResult& out,
                             std::chrono::nanoseconds allowed = MasterOperationChannel::kWholeTimeOut) {
    return lookups_.findAbsolutePath(caller, path, out, allowed);
  }
  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags) {
    lookups_.subscribeForChanges(inode, events, flags);
  }
  void subscribeForChangesSync(Socket& socket, uint32_t inode, uint16_t events, uint16_t flags) {
    lookups_.subscribeForChangesSync(socket, inode, events, flags);
  }
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags) {
    lookups_.subscribeForChangesInRoot(socket, events, flags);
  }
  void unsubscribeFromChanges(uint32_t inode) { lookups_.unsubscribeFromChanges(inode); }
  void broadcastMetadataChange(uint32_t inode, uint16_t mask) { lookups_.broadcastMetadataChange(inode, mask); }

  // Attributes, open and close, namespace changes, snapshots, ACLs and permissions, extended
  // attributes and data exchange (MasterNodeOperations).
  QarFileAttributes setattr(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode, uint32_t newUid,
                            uint32_t newGid, uint32_t newAtime, uint32_t newMtime, SugidClearMode sugidClearMode) {
    return nodes_.setattr(caller, inode, setMask, newMode, newUid, newGid, newAtime, newMtime, sugidClearMode);
  }
  QarFileAttributes open(const Caller& caller, uint32_t inode, uint8_t flags) {
    return nodes_.open(caller, inode, flags);
  }
  QarFileAttributes open(const Caller& caller, uint32_t inode, uint8_t flags, const SharingInfo& sharing,
                         std::string& mediaLabel) {
    return nodes_.open(caller, inode, flags, sharing, mediaLabel);
  }
  void close(uint32_t inode) { nodes_.close(inode); }
  void updateInodeAccess(uint32_t inode, const SharingInfo& sharing) { nodes_.updateInodeAccess(inode, sharing); }
  std::string readlink(uint32_t inode) { return nodes_.readlink(inode); }
  QarNodeInfo symlink(const Caller& caller, uint32_t parentInode, const std::string& name, const std::string& target) {
    return nodes_.symlink(caller, parentInode, name, target);
  }
  QarNodeInfo link(const Caller& caller, uint32_t parentInode, const std::string& name, uint32_t inode) {
    return nodes_.link(caller, parentInode, name, inode);
  }
  QarNodeInfo mknod(const Caller& caller, uint32_t parentInode, const std::string& name, uint16_t mode, uint16_t umask,
                    QarFileType type, uint32_t rdev) {
    return nodes_.mknod(caller, parentInode, name, mode, umask, type, rdev);
  }
  QarNodeInfo mkdir(const Caller& caller, uint32_t parentInode, const std::string& name, uint16_t mode, uint16_t umask,
                    bool copySetGid) {
    return nodes_.mkdir(caller, parentInode, name, mode, umask, copySetGid);
  }
  QarNodeInfo renameLegacy(const Caller& caller, uint32_t sourceParentInode, const std::string& sourceName,
                           uint32_t destinationParentInode, const std::string& destinationName) {
    return nodes_.renameLegacy(caller, sourceParentInode, sourceName, destinationParentInode, destinationName);
  }
  QarNodeInfo rename(const Caller& caller, uint32_t sourceParentInode, const std::string& sourceName,
                     uint32_t destinationParentInode, const std::string& destinationName,
                     QarFileAttributes& sourceParentAttributes, QarFileAttributes& destinationParentAttributes,
                     bool& haveParentAttributes) {
    return nodes_.rename(caller, sourceParentInode, sourceName, destinationParentInode, destinationName,
                         sourceParentAttributes, destinationParentAttributes, haveParentAttributes);
  }
  void unlink(const Caller& caller, uint32_t parentInode, const std::string& name, QarFileAttributes& parentAttributes,
              bool& haveParentAttributes) {
    nodes_.unlink(caller, parentInode, name, parentAttributes, haveParentAttributes);
  }
  void rmdir(const Caller& caller, uint32_t parentInode, const std::string& name, QarFileAttributes& parentAttributes,
             bool& haveParentAttributes) {
    nodes_.rmdir(caller, parentInode, name, parentAttributes, haveParentAttributes);
  }
  QarStatus canUnlink(const Caller& caller, uint32_t parentInode, const std::string& name) {
    return nodes_.canUnlink(caller, parentInode, name);
  }
  QarStatus canRmdir(const Caller& caller, uint32_t parentInode, const std::string& name) {
    return nodes_.canRmdir(caller, parentInode, name);
  }
  void makeSnapshot(const Caller& caller, uint32_t destinationParentInode, const std::string& destinationName,
                    uint32_t sourceInode, bool canOverwrite) {
    nodes_.makeSnapshot(caller, destinationParentInode, destinationName, sourceInode, canOverwrite);
  }
  void setAcl(const Caller& caller, uint32_t inode, AclType type, const std::string& aclAsXattr) {
    nodes_.setAcl(caller, inode, type, aclAsXattr);
  }
  std::string getAclXattr(const Caller& caller, uint32_t inode, AclType type) {
    return nodes_.getAclXattr(caller, inode, type);
  }
  void deleteAcl(const Caller& caller, uint32_t inode, AclType type) { nodes_.deleteAcl(caller, inode, type); }
  FilePermissions getPermissions(const Caller& caller, uint32_t inode) { return nodes_.getPermissions(caller, inode); }
  RecursiveOperationResult setPermissions(const Caller& caller, uint32_t inode, const SetPermissionsRequest& request) {
    return nodes_.setPermissions(caller, inode, request);
  }
  uint32_t xattrLength(const Caller& caller, uint32_t inode, const std::string& name) {
    return nodes_.xattrLength(caller, inode, name);
  }
  uint32_t xattrListLength(const Caller& caller, uint32_t inode) { return nodes_.xattrListLength(caller, inode); }
  std::string getxattr(const Caller& caller, uint32_t inode, const std::string& name) {
    return nodes_.getxattr(caller, inode, name);
  }
  std::vector<std::string> listxattr(const Caller& caller, uint32_t inode) { return nodes_.listxattr(caller, inode); }
  void setxattr(const Caller& caller, uint32_t inode, const std::string& name, const std::string& value,
                SetxattrMode mode) {
    nodes_.setxattr(caller, inode, name, value, mode);
  }
  void removexattr(const Caller& caller, uint32_t inode, const std::string& name) {
    nodes_.removexattr(caller, inode, name);
  }
  void exchangeData(const Caller& caller, uint32_t lhsInode, uint32_t rhsInode) {
    nodes_.exchangeData(caller, lhsInode, rhsInode);
  }
  static std::vector<std::string> splitXattrNameList(const std::string& list) {
    return MasterNodeOperations::splitXattrNameList(list);
  }

  // Chunk and object data control, bandwidth grants (MasterDataOperations).
  QarReadChunkResponse readChunk(uint32_t inode, uint32_t chunkIndex,
                                 std::chrono::nanoseconds allowed = MasterDataOperations::kWholeTimeOut) {
    return data_.readChunk(inode, chunkIndex, allowed);
  }
  QarReadObjectResponse readObject(uint32_t inode,
                                   std::chrono::nanoseconds allowed = MasterDataOperations::kWholeTimeOut) {
    return data_.readObject(inode, allowed);
  }
  WriteChunkResult writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId, MtimeUpdateMode mode) {
    return data_.writeChunk(inode, chunkIndex, lockId, mode);
  }
  void writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength, MtimeUpdateMode mode) {
    data_.writeChunkEnd(chunkId, inode, lockId, fileLength, mode);
  }
  QarTruncateResponse truncate(const Caller& caller, uint32_t inode, bool flag, uint64_t length) {
    return data_.truncate(caller, inode, flag, length);
  }
  void truncateEnd(const Caller& caller, uint32_t inode, uint64_t length, uint32_t lockId) {
    data_.truncateEnd(caller, inode, length, lockId);
  }
  QosBandwidthGrant iolimit(const Caller& caller, const std::string& group, uint64_t size) {
    return data_.iolimit(caller, group, size);
  }

  // File locks and session lists (MasterLockOperations).
  void lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking) { locks_.lockFile(inode, mode, blocking); }
  void unlockFile(uint32_t inode) { locks_.unlockFile(inode); }
  void updateRangeLocks(uint32_t inode, BlockingMode blocking, const std::vector<LockedRange>& ranges) {
    locks_.updateRangeLocks(inode, blocking, ranges);
  }
  std::unique_ptr<LockedRange> canLockFileRange(uint32_t inode, const LockedRange& range) {
    return locks_.canLockFileRange(inode, range);
  }
  std::vector<SessionFileLockInfo> listLocks(uint32_t inode) { return locks_.listLocks(inode); }
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) {
    locks_.acknowledgeRemoteMandatoryLocks(inode, changeId);
  }
  std::vector<SessionOpenFileInfo> listOpenFiles(uint32_t inode) { return locks_.listOpenFiles(inode); }

  // Subtree settings and object-storage links (MasterSubtreeOperations).
  void subtreeSetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value, SpecialIdRole role,
                            const std::vector<uint32_t>& ids) {
    subtrees_.subtreeSetSpecialIds(caller, inode, value, role, ids);
  }
  std::vector<uint32_t> subtreeGetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value, SpecialIdRole role) {
    return subtrees_.subtreeGetSpecialIds(caller, inode, value, role);
  }
  void subtreeSetFlags(const Caller& caller, uint32_t inode, uint64_t first, uint64_t second) {
    subtrees_.subtreeSetFlags(caller, inode, first, second);
  }
  uint64_t subtreeGetFlags(const Caller& caller, uint32_t inode) { return subtrees_.subtreeGetFlags(caller, inode); }
  ObjectStorageLinkDetails createObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value,
                                                   const ObjectStorageLink::AmazonS3Metadata& metadata) {
    return subtrees_.createObjectStorageLink(caller, inode, value, metadata);
  }
  ObjectStorageLinkDetails getObjectStorageLink(const Caller& caller, uint32_t inode) {
    return subtrees_.getObjectStorageLink(caller, inode);
  }
  void deleteObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value) {
    subtrees_.deleteObjectStorageLink(caller, inode, value);
  }
  std::vector<ObjectStorageLinkDetails> findObjectStorageLinks(const Caller& caller, uint32_t inode, uint64_t value,
                                                               const std::map<std::string, std::string>& filter) {
    return subtrees_.findObjectStorageLinks(caller, inode, value, filter);
  }
  void makeObjectStorageStub(const Caller& caller, uint32_t inode, uint64_t value) {
    subtrees_.makeObjectStorageStub(caller, inode, value);
  }
  AwsS3AccessInfo getObjectStorageLinkAccess(const std::string& linkName,
                                             std::chrono::nanoseconds allowed = MasterOperationChannel::kWholeTimeOut) {
    return subtrees_.getObjectStorageLinkAccess(linkName, allowed);
  }

 private:
  // The session routines.
  void chunkSizeRoutine(Socket& socket);
  void versionRoutine(Socket& socket, QarVersion version);
  void chunkSizeLogRoutine();

  const bool allowChangingPermissions_;
  const bool metawatchEnabled_;
  ServerStatistics* const chunkserverStatistics_;
  const std::string subfolder_;
  const bool useKerberos_;
  std::unique_ptr<MasterConnection> connection_;
  // The groups of operations; each borrows the channel, which borrows the connection.
  MasterOperationChannel channel_;
  MasterLookups lookups_;
  MasterNodeOperations nodes_;
  MasterDataOperations data_;
  MasterLockOperations locks_;
  MasterSubtreeOperations subtrees_;
  std::atomic<uint8_t> chunkSizeBits_{0};
};

}  // namespace qar
