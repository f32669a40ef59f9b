// Reading and writing through descriptors.
#include <algorithm>
#include <mutex>
#include <optional>

#include "data/data_service_implementation.h"
#include "objectstore/object_store_exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/timer.h"
#include "transport/histogram_stats.h"
#include "write/inode_write_state.h"

namespace qar {

namespace {

constexpr uint64_t kMaxOffset = uint64_t{1} << 60;
// What a write invalidates on each side of its range, and what a read-ahead stream may fetch per
// unit of read window.
constexpr uint64_t kMargin = 0x150000;

bool readAheadOff(uint8_t mode) { return (mode & DataService::kNoReadAheadModes) != 0; }

void refuseBeyondMaxOffset(uint64_t offset, uint64_t size) {
  if (offset >= kMaxOffset || size >= kMaxOffset) throw QarError(QarStatus::kFileTooLarge);
}

// Gives the histogram of reads the time a read took, however it ends.
class PreadDuration {
 public:
  PreadDuration(TimeHistogram& histogram, const Clock& clock) : histogram_(histogram), timer_(clock) {}
  PreadDuration(const PreadDuration&) = delete;
  PreadDuration& operator=(const PreadDuration&) = delete;
  ~PreadDuration() { histogram_.addMeasurement(timer_.elapsed_us()); }

 private:
  TimeHistogram& histogram_;
  Timer timer_;
};

}  // namespace

DataService::Implementation::OperationGuard DataService::Implementation::startIo(
    const Caller& caller, DescriptorData* d, uint64_t descriptor, uint64_t offset, uint64_t size,
    DataOperation::Type type, const Timeout& timeout) {
  OperationGuard operation = startOperation(d->inode, descriptor, offset, size, type);
  try {
    qosService_.waitForIo(caller, d->storageNodeGroup, size, timeout);
  } catch (const Exception& e) {
    throw Exception(std::string("failed while waiting for IO assignment for ") +
                        (type == DataOperation::Type::kRead ? "reading" : "writing") + " file " + d->path,
                    e);
  }
  return operation;
}

uint64_t DataService::Implementation::readAheadFor(const DescriptorData& d, const std::vector<uint64_t>& sizes) const {
  if (readAheadOff(d.mode) || sizes.size() < 2) return 0;
  const uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
  // The meter alone: the reader's whole state would take its lock, which the reads of the descriptor hold.
  return d.fileReader()->readBandwidth() > options_.doubleReadAheadThreshold ? 2 * largest : largest;
}

uint64_t DataService::Implementation::pread(const Caller& caller, uint64_t descriptor, uint64_t offset, uint64_t size,
                                            uint8_t* buffer) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "pread", "descriptor", descriptor, "offset", offset, "size", size);
  return recordingQarError(entry, [&]() -> uint64_t {
    refuseBeyondMaxOffset(offset, size);
    const PreadDuration duration(environment_.chunkservers().histograms().pread, clock_);
    DescriptorData* const d = getDescriptorData(descriptor);
    // No file reaches past the last chunk a 32-bit index names (writes stop there): a read ends there,
    // and asks for nothing at or past it, where an index would wrap to one of the file's first chunks.
    const uint64_t end = client_.addressableEnd();
    if (offset >= end) {
      entry.resultOk();
      return 0;
    }
    size = std::min(size, end - offset);
    TimedOutCalls& timedOut = timedOutReads(d->inode);
    const TimedOutCalls::Allowance allowed = timedOut.allowance(clock_.now(), options_.requestTimeout);
    const Timeout timeout(allowed.time, clock_);
    const OperationGuard operation = startIo(caller, d, descriptor, offset, size, DataOperation::Type::kRead, timeout);
    try {
      bool answered = false;
      const uint64_t bytes = readPinned(*d, descriptor, offset, size, buffer, timeout, answered);
      // Bytes the client held tell nothing of the servers: after a timed-out read, the readers the
      // kernel lets in behind one that such bytes served still get a short try, not the whole time.
      if (answered) timedOut.noteAnswered();
      entry.resultOk();
      return bytes;
    } catch (const TimeoutException&) {
      timedOut.noteTimedOut(allowed, clock_.now());
      throw;
    }
  });
}

