/*
 * Turns paths handed in by reads into readers that later opens can take. requestAnalysis only
 * queues a path; the worker predicts its successors in analyzePath, and prepareReader publishes
 * each one in readers_ as pending, then ready or failed. retrieveReader waits on that state, takes
 * the reader out and compares its stamp with the file's present one. nextFiles_ links a path to
 * its first successor, so that prefetchDataForNextFile can start the data reads of a reader that
 * is still waiting to be taken. Slow calls are made with the mutex released, so map entries are
 * looked up again after each such gap.
 */
#include "data/chunk_prefetch_service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "master/master_client.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/core/qar_file_attributes.h"
#include "read/stripe_prefetch_service.h"
#include "write/write_cache.h"

namespace qar {

namespace {

// Bit of the attribute pack's flags: the file's data lies in object storage.
constexpr uint64_t kObjectStorageFlag = 0x2;

// Binding this reference makes the first instance() call, so the counters are registered even in a
// process that never builds a service.
[[maybe_unused]] ChunkPrefetchServiceStatistics& gChunkPrefetchStatisticsAtStartup =
    ChunkPrefetchServiceStatistics::instance();

// Fits the write cache to the one-call interface the service works with. It holds a plain
// reference, so the cache must outlive it.
class WriteCacheFlusher final : public FlushBeforeReading {
 public:
  explicit WriteCacheFlusher(WriteCache& cache) : cache_(cache) {}
  void flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size) override {
    cache_.flushIfNeededBeforeReading(inode, offset, size);
  }

 private:
  WriteCache& cache_;
};

ChunkPrefetchServiceStatistics& stats() { return ChunkPrefetchServiceStatistics::instance(); }

}  // namespace

ChunkPrefetchServiceStatistics& ChunkPrefetchServiceStatistics::instance() {
  // Never destroyed: entries held by other statics may count while the process ends.
  static ChunkPrefetchServiceStatistics* statistics =
      new ChunkPrefetchServiceStatistics(UsageStats::getInstance(), WatchStats::getInstance());
  return *statistics;
}

ChunkPrefetchServiceStatistics::ChunkPrefetchServiceStatistics(UsageStats& stats, WatchStats& watches)
    : requestsTotal(stats.registerCounter("ChunkPrefetch.requests.total")),
      requestsFailed(stats.registerCounter("ChunkPrefetch.requests.failed")),
      readersCreated(stats.registerCounter("ChunkPrefetch.readers.created")),
      readersPrefetched(stats.registerCounter("ChunkPrefetch.readers.prefetched")),
      readersUsed(stats.registerCounter("ChunkPrefetch.readers.used")),
      readersDropped(stats.registerCounter("ChunkPrefetch.readers.dropped")),
      requestsPending(watches.registerWatch("ChunkPrefetch.requests.pending")) {}

// The source keeps its state, but its reader is null after the move, so its destructor does not
// count a drop for a reader that lives on here.
ChunkPrefetchService::ReaderEntry::ReaderEntry(ReaderEntry&& other) noexcept
    : state(other.state), inode(other.inode), reader(std::move(other.reader)), stamp(std::move(other.stamp)) {}

ChunkPrefetchService::ReaderEntry& ChunkPrefetchService::ReaderEntry::operator=(ReaderEntry&& other) noexcept {
  // Moving an entry onto itself would otherwise count a reader as dropped that is still in place.
  if (this != &other) {
    // The overwritten reader is counted here, because the destructor will see only the new one.
    if (state == kReady && reader) ChunkPrefetchServiceStatistics::add(stats().readersDropped);
    state = other.state;
    inode = other.inode;
    reader = std::move(other.reader);
    stamp = std::move(other.stamp);
  }
  return *this;
}

ChunkPrefetchService::ReaderEntry::~ReaderEntry() {
  if (state == kReady && reader) ChunkPrefetchServiceStatistics::add(stats().readersDropped);
}

// Only fills the entry. The caller holds the mutex, renews the entry's lifetime and wakes the
// waiters.
void ChunkPrefetchService::ReaderEntry::succeeded(uint32_t readerInode, std::shared_ptr<FileReader> prepared,
                                                  DataStamp preparedStamp) {
  state = kReady;
  inode = readerInode;
  reader = std::move(prepared);
  stamp = std::move(preparedStamp);
}

