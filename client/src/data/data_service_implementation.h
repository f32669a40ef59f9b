// The private implementation of DataService and the records it keeps per inode and per descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/data_service.h"
#include "data/qos_service.h"
#include "data/range_locks.h"
#include "data/remote_lock_acknowledge_service.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "qar_common/element_eraser_guard.h"
#include "qar_common/mutex_pool.h"
#include "qar_common/periodic_operation_thread.h"
#include "read/stripe_prefetch_service.h"

namespace qar {

class InodeWriteState;

// Folds descriptors' sharing restrictions in ascending descriptor order into the inode's: the first
// restricting one is taken whole, later ones OR their access masks and AND their share modes in;
// descriptors that ask for no access (mask 0) are skipped once something restricts.
SharingInfo foldSharing(const SharingInfo& accumulated, const SharingInfo& next);

// A read or a write in progress on an inode.
struct DataOperation {
  enum class Type : uint8_t { kRead = 0, kWrite = 1 };
  uint64_t descriptor = 0;
  uint64_t offset = 0;
  uint64_t end = 0;
  Type type = Type::kRead;
};

// The recent requests of a descriptor, from which read-ahead is sized.
struct ReadingState {
  uint64_t requestsToRemember = 3;
  uint64_t readCount = 0;
  uint64_t nextOffset = 0;
  std::vector<uint64_t> requestSizes;
};

// One open descriptor. Its reader is shared so that a query may use it outside the descriptor
// mutex; the write handle belongs to the write cache and is handed back at release.
class DescriptorData : public StatsCountable<DescriptorData> {
 public:
  static std::string className() { return "DescriptorData"; }

  DescriptorData(uint32_t inode, std::string path, uint8_t mode, SharingInfo sharing, uint32_t flags,
                 std::shared_ptr<FileReader> fileReader, std::string storageNodeGroup);
  ~DescriptorData();
  DescriptorData(const DescriptorData&) = delete;
  DescriptorData& operator=(const DescriptorData&) = delete;

  static constexpr uint32_t kMetadataFileFlag = 1;

  InodeWriteState* inodeWriteStateHandle() const { return inodeWriteStateHandle_; }
  void setInodeWriteStateHandle(InodeWriteState* handle);
  InodeWriteState* releaseInodeWriteStateHandle();
  const std::shared_ptr<FileReader>& fileReader() const { return fileReader_; }
  bool isMetadataFile() const { return (flags & kMetadataFileFlag) != 0; }

  const uint32_t inode;
  const std::string path;
  const uint8_t mode;
  ReadingState readingState;  // guarded by the inode lock
  SharingInfo sharing;        // guarded by descriptorsMutex_
  const uint32_t flags;
  const std::string storageNodeGroup;

 private:
  InodeWriteState* inodeWriteStateHandle_ = nullptr;  // guarded by the inode lock
  std::shared_ptr<FileReader> fileReader_;
};

// One descriptor's whole-file lock, held or waited for.
struct BsdLock : public StatsCountable<BsdLock> {
  static std::string className() { return "BsdLock"; }

  FileLockMode mode = FileLockMode::kExclusive;
  int64_t pid = 0;
  LockStatus status = LockStatus::kPending;
  LockTime requestedTime;
  LockTime acquiredTime;  // zero until acquired
  bool wakeUp = true;     // the request should look again
  // A pending shared request gives way to pending exclusive ones until an exclusive lock goes.
  bool yieldToExclusive = true;
};

// An inode's whole-file locks through this client: at most one per descriptor. Guarded by the
// data service's descriptorsMutex_, which `condition` is used with.
struct BsdLocks {
  // Wakes every pending request; after an exclusive lock goes, pending shared requests stop
  // yielding to pending exclusive ones.
  void unlocked(FileLockMode mode);

  std::condition_variable condition;
  // Set while this inode's whole-file lock is being changed at the master (with the mutex
  // released): nobody else changes `locks` meanwhile.
  bool masterUpdateInProgress = false;
  std::map<uint64_t, BsdLock> locks;
};

// A range-lock request that waits, in arrival order.
struct PendingRangeLock {
  LockableRange range;
  LockTime requestedTime;
  bool wakeUp = true;         // the request should look again
  bool askingMaster = false;  // its attempt is with the master: a mandatory one counts against I/O
};

// An inode's range locks through this client. Guarded by the data service's descriptorsMutex_,
// which `condition` is used with.
struct RangeLocks {
  explicit RangeLocks(LockSemantics semantics) : acquired(semantics) {}

