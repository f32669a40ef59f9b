#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "config/configuration.h"
#include "master/master_connection.h"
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

// Whether a lookup compares names with regard to case.
enum class CaseSensitivity : uint8_t {
  kCaseInsensitive = 0,
  kCaseSensitive = 1,
};

// The master's answer to a chunk write lock. On the wire the lock id comes fourth, after the chunk
// version; here it follows the file length.
struct WriteChunkResult {
  uint64_t fileLength = 0;
  uint32_t lockId = 0;
  uint64_t chunkId = 0;
  uint32_t chunkVersion = 0;
  std::vector<ChunkPartWithAddress> locations;
};

// The client side of the master's request and reply protocol: one method per master operation.
//
// Each method reads the current master's version where the operation depends on it, builds the
// request with the message-id placeholder (and, where the operation acts for a user, the uid and
// gid of the Caller it is handed), hands it to the owned MasterConnection, and decodes the reply
// into its result. MasterClient never retries, never caches and starts no thread.
//
// Owns the MasterConnection. Any thread may call any operation, many at once; initializeSession()
// and closeSession() are called once each by the owner, closeSession() before destruction.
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
  static constexpr uint32_t kMaximumXattrNameLength = 255;
  static constexpr uint32_t kMaximumXattrDataLength = 65536;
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

  uint64_t chunkSize() const { return uint64_t{1} << chunkSizeBits_.load(); }
  uint8_t chunkSizeBits() const { return chunkSizeBits_.load(); }
  QarVersion masterVersion() const;
  std::string masterUuid() const;
  uint32_t currentSessionId() const;
  uint32_t getRootDirectoryInode();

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
  void registerSpecialPacket(uint32_t type, MasterConnection::SpecialPacketHandler handler);
  ElementEraserGuard<MasterConnection::PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet);

  // Sends a companion tool's request (whose message id must be 0) over the session and returns the
  // reply with message id 0, whatever its type.
  NetworkPacket forwardPacketAndReceiveResponse(NetworkPacket request);

  // True for the statuses after which a caller may try the operation again.
  static bool isErrorRecoverable(QarStatus status);

  // Session set-up (routines and the chunkserver list).
  void updateChunkserverInfo(const std::vector<ChunkserverInfo>& chunkservers);
  uint32_t lookupRootDirectory(Socket& socket);

  // Lookups, directory reads, access, volume statistics, quotas.
  QarVolumeStats getStatistics();
  QuotaInformation getQuota(const Caller& caller, uint32_t ownerId, QuotaOwnerType ownerType);
  std::vector<QarDirEntry> readDir(const Caller& caller, uint32_t inode);
  void access(const Caller& caller, uint32_t inode, uint8_t mode);
  QarLookupResult lookupRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                                     FollowSymlinksMode mode, CaseSensitivity sensitivity);
  QarLookupResult lookupAbsolutePath(const Caller& caller, const std::string& path);
  QarLookupResult lookupAbsolutePath(const Caller& caller, const std::string& path, FollowSymlinksMode mode);
  // The lookups above with "no such entry" answered instead of thrown: kOk with the node in `out`,
  // or kNoSuchFileOrDirectory with `out` untouched. The kernel looks a name up before every
  // creation, where an exception would cost more than the rest of the client's share. Every other
  // status, a bad reply and a failed link are thrown as by the lookups above, in the same words.
  QarStatus findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                             FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out);
  QarStatus findAbsolutePath(const Caller& caller, const std::string& path, QarLookupResult& out);

  // Change subscriptions, snapshots, locks, session lists.
  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags);
  void subscribeForChangesSync(Socket& socket, uint32_t inode, uint16_t events, uint16_t flags);
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags);
  void unsubscribeFromChanges(uint32_t inode);
  void broadcastMetadataChange(uint32_t inode, uint16_t mask);
  void makeSnapshot(const Caller& caller, uint32_t destinationParentInode, const std::string& destinationName,
                    uint32_t sourceInode, bool canOverwrite);
  void lockFile(uint32_t inode, FileLockMode mode, BlockingMode blocking);
  void unlockFile(uint32_t inode);
  void updateRangeLocks(uint32_t inode, BlockingMode blocking, const std::vector<LockedRange>& ranges);
  // Null when the range can be locked, else the conflicting range.
  std::unique_ptr<LockedRange> canLockFileRange(uint32_t inode, const LockedRange& range);
  std::vector<SessionFileLockInfo> listLocks(uint32_t inode);
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId);
  std::vector<SessionOpenFileInfo> listOpenFiles(uint32_t inode);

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

  // ACLs and permissions.
  void setAcl(const Caller& caller, uint32_t inode, AclType type, const std::string& aclAsXattr);
  std::string getAclXattr(const Caller& caller, uint32_t inode, AclType type);
  void deleteAcl(const Caller& caller, uint32_t inode, AclType type);
  FilePermissions getPermissions(const Caller& caller, uint32_t inode);
  RecursiveOperationResult setPermissions(const Caller& caller, uint32_t inode, const std::vector<uint32_t>& groupIds,
                                          const SetPermissionsRequest& request);

  // Chunk and object data control.
  QarReadChunkResponse readChunk(uint32_t inode, uint32_t chunkIndex);
  QarReadObjectResponse readObject(uint32_t inode);
  WriteChunkResult writeChunk(uint32_t inode, uint32_t chunkIndex, uint32_t lockId, MtimeUpdateMode mode);
  void writeChunkEnd(uint64_t chunkId, uint32_t inode, uint32_t lockId, uint64_t fileLength, MtimeUpdateMode mode);
  QarTruncateResponse truncate(const Caller& caller, uint32_t inode, bool flag, uint64_t length);
  void truncateEnd(const Caller& caller, uint32_t inode, uint64_t length, uint32_t lockId);

  // Extended attributes and data exchange.
  uint32_t xattrLength(const Caller& caller, uint32_t inode, const std::string& name);
  uint32_t xattrListLength(const Caller& caller, uint32_t inode);
  std::string getxattr(const Caller& caller, uint32_t inode, const std::string& name);
  std::vector<std::string> listxattr(const Caller& caller, uint32_t inode);
  void setxattr(const Caller& caller, uint32_t inode, const std::string& name, const std::string& value,
                SetxattrMode mode);
  void removexattr(const Caller& caller, uint32_t inode, const std::string& name);
  void exchangeData(const Caller& caller, uint32_t lhsInode, uint32_t rhsInode);

  // Subtree settings, object-storage links, bandwidth grants.
  void subtreeSetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value, SpecialIdRole role,
                            const std::vector<uint32_t>& ids);
  std::vector<uint32_t> subtreeGetSpecialIds(const Caller& caller, uint32_t inode, uint32_t value, SpecialIdRole role);
  void subtreeSetFlags(const Caller& caller, uint32_t inode, uint64_t first, uint64_t second);
  uint64_t subtreeGetFlags(const Caller& caller, uint32_t inode);
  ObjectStorageLinkDetails createObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value,
                                                   const ObjectStorageLink::AmazonS3Metadata& metadata);
  ObjectStorageLinkDetails getObjectStorageLink(const Caller& caller, uint32_t inode);
  void deleteObjectStorageLink(const Caller& caller, uint32_t inode, uint64_t value);
  std::vector<ObjectStorageLinkDetails> findObjectStorageLinks(const Caller& caller, uint32_t inode, uint64_t value,
                                                               const std::map<std::string, std::string>& filter);
  void makeObjectStorageStub(const Caller& caller, uint32_t inode, uint64_t value);
  AwsS3AccessInfo getObjectStorageLinkAccess(const std::string& linkName);
  QosBandwidthGrant iolimit(const Caller& caller, const std::string& group, uint64_t size);

  // Splits the name list of getxattr (names each followed by a NUL) into names.
  static std::vector<std::string> splitXattrNameList(const std::string& list);

 private:
  // Tests start afresh from the refusal of broadcasts to old masters, raised once per process.
  friend class MasterClientTestPeer;
  static void resetBroadcastRefusal();
  MasterReply exchange(NetworkPacket request, uint32_t replyType);
  // Within the time of a call that began before, with a wait for the session.
  MasterReply exchange(NetworkPacket request, uint32_t replyType, const MasterConnection::CallTime& call);
  QarStatus findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                             FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out,
                             const std::optional<MasterConnection::CallTime>& call);
  NetworkPacket exchangeSync(Socket& socket, NetworkPacket request, uint32_t replyType);
  MasterReplyDecoder decoder(const MasterReply& reply);

  uint32_t doGetXattrLength(const Caller& caller, uint32_t inode, const std::string& name);
  std::string doGetXattr(const Caller& caller, uint32_t inode, const std::string& name);
  void doSetOrRemoveXattr(const Caller& caller, uint32_t inode, const std::string& name, const std::string& value,
                          SetxattrMode mode);
  template <class LegacyRequest, class LegacyReply, class Request, class Reply>
  void removeEntry(const Caller& caller, const char* operation, uint32_t parentInode, const std::string& name,
                   QarFileAttributes& parentAttributes, bool& haveParentAttributes);

  // The session routines.
  void chunkSizeRoutine(Socket& socket);
  void versionRoutine(Socket& socket, QarVersion version);
  void subfolderRoutine(Socket& socket);
  void chunkSizeLogRoutine();

  const FollowSymlinksMode clientSymlinks_;
  const bool caseInsensitiveLookup_;
  const bool allowChangingPermissions_;
  const bool metawatchEnabled_;
  ServerStatistics* const chunkserverStatistics_;
  const std::chrono::microseconds requestTimeout_;
  const std::string subfolder_;
  const bool useKerberos_;
  std::unique_ptr<MasterConnection> connection_;
  std::atomic<uint8_t> chunkSizeBits_{0};
  std::atomic<uint32_t> rootInode_{kVolumeRootInode};
};

}  // namespace qar
