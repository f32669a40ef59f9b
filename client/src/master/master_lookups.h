#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "master/master_operation_channel.h"
#include "transport/socket.h"
#include "qar_common/caller.h"
#include "qar_common/core/master_messages_lookup.h"
#include "qar_common/core/master_messages_notifications.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/qar_status.h"

namespace qar {

// Whether a lookup compares names with regard to case.
enum class CaseSensitivity : uint8_t {
  kCaseInsensitive = 0,
  kCaseSensitive = 1,
};

// The master operations that read the namespace as the mount sees it: the mounted root (the
// subfolder's inode, found by a session routine), path lookups from it or from a directory,
// directory listings, access checks, the volume's statistics and quotas, and the subscriptions to
// changes below a node.
//
// Owns the root inode; borrows the channel, which must outlive it. Any thread, many at once.
// Throws as MasterClient does (master_client.h).
class MasterLookups {
 public:
  // `clientSymlinks`: how path lookups from the root follow symbolic links on masters too old to
  // take it as a session flag.
  MasterLookups(MasterOperationChannel& channel, std::string subfolder, FollowSymlinksMode clientSymlinks,
                bool caseInsensitiveLookup);
  MasterLookups(const MasterLookups&) = delete;
  MasterLookups& operator=(const MasterLookups&) = delete;

  // The mounted root's inode once a session exists (waiting for it at most one request time-out).
  uint32_t getRootDirectoryInode();
  // The session routine of a mounted subfolder: looks it up on `socket` and makes it the root.
  void findMountedRoot(Socket& socket);
  uint32_t lookupRootDirectory(Socket& socket);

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
  // Within `allowed` (at most one request time-out, the default), the wait for the session included.
  QarStatus findAbsolutePath(const Caller& caller, const std::string& path, QarLookupResult& out,
                             std::chrono::nanoseconds allowed = MasterOperationChannel::kWholeTimeOut);

  void subscribeForChanges(uint32_t inode, uint16_t events, uint16_t flags);
  void subscribeForChangesSync(Socket& socket, uint32_t inode, uint16_t events, uint16_t flags);
  void subscribeForChangesInRoot(Socket& socket, uint16_t events, uint16_t flags);
  void unsubscribeFromChanges(uint32_t inode);
  // A one-way notice; refused once per process by a master too old to pass it on.
  void broadcastMetadataChange(uint32_t inode, uint16_t mask);

 private:
  // Tests start afresh from the refusal of broadcasts to old masters, raised once per process.
  friend class MasterClientTestPeer;
  static void resetBroadcastRefusal();
  QarStatus findRelativePath(const Caller& caller, uint32_t parentInode, const std::string& path,
                             FollowSymlinksMode mode, CaseSensitivity sensitivity, QarLookupResult& out,
                             const std::optional<MasterConnection::CallTime>& call);

  MasterOperationChannel& channel_;
  const std::string subfolder_;
  const FollowSymlinksMode clientSymlinks_;
  const bool caseInsensitiveLookup_;
  std::atomic<uint32_t> rootInode_{MasterReplyDecoder::kRootInode};
};

}  // namespace qar
