/*
 * Builds and takes down the file data service and hands the public calls of DataService on to its
 * one Implementation. The Implementation keeps two tables under descriptorsMutex_: descriptors_
 * owns the DescriptorData by number, and openFiles_ holds, by inode, pointers to them and the
 * operations now running. The lock service shares that mutex and gets the Implementation itself,
 * so locking and I/O judge the same tables. Steps that flush a file or drop its cached bytes take
 * the inode's mutex first and descriptorsMutex_ only briefly inside it; taking them the other way
 * round could deadlock. The constructor hooks the service into the master client and the replay
 * log, and the destructor must undo this before the members go.
 */
#include "data/data_service.h"

#include <utility>

#include "data/data_exceptions.h"
#include "data/data_service_implementation.h"
#include "qar_common/core/crc.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/master_messages_locks.h"
#include "qar_common/core/master_messages_notifications.h"
#include "transport/packet_writer.h"
#include "write/inode_write_state.h"

namespace qar {

namespace {

// Runs `f`; a failure of the Exception family leaves as DataServiceException with `text` and the
// failure as cause. QarError and everything else pass unchanged.
template <class F>
auto wrapped(const std::string& text, F&& f) -> decltype(f()) {
  try {
    // Also compiles when f returns void, so operations with and without a result share this
    // template.
    return f();
  } catch (const Exception& e) {
    // DataServiceException belongs to the Exception family too, so a wrapped call made inside
    // another wrapped call gains a second layer of text.
    throw DataServiceException(text, e);
  }
}

// The same for the calls of the data path: their text is made only when a failure needs it.
template <class Text, class F>
auto wrappedWithLazyText(Text&& text, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Exception& e) {
    throw DataServiceException(text(), e);
  }
}

// Picks out what the lock service needs from the service's options. A LockService option that is
// not copied here keeps its own default, so a new one has to be added in this function to take
// effect. The clock is passed on as a pointer, which makes lock time-outs run on the same clock as
// the rest of the service.
LockService::Options lockOptions(const DataService::Options& options) {
  LockService::Options o;
  o.requestTimeout = options.requestTimeout;
  o.locksHeldInterval = options.locksHeldInterval;
  o.fileLockTimeout = options.fileLockTimeout;
  o.enableDistributedFileRangeLocks = options.enableDistributedFileRangeLocks;
  o.synchronizeFilesWithLockedRange = options.synchronizeFilesWithLockedRange;
  o.obeyMandatoryRangeLocks = options.obeyMandatoryRangeLocks;
  o.waitingCallsPerUser = options.waitingLockCallsPerUser;
  o.clock = options.clock;
  return o;
}

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({"objects.DescriptorData"});

}  // namespace

// --- records ---

SharingInfo foldSharing(const SharingInfo& accumulated, const SharingInfo& next) {
  // An access mask of 0 means no access and makes that side neutral: its share mode is ignored,
  // since ANDing it in could take away sharing that nobody objects to. Otherwise access adds up
  // and sharing shrinks to what both sides permit: {access 1, share 3} and {access 2, share 1}
  // give {access 3, share 1}.
  if (accumulated.accessMask == 0) return next;
  if (next.accessMask == 0) return accumulated;
  return SharingInfo{accumulated.accessMask | next.accessMask, accumulated.shareMode & next.shareMode};
}

DescriptorData::DescriptorData(uint32_t inode, std::string path, uint8_t mode, SharingInfo sharing, uint32_t flags,
                               std::shared_ptr<FileReader> fileReader, std::string storageNodeGroup)
    : inode(inode),
      path(std::move(path)),
      mode(mode),
      sharing(sharing),
      flags(flags),
      storageNodeGroup(std::move(storageNodeGroup)),
      fileReader_(std::move(fileReader)) {
  // Checks the member, because the parameter fileReader was moved from in the initializer list and
  // is null by now. This check has to come before the next one, which dereferences the reader.
  massert(fileReader_ != nullptr);
  massert(fileReader_->inode() == inode);
}

// Whoever destroys a descriptor must first take the handle out with releaseInodeWriteStateHandle
// and give it back to the write cache; the descriptor cannot do so itself, as it does not know the
// cache.
DescriptorData::~DescriptorData() { massert(inodeWriteStateHandle_ == nullptr); }

