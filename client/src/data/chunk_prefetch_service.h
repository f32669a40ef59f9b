// Opens the predicted next files of a numbered sequence before the application asks for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/option_defaults.h"
#include "config/path_sequence_predictor.h"
#include "objectstore/file_reader_s3.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/qar_file_attributes.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/periodic_operation_thread.h"
#include "qar_common/transient_map.h"
#include "read/file_reader.h"
#include "read/file_reader_qar.h"
#include "read/read_resources.h"

namespace qar {

class MasterClient;
class ObjectStorageAccess;
class StripePrefetchService;
class WriteCache;

// The one call the prefetch needs of the write cache: make buffered writes that a read of
// [offset, offset + size) would meet reach the chunkservers first. May block for the write-back.
class FlushBeforeReading {
 public:
  virtual ~FlushBeforeReading() = default;
  virtual void flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size) = 0;
};

// The process-wide "ChunkPrefetch.*" counters and the watch of pending requests, made during static
// initialisation. Never destroyed; any thread may count.
class ChunkPrefetchServiceStatistics {
 public:
  static ChunkPrefetchServiceStatistics& instance();

  ChunkPrefetchServiceStatistics(const ChunkPrefetchServiceStatistics&) = delete;
  ChunkPrefetchServiceStatistics& operator=(const ChunkPrefetchServiceStatistics&) = delete;

  static void add(UsageStats::Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  UsageStats::Counter& requestsTotal;
  UsageStats::Counter& requestsFailed;
  UsageStats::Counter& readersCreated;
  UsageStats::Counter& readersPrefetched;
  UsageStats::Counter& readersUsed;
  UsageStats::Counter& readersDropped;
  WatchStats::Watch& requestsPending;

 private:
  ChunkPrefetchServiceStatistics(UsageStats& stats, WatchStats& watches);
};

// When a descriptor's first read arrives the data service hands the path here; the worker predicts
// the next files of the path's numbered sequence, looks each up at the master and builds its reader
// in advance (a chunkserver or an object-store reader, after the file's attributes), optionally
// starting to read its beginning. An open of such a file takes the prepared reader
// (retrieveReader) when the file's data is still what the reader was prepared for. All bookkeeping
// lives one to two seconds after it was made or last renewed.
//
// Owns the request queue, the three short-lived maps, the prepared readers and the worker thread.
// One mutex guards the queue and the maps; it is never held across a master lookup, a reader's
// first requests, a write-back flush or a prefetch request, so an open never waits behind those.
// Any thread may call the public operations (FUSE threads through the data service); none throws
// except the constructor (std::system_error when the worker cannot start, Exception for a malformed
// pattern text). The master client, the access cache, the flusher, the stripe prefetch service and
// both clocks must outlive the service. Every lifetime and wait is measured on the clock given at
// construction; the readers it builds use Options::readerClock.
class ChunkPrefetchService {
 public:
  static constexpr std::chrono::microseconds kEntryLifetime{1'000'000};
  static constexpr std::chrono::seconds kWorkerPeriod{1};
  // The flush before an eager prefetch reaches this far past the prefetched range: 21 blocks of
  // 64 KiB, what a read of the range's end may touch.
  static constexpr uint64_t kFlushMargin = 0x150000;
  static constexpr uint8_t kReadOnlyMode = 1;

  struct Options {
    uint32_t prefetchFiles = option_defaults::kPrefetchFiles.count();
    std::string prefetchPatterns = option_defaults::kPrefetchPatterns.text();
    bool prefetchEagerly = option_defaults::kPrefetchEagerly.yes();
    uint64_t prefetchMaxRequestSize = option_defaults::kPrefetchMaxRequestSize.bytes();
    std::chrono::microseconds csConnectTimeout = option_defaults::kCsConnectTimeout.duration();
    FileReaderQar::Options qarReader;
    FileReaderS3::Options s3Reader;
    Clock* readerClock = &realClock();
  };

  // What the data of a prepared reader comes from, as the master tells it: the file's length and
  // times, and the id and version of every chunk the reader may have read ahead (those holding the
  // first prefetchMaxRequestSize bytes), or its object's key. Taken before the reader's first request
  // and again at the open: a write elsewhere in between changes a chunk's version or id (a write
  // takes a new version, a truncation drops chunks), or the times or the length, so a reader whose
  // stamp differs may hold data older than the open and is not used. The times alone would miss a
  // write within the same second that kept the length.
  struct ChunkStamp {
    uint64_t id = 0;
    uint32_t version = 0;
    bool operator==(const ChunkStamp&) const = default;
  };
  struct DataStamp {
    uint64_t length = 0;
    uint32_t mtime = 0;
    uint32_t ctime = 0;
    std::vector<ChunkStamp> chunks;
    std::string objectKey;
    bool operator==(const DataStamp&) const = default;
  };

  struct ReaderEntry {
    enum State : int32_t { kPending = 0,
                           kReady = 1,
                           kFailed = 2,
                           kDisabled = 3,
                           kTaken = 4 };

