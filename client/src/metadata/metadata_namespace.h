// The operations that read, make, move and remove names, and change what a name's node holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/replay_log.h"
#include "master/master_client.h"
#include "metadata/data_service_interface.h"
#include "metadata/metadata_lookups.h"
#include "metadata/metadata_service_options.h"
#include "metadata/path_for_lookup.h"
#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/transient_map.h"

namespace qar {

// The namespace operations of the metadata service: access and setattr, listings, symbolic and hard
// links, creation, moves, removals and snapshots, each logged to the replay log and followed by the
// cache updates of MetadataLookups.
//
// Owns the symlink-target cache and the limiter of its retry warnings; holds references to the
// options, the lookups, the data service seam, the master client, the replay log and the clock, which
// must outlive it. Any thread may call any method, many at once; no lock is held while the master
// is asked.
//
// Throws what MetadataService's header says of its operations.
class MetadataNamespace {
 public:
  MetadataNamespace(const MetadataServiceOptions& options, MetadataLookups& lookups, DataServiceInterface& dataService,
                    MasterClient& masterClient, ReplayLog& replayLog, Clock& clock);
  MetadataNamespace(const MetadataNamespace&) = delete;
  MetadataNamespace& operator=(const MetadataNamespace&) = delete;

  QarLookupResult access(const Caller& caller, const std::string& path, uint8_t mask);
  QarFileAttributes setattr(const Caller& caller, const std::string& path, uint8_t setMask, uint16_t newMode,
                            uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                            SugidClearMode sugidClearMode);
  // setattr of the node `inode` itself (an open file, whatever its names now, none included): what
  // the caches hold of it under any name is dropped. The replay log sees a setattr of the node.
  QarFileAttributes setattrOfNode(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode,
                                  uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                                  SugidClearMode sugidClearMode);
  std::vector<QarDirEntry> readDir(const Caller& caller, const std::string& path);
  std::string readlink(const Caller& caller, const std::string& path) EXCLUDES(symlinkMutex_);
  QarNodeInfo symlink(const Caller& caller, const std::string& symlinkPath, const std::string& targetPath);
  QarNodeInfo link(const Caller& caller, const std::string& linkPath, const std::string& targetPath);
  QarNodeInfo mknod(const Caller& caller, const std::string& path, uint16_t mode, uint16_t umask, QarFileType type,
                    uint32_t rdev);
  QarNodeInfo mkdir(const Caller& caller, const std::string& path, uint16_t mode, uint16_t umask, bool copySetGid);
  void rename(const Caller& caller, const std::string& source, const std::string& target);
  void unlink(const Caller& caller, const std::string& path);
  void rmdir(const Caller& caller, const std::string& path);
  void removeNode(const Caller& caller, const std::string& path);
  bool canRemoveNode(const Caller& caller, const std::string& path);
  void makeSnapshot(const Caller& caller, const std::string& destination, const std::string& source, bool overwrite);
  void makeObjectStorageStub(const Caller& caller, const std::string& path);
  // Erases the expired symlink targets.
  void cleanup() EXCLUDES(symlinkMutex_);

 private:
  // The master's setattr of the node, with what the buffered data's write-back must keep of the
  // times set; the caches are the caller's business.
  QarFileAttributes setattrAtMaster(const Caller& caller, uint32_t inode, uint8_t setMask, uint16_t newMode,
                                    uint32_t newUid, uint32_t newGid, uint32_t newAtime, uint32_t newMtime,
                                    SugidClearMode sugidClearMode);
  // A removal of the name `split` names: resolves the parent, runs `remove` (parent's node id, out
  // parent attributes, out whether they came) and updates the caches of the parent and of the name
  // (with everything below it when `wholeSubtree`).
  using RemoveRequest = std::function<void(uint32_t, QarFileAttributes&, bool&)>;
  void removeName(const Caller& caller, SplitPathForLookup& split, bool wholeSubtree, const RemoveRequest& remove);
  // The node that removeNode and canRemoveNode act on.
  QarLookupResult lookupNameToRemove(const Caller& caller, uint32_t parentInode, const std::string& name);
  void logCreationLimit(const char* what, const std::string& path) const;

  const MetadataServiceOptions& options_;
  MetadataLookups& lookups_;
  DataServiceInterface& dataService_;
  MasterClient& masterClient_;
  ReplayLog& replayLog_;
  Clock& clock_;
  // Creations retried while the master cannot take them: each line once per interval.
  LogRateLimiter retryWarnings_;
  Mutex symlinkMutex_;
  TransientMap<uint32_t, std::string> symlinkCache_ GUARDED_BY(symlinkMutex_);
};

}  // namespace qar
