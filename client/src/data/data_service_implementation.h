// The private implementation of DataService and the records it keeps per inode and per descriptor.
#pragma once

#include <atomic>
#include <chrono>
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
#include "data/descriptor_readers.h"
#include "data/file_truncator.h"
#include "data/inode_read_gate.h"
#include "data/recent_reads.h"
#include "data/qos_service.h"
#include "locks/lock_service.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "qar_common/caller.h"
#include "qar_common/element_eraser_guard.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/mutex_pool.h"
#include "qar_common/periodic_operation_thread.h"
#include "qar_common/timed_out_calls.h"

namespace qar {

class InodeWriteState;

// Folds descriptors' sharing restrictions in ascending descriptor order into the inode's: the first
// restricting one is taken whole, later ones OR their access masks and AND their share modes in;
// descriptors that ask for no access (mask 0) are skipped once something restricts.
SharingInfo foldSharing(const SharingInfo& accumulated, const SharingInfo& next);

// A read or a write in progress on an inode.
struct DataOperation {
  enum class Type : uint8_t { kRead = 0,
                              kWrite = 1 };
  uint64_t descriptor = 0;
  uint64_t offset = 0;
  uint64_t end = 0;
  Type type = Type::kRead;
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
  RecentReads recentReads;
  SharingInfo sharing;  // guarded by descriptorsMutex_
  const uint32_t flags;
  const std::string storageNodeGroup;

 private:
  InodeWriteState* inodeWriteStateHandle_ = nullptr;  // guarded by the inode lock
  std::shared_ptr<FileReader> fileReader_;
};

// One inode with open descriptors, or with data still buffered after its last release. Its locks
// live in the lock service's table for as long as this record does.
struct OpenFileData {
  explicit OpenFileData(QarVersion masterVersion) : masterVersion(masterVersion) {}
  OpenFileData(const OpenFileData&) = delete;
  OpenFileData& operator=(const OpenFileData&) = delete;

  DescriptorData* getDescriptorData(uint64_t descriptor) const;
  // The fold of every descriptor's sharing, in ascending descriptor order.
  SharingInfo combinedSharing() const;

  std::map<uint64_t, DescriptorData*> descriptors;
  SharingInfo sharing;
  std::list<DataOperation> operations;
  QarVersion masterVersion;
  // When reads of the inode, through any descriptor, ran out of time (in line for the inode lock or
  // reading), on the service's clock: a read soon after tries the servers for a short while only.
  TimedOutCalls timedOutReads;
};

class DataService::Implementation : private LockService::Host {
  // Tests read the open files, the lock state and the owned services through it.
  friend class DataServiceImplementationTestPeer;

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
                 DataEnvironment& environment, const Options& options);
  ~Implementation() override;
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  OpenResult open(const Caller& caller, uint32_t inode, const std::string& path, uint8_t mode, SharingInfo sharing);
  void close(const Caller& caller, uint64_t descriptor);
  void release(const Caller& caller, uint64_t descriptor);
  // `caller` is logged and waits for its QoS share.
  uint64_t pread(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size, uint8_t* buffer);
  uint64_t pwrite(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size, const uint8_t* data);
  bool fdatasync(const Caller& caller, uint64_t descriptor, WriteCache::SyncMode syncMode);
  void ftruncate(const Caller& caller, uint64_t descriptor, uint64_t length);
  void exchangeData(const Caller& caller, const std::string& lhsPath, const std::string& rhsPath);
  void disableMtimeUpdatesOnWriteback(uint32_t inode);
  void markMtimeGiven(uint32_t inode);
  bool isMtimeLeftToWriteback(uint32_t inode) const { return writeCache_.isMtimeLeftToWriteback(inode); }
  FileLengthLowerBounds getFileLengthLowerBounds();
  std::vector<SessionOpenFileInfo> listOpenFiles(const Caller& caller, const std::string& path);
  void registerFileChangeNotifier(std::function<void(const std::string&)> notifier);
  void registerProlongedCallNotifier(std::function<void()> notifier);
  std::vector<DescriptorInfo> describeOpenFiles();
  // Whole-file, range and mandatory locks, and their listings.
  LockService& lockService() { return locks_; }
  uint8_t chunkSizeBits() const { return client_.chunkSizeBits(); }
  std::unique_ptr<QosService::QosSpecialFile> getQosSpecialFile() { return qosService_.getQosSpecialFile(); }

  // The descriptor's record. The pointer stays valid after descriptorsMutex_ is released because
  // the map's nodes never move and a descriptor is erased only by release, which callers do not
  // run while an operation on the same descriptor runs (the kernel and the proxy release a handle
  // only when nothing uses it any more). Throws Exception "Bad file descriptor".
  DescriptorData* getDescriptorData(uint64_t descriptor);
  // The inode the descriptor was opened on; DataService::descriptorInode and the lock service both
  // ask it.
  uint32_t descriptorInode(uint64_t descriptor) override { return getDescriptorData(descriptor)->inode; }
  OperationGuard startOperation(uint32_t inode, uint64_t descriptor, uint64_t offset, uint64_t size,
                                DataOperation::Type type);
  // Needs the inode's lock; waits first for the reads of the inode in flight (which no longer hold
  // it), so that no reader is invalidated while it reads.
  void invalidateDataCachedForReading(uint32_t inode, uint64_t offset, uint64_t size);
  // The same for the whole file, under the inode's lock.
  void dropDataCachedForReading(uint32_t inode);