ChunkPrefetchService::RequestEntry::RequestEntry(std::string requestPath)
    : path(std::move(requestPath)), pending(stats().requestsPending.scopedIncrement()) {}

ChunkPrefetchService::ChunkPrefetchService(MasterClient& master, ObjectStorageAccess& objectStorage,
                                           WriteCache& writeCache, StripePrefetchService& stripePrefetch,
                                           const ReadResources& readResources, LazyAwsSdkClientFactory& s3Clients,
                                           Options options, Clock& clock)
    : ChunkPrefetchService(master, objectStorage, std::make_unique<WriteCacheFlusher>(writeCache), stripePrefetch,
                           readResources, s3Clients, std::move(options), clock) {}

ChunkPrefetchService::ChunkPrefetchService(MasterClient& master, ObjectStorageAccess& objectStorage,
                                           FlushBeforeReading& flusher, StripePrefetchService& stripePrefetch,
                                           const ReadResources& readResources, LazyAwsSdkClientFactory& s3Clients,
                                           Options options, Clock& clock)
    : ChunkPrefetchService(master, objectStorage, std::unique_ptr<FlushBeforeReading>(), stripePrefetch,
                           readResources, s3Clients, std::move(options), clock, &flusher) {}

// One of `ownedFlusher` and `flusher` must be non-null, since flusher_ is bound to one of them.
// ownedFlusher_ is declared ahead of flusher_, so it is already filled when it is dereferenced.
ChunkPrefetchService::ChunkPrefetchService(MasterClient& master, ObjectStorageAccess& objectStorage,
                                           std::unique_ptr<FlushBeforeReading> ownedFlusher,
                                           StripePrefetchService& stripePrefetch, const ReadResources& readResources,
                                           LazyAwsSdkClientFactory& s3Clients, Options options, Clock& clock,
                                           FlushBeforeReading* flusher)
    : master_(master),
      objectStorage_(objectStorage),
      ownedFlusher_(std::move(ownedFlusher)),
      flusher_(flusher != nullptr ? *flusher : *ownedFlusher_),
      stripePrefetch_(stripePrefetch),
      readResources_(readResources),
      s3Clients_(s3Clients),
      options_(std::move(options)),
      clock_(clock),
      predictor_(options_.prefetchPatterns),
      readers_(kEntryLifetime, clock),
      sequenceModes_(kEntryLifetime, clock),
      nextFiles_(kEntryLifetime, clock),
      worker_(
          "ChunkPrefetchService worker", kWorkerPeriod, [this] { handleRequests(); }, clock) {}

ChunkPrefetchService::~ChunkPrefetchService() {
  worker_.stop();
}

// Repeated paths are not filtered out: a second analysis finds the entries of the first in
// readers_ and builds nothing twice while they last. The wake-up spares the request the wait for
// the worker's next period.
void ChunkPrefetchService::requestAnalysis(const std::string& path) {
  Lock lock(mutex_);
  requests_.emplace_back(path);
  worker_.wakeUp();
}

// An existing entry is left as it is, so a reader already pending or ready can still be taken. A
// disabled entry gives an open null at once, while prepareReader takes it as success without
// building anything, so a prediction runs on past this path.
void ChunkPrefetchService::disablePrefetch(const std::string& path) {
  Lock lock(mutex_);
  if (!readers_.contains(path)) readers_.insert(path, ReaderEntry(ReaderEntry::kDisabled));
}

