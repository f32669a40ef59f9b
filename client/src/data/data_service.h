// The file data service: open files and their descriptors, reads and writes, flushes and releases,
// open-file reports to the master and its notices about open files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "data/chunk_prefetch_service.h"
#include "data/data_environment.h"
#include "data/data_exceptions.h"
#include "data/qos_service.h"
#include "diagnostics/replay_log.h"
#include "locks/lock_table.h"
#include "locks/lock_wait_places.h"
#include "master/master_client.h"
#include "metadata/data_service_interface.h"
#include "objectstore/file_reader_s3.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/caller.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/locked_range.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/sharing_info.h"
#include "read/file_reader.h"
#include "read/file_reader_qar.h"
#include "write/write_cache.h"

namespace qar {

// The one object through which the mount front end and the master proxy open, read, write, flush,
// lock and release files. Owns the services that move file data (object-storage access, stripe
// prefetching, the write cache, bandwidth grants), numbers descriptors (from 1, never reused), keeps
// one record per open inode and per descriptor, and through its lock service (LockService,
// locks/lock_service.h) arbitrates whole-file and range locks between its own descriptors and owners
// and holds them at the master and refuses I/O that breaks other sessions' mandatory locks; reports
// open inodes to the master and follows its notices about file lengths and sharing.
//
// Any thread may call any operation, many at once, until shutdown(); after it no call may follow.
// Operations throw QarError unchanged (statuses from the master, and local ones: 1, 6, 41, 46, 61,
// 66, 67, 69, 75); any other failure of the family of Exception reaches the caller as
// DataServiceException with the operation's text and the failure chained as its cause.
class DataService : public DataServiceInterface {
 public:
  // Durations and sizes the service works with; the mount maps the configuration record to them,
  // tests shorten the fixed pauses.
  struct Options {
    std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
    uint32_t stripePrefetchThreads = option_defaults::kStripePrefetchThreads.count();
    std::chrono::microseconds csHardReadTimeout = option_defaults::kCsHardReadTimeout.duration();
    uint64_t residualMemorySize = option_defaults::kResidualMemorySize.bytes();
    uint64_t recentWritesCacheSize = option_defaults::kRecentWritesCacheSize.bytes();
    uint32_t maxReadWindow = option_defaults::kReadWindow.countItem(1);
    uint64_t doubleReadAheadThreshold = option_defaults::kDoubleReadAheadThreshold.bytes();
    bool prefetchEagerly = option_defaults::kPrefetchEagerly.yes();
    std::chrono::microseconds closedFilesInterval = option_defaults::kClosedFilesInterval.duration();
    std::chrono::microseconds locksHeldInterval = option_defaults::kLocksHeldInterval.duration();
    // How long a blocking lock request waits before it fails with status 41.
    std::chrono::microseconds fileLockTimeout = option_defaults::kFileLockTimeout.duration();
    bool enableDistributedFileRangeLocks = option_defaults::kEnableDistributedFileRangeLocks.yes();
    // Data follows range locks: a lock drops the descriptor's cached bytes of the range, an unlock
    // and an acknowledgement of other sessions' mandatory locks first store buffered data.
    bool synchronizeFilesWithLockedRange = option_defaults::kSynchronizeFilesWithLockedRange.yes();
    bool obeyMandatoryRangeLocks = option_defaults::kObeyMandatoryRangeLocks.yes();
    // Fixed by the product (kMaxOpenInodes); lowered only by tests.
    size_t maxOpenInodes = 50'000;
    // Fixed by the product (LockWaitPlaces::kDefaultPerUser); lowered only by tests.
    uint32_t waitingLockCallsPerUser = LockWaitPlaces::kDefaultPerUser;
    // Fixed by the product; shortened only by tests.
    std::chrono::nanoseconds masterRetryPause{std::chrono::seconds(2)};
    std::chrono::nanoseconds truncateRetryPause{std::chrono::milliseconds(300)};
    std::chrono::nanoseconds readRetryPause{std::chrono::seconds(1)};
    std::chrono::nanoseconds maintenancePeriod{std::chrono::milliseconds(300)};
    std::chrono::nanoseconds preparedReaderWait{std::chrono::milliseconds(100)};
    std::chrono::seconds qosGarbageCollectionPeriod{30};

    WriteCache::Options writeCache;
    FileReaderQar::Options qarReader;
    FileReaderS3::Options s3Reader;
    ObjectStorageAccess::Options objectStorage;
    ChunkPrefetchService::Options chunkPrefetch;
    // Every pause, time-out and period of the service and of the services it builds.
    Clock* clock = &realClock();
    // Makes the reader of a new descriptor from its path, inode, mode and whether the file's data
    // lives in object storage; when empty, the service builds its chunkserver or object-store
    // reader. Tests put readers of their own here.
    std::function<std::shared_ptr<FileReader>(const std::string&, uint32_t, uint8_t, bool)> readerFactory;
  };