// A descriptor carries at most one handle: a second one is refused until the first was released,
// since overwriting it would lose the only pointer through which it can be returned.
void DescriptorData::setInodeWriteStateHandle(InodeWriteState* handle) {
  massert(inodeWriteStateHandle_ == nullptr);
  inodeWriteStateHandle_ = handle;
}

// Passes the duty to return the handle to the caller and leaves null behind, so the descriptor can
// then be destroyed or given a new handle. Calling it without a handle is a programming error, so
// callers test inodeWriteStateHandle() first where there may be none.
InodeWriteState* DescriptorData::releaseInodeWriteStateHandle() {
  massert(inodeWriteStateHandle_ != nullptr);
  return std::exchange(inodeWriteStateHandle_, nullptr);
}

// Looks only among the descriptors of this one file, so a number that is open on another inode
// fails here as well. The pointer leads into the service's descriptor table and is good only while
// that descriptor stays there.
DescriptorData* OpenFileData::getDescriptorData(uint64_t descriptor) const {
  auto it = descriptors.find(descriptor);
  if (it == descriptors.end()) {
    throw Exception("Descriptor " + std::to_string(descriptor) + " does not refer to the file.");
  }
  return it->second;
}

// Folds the sharing of the file's descriptors into one; the order does not matter, as OR and AND
// commute. Without descriptors the result is a default SharingInfo.
SharingInfo OpenFileData::combinedSharing() const {
  SharingInfo result;
  for (const auto& [number, descriptor] : descriptors) result = foldSharing(result, descriptor->sharing);
  return result;
}

// --- the implementation's frame ---

DataService::Implementation::Implementation(MasterClient& client, ReplayLog& replayLog, LockSemantics lockSemantics,
                                            DataEnvironment& environment, const Options& options)
    : options_(options),
      clock_(*options.clock),
      retryWarnings_(LogRateLimiter::kDefaultInterval, clock_),
      client_(client),
      environment_(environment),
      writeCache_(client, options.writeCache, environment.writeResources(), clock_),
      qosService_(client, clock_),
      qosGarbageCollectionTimeout_(options.qosGarbageCollectionPeriod, clock_),
      readers_(client, writeCache_, environment, options),
      truncator_(client, options, environment.writeResources(), retryWarnings_),
      readGate_(clock_),
      locks_(client, replayLog, lockSemantics, *this, descriptorsMutex_, lockOptions(options)),
      replayLog_(replayLog),
      maintenanceThread_(clock_) {
  // Started in the body, when every member is built: doMaintenance runs on another thread and
  // reaches them through this.
  maintenanceThread_.start("DataService maintenance", options_.maintenancePeriod, [this] { doMaintenance(); });
  environment_.keepMemoryFor(options_.residualMemorySize, options_.qarReader.prefetchMaxRequestSize,
                             options_.s3Reader.prefetchMaxRequestSize);
  if (!Crc32Engine::hasSse42()) {
    QAR_LOG_INFO << "No SSE 4.2 detected, CRC checksums will use a slower implementation";
  }

  // The order of the registrations is the master session's order of running them.
  client_.registerSpecialPacket(matocl::fileLengthChanged::kType,
                                [this](const NetworkPacket& packet, const std::string&) {
                                  handleFileLengthChanged(packet);
                                });
  locks_.registerHandlers();
  auto report = client_.addPeriodicPacket(PeriodicPacket(
      [this](QarVersion version) { return periodicReservedInodesPacket(version); },
      PeriodicPacket::kToMaster, options_.closedFilesInterval.count(), QarVersion(0, 0, 0), clock_));
  report.enable();
  // The guard is kept in a member until the destructor clears it, because the packet's callback
  // captures this and must not be called once the service is gone.
  periodicPacketGuards_.push_back(std::move(report));
  client_.registerSpecialPacket(matocl::reservedInodesErrors::kType,
                                [this](const NetworkPacket& packet, const std::string&) {
                                  handleReservedInodesErrors(packet);
                                });
  // Tells the master about the open inodes as soon as a session is registered, rather than leaving
  // it without them until the next periodic report, which may be a whole closedFilesInterval away.
  auto newSession = client_.addRoutine(MasterConnection::kPostRegister, [this](Socket& socket, QarVersion version) {
    PacketWriter writer(socket);
    writer.sendPacketNow(generateReservedInodesPacket(version), std::chrono::seconds(5));
  });
  newSession.enable();
  routineGuards_.push_back(std::move(newSession));
  // Registered after the routine above, so on a new session the list of open inodes goes out
  // before the lock service's routines run.
  locks_.registerRoutines();
  // Set before the callback is registered, so its first call already finds an owner. The mutex is
  // not needed yet, as nobody else knows the target. The callback captures the target and not
  // this, because the replay log outlives the service and may still call it afterwards.
  startCallbackTarget_->owner = this;
  replayLog_.registerStartCallback([target = startCallbackTarget_] {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->owner != nullptr) target->owner->logOpenDescriptors();
  });
}