std::shared_ptr<FileReader> ChunkPrefetchService::retrieveReader(uint32_t inode, const std::string& path,
                                                                 const QarFileAttributes& opened,
                                                                 std::chrono::microseconds maxWait) {
  // One deadline serves the whole call, so repeated wake-ups do not lengthen the wait.
  const Timeout timeout(maxWait, clock_);
  // Declared ahead of `lock`: locals end in reverse order, so a reader moved here outlasts the
  // lock.
  std::shared_ptr<FileReader> dropped;
  Lock lock(mutex_);
  for (;;) {
    if (timeout.expired() || !readers_.contains(path)) return nullptr;
    // Looked up anew in each round, because the wait below releases the mutex and the worker may
    // change the map meanwhile.
    auto& entry = readers_.entryAt(path);
    ReaderEntry& value = entry.value;
    switch (value.state) {
      case ReaderEntry::kPending:
        // A vanished entry ends the wait too; otherwise the open would sit out its full deadline
        // for a reader that is no longer coming.
        clock_.waitUntil(readyCondition_, lock, timeout.deadline(), [this, &path] {
          return !readers_.contains(path) || readers_.entryAt(path).value.state != ReaderEntry::kPending;
        });
        continue;
      case ReaderEntry::kReady:
        if (value.inode != inode) {
          // The path now names another file: its reader is of no use. It ends outside the lock.
          dropped = std::move(value.reader);
          ChunkPrefetchServiceStatistics::add(stats().readersDropped);
          readers_.remove(path);
          lock.unlock();
          return nullptr;
        } else {
          std::shared_ptr<FileReader> reader = std::move(value.reader);
          // Copied, because the entry may go as soon as the mutex is released.
          const DataStamp prepared = value.stamp;
          // The entry stays behind as taken, with its lifetime renewed, so the worker does not
          // build the same file again right after its open. Another open of the path meanwhile
          // gets null.
          value.state = ReaderEntry::kTaken;
          entry.timeout.reset();
          lock.unlock();
          return takeIfUnchanged(std::move(reader), inode, prepared, opened);
        }
      // Failed, disabled or taken: there is nothing to wait for.
      default:
        return nullptr;
    }
  }
}

std::shared_ptr<FileReader> ChunkPrefetchService::takeIfUnchanged(std::shared_ptr<FileReader> reader, uint32_t inode,
                                                                  const DataStamp& prepared,
                                                                  const QarFileAttributes& opened) {
  bool unchanged = false;
  try {
    unchanged = stampOf(inode, opened) == prepared;
  } catch (...) {
    // Not known to be unchanged: a reader of the open's own asks the master again anyway.
  }
  if (!unchanged) {
    ChunkPrefetchServiceStatistics::add(stats().readersDropped);
    return nullptr;
  }
  ChunkPrefetchServiceStatistics::add(stats().readersUsed);
  return reader;
}

// Fills either the object key or the chunk list. A chunk stamp has at least one chunk and an
// object stamp has none, so the two kinds never compare equal, even if length and times agree.
ChunkPrefetchService::DataStamp ChunkPrefetchService::stampOf(uint32_t inode, const QarFileAttributes& attributes) {
  DataStamp stamp;
  stamp.length = attributes.length;
  stamp.mtime = attributes.mtime;
  stamp.ctime = attributes.ctime;
  if ((attributes.flags & kObjectStorageFlag) != 0) {
    stamp.objectKey = master_.readObject(inode).objectKey;
  } else {
    // Chunk 0 even of an empty file: a write that gives it data creates it.
    const uint64_t covered = std::min(attributes.length, options_.prefetchMaxRequestSize);
    const uint64_t chunkSize = master_.chunkSize();
    // Rounds up to whole chunks: with a chunk size of 100, 250 covered bytes give (250 + 99) / 100
    // = 3 chunks, and 100 bytes give 1. Zero bytes would give 0, which the maximum lifts to 1.
    const uint64_t chunkCount = std::max<uint64_t>(1, (covered + chunkSize - 1) / chunkSize);
    for (uint64_t index = 0; index < chunkCount; ++index) {
      const QarReadChunkResponse chunk = master_.readChunk(inode, static_cast<uint32_t>(index));
      stamp.chunks.push_back(ChunkStamp{chunk.chunkId, chunk.chunkVersion});
    }
  }
  return stamp;
}