  struct OpenResult {
    uint32_t inode = 0;
    uint64_t descriptor = 0;
    bool keepCache = false;
    // The master's attributes of the file at the open, newer than anything cached before it.
    QarFileAttributes attributes;
  };

  // One row of describeOpenFiles.
  struct DescriptorInfo {
    uint64_t descriptor = 0;
    uint32_t inode = 0;
    std::string path;
    std::string storageNodeGroup;
    uint8_t mode = 0;
    FileReaderInfo readerInfo;
  };

  // Bits of the open-flags byte that the service itself looks at.
  static constexpr uint8_t kWriteMode = 0x02;
  static constexpr uint8_t kNoReadAheadModes = 0x08 | 0x10;
  static constexpr uint8_t kSyncWritesMode = 0x20;
  static constexpr uint8_t kNoOpenRetryMode = 0x40;
  static constexpr size_t kMaxOpenInodes = 50'000;

  class Implementation;

  // `client`, `replayLog` and `environment` (the buffer pools, workers, connections and S3 clients
  // of this client; the service sets how much block memory may stay idle) must
  // outlive the service. Builds and starts the owned services and the maintenance thread and
  // registers its handlers, reports and routines with `client`.
  DataService(MasterClient& client, ReplayLog& replayLog, LockSemantics lockSemantics, DataEnvironment& environment,
              const Options& options);
  ~DataService() override;
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  OpenResult open(const Caller& caller, uint32_t inode, const std::string& path, uint8_t mode,
                  const SharingInfo& sharing);
  // The bytes read: fewer than `size` at the end of the file, which lies before the last byte a chunk
  // index can name (none at or past it).
  uint64_t pread(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size, uint8_t* buffer);
  // The bytes written: `size`, or those before the last byte a chunk index can name when the write
  // reaches past it; a write that starts there fails with QarError kFileTooLarge.
  uint64_t pwrite(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size, const uint8_t* data);
  // Whether the write cache held data of the file that the caller should freeze the modification
  // time after: false too when a caller gave the file a time of its own since its last write, which
  // that data must keep.
  bool fdatasync(const Caller& caller, uint64_t descriptor, WriteCache::SyncMode syncMode);
  void ftruncate(const Caller& caller, uint64_t descriptor, uint64_t length);
  void exchangeData(const Caller& caller, const std::string& lhsPath, const std::string& rhsPath);
  void disableMtimeUpdatesOnWriteback(uint32_t inode) override;
  void markMtimeGiven(uint32_t inode) override;
  // Whether data of the file this client still has to store will set its modification time when it
  // is stored (WriteCache::isMtimeLeftToWriteback). Neither waits nor throws.
  bool isMtimeLeftToWriteback(uint32_t inode);
  // The inode the descriptor was opened on, whatever names the file has now. Throws Exception for a
  // descriptor that is not open.
  uint32_t descriptorInode(uint64_t descriptor);
  void close(const Caller& caller, uint64_t descriptor);
  void release(const Caller& caller, uint64_t descriptor);
  // Drops the file data that every descriptor of the inode holds for reading: another client changed
  // the file. Reads fetch it again.
  void dropDataCachedForReading(uint32_t inode);

  // The locks, as LockService's operations of the same names (locks/lock_service.h) say; failures
  // are wrapped as every operation's here.
  void lockFile(const Caller& caller, uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode);
  void unlockFile(const Caller& caller, uint64_t descriptor);
  void lockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, FileLockMode mode,
                     BlockingMode blockingMode, MandatoryMode mandatory, uint64_t start, uint64_t end);
  void unlockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  std::optional<LockedRange> canLockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner,
                                              FileLockMode mode, uint64_t start, uint64_t end);
  std::vector<SessionFileLockInfoWithPid> listLocks(const Caller& caller, const std::string& path);
  std::vector<LocksSpecialFileEntry> lockSpecialFileEntries() const;
  // Whether data follows range locks (LockService::dataFollowsLocks). Throws nothing.
  bool dataFollowsRangeLocks() const;

  FileLengthLowerBounds getFileLengthLowerBounds() override;
  // The callback runs on the maintenance thread with the service's descriptor mutex held: it must
  // not call back into the service.
  void registerFileChangeNotifier(std::function<void(const std::string&)> notifier);
  void registerProlongedCallNotifier(std::function<void()> notifier);
  std::vector<DescriptorInfo> describeOpenFiles();
  // The sessions that hold the file at `path` open, as the master knows them; nothing local is
  // consulted.
  std::vector<SessionOpenFileInfo> listOpenFiles(const Caller& caller, const std::string& path);
  std::unique_ptr<QosService::QosSpecialFile> getQosSpecialFile();
  uint8_t chunkSizeBits();

  // Stops everything the service runs and destroys it; the destructor does it otherwise.
  void shutdown();

 private:
  // Tests reach the implementation through it.
  friend class DataServiceImplementationTestPeer;

  std::unique_ptr<Implementation> pimpl_;
};

}  // namespace qar
