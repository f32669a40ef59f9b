// Extended attributes, ACLs and permissions of the nodes that paths name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/replay_log.h"
#include "master/master_client.h"
#include "metadata/metadata_lookups.h"
#include "metadata/metadata_service_options.h"
#include "metadata/path_for_lookup.h"
#include "qar_common/caller.h"
#include "qar_common/core/master_messages_xattr_acl.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// The extended-attribute, ACL and permission operations of the metadata service, answered from the
// xattr and ACL caches that MetadataLookups owns and invalidates. An xattr key is the node's lookup
// key, a NUL and the attribute's name; the lookup key alone holding {38, ""} marks a node without
// any attribute.
//
// Owns the last ACL the master gave of the root, which answers while the client reconnects; holds
// references to the options, the lookups, the master client and the replay log, which must outlive
// it. Any thread may call any method, many at once; no lock is held while the master is asked.
//
// Throws what MetadataService's header says of its operations.
class MetadataXattrs {
 public:
  MetadataXattrs(const MetadataServiceOptions& options, MetadataLookups& lookups, MasterClient& masterClient,
                 ReplayLog& replayLog);
  MetadataXattrs(const MetadataXattrs&) = delete;
  MetadataXattrs& operator=(const MetadataXattrs&) = delete;

  uint32_t xattrLength(const Caller& caller, const std::string& path, const std::string& name);
  std::string getxattr(const Caller& caller, const std::string& path, const std::string& name);
  uint32_t xattrListLength(const Caller& caller, const std::string& path);
  std::vector<std::string> listxattr(const Caller& caller, const std::string& path);
  void setxattr(const Caller& caller, const std::string& path, const std::string& name, const std::string& value,
                SetxattrMode mode);
  void removexattr(const Caller& caller, const std::string& path, const std::string& name);
  void setAcl(const Caller& caller, const std::string& path, AclType type, const std::string& aclAsXattr);
  std::string getAclXattr(const Caller& caller, const std::string& path, AclType type) EXCLUDES(rootMutex_);
  void deleteAcl(const Caller& caller, const std::string& path, AclType type);
  FilePermissions getPermissions(const Caller& caller, const std::string& path);

 private:
  std::string getXattrValue(const Caller& caller, const std::string& path, const std::string& name);
  bool lookupXattrInCaches(const Caller& caller, PathForLookup& pfl, const std::string& name, std::string& value);
  static std::string getXattrCachePath(PathForLookup& pfl, const std::string& name);
  // Resolves the path and runs `call` with the node id. A node that turns out to be missing, in the
  // lookup or at the master, takes the path's cached data with it before the error goes on.
  template <typename Call>
  auto callOnNode(const Caller& caller, PathForLookup& pfl, Call&& call);

  const MetadataServiceOptions& options_;
  MetadataLookups& lookups_;
  MetadataCache<XattrCacheEntry>& xattrCache_;
  MetadataCache<std::string>& aclCache_;
  MasterClient& masterClient_;
  ReplayLog& replayLog_;
  Mutex rootMutex_;
  std::string lastRootAcl_ GUARDED_BY(rootMutex_);
};

}  // namespace qar