void ChunkPrefetchService::prefetchDataForNextFile(const std::string& path) {
  try {
    uint32_t inode = 0;
    std::shared_ptr<FileReader> reader;
    {
      Lock lock(mutex_);
      if (!nextFiles_.contains(path)) return;
      // Copied out so that the name does not depend on the map entry.
      const std::string next = nextFiles_.entryAt(path).value;
      if (!readers_.contains(next)) return;
      const ReaderEntry& entry = readers_.entryAt(next).value;
      if (entry.state == ReaderEntry::kReady) {
        inode = entry.inode;
        // A shared copy: the entry keeps its reader for the open, and this one stays alive if the
        // entry is taken or expires during the flush.
        reader = entry.reader;
      }
    }
    // The flush may wait seconds for write-back: every open would wait with it under the lock.
    if (reader) startDataPrefetch(inode, *reader);
    // Counted once started: a flush or a request that failed prefetches nothing.
    ChunkPrefetchServiceStatistics::add(stats().readersPrefetched);
  } catch (...) {
    // The caller's read has already succeeded; a prefetch that cannot start changes nothing for it.
  }
}

void ChunkPrefetchService::handleRequests() {
  Lock lock(mutex_);
  // prepareReader releases the mutex during an analysis, so new requests may arrive; the condition
  // is read afresh and they are handled in the same run.
  while (!requests_.empty()) {
    // Popped before the analysis so that a failing one is not repeated forever; its pending count
    // lasts while it is analysed.
    RequestEntry request = std::move(requests_.front());
    requests_.pop_front();
    analyzePath(request.path, lock);
    ++requestsHandled_;
    workerProgress_.notify_all();
  }
  // A ready reader that no open took goes with its entry, whose destructor counts it as dropped.
  readers_.removeExpiredItems();
  sequenceModes_.removeExpiredItems();
  nextFiles_.removeExpiredItems();
}

// Prepares up to prefetchFiles successors, one after another, and stops at the first that cannot
// be prepared. A path can be read in several number modes; while they predict different files, the
// first mode whose file can be prepared is adopted and remembered for the sequence.
void ChunkPrefetchService::analyzePath(const std::string& path, Lock& lock) {
  const uint32_t n = options_.prefetchFiles;
  if (n == 0) return;
  ChunkPrefetchServiceStatistics::add(stats().requestsTotal);

  auto analysesOf = [this](const std::string& p) {
    std::vector<Analysis> result;
    for (NumberMode mode : PathSequencePredictor::allNumberModes) {
      Analysis analysis = predictor_.analyzePath(p, mode);
      if (analysis.ok) result.push_back(std::move(analysis));
    }
    return result;
  };

  std::vector<Analysis> candidates;
  bool known = false;
  Analysis current;
  uint64_t currentNumber = 0;
  for (NumberMode mode : PathSequencePredictor::allNumberModes) {
    Analysis analysis = predictor_.analyzePath(path, mode);
    if (!analysis.ok) continue;
    candidates.push_back(analysis);
    const std::string id = analysis.getSequenceIdentifier();
    // The identifier alone is not enough: the mode must also be the one remembered for it.
    if (sequenceModes_.contains(id) && sequenceModes_.entryAt(id).value == mode) {
      known = true;
      current = std::move(analysis);
      currentNumber = current.number;
      break;
    }
  }

  std::string cursor = path;
  uint32_t prepared = 0;
  for (uint32_t i = 0; i < n; ++i) {
    std::string next;
    if (known) {
      // Counts on from the last file prepared: a path numbered 7 with prefetchFiles 3 gives 8, 9
      // and 10.
      ++currentNumber;
      next = current.getAnotherFile(currentNumber);
      if (!prepareReader(next, lock)) break;
    } else {
      // The first round uses the candidates gathered above; later ones analyse the file just
      // prepared.
      if (i > 0) candidates = analysesOf(cursor);
      if (candidates.empty()) break;
      bool agree = true;
      const std::string first = candidates.front().getNextFile();
      for (const Analysis& candidate : candidates) agree = agree && candidate.getNextFile() == first;
      // While all modes name the same file there is nothing to decide, and no mode is remembered.
      if (agree) {
        if (!prepareReader(first, lock)) break;
        next = first;
        cursor = first;
      } else {
        bool accepted = false;
        for (const Analysis& candidate : candidates) {
          const std::string candidateNext = candidate.getNextFile();
          // A file that failed is marked so in readers_, so it is not looked up again while that
          // entry lasts.
          if (!prepareReader(candidateNext, lock)) continue;
          const std::string id = candidate.getSequenceIdentifier();
          // The mode found now wins over one remembered earlier for the same sequence.
          sequenceModes_.remove(id);
          sequenceModes_.insert(id, candidate.mode);
          current = candidate;
          // The number of the file just prepared: from 7 this is 8, and the next round raises it
          // to 9.
          currentNumber = candidate.number + 1;
          known = true;
          next = candidateNext;
          accepted = true;
          break;
        }
        if (!accepted) break;
      }
    }
    // Only the direct successor is linked to the path, for prefetchDataForNextFile.
    if (i == 0) nextFiles_.insert(path, next);
    ++prepared;
  }
  // One prepared file is enough for success: if the second of four fails, the request does not
  // count as failed.
  if (prepared == 0) ChunkPrefetchServiceStatistics::add(stats().requestsFailed);
}