uint64_t DataService::Implementation::readPinned(DescriptorData& d, uint64_t descriptorNumber, uint64_t offset,
                                                 uint64_t size, uint8_t* buffer, const Timeout& timeout,
                                                 bool& answered) {
  MutexPool::Mutex descriptorMutex(descriptorReadMutexes_, descriptorNumber);
  std::unique_lock<MutexPool::Mutex> descriptorLock;
  if (!d.fileReader()->servesConcurrentReads()) {
    descriptorLock = readGate_.lockBy(descriptorMutex, timeout, d.path, "read");
  }
  // From its count until the read ends, whatever would invalidate the reader waits for it: a write or
  // a truncate that returned before this read started is on the chunkservers, and none can start
  // under it, so the read sees neither stale bytes nor a mix of before and after. Reads count
  // themselves beside each other; only while something bars them (a write, a truncate, an
  // invalidation) does a read wait in line for the inode lock, which that holds, and count itself
  // under it. Reads of one file in line behind each other for the lock would hand it over thousands
  // of times a second, each hand-over a wake-up.
  using Read = InodeReadGate::Read;
  std::optional<Read> inFlight(std::in_place, readGate_, d.inode, Read::UnlessBarred{});
  if (!inFlight->counted()) {
    MutexPool::Mutex inodeMutex(inodeMutexes_, d.inode);
    const auto inodeLock = readGate_.lockBy(inodeMutex, timeout, d.path, "read");
    inFlight.emplace(readGate_, d.inode);
  }
  const RecentReads::Noted noted = d.recentReads.note(offset, size);
  // The file's first read asks the chunk prefetch service to analyse it.
  if (noted.first && !readAheadOff(d.mode)) readers_.chunkPrefetch().requestAnalysis(d.path);
  if (options_.recentWritesCacheSize != 0 && writeCache_.tryReadFromWriteBuffers(d.inode, offset, size, buffer)) {
    return size;
  }
  const uint64_t margin = readAheadOff(d.mode) ? 0 : 2 * uint64_t{options_.maxReadWindow} * kMargin;
  using Wait = WriteCache::HeldDataWait;
  if (!writeCache_.prepareRead(d.inode, offset, size, margin, timeout, Wait::kUnlessFailing)) {
    // The file's writeback is failing, elsewhere in it: the servers' bytes are the file's here, but
    // not necessarily ahead, and their end of the file is not its end while data beyond waits (or
    // was stored while this read asked them).
    const FileReader::Served served = readWithRetries(d, offset, size, 0, buffer, timeout);
    answered = !served.fromHeldBytes;
    const uint64_t bytes = served.result.first;
    if (bytes == size || !writeCache_.holdsDataBeyond(d.inode, offset + bytes)) return bytes;
    writeCache_.prepareRead(d.inode, offset, size, margin, timeout, Wait::kAlways);
  }
  const FileReader::Served served = readWithRetries(d, offset, size, readAheadFor(d, noted.sizes), buffer, timeout);
  answered = answered || !served.fromHeldBytes;
  return served.result.first;
}

TimedOutCalls& DataService::Implementation::timedOutReads(uint32_t inode) {
  std::lock_guard<std::mutex> lock(descriptorsMutex_);
  return openFiles_.at(inode).timedOutReads;
}

FileReader::Served DataService::Implementation::readWithRetries(DescriptorData& d, uint64_t offset, uint64_t size,
                                                                uint64_t readAhead, uint8_t* buffer,
                                                                const Timeout& timeout) {
  for (uint32_t attempt = 1;; ++attempt) {
    if (timeout.expired()) throw notDoneWithin(d.path, "read", timeout.allowed());
    try {
      const FileReader::Served served =
          d.fileReader()->readServed(offset, size, readAhead, buffer, Timeout(timeout.remainingTime(), clock_));
      if (served.result.second && !readAheadOff(d.mode) && !options_.prefetchEagerly) {
        readers_.chunkPrefetch().prefetchDataForNextFile(d.path);
      }
      return served;
    } catch (const Exception& e) {
      // A store's refusal names the range and the bytes it sent, which differ from read to read;
      // other causes name the server or the chunk, which must stay apart.
      const bool refused = dynamic_cast<const ObjectStoreRefusalException*>(&e) != nullptr;
      const std::string head = "Failed to read file " + d.path + " (attempt " + std::to_string(attempt) + "): ";
      retryWarnings_.warn(head + (refused ? LogRateLimiter::similarKey(e.what()) : std::string(e.what())),
                          head + e.what());
      // The store would only answer the same again: the read fails now, not at its time-out.
      if (refused) throw;
      // A pause past the deadline would make the read outlive its time-out and its message, which
      // names the time it was allowed, untrue.
      if (attempt >= 4 && !timeout.expired()) {
        clock_.sleepFor(std::min<std::chrono::nanoseconds>(options_.readRetryPause, timeout.remainingTime()));
      }
    }
  }
}