// Cuts the ways in from outside, gives the write handles back and stops the maintenance thread,
// while the members these steps use are still alive.
DataService::Implementation::~Implementation() {
  {
    // The callback runs logOpenDescriptors with this mutex held, so taking it waits for a call in
    // progress; later calls find a null owner and do nothing.
    std::lock_guard<std::mutex> lock(startCallbackTarget_->mutex);
    startCallbackTarget_->owner = nullptr;
  }
  for (auto& [number, descriptor] : descriptors_) {
    if (descriptor.inodeWriteStateHandle() == nullptr) continue;
    try {
      // The handle leaves the descriptor before releaseHandle runs, so even if that throws, the
      // descriptor holds null and the assertion in its destructor is met.
      writeCache_.releaseHandle(descriptor.releaseInodeWriteStateHandle());
    } catch (const std::exception& e) {
      // Logged and not passed on: an exception leaving a destructor would end the process, and the
      // remaining descriptors still have handles to give back.
      QAR_LOG_INFO << "Exception while releasing handle " << number << " to " << descriptor.path << ": " << e.what();
    }
  }
  // The handlers registered by the constructor capture this; handlers that do nothing take their
  // place, so a packet that arrives later cannot reach the destroyed object.
  auto ignore = [](const NetworkPacket&, const std::string&) {};
  client_.registerSpecialPacket(matocl::fileLengthChanged::kType, ignore);
  locks_.unregister();
  client_.registerSpecialPacket(matocl::reservedInodesErrors::kType, ignore);
  periodicPacketGuards_.clear();
  routineGuards_.clear();
  // Joined explicitly here and not left to the member's destructor, so that doMaintenance cannot
  // run while members are being destroyed, whatever order they are declared in.
  maintenanceThread_.stop();
}

// Ends what startOperation began, also when the read or write leaves by an exception. A guard
// without an owner has nothing to end.
DataService::Implementation::OperationGuard::~OperationGuard() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(owner_->descriptorsMutex_);
    // The inode's record has to exist for as long as an operation on it runs: at() would throw
    // here, and a throw from a destructor ends the process.
    owner_->openFiles_.at(inode_).operations.erase(it_);
  }
  // An acknowledgement of other sessions' mandatory locks may have waited for this operation.
  owner_->locks_.operationEnded();
}

// Searches the descriptors of all files. The mutex protects only the lookup, and the pointer is
// used after it is released, so the descriptor must not be erased while the caller works with it.
DescriptorData* DataService::Implementation::getDescriptorData(uint64_t descriptor) {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) throw Exception("Bad file descriptor");
  return &it->second;
}

DataService::Implementation::OperationGuard DataService::Implementation::startOperation(
    uint32_t inode, uint64_t descriptor, uint64_t offset, uint64_t size, DataOperation::Type type) {
  const uint32_t sessionId = client_.currentSessionId();
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  OpenFileData& file = openFiles_.at(inode);
  // Checked and recorded under one hold of descriptorsMutex_, the mutex operationsInProgress reads
  // under. An operation is thus either refused or visible there, with no gap in which it passed
  // the check but is not listed. When the check throws, nothing has been recorded.
  locks_.checkMandatoryLocks(inode, sessionId, descriptor, offset, size, type == DataOperation::Type::kWrite);
  // The end is exclusive: offset 100 with size 50 is recorded as 100 to 150.
  file.operations.push_back(DataOperation{descriptor, offset, offset + size, type});
  // The guard remembers the position of its own entry, so operations must be a container whose
  // iterators stay valid while other entries come and go.
  return OperationGuard(*this, inode, std::prev(file.operations.end()));
}

// Takes no lock, so the caller must hold descriptorsMutex_. Unsaved data keeps the record alive
// after the last descriptor is gone; false means that there was no record or that it is still
// needed. The lock service's state of the inode goes together with the record.
bool DataService::Implementation::eraseOpenFileIfIdle(uint32_t inode) {
  auto it = openFiles_.find(inode);
  if (it == openFiles_.end() || !it->second.descriptors.empty() || writeCache_.hasDataForInode(inode)) return false;
  openFiles_.erase(it);
  locks_.removeInode(inode);
  return true;
}