// An entry already there decides the result without new work: failed gives false, every other
// state true. Otherwise the reader is built here, and anything thrown on the way becomes a failed
// entry and false.
bool ChunkPrefetchService::prepareReader(const std::string& path, Lock& lock) {
  if (readers_.contains(path)) return !readers_.entryAt(path).value.failed();
  // Published before the mutex is released, so an open that arrives during the lookup finds the
  // entry and waits for it.
  readers_.insert(path, ReaderEntry(ReaderEntry::kPending));
  lock.unlock();
  uint32_t inode = 0;
  std::shared_ptr<FileReader> reader;
  DataStamp stamp;
  try {
    reader = makeReader(path, stamp);
    inode = reader->inode();
  } catch (...) {
    // Ends a half-prepared reader before the mutex is taken again.
    reader.reset();
    lock.lock();
    if (!readers_.contains(path)) readers_.insert(path, ReaderEntry(ReaderEntry::kFailed));
    readers_.entryAt(path).value.state = ReaderEntry::kFailed;
    // One condition serves every path: a waiter for another one must not miss its own turn.
    readyCondition_.notify_all();
    return false;
  }
  lock.lock();
  if (!readers_.contains(path)) readers_.insert(path, ReaderEntry(ReaderEntry::kPending));
  auto& entry = readers_.entryAt(path);
  entry.value.succeeded(inode, std::move(reader), std::move(stamp));
  // The lifetime starts again now, so that a slow preparation does not use up the time left for
  // the open.
  entry.timeout.reset();
  readyCondition_.notify_all();
  return true;
}

std::shared_ptr<FileReader> ChunkPrefetchService::makeReader(const std::string& path, DataStamp& stamp) {
  // The worker reads ahead for no one request: the master sees the client acting for itself.
  const QarLookupResult found = master_.lookupAbsolutePath(Caller::client(), path);
  // Before the reader's first request: a write after the stamp changes it, whatever the reader read.
  stamp = stampOf(found.inode, found.attributes);
  std::shared_ptr<FileReader> reader;
  if ((found.attributes.flags & kObjectStorageFlag) != 0) {
    reader = std::make_shared<FileReaderS3>(path, found.inode, kReadOnlyMode, master_, objectStorage_, s3Clients_,
                                            options_.s3Reader, *options_.readerClock);
  } else {
    reader = std::make_shared<FileReaderQar>(path, found.inode, kReadOnlyMode, master_, stripePrefetch_,
                                             options_.qarReader, readResources_, *options_.readerClock);
  }
  // Counted before the first requests go out, so a reader whose requests throw still counts as
  // created.
  ChunkPrefetchServiceStatistics::add(stats().readersCreated);
  reader->sendFirstRequests(options_.csConnectTimeout);
  // Without this option, the data reads of a prepared reader start through
  // prefetchDataForNextFile.
  if (options_.prefetchEagerly) {
    ChunkPrefetchServiceStatistics::add(stats().readersPrefetched);
    startDataPrefetch(found.inode, *reader);
  }
  return reader;
}

void ChunkPrefetchService::startDataPrefetch(uint32_t inode, FileReader& reader) {
  // The flush goes first, or the prefetch could fetch data older than this client's own buffered
  // writes. For a range of 1 MiB it covers 1048576 + 1376256 = 2424832 bytes.
  flusher_.flushIfNeededBeforeReading(inode, 0, options_.prefetchMaxRequestSize + kFlushMargin);
  reader.requestPrefetch(0, options_.prefetchMaxRequestSize);
}

}  // namespace qar