uint64_t DataService::Implementation::pwrite(const Caller& caller, uint64_t descriptor, uint64_t offset,
                                             uint64_t size, const uint8_t* data) {
  ReplayLogEntry entry =
      replayLog_.logOperation(caller, "pwrite", "descriptor", descriptor, "offset", offset, "size", size);
  return recordingQarError(entry, [&]() -> uint64_t {
    refuseBeyondMaxOffset(offset, size);
    // Bytes at or past the last chunk a 32-bit index names would go to the chunk whose index wrapped:
    // a write stores what lies before it, and one that starts there stores nothing.
    const uint64_t end = client_.addressableEnd();
    if (offset >= end) {
      if (size > 0) throw QarError(QarStatus::kFileTooLarge);
    } else {
      size = std::min(size, end - offset);
    }
    Timeout timeout(options_.requestTimeout, clock_);
    DescriptorData* const d = getDescriptorData(descriptor);
    const OperationGuard operation = startIo(caller, d, descriptor, offset, size, DataOperation::Type::kWrite, timeout);
    MutexPool::Mutex inodeMutex(inodeMutexes_, d->inode);
    const InodeReadGate::LockAgainstReads inodeLock(readGate_, inodeMutex, d->inode, timeout, d->path, "written");
    const uint64_t start = offset > kMargin ? offset - kMargin : 0;
    invalidateDataCachedForReading(d->inode, start, offset + size + kMargin - start);
    if (d->inodeWriteStateHandle() == nullptr) d->setInodeWriteStateHandle(writeCache_.createHandle(d->inode, d->path));
    writeCache_.write(d->inodeWriteStateHandle(), offset, size, data, timeout);
    if ((d->mode & kSyncWritesMode) != 0) writeCache_.flush(d->inode, WriteCache::SyncMode::kSync);
    entry.resultOk();
    return size;
  });
}

void DataService::Implementation::invalidateDataCachedForReading(uint32_t inode, uint64_t offset, uint64_t size) {
  const ReadsBar bar(*this, inode);
  // Bounded: every read ends by its own time-out, and none starts while the caller holds the inode
  // lock and reads are barred.
  readGate_.waitForReadsToEnd(inode, nullptr);
  std::vector<std::shared_ptr<FileReader>> readers;
  {
    std::lock_guard<std::mutex> lock(descriptorsMutex_);
    // Its last descriptor may have gone meanwhile.
    auto it = openFiles_.find(inode);
    if (it == openFiles_.end()) return;
    for (const auto& [number, descriptor] : it->second.descriptors) readers.push_back(descriptor->fileReader());
  }
  // Outside the table mutex: a reader waits for its other users, such as a prefetch waiting for the
  // master, and the master session's reconnection takes the table mutex before it answers them.
  for (const std::shared_ptr<FileReader>& reader : readers) {
    if (offset == 0 && size == ~uint64_t{0}) {
      reader->invalidateAll();
    } else {
      reader->invalidateRange(offset, size);
    }
  }
}

void DataService::Implementation::dropDataCachedForReading(uint32_t inode) {
  MutexPool::Mutex inodeMutex(inodeMutexes_, inode);
  std::lock_guard<MutexPool::Mutex> inodeLock(inodeMutex);
  invalidateDataCachedForReading(inode, 0, ~uint64_t{0});
}

bool DataService::Implementation::fdatasync(const Caller& caller, uint64_t descriptor, WriteCache::SyncMode syncMode) {
  ReplayLogEntry entry = replayLog_.logOperation(caller, "fdatasync", "descriptor", descriptor, "syncMode", syncMode);
  return recordingQarError(entry, [&] {
    const Timeout timeout(options_.requestTimeout, clock_);
    DescriptorData* d = getDescriptorData(descriptor);
    MutexPool::Mutex inodeMutex(inodeMutexes_, d->inode);
    const auto inodeLock = readGate_.lockBy(inodeMutex, timeout, d->path, "flushed");
    // A reader's close or fsync hears of a loss but does not take it from the writers, whose own
    // sync point would then say that everything they wrote is stored.
    const bool writer = (d->mode & kWriteMode) != 0;
    const bool result =
        writeCache_.flush(d->inode, syncMode, writer ? WriteCache::LossReport::kConsume : WriteCache::LossReport::kKeep);
    if (syncMode == WriteCache::SyncMode::kSync && writer) writeCache_.reportKeptLoss(d->inode, d->path);
    entry.resultOk();
    return result;
  });
}

}  // namespace qar