// Takes no lock either: the caller must hold descriptorsMutex_, and the reference lasts only as
// long as the descriptor. An inode that is not open raises std::out_of_range, which is outside the
// Exception family and so passes through wrapped unchanged.
const std::string& DataService::Implementation::descriptorPath(uint32_t inode, uint64_t descriptor) {
  return openFiles_.at(inode).getDescriptorData(descriptor)->path;
}

void DataService::Implementation::invalidateCachedRange(uint64_t descriptor, uint64_t start, uint64_t end) {
  // Looked up first because the inode, which selects the mutex to take, is known only from the
  // descriptor. An unknown descriptor throws here, before anything is locked.
  DescriptorData* d = getDescriptorData(descriptor);
  MutexPool::Mutex inodeMutex(inodeMutexes_, d->inode);
  std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
  // The bar goes up before the wait, so that reads starting meanwhile cannot prolong it or refill
  // the range with old bytes; it stays up until the method returns.
  const ReadsBar bar(*this, d->inode);
  readGate_.waitForReadsToEnd(d->inode, nullptr);
  // The reader takes an offset and a length: start 100 and end 150 drop 50 bytes. The end must not
  // lie before the start, as the unsigned difference would wrap to a huge length.
  d->fileReader()->invalidateRange(start, end - start);
}

void DataService::Implementation::storeBufferedData(uint32_t inode) {
  // Waits without taking a loss report that an fdatasync of the file is owed.
  MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
  std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
  writeCache_.flush(inode, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep);
}

// An empty optional means that the inode has no record here; an empty vector means that it is open
// but idle. The result is a copy, so it may be outdated as soon as the mutex is released.
std::optional<std::vector<RemoteLockAcknowledgeService::Operation>>
DataService::Implementation::operationsInProgress(uint32_t inode) {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  auto it = openFiles_.find(inode);
  if (it == openFiles_.end()) return std::nullopt;
  std::vector<RemoteLockAcknowledgeService::Operation> operations;
  for (const DataOperation& operation : it->second.operations) {
    operations.push_back({operation.offset, operation.end, operation.type == DataOperation::Type::kWrite});
  }
  return operations;
}

// Brings the file to rest: ends the running reads, drops what its readers hold and stores what is
// buffered. The inode's mutex is held throughout.
void DataService::Implementation::clearBackgroundOperations(uint32_t inode) {
  MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
  std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
  const ReadsBar bar(*this, inode);
  readGate_.waitForReadsToEnd(inode, nullptr);
  std::vector<std::shared_ptr<FileReader>> readers;
  {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    auto it = openFiles_.find(inode);
    // Returning without a flush loses nothing: eraseOpenFileIfIdle keeps the record while the
    // write cache has data of the inode.
    if (it == openFiles_.end()) return;
    // Copies of the shared pointers keep the readers alive after descriptorsMutex_ is released, so
    // they can be invalidated without holding up operations on other files.
    for (const auto& [number, descriptor] : it->second.descriptors) readers.push_back(descriptor->fileReader());
  }
  for (const std::shared_ptr<FileReader>& reader : readers) reader->invalidateAll();
  // Waits without taking a loss report that an fdatasync of the file is owed.
  writeCache_.flush(inode, WriteCache::SyncMode::kSync, WriteCache::LossReport::kKeep);
}

// Unlike markMtimeGiven, this waits for the inode's mutex, and so for a flush that
// storeBufferedData or clearBackgroundOperations has under way.
void DataService::Implementation::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
  std::lock_guard<MutexPool::Mutex> lock(inodeMutex);
  writeCache_.disableMtimeUpdatesOnWriteback(inode);
}

void DataService::Implementation::markMtimeGiven(uint32_t inode) {
  // Without the inode's lock: a write that runs meanwhile is as concurrent with the time's setting as
  // the master's answer, and the mark and a close's flush meet under the write cache's mutex.
  writeCache_.markMtimeGiven(inode);
}

DataService::FileLengthLowerBounds DataService::Implementation::getFileLengthLowerBounds() {
  return writeCache_.getFileLengthLowerBounds();
}

void DataService::Implementation::registerFileChangeNotifier(std::function<void(const std::string&)> notifier) {
  // The notifier is called with this mutex held, so it cannot be replaced in the middle of a call.
  // A later registration replaces the earlier one.
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  fileChangeNotifier_ = std::move(notifier);
}

