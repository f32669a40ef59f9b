// The reader of one open descriptor of a file whose data lies on chunkservers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/option_defaults.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/timer.h"
#include "read/chunk_locations.h"
#include "read/chunk_stream.h"
#include "read/chunk_streams.h"
#include "read/chunk_version_notices.h"
#include "read/file_reader.h"
#include "read/held_blocks.h"
#include "read/read_ahead.h"
#include "read/read_resources.h"
#include "read/read_window.h"
#include "read/stripe.h"
#include "read/stripe_prefetch_service.h"
#include "read/stripe_reader.h"
#include "read/wake_after_unlock_mutex.h"

namespace qar {

// Serves the reads of one descriptor from fetched 64 KiB blocks (HeldBlocks), fetching whole stripes
// through one read stream per chunk being read (ChunkStreams), and reads ahead (ReadAhead) on the stripe
// prefetch service's workers. A coordinator of those parts and of the chunk locations: the design, the
// marks that let reads, read-ahead and master queries run beside each other, and the lock order are in
// this folder's README.
//
// Owns its streams, blocks and chunk information; the master client, the prefetch service, the resources
// and the clock must outlive it. Always owned through a std::shared_ptr (readData and requestPrefetch hand
// shared_from_this() to the prefetch service).
//
// Threads: any, at any time; several readData at once. THE CALLERS PROMISE THAT NO INVALIDATION OVERLAPS
// A readData ON ONE READER. No thread holds the reader mutex while it asks the master or waits for
// chunkservers.
//
// Throws what the master client and the stripe reader throw (master statuses as QarError), and
// TimeoutException when another user of the reader does not finish in time; readData retries by itself only
// ChunkserversUnresponsiveException, until its time-out. The caller's Timeout must run on the reader's
// clock. Broken internal invariants are fatal assertions.
class FileReaderQar final : public FileReader,
                            public ChunkVersionNotices::Listener,
                            public StatsCountable<FileReaderQar> {
 public:
  static std::string className() { return "FileReaderQar"; }

  // A master query whose answer a chunk version change overtook this many times in a row fails. An
  // answer is overtaken only when it names the chunk as it was before the move the notice told of.
  static constexpr uint32_t kMostQueriesOvertaken = 8;
  // Offsets and sizes from this on are beyond any file: invalidations there are ignored.
  static constexpr uint64_t kMaxFileOffset = uint64_t{1} << 60;
  // Cleanups at most this often from doPrefetch and releaseExpiredResources, and after reads.
  static constexpr std::chrono::milliseconds kCleanupPeriod{250};
  static constexpr std::chrono::milliseconds kCleanupPeriodAfterRead{350};
  // The least number of fetched blocks kept after a read.
  static constexpr uint64_t kMinBlocksKept = 42;
  // The most blocks one stripe read hands over, so that a long copy-out holds no reader back.
  static constexpr uint32_t kMaxBlocksPerHandOver = 64;
  // The least read-ahead of a sequential reader whose window is above its minimum, per stripe request
  // of the window (8 MiB at the default maximum of 16), within the maximum request size.
  static constexpr uint64_t kSequentialReadAheadPerWindowSlot = uint64_t{512} << 10;

  // The options a reader reads; defaults as the options' own.
  struct Options {
    ReadWindowOptions readWindow;
    // 0 keeps only the stream of the current read.
    uint32_t maxStreamsPerDescriptor = option_defaults::kMaxStreamsPerDescriptor.count();
    uint32_t readRequestsToRemember = option_defaults::kReadRequestsToRemember.count();
    uint64_t prefetchMinRequestSize = option_defaults::kPrefetchMinRequestSize.bytes();
    uint64_t prefetchMaxRequestSize = option_defaults::kPrefetchMaxRequestSize.bytes();
    // How long an invalidation waits for a running master query or stripe read.
    std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
    StripeReader::Options stripeReader;
  };

  using Stream = ChunkStream;
  using Stripes = ChunkStream::Stripes;

  // Contacts nobody; reads master.chunkSize() once. The clock measures every expiry and wait of the
  // reader and of its stripe readers. Listens to the resources' chunk version notices, if any, for its
  // file until it goes.
  FileReaderQar(std::string path, uint32_t inode, uint8_t mode, MasterClient& master,
                StripePrefetchService& prefetchService, const Options& options, const ReadResources& resources,
                Clock& clock);
  // Ends the session of every stream. Never throws.
  ~FileReaderQar() override;

  ReadResult readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout timeout) override
      EXCLUDES(mutex_);
  Served readServed(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout timeout) override
      EXCLUDES(mutex_);
  void requestPrefetch(uint64_t offset, uint64_t size) override EXCLUDES(mutex_);
  void stopPrefetch() override EXCLUDES(mutex_);
  void invalidateAll() override EXCLUDES(mutex_);
  void invalidateRange(uint64_t offset, uint64_t size) override EXCLUDES(mutex_);
  bool doPrefetch(const std::chrono::microseconds& maxTime) override EXCLUDES(mutex_);
  void sendFirstRequests(const std::chrono::microseconds& maxTime) override EXCLUDES(mutex_);
  void releaseExpiredResources() override EXCLUDES(mutex_);
  FileReaderInfo getInfo() const override EXCLUDES(mutex_);
  bool servesConcurrentReads() const override { return true; }
  // Forgets what it knew of the chunk's version and locations, at once and without waiting for any
  // read: the streams of the chunk that reads hold take no new request, and the answer of a master
  // query running meanwhile is asked for again.
  void chunkVersionMoved(const ChunkVersionNotices::NewVersion& moved) override EXCLUDES(mutex_);