  void doMaintenance();
  NetworkPacket generateReservedInodesPacket(QarVersion version);
  // The periodic form of the report: skipped (an empty packet) while inode locks are in use, but
  // never more than kMaxReportSkipsInARow times in a row.
  NetworkPacket periodicReservedInodesPacket(QarVersion version);

  static constexpr uint32_t kMaxReportSkipsInARow = 3;
  static constexpr const char* kReportSkipsCounter = "DataService.open-inodes-reports-skipped";

  // While it lives, a read of the inode that starts waits in line for the inode lock instead of
  // passing beside it. Whatever changes the file's data or its readers makes one after taking the
  // inode lock and before waiting for the reads in flight, and keeps it until it lets the lock go:
  // then no read starts under it, and the reads it waited for are all there are. Public so that
  // tests can stand for a writer.
  class ReadsBar : public InodeReadGate::Bar {
   public:
    ReadsBar(Implementation& owner, uint32_t inode) : Bar(owner.readGate_, inode) {}
  };

 private:
  // What else the lock service needs of the data service (descriptorInode is above).
  const std::string& descriptorPath(uint32_t inode, uint64_t descriptor) override;
  void invalidateCachedRange(uint64_t descriptor, uint64_t start, uint64_t end) override;
  void storeBufferedData(uint32_t inode) override;
  std::optional<std::vector<RemoteLockAcknowledgeService::Operation>> operationsInProgress(uint32_t inode) override;
  void clearBackgroundOperations(uint32_t inode) override;

  // Erases the inode's entry when nothing keeps it: no descriptor, no buffered data. Needs
  // descriptorsMutex_.
  bool eraseOpenFileIfIdle(uint32_t inode);
  void handleFileLengthChanged(const NetworkPacket& packet);
  void handleReservedInodesErrors(const NetworkPacket& packet);
  void logOpenDescriptors();
  // The read-ahead for a read of `descriptor` whose recent request sizes are `sizes` (copied out
  // from under its reading state mutex; asks its reader for the bandwidth, taking the reader's mutex).
  uint64_t readAheadFor(const DescriptorData& descriptor, const std::vector<uint64_t>& sizes) const;
  // The common start of a read or a write of descriptor `d`, after its range check: the registration of
  // the operation and the bandwidth wait ("reading" or "writing" names it in a failure).
  OperationGuard startIo(const Caller& caller, DescriptorData* d, uint64_t descriptor, uint64_t offset, uint64_t size,
                         DataOperation::Type type, const Timeout& timeout);
  // The read: in line for its descriptor unless its reader serves concurrent reads, then counted in
  // flight beside the inode lock (in line for it only while reads are barred), so that reads through
  // other descriptors of the file, and opens, go on meanwhile. Those waits, and the one for the
  // writeback of data the read could meet, end by the time-out's deadline; a failure names the whole
  // time the Timeout gave the read. Sets `answered` when a server answered for the read, not when
  // bytes the client held (write buffers, the reader's) served it whole.
  uint64_t readPinned(DescriptorData& descriptor, uint64_t descriptorNumber, uint64_t offset, uint64_t size,
                      uint8_t* buffer, const Timeout& timeout, bool& answered);
  // The bytes read, whether the read reached the end of the file, and whether held bytes served it.
  FileReader::Served readWithRetries(DescriptorData& descriptor, uint64_t offset, uint64_t size, uint64_t readAhead,
                                     uint8_t* buffer, const Timeout& timeout);
  // The inode's timedOutReads; the inode has an open descriptor, so its record stays.
  TimedOutCalls& timedOutReads(uint32_t inode);

  const Options options_;
  Clock& clock_;
  // The retry warnings: a server that stays down fails every request in the same words.
  LogRateLimiter retryWarnings_;
  MasterClient& client_;
  DataEnvironment& environment_;
  WriteCache writeCache_;
  QosService qosService_;
  Timeout qosGarbageCollectionTimeout_;
  DescriptorReaders readers_;
  FileTruncator truncator_;
  Descriptors descriptors_;
  uint64_t nextDescriptor_ = 1;
  std::mutex descriptorsMutex_;
  OpenFiles openFiles_;
  bool windowsSharingUsed_ = false;
  MutexPool inodeMutexes_;
  // One line per descriptor for the reads of readers that serve one at a time. Lock order: descriptor
  // line, inode lock, descriptorsMutex_.
  MutexPool descriptorReadMutexes_;
  // Reads of each inode in flight beside its lock (or under it while reads are barred), and the bars.
  InodeReadGate readGate_;
  std::function<void(const std::string&)> fileChangeNotifier_;
  std::set<uint32_t> lengthChangedInodes_;
  uint64_t lengthNoticesPassedOn_ = 0;  // with descriptorsMutex_
  std::condition_variable lengthNoticesPassedOnChanged_;
  LockService locks_;
  ReplayLog& replayLog_;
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