    ReaderEntry() = default;
    explicit ReaderEntry(State initial) : state(initial) {}
    ReaderEntry(ReaderEntry&& other) noexcept;
    ReaderEntry& operator=(ReaderEntry&& other) noexcept;
    ReaderEntry(const ReaderEntry&) = delete;
    ReaderEntry& operator=(const ReaderEntry&) = delete;
    // A ready entry still holding its reader counts it as dropped.
    ~ReaderEntry();

    bool failed() const { return state == kFailed; }
    void succeeded(uint32_t readerInode, std::shared_ptr<FileReader> prepared, DataStamp preparedStamp);

    State state = kPending;
    uint32_t inode = 0;
    std::shared_ptr<FileReader> reader;
    DataStamp stamp;
  };

  struct RequestEntry {
    explicit RequestEntry(std::string requestPath);
    std::string path;
    WatchStats::Watch::ScopedIncrement pending;
  };

  // The readers it prepares draw on `readResources` and `s3Clients`; every collaborator must outlive
  // the service.
  ChunkPrefetchService(MasterClient& master, ObjectStorageAccess& objectStorage, FlushBeforeReading& flusher,
                       StripePrefetchService& stripePrefetch, const ReadResources& readResources,
                       LazyAwsSdkClientFactory& s3Clients, Options options, Clock& clock);
  // For the data service: the write cache is the flusher.
  ChunkPrefetchService(MasterClient& master, ObjectStorageAccess& objectStorage, WriteCache& writeCache,
                       StripePrefetchService& stripePrefetch, const ReadResources& readResources,
                       LazyAwsSdkClientFactory& s3Clients, Options options, Clock& clock);
  // Stops and joins the worker before anything else goes.
  ~ChunkPrefetchService();

  ChunkPrefetchService(const ChunkPrefetchService&) = delete;
  ChunkPrefetchService& operator=(const ChunkPrefetchService&) = delete;

  void requestAnalysis(const std::string& path);
  void disablePrefetch(const std::string& path);
  // The reader prepared for `path` and `inode`, waiting up to `maxWait` for one being prepared; null
  // when there is none, or when its stamp differs from the file's now: `opened` are the attributes the
  // caller's open got from the master, and the chunk's (or object's) part of the stamp is asked for
  // again, so an open after another client's close never reads what was fetched before it.
  std::shared_ptr<FileReader> retrieveReader(uint32_t inode, const std::string& path, const QarFileAttributes& opened,
                                             std::chrono::microseconds maxWait);
  // Starts reading the beginning of the file predicted after `path`, if one is prepared. Never throws.
  void prefetchDataForNextFile(const std::string& path);

 private:
  // Tests wait for the worker's progress.
  friend class ChunkPrefetchServiceTestPeer;

  using Lock = std::unique_lock<std::mutex>;
  using NumberMode = PathSequencePredictor::NumberMode;
  using Analysis = PathSequencePredictor::Analysis;

  // `flusher` when given, else the owned one.
  ChunkPrefetchService(MasterClient& master, ObjectStorageAccess& objectStorage,
                       std::unique_ptr<FlushBeforeReading> ownedFlusher, StripePrefetchService& stripePrefetch,
                       const ReadResources& readResources, LazyAwsSdkClientFactory& s3Clients, Options options,
                       Clock& clock, FlushBeforeReading* flusher = nullptr);

  void handleRequests();
  // Under mutex_.
  void analyzePath(const std::string& path, Lock& lock);
  // Entered and left with mutex_ held; releases it around the master and the reader.
  bool prepareReader(const std::string& path, Lock& lock);
  std::shared_ptr<FileReader> makeReader(const std::string& path, DataStamp& stamp);
  // Without mutex_: `reader` when the file's stamp now is still `prepared`, else null (counted as
  // dropped; the reader ends with the caller's reference).
  std::shared_ptr<FileReader> takeIfUnchanged(std::shared_ptr<FileReader> reader, uint32_t inode,
                                              const DataStamp& prepared, const QarFileAttributes& opened);
  // The stamp of the file's data with its `attributes`; asks the master for each chunk a prepared
  // reader may hold, or for the object. Throws what the master client throws.
  DataStamp stampOf(uint32_t inode, const QarFileAttributes& attributes);
  // Without mutex_: the flush and the prefetch request of [0, prefetchMaxRequestSize).
  void startDataPrefetch(uint32_t inode, FileReader& reader);

  std::mutex mutex_;
  std::condition_variable readyCondition_;
  std::condition_variable workerProgress_;
  MasterClient& master_;
  ObjectStorageAccess& objectStorage_;
  std::unique_ptr<FlushBeforeReading> ownedFlusher_;
  FlushBeforeReading& flusher_;
  StripePrefetchService& stripePrefetch_;
  const ReadResources readResources_;
  LazyAwsSdkClientFactory& s3Clients_;
  const Options options_;
  Clock& clock_;
  const PathSequencePredictor predictor_;
  std::deque<RequestEntry> requests_;
  TransientMap<std::string, ReaderEntry> readers_;
  TransientMap<std::string, NumberMode> sequenceModes_;
  TransientMap<std::string, std::string> nextFiles_;
  uint64_t requestsHandled_ = 0;  // notified on workerProgress_
  // Last: started once everything it uses exists, stopped first.
  PeriodicOperationThread worker_;
};

}  // namespace qar