  std::condition_variable condition;
  // Set while this inode's set of range locks is being sent to the master (with the mutex
  // released): nobody else changes `acquired` meanwhile, and the master gets the sets in order.
  bool masterUpdateInProgress = false;
  LockedFileRanges acquired;
  std::list<PendingRangeLock> pendingLocks;
};

// One inode with open descriptors, or with data still buffered after its last release, with its
// lock bookkeeping. Neither copied nor moved: waiters keep references to its condition variables.
struct OpenFileData {
  OpenFileData(QarVersion masterVersion, LockSemantics semantics)
      : rangeLocks_(semantics), masterVersion(masterVersion) {}
  OpenFileData(const OpenFileData&) = delete;
  OpenFileData& operator=(const OpenFileData&) = delete;

  DescriptorData* getDescriptorData(uint64_t descriptor) const;
  // The fold of every descriptor's sharing, in ascending descriptor order.
  SharingInfo combinedSharing() const;
  BsdLocks& bsdLocks() { return bsdLocks_; }
  const BsdLocks& bsdLocks() const { return bsdLocks_; }
  RangeLocks& rangeLocks() { return rangeLocks_; }
  const RangeLocks& rangeLocks() const { return rangeLocks_; }
  bool lockingWithMaster() const { return masterVersion >= kFirstVersionWithFileLocking; }

  std::map<uint64_t, DescriptorData*> descriptors;
  SharingInfo sharing;

 private:
  BsdLocks bsdLocks_;
  RangeLocks rangeLocks_;

 public:
  // The mandatory locks of every session on the inode as the master last reported them.
  LockMap remoteMandatoryLocks;
  std::list<DataOperation> operations;
  QarVersion masterVersion;
};

// Runs `f`, recording a QarError it throws as its status in the replay-log entry; any other
// exception leaves the entry without a result.
template <class F>
auto recordingQarError(ReplayLogEntry& entry, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const QarError& e) {
    entry.resultErr(e);
    throw;
  }
}

class DataService::Implementation : private RemoteLockAcknowledgeService::Host {
 public:
  using Descriptors = std::map<uint64_t, DescriptorData>;
  using OpenFiles = std::map<uint32_t, OpenFileData>;

  // Erases its operation from the inode's list when destroyed.
  class OperationGuard {
   public:
    OperationGuard(Implementation& owner, uint32_t inode, std::list<DataOperation>::iterator it)
        : owner_(&owner), inode_(inode), it_(it) {}
    OperationGuard(OperationGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), inode_(other.inode_), it_(other.it_) {}
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    OperationGuard& operator=(OperationGuard&&) = delete;
    ~OperationGuard();

   private:
    Implementation* owner_;
    uint32_t inode_;
    std::list<DataOperation>::iterator it_;
  };