void DataService::Implementation::registerProlongedCallNotifier(std::function<void()> notifier) {
  locks_.registerProlongedCallNotifier(std::move(notifier));
}

// --- the facade ---

DataService::DataService(MasterClient& client, ReplayLog& replayLog, LockSemantics lockSemantics,
                         DataEnvironment& environment, const Options& options)
    : pimpl_(std::make_unique<Implementation>(client, replayLog, lockSemantics, environment, options)) {}

// Defined here and not in the header, because unique_ptr can delete an Implementation only where
// that class is complete.
DataService::~DataService() = default;

DataService::OpenResult DataService::open(const Caller& caller, uint32_t inode, const std::string& path, uint8_t mode,
                                          const SharingInfo& sharing) {
  // Null after shutdown(), so a call that comes too late stops at this assertion, here and in the
  // other operations, instead of dereferencing null.
  massert(pimpl_ != nullptr);
  return wrapped("DataService::open('" + path + "') failed",
                 [&] { return pimpl_->open(caller, inode, path, mode, sharing); });
}

void DataService::dropDataCachedForReading(uint32_t inode) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::dropDataCachedForReading(" + std::to_string(inode) + ") failed",
          [&] { pimpl_->dropDataCachedForReading(inode); });
}

uint64_t DataService::pread(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size,
                            uint8_t* buffer) {
  massert(pimpl_ != nullptr);
  return wrappedWithLazyText(
      [&] {
        return "DataService::pread(" + std::to_string(descriptor) + ", " + std::to_string(offset) + ", " +
               std::to_string(size) + ") failed";
      },
      [&] { return pimpl_->pread(caller, descriptor, offset, size, buffer); });
}

uint64_t DataService::pwrite(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size,
                             const uint8_t* data) {
  massert(pimpl_ != nullptr);
  return wrappedWithLazyText(
      [&] {
        return "DataService::pwrite(" + std::to_string(descriptor) + ", " + std::to_string(offset) + ", " +
               std::to_string(size) + ") failed";
      },
      [&] { return pimpl_->pwrite(caller, descriptor, offset, size, data); });
}

bool DataService::fdatasync(const Caller& caller, uint64_t descriptor, WriteCache::SyncMode syncMode) {
  massert(pimpl_ != nullptr);
  return wrapped("DataService::fdatasync(" + std::to_string(descriptor) + ") failed",
                 [&] { return pimpl_->fdatasync(caller, descriptor, syncMode); });
}

void DataService::ftruncate(const Caller& caller, uint64_t descriptor, uint64_t length) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::ftruncate(" + std::to_string(descriptor) + ", " + std::to_string(length) + ") failed",
          [&] { pimpl_->ftruncate(caller, descriptor, length); });
}

void DataService::exchangeData(const Caller& caller, const std::string& lhsPath, const std::string& rhsPath) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::exchangeData(" + lhsPath + ", " + rhsPath + ") failed",
          [&] { pimpl_->exchangeData(caller, lhsPath, rhsPath); });
}

void DataService::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::disableMtimeUpdatesOnWriteback(" + std::to_string(inode) + ") failed",
          [&] { pimpl_->disableMtimeUpdatesOnWriteback(inode); });
}

void DataService::markMtimeGiven(uint32_t inode) {
  massert(pimpl_ != nullptr);
  // Not wrapped, so a failure would reach the caller without an operation's text.
  pimpl_->markMtimeGiven(inode);
}

bool DataService::isMtimeLeftToWriteback(uint32_t inode) {
  massert(pimpl_ != nullptr);
  return pimpl_->isMtimeLeftToWriteback(inode);
}

// Not wrapped: the Exception for a descriptor that is not open arrives as it is and not as a
// DataServiceException, which callers have to catch accordingly.
uint32_t DataService::descriptorInode(uint64_t descriptor) {
  massert(pimpl_ != nullptr);
  return pimpl_->descriptorInode(descriptor);
}

void DataService::close(const Caller& caller, uint64_t descriptor) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::close(" + std::to_string(descriptor) + ") failed", [&] { pimpl_->close(caller, descriptor); });
}

void DataService::release(const Caller& caller, uint64_t descriptor) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::release(" + std::to_string(descriptor) + ") failed",
          [&] { pimpl_->release(caller, descriptor); });
}