 private:
  using Lock = WakeAfterUnlockMutex::Lock;
  using StreamIterator = ChunkStreams::iterator;
  using StreamUse = ChunkStreams::Use;

  // Everything below runs with the reader mutex held through `lock`, which some release meanwhile.

  // Waits until no master query runs and no stream is busy.
  void waitForNoOtherUsers(const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // Waits until `free` holds (checked again after every clearing of a mark); TimeoutException at the
  // timeout. One that holds at once costs no wrapping: most block misses find nobody in the way.
  template <typename Free>
  void waitUntilFree(const Timeout& timeout, Lock& lock, const Free& free) REQUIRES(mutex_) {
    if (!free()) waitUntilFreeSlowly(timeout, lock, free);
  }
  void waitUntilFreeSlowly(const Timeout& timeout, Lock& lock, const std::function<bool()>& free) REQUIRES(mutex_);
  // While it lives the reader is in use (a master query runs) and the mutex released; at its end, by
  // any way out, the mutex is taken again and isInUse_ cleared, waking the waiters at the next release.
  class InUse {
   public:
    InUse(FileReaderQar& reader, Lock& lock) REQUIRES(reader.mutex_);
    // Not checked: clang does not analyse constructors and destructors.
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    FileReaderQar& reader_;
    Lock& lock_;
  };
  // As InUse, for one stream waiting for chunkservers: reads of other chunks' streams go on meanwhile.
  class StreamInUse {
   public:
    StreamInUse(StreamIterator stream, Lock& lock);
    ~StreamInUse();
    StreamInUse(const StreamInUse&) = delete;
    StreamInUse& operator=(const StreamInUse&) = delete;

   private:
    StreamIterator stream_;
    Lock& lock_;
  };
  // Asks again while a chunk version change of the chunk overtook the answer (kMostQueriesOvertaken).
  // Each query waits for the master within what is left of `timeout`, never more than one request
  // time-out: a read given a short time must not wait a whole one for the master.
  QarReadChunkResponse queryReadChunk(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  const ChunkInfo& getChunkInfo(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  void refreshFileLength(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // (found, the block); found is false only for a chunk that does not exist. Called and returns with
  // the mutex held (through `lock`; it may release it meanwhile), so that the caller takes its share
  // before anyone erases the block. Sets `answered` unless the block was held when asked for.
  std::pair<bool, HeldBlocks::iterator> getBlock(uint32_t chunkIndex, uint32_t blockIndex, uint32_t readBlockRangeEnd,
                                                 uint32_t prefetchBlockRangeEnd, const Timeout& timeout, Lock& lock,
                                                 bool& answered) REQUIRES(mutex_);
  // The steps of readData: noteRead returns the read-ahead size, widened for a fast sequential reader;
  // copyOut copies [offset, readEnd) block by block through `copies`, releasing the mutex for every
  // copy and wait, and sets `answered` unless held blocks gave it all; finishRead cleans up, sets the read-ahead range and says whether to queue a step.
  uint64_t noteRead(uint64_t offset, uint64_t size, uint64_t readAheadSize) REQUIRES(mutex_);
  void copyOut(uint64_t offset, uint64_t readEnd, uint64_t readAheadSize, uint8_t* destination, const Timeout& timeout,
               Lock& lock, HeldBlocks::Copies& copies, bool& answered) REQUIRES(mutex_);
  bool finishRead(uint64_t readEnd, uint64_t readAheadSize) REQUIRES(mutex_);
  // The warning of a block read that failed and is tried again, through the retry warnings' limiter.
  void warnOfRetry(uint64_t position, uint32_t attempt, const std::string& cause) const;

  // Read streams.
  // The stream of the chunk that has the block requested, else its idle one, else a new one made room
  // for as ChunkStreams::makeRoomFor says (end() when a kAhead stream finds none: nothing dropped).
  StreamIterator getStream(uint32_t chunkIndex, uint32_t blockIndex, const Timeout& timeout, Lock& lock,
                           StreamUse use = StreamUse::kNow) REQUIRES(mutex_);
  // The next stripe of the stream and those that arrived behind it (at most maxBlocks blocks in all,
  // the first stripe always), read with the mutex released.
  Stripes readStripesFromStream(StreamIterator stream, uint32_t maxBlocks, const Timeout& timeout, Lock& lock)
      REQUIRES(mutex_);
  // Sends the stream's queued requests with the mutex released; on failure drops the stream and throws.
  void sendRequests(StreamIterator stream, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // When the read-ahead range covers the start of the chunk and nothing of it is held or requested,
  // opens its stream (asking the master) and sends its first requests; a failure only forgets the
  // chunk's information, which the read that reaches the chunk meets again.
  void openStreamAhead(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // openStreamAhead for `firstChunk` and, while ReadAhead::roomForStreamAhead allows and their
  // locations are known, the chunks after it that the read-ahead range reaches.
  void openStreamsAhead(uint32_t firstChunk, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // The stream a read-ahead step serves and the block it requests from: the position's, when it awaits
  // a request and no stream still drains requests outside the range, else the stream ChunkStreams
  // chooses ahead (end() when none).
  std::pair<StreamIterator, uint32_t> streamToReadAhead(const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // Asks the master about ReadAhead::chunkToLocate with the mutex released and the reader NOT in use,
  // so that reads of held blocks and invalidations go on; an answer an invalidation overtook is
  // dropped, as is a failure (the read that reaches the chunk asks again).
  void queryLocationsAhead(uint32_t firstChunk, Lock& lock) REQUIRES(mutex_);

  // Expiry and invalidation.
  void releaseExpiredResourcesInternal() REQUIRES(mutex_);
  void invalidateAllInternal() REQUIRES(mutex_);
  void invalidateRangeInternal(uint64_t offset, uint64_t size) REQUIRES(mutex_);
  // The block limit applied after every read.
  void removeBlocksBeyondLimit() REQUIRES(mutex_);

  const Options options_;
  const uint64_t chunkSize_;
  ChunkVersionNotices* const chunkVersionNotices_;
  LogRateLimiter* const retryWarnings_;
  StripePrefetchService& prefetchService_;

  // Its waiters are woken after the mutex is released: a read woken for its block takes the mutex at once.
  mutable WakeAfterUnlockMutex mutex_;
  Timer lastCleanupTimer_ GUARDED_BY(mutex_);
  uint64_t fileLength_ GUARDED_BY(mutex_) = 0;
  ChunkLocations chunkInfos_ GUARDED_BY(mutex_);
  ReadAhead readAhead_ GUARDED_BY(mutex_);
  uint32_t readWindow_ GUARDED_BY(mutex_);
  ChunkStreams streams_ GUARDED_BY(mutex_);
  HeldBlocks held_ GUARDED_BY(mutex_);
  bool isInUse_ GUARDED_BY(mutex_) = false;
  // The chunks whose version moved while the running master query was out, as the notices told.
  std::vector<ChunkVersionNotices::NewVersion> versionMovedDuringQuery_ GUARDED_BY(mutex_);
  // readData calls between their start and their end: cleanups that end streams and blocks wait.
  uint32_t readsInProgress_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qar
