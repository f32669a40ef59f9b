#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "master/master_operation_channel.h"
#include "qar_common/caller.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/object_storage_links.h"

namespace qar {

// The master operations on the settings a subtree carries: its special ids and flags, and its
// links to an object store (their creation, reading, search and removal, the stubs that stand for
// stored files, and the access to a link's store).
//
// Borrows the channel, which must outlive it; owns nothing. Any thread, many at once. Throws as
// MasterClient does (master_client.h): the object-storage links' refusals as QarDetailedError.
class MasterSubtreeOperations {
 public:
  explicit MasterSubtreeOperations(MasterOperationChannel& channel) : channel_(channel) {}
  MasterSubtreeOperations(const MasterSubtreeOperations&) = delete;
  MasterSubtreeOperations& operator=(const MasterSubtreeOperations&) = delete;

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
  // Within `allowed` (at most one request time-out, the default), the wait for the session included.
  AwsS3AccessInfo getObjectStorageLinkAccess(const std::string& linkName,
                                             std::chrono::nanoseconds allowed = MasterOperationChannel::kWholeTimeOut);

 private:
  MasterOperationChannel& channel_;
};

}  // namespace qar