// This and the lock calls below go straight to the lock service, which works on the same
// descriptor table under the same mutex; only the wrapping of failures is added here.
void DataService::lockFile(const Caller& caller, uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::lockFile(" + std::to_string(descriptor) + ") failed",
          [&] { pimpl_->lockService().lockFile(caller, descriptor, mode, blockingMode); });
}

void DataService::unlockFile(const Caller& caller, uint64_t descriptor) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::unlockFile(" + std::to_string(descriptor) + ") failed",
          [&] { pimpl_->lockService().unlockFile(caller, descriptor); });
}

void DataService::lockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, FileLockMode mode,
                                BlockingMode blockingMode, MandatoryMode mandatory, uint64_t start, uint64_t end) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::lockFileRange(" + std::to_string(descriptor) + ") failed", [&] {
    pimpl_->lockService().lockFileRange(caller, descriptor, owner, mode, blockingMode, mandatory, start, end);
  });
}

void DataService::unlockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner, uint64_t start,
                                  uint64_t end) {
  massert(pimpl_ != nullptr);
  wrapped("DataService::unlockFileRange(" + std::to_string(descriptor) + ") failed",
          [&] { pimpl_->lockService().unlockFileRange(caller, descriptor, owner, start, end); });
}

std::optional<LockedRange> DataService::canLockFileRange(const Caller& caller, uint64_t descriptor, uint64_t owner,
                                                         FileLockMode mode, uint64_t start, uint64_t end) {
  massert(pimpl_ != nullptr);
  return wrapped("DataService::canLockFileRange(" + std::to_string(descriptor) + ") failed",
                 [&] { return pimpl_->lockService().canLockFileRange(caller, descriptor, owner, mode, start, end); });
}

std::vector<SessionFileLockInfoWithPid> DataService::listLocks(const Caller& caller, const std::string& path) {
  massert(pimpl_ != nullptr);
  return wrapped("DataService::listLocks failed", [&] { return pimpl_->lockService().listLocks(caller, path); });
}

// Can be const although it goes through the implementation: the constness of a unique_ptr does not
// extend to the object it points to.
std::vector<LocksSpecialFileEntry> DataService::lockSpecialFileEntries() const {
  massert(pimpl_ != nullptr);
  return wrapped("DataService::lockSpecialFileEntries() failed",
                 [&] { return pimpl_->lockService().lockSpecialFileEntries(); });
}

bool DataService::dataFollowsRangeLocks() const {
  massert(pimpl_ != nullptr);
  return pimpl_->lockService().dataFollowsLocks();
}

DataService::FileLengthLowerBounds DataService::getFileLengthLowerBounds() {
  massert(pimpl_ != nullptr);
  return wrapped("DataService::getFileLengthLowerBounds() failed", [&] { return pimpl_->getFileLengthLowerBounds(); });
}

void DataService::registerFileChangeNotifier(std::function<void(const std::string&)> notifier) {
  massert(pimpl_ != nullptr);
  // Moving the notifier inside the lambda is fine because wrapped calls it exactly once.
  wrapped("DataService::registerFileChangeNotifier() failed",
          [&] { pimpl_->registerFileChangeNotifier(std::move(notifier)); });
}

void DataService::registerProlongedCallNotifier(std::function<void()> notifier) {
  massert(pimpl_ != nullptr);
  pimpl_->registerProlongedCallNotifier(std::move(notifier));
}

std::vector<DataService::DescriptorInfo> DataService::describeOpenFiles() {
  massert(pimpl_ != nullptr);
  return pimpl_->describeOpenFiles();
}

std::vector<SessionOpenFileInfo> DataService::listOpenFiles(const Caller& caller, const std::string& path) {
  massert(pimpl_ != nullptr);
  return wrapped("DataService::listOpenFiles failed", [&] { return pimpl_->listOpenFiles(caller, path); });
}

std::unique_ptr<QosService::QosSpecialFile> DataService::getQosSpecialFile() {
  massert(pimpl_ != nullptr);
  return pimpl_->getQosSpecialFile();
}

uint8_t DataService::chunkSizeBits() {
  massert(pimpl_ != nullptr);
  return pimpl_->chunkSizeBits();
}

// Runs the Implementation's destructor on the calling thread and returns when it is done,
// maintenance thread included. A second call, or the destructor afterwards, finds null and does
// nothing.
void DataService::shutdown() { pimpl_.reset(); }

}  // namespace qar