  Implementation(MasterClient& client, ReplayLog& replayLog, LockSemantics lockSemantics,
                 ChunkserverConnections& connections, const Options& options);
  ~Implementation() override;
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  OpenResult open(uint32_t inode, const std::string& path, uint8_t mode, SharingInfo sharing);
  void close(uint64_t descriptor);
  void release(uint64_t descriptor);
  uint64_t pread(uint64_t descriptor, uint64_t offset, uint64_t size, uint8_t* buffer);
  void pwrite(uint64_t descriptor, uint64_t offset, uint64_t size, const uint8_t* data);
  bool fdatasync(uint64_t descriptor, WriteCache::SyncMode syncMode);
  void ftruncate(uint64_t descriptor, uint64_t length);
  void exchangeData(const std::string& lhsPath, const std::string& rhsPath);
  void disableMtimeUpdatesOnWriteback(uint32_t inode);
  FileLengthLowerBounds getFileLengthLowerBounds();
  std::vector<SessionOpenFileInfo> listOpenFiles(const std::string& path);
  void registerFileChangeNotifier(std::function<void(const std::string&)> notifier);
  void registerProlongedCallNotifier(std::function<void()> notifier);
  std::vector<DescriptorInfo> describeOpenFiles();
  void lockFile(uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode);
  void unlockFile(uint64_t descriptor);
  void lockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode, BlockingMode blockingMode,
                     MandatoryMode mandatory, uint64_t start, uint64_t end);
  void unlockFileRange(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  std::optional<LockedRange> canLockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode, uint64_t start,
                                              uint64_t end);
  std::vector<SessionFileLockInfoWithPid> listLocks(const std::string& path);
  std::vector<LocksSpecialFileEntry> lockSpecialFileEntries();
  uint8_t chunkSizeBits() const { return client_.chunkSizeBits(); }
  std::unique_ptr<QosService::QosSpecialFile> getQosSpecialFile() { return qosService_.getQosSpecialFile(); }

  // The descriptor's record. The pointer stays valid after descriptorsMutex_ is released because
  // the map's nodes never move and a descriptor is erased only by release, which callers do not
  // run while an operation on the same descriptor runs (the kernel and the proxy release a handle
  // only when nothing uses it any more). Throws Exception "Bad file descriptor".
  DescriptorData* getDescriptorData(uint64_t descriptor);
  OperationGuard startOperation(uint32_t inode, uint64_t descriptor, uint64_t offset, uint64_t size,
                                DataOperation::Type type);
  void invalidateDataCachedForReading(uint32_t inode, uint64_t offset, uint64_t size);

  void doMaintenance();
  NetworkPacket generateReservedInodesPacket(QarVersion version);
  // The periodic form of the report: skipped (an empty packet) while inode locks are in use, but
  // never more than kMaxReportSkipsInARow times in a row.
  NetworkPacket periodicReservedInodesPacket(QarVersion version);
  // The periodic reports of held whole-file (4575) and range (4595) locks; empty (skipped) while an
  // exchange with the master about some inode's locks is under way.
  NetworkPacket fileLocksHeldPacket();
  NetworkPacket rangeLocksHeldPacket();

  static constexpr uint32_t kMaxReportSkipsInARow = 3;
  static constexpr const char* kReportSkipsCounter = "DataService.open-inodes-reports-skipped";

  // For tests: the combined sharing of an open inode ({0, 7} when not open), whether it is open.
  SharingInfo sharingForTesting(uint32_t inode);
  bool isInodeOpenForTesting(uint32_t inode);
  // For tests: the inode's other sessions' mandatory locks as last reported, and its held ranges.
  LockMap remoteMandatoryLocksForTesting(uint32_t inode);
  std::vector<LockedRange> acquiredRangesForTesting(uint32_t inode);
  std::map<uint32_t, std::vector<uint64_t>> queuedAcknowledgementsForTesting() const {
    return remoteLockAcknowledgeService_.queuedChangeIds();
  }
  WriteCache& writeCacheForTesting() { return writeCache_; }
  ChunkPrefetchService& chunkPrefetchServiceForTesting() { return chunkPrefetchService_; }
  MutexPool& inodeMutexesForTesting() { return inodeMutexes_; }

 private:
  // What the acknowledgement of other sessions' mandatory locks needs of the service.
  std::string masterUuid() override { return client_.masterUuid(); }
  std::optional<std::vector<RemoteLockAcknowledgeService::Operation>> operationsInProgress(uint32_t inode) override;
  // Drops the inode's cached read data in every descriptor's reader and waits until its buffered
  // writes are stored.
  void clearBackgroundOperations(uint32_t inode) override;
  void acknowledgeRemoteMandatoryLocks(uint32_t inode, uint64_t changeId) override {
    client_.acknowledgeRemoteMandatoryLocks(inode, changeId);
  }

  // Erases the inode's entry when nothing keeps it: no descriptor, no buffered data. Needs
  // descriptorsMutex_.
  bool eraseOpenFileIfIdle(uint32_t inode);
  void handleFileLengthChanged(const NetworkPacket& packet);
  void handleReservedInodesErrors(const NetworkPacket& packet);
  void handleFileUnlocked(const NetworkPacket& packet);
  void handleRangeLocksChanged(const NetworkPacket& packet);
  void handleMandatoryLocksChanged(const NetworkPacket& packet, const std::string& masterUuid);
  // Session routines: the old session's locks are gone at the master before a new one registers;
  // after a reclaim, requests that met a busy master look again.
  void dropBsdLocksOfOldSession();
  void wakeBsdLockWaiters();
  void dropRangeLocksOfOldSession();
  void wakeRangeLockWaiters();
  // Whether `call`, a lock request to the master, met another session's lock: the master answers
  // that with status 60, thrown as a QarError. Any other error is thrown on.
  static bool lockedByAnotherSession(const std::function<void()>& call);
  // Under descriptorsMutex_, lets `dropFromFile` drop one open file's locks of a kind, adding the
  // file's path when a held one went; then tells at info which files lost their `kind` locks.
  void dropLocksOfOldSession(const char* kind,
                             const std::function<void(OpenFileData&, std::vector<std::string>&)>& dropFromFile);
  void forgetRemoteMandatoryLocks();
  void registerLockHandlers();
  void registerLockRoutines();
  void addSessionRoutine(MasterConnection::RoutineRole role, std::function<void()> routine);

  // Releases the descriptor's whole-file lock; the master is told when the inode's last held one
  // goes. Needs `lock` held on descriptorsMutex_ (released and retaken around the master call).
  void unlockFileInternal(uint32_t inode, uint64_t descriptor, std::unique_lock<std::mutex>& lock);
  // Applies `change` to the inode's range locks and, when it changed anything, sends the master the
  // new set (after storing buffered data when data follows locks). The local change stays whatever
  // the master answers. Needs `lock` held on descriptorsMutex_.
  void unlockFileRangeInternal(uint32_t inode, const std::function<bool(RangeLocks&)>& change,
                               std::unique_lock<std::mutex>& lock);
  // Release's first step: the descriptor's whole-file lock, then its ranges of every owner. Each
  // goes on its own, failures logged, and the descriptor's lock state goes whatever the master
  // answers. Needs `lock` held on descriptorsMutex_.
  void dropLocksOfReleasedDescriptor(uint64_t descriptor, DescriptorData& d, std::unique_lock<std::mutex>& lock);
  // Throws QarError 66 when a read or write of [offset, offset + size) through the descriptor would
  // break a mandatory lock. Needs descriptorsMutex_.
  void checkMandatoryLocks(const OpenFileData& file, uint32_t sessionId, uint64_t descriptor, uint64_t offset,
                           uint64_t size, DataOperation::Type type) const;
  // Waits on `condition` for `ready` up to the earlier of the two stopwatches; when the
  // request-timeout one runs out it is restarted and the prolonged-call hook runs. Returns false
  // when the lock timeout ran out first.
  bool waitForLockTurn(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, Timeout& prolonged,
                       const Timeout& limit, const std::function<bool()>& ready);
  void logOpenDescriptors();
  uint64_t readAheadFor(const DescriptorData& descriptor) const;
  // Rewrites with zeros the tail of the stripe that holds the new end of the file, under the chunk
  // lock the master's truncate reply names.
  void prepareStripesToTruncate(uint32_t inode, const QarTruncateResponse& response, uint64_t newLength,
                                const Timeout& timeout);
  // The common start of a read or a write, after its range check: the descriptor, the registration of
  // the operation and the bandwidth wait ("reading" or "writing" names it in a failure).
  std::pair<DescriptorData*, OperationGuard> startIo(uint64_t descriptor, uint64_t offset, uint64_t size,
                                                     DataOperation::Type type, const Timeout& timeout);
  uint64_t readWithRetries(DescriptorData& descriptor, uint64_t offset, uint64_t size, uint8_t* buffer,
                           const Timeout& timeout);

  const Options options_;
  Clock& clock_;
  MasterClient& client_;
  ChunkserverConnections& connections_;
  ObjectStorageAccess objectStorageAccess_;
  StripePrefetchService stripePrefetchService_;
  WriteCache writeCache_;
  QosService qosService_;
  Timeout qosGarbageCollectionTimeout_;
  ChunkPrefetchService chunkPrefetchService_;
  Descriptors descriptors_;
  uint64_t nextDescriptor_ = 1;
  std::mutex descriptorsMutex_;
  OpenFiles openFiles_;
  bool windowsSharingUsed_ = false;
  MutexPool inodeMutexes_;
  std::function<void(const std::string&)> fileChangeNotifier_;
  std::function<void()> prolongedCallNotifier_;
  std::set<uint32_t> lengthChangedInodes_;
  RemoteLockAcknowledgeService remoteLockAcknowledgeService_;
  ReplayLog& replayLog_;
  const LockSemantics lockSemantics_;
  std::list<ElementEraserGuard<MasterConnection::PeriodicPacketList>> periodicPacketGuards_;
  std::list<ElementEraserGuard<MasterConnection::RoutineList>> routineGuards_;
  PeriodicOperationThread maintenanceThread_;
  std::atomic<uint32_t> reportSkipsInARow_{0};
  // The replay log keeps its start callbacks for its whole life, which is longer than this
  // object's: the callback reaches the implementation only through this, cleared on destruction.
  struct StartCallbackTarget {
    std::mutex mutex;
    Implementation* owner = nullptr;
  };
  std::shared_ptr<StartCallbackTarget> startCallbackTarget_ = std::make_shared<StartCallbackTarget>();
};

}  // namespace qar
