// The reader of one open descriptor of a file whose data lies on chunkservers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/option_defaults.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/timer.h"
#include "qar_common/transient_map.h"
#include "read/chunk_stream.h"
#include "read/chunk_streams.h"
#include "read/file_reader.h"
#include "read/map_with_order.h"
#include "read/held_blocks.h"
#include "read/read_resources.h"
#include "read/read_window.h"
#include "read/stripe.h"
#include "read/stripe_prefetch_service.h"
#include "read/stripe_reader.h"
#include "read/wake_after_unlock_mutex.h"

namespace qar {

// Serves the reads of one descriptor from fetched 64 KiB blocks (HeldBlocks), fetching whole stripes
// through one read stream per chunk being read (ChunkStreams), and reads ahead on the stripe prefetch
// service's workers, opening the streams of the chunks ahead before the reader gets there. The design,
// the marks that let reads, read-ahead and master queries run beside each other, and the lock order are
// in this folder's README.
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
class FileReaderQar : public FileReader, public StatsCountable<FileReaderQar> {
 public:
  static std::string className() { return "FileReaderQar"; }

  // How long the master's answer about a chunk is kept.
  static constexpr std::chrono::seconds kChunkInfoLifetime{10};
  // Offsets and sizes from this on are beyond any file: invalidations there are ignored.
  static constexpr uint64_t kMaxFileOffset = uint64_t{1} << 60;
  // Cleanups at most this often from doPrefetch and releaseExpiredResources, and after reads.
  static constexpr std::chrono::milliseconds kCleanupPeriod{250};
  static constexpr std::chrono::milliseconds kCleanupPeriodAfterRead{350};
  // The least number of fetched blocks kept after a read.
  static constexpr uint64_t kMinBlocksKept = 42;
  // The most blocks one stripe read hands over: arrived blocks beyond it wait for the next read, so
  // that a reader waiting for the reader mutex is not held back by a long copy-out.
  static constexpr uint32_t kMaxBlocksPerHandOver = 64;
  // Reads in a row that each start away from where the one before ended: from then on the access
  // counts as random until a read continues the one before. One seek of a sequential reader does not.
  static constexpr uint32_t kRandomAccessJumps = 3;
  // The read-ahead range of a sequential reader whose window is above its minimum is at least this
  // much per stripe request of the window (8 MiB at the default maximum of 16), within the maximum
  // request size.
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
  // reader and of its stripe readers.
  FileReaderQar(std::string path, uint32_t inode, uint8_t mode, MasterClient& master,
                StripePrefetchService& prefetchService, const Options& options, const ReadResources& resources,
                Clock& clock);
  // Ends the session of every stream. Never throws.
  ~FileReaderQar() override;

  ReadResult readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout timeout) override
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

  uint64_t chunkSize() const { return chunkSize_; }

 private:
  using Lock = WakeAfterUnlockMutex::Lock;
  using StreamIterator = ChunkStreams::iterator;
  using StreamUse = ChunkStreams::Use;

  // Everything below runs with the reader mutex held through `lock`, which some release meanwhile.

  // Waits until no master query runs and no stream is busy.
  void waitForNoOtherUsers(const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // Waits until `free` holds (checked with the mutex held, again after every clearing of a mark);
  // throws TimeoutException at the timeout. A predicate that holds at once costs no wrapping: most
  // block misses find nobody in the way.
  template <typename Free>
  void waitUntilFree(const Timeout& timeout, Lock& lock, const Free& free) REQUIRES(mutex_) {
    if (!free()) waitUntilFreeSlowly(timeout, lock, free);
  }
  void waitUntilFreeSlowly(const Timeout& timeout, Lock& lock, const std::function<bool()>& free) REQUIRES(mutex_);
  // For its lifetime the reader is in use (a master query runs) and the mutex released, so that the
  // call does not hold the others up; at its end, normal or by an exception, the mutex is taken
  // again and isInUse_ cleared, before any clean-up that follows it; the waiters are woken when the
  // mutex is next released.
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
  // As InUse, for one stream: while it lives the stream is busy and the mutex released, so that
  // reads of other chunks' streams go on while this one waits for chunkservers.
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
  QarReadChunkResponse queryReadChunk(uint32_t chunkIndex, Lock& lock) REQUIRES(mutex_);
  const ChunkInfo& getChunkInfo(uint32_t chunkIndex, Lock& lock) REQUIRES(mutex_);
  void refreshFileLength(uint32_t chunkIndex, Lock& lock) REQUIRES(mutex_);
  // (found, the block); found is false only for a chunk that does not exist. Called and returns with
  // the mutex held (through `lock`; it may release it meanwhile), so that the caller takes its share
  // before anyone erases the block.
  std::pair<bool, HeldBlocks::iterator> getBlock(uint32_t chunkIndex, uint32_t blockIndex, uint32_t readBlockRangeEnd,
                                                 uint32_t prefetchBlockRangeEnd, const Timeout& timeout, Lock& lock)
      REQUIRES(mutex_);
  // The steps of readData. noteRead records the read's start for the access pattern and the
  // bandwidth meter and returns its read-ahead size, widened for a fast sequential reader. copyOut
  // copies [offset, readEnd) into `destination`, block by block, through `copies`, releasing the
  // mutex for every copy and every wait. finishRead cleans up and sets the read-ahead range after the
  // read; it returns whether a read-ahead step is to be queued.
  uint64_t noteRead(uint64_t offset, uint64_t size, uint64_t readAheadSize) REQUIRES(mutex_);
  void copyOut(uint64_t offset, uint64_t readEnd, uint64_t readAheadSize, uint8_t* destination, const Timeout& timeout,
               Lock& lock, HeldBlocks::Copies& copies) REQUIRES(mutex_);
  bool finishRead(uint64_t readEnd, uint64_t readAheadSize) REQUIRES(mutex_);

  // Read streams.
  // The stream of the chunk that has the block requested, else its idle one, else a new one; a new
  // stream of a sequential read ends the idle streams of other chunks first, except those of chunks
  // the read-ahead range still reaches, and within the stream limit the farthest of those. A new
  // stream for kAhead replaces only an idle stream of a chunk further ahead: end() rather than drop
  // an idle one of a chunk before it to stay within the limit, and a call that returns end() has
  // dropped no stream.
  StreamIterator getStream(uint32_t chunkIndex, uint32_t blockIndex, Lock& lock, StreamUse use = StreamUse::kNow)
      REQUIRES(mutex_);
  // The next stripe of the stream and those that arrived behind it (at most maxBlocks blocks in all,
  // the first stripe always), read with the mutex released.
  Stripes readStripesFromStream(StreamIterator stream, uint32_t maxBlocks, const Timeout& timeout, Lock& lock)
      REQUIRES(mutex_);
  // Sends the stream's queued requests with the mutex released; on failure drops the stream and throws.
  void sendRequests(StreamIterator stream, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // When the read-ahead range covers the start of chunk `chunkIndex` and nothing of that chunk is held
  // or requested, asks the master for its locations and puts the stream's first requests in flight.
  // A failure only forgets the chunk's information: the read that reaches the chunk meets it again.
  void openStreamAhead(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // openStreamAhead for `firstChunk` and the chunks after it that the read-ahead range reaches, as long
  // as their locations are known (the first one's may be asked for), the stream limit leaves room
  // (never by dropping an idle stream the read-ahead still needs before them), and fewer stripes than
  // twice the read window are in flight.
  void openStreamsAhead(uint32_t firstChunk, const Timeout& timeout, Lock& lock) REQUIRES(mutex_);
  // Whether the read-ahead range, from its position on, still has blocks of the chunk: a sequential
  // reader keeps that chunk's idle stream.
  bool readAheadReaches(uint32_t chunkIndex) const REQUIRES(mutex_);
  // Whether the read-ahead range is not empty and overlaps the block that starts at file offset
  // `blockStart`: a read that misses such a block leaves the read-ahead going, and a step reads ahead
  // only into such a block.
  bool readAheadRangeOverlapsBlock(uint64_t blockStart) const REQUIRES(mutex_);
  // Moves the read-ahead position past the blocks held from it on.
  void skipHeldBlocksAhead() REQUIRES(mutex_);
  // The block at the read-ahead position is in the range and the file, neither held, read lately nor
  // requested, and its chunk is not known to be a hole.
  bool positionAwaitsRequest() REQUIRES(mutex_);
  // Asks the master for the first chunk from `firstChunk` on whose start lies in the read-ahead range
  // and whose information is not kept, with the mutex released and the reader NOT in use: reads of
  // held blocks and invalidations go on meanwhile. An answer that an invalidation overtook is dropped,
  // as is a failure (the read that reaches the chunk asks again and meets it as it always has).
  void queryLocationsAhead(uint32_t firstChunk, Lock& lock) REQUIRES(mutex_);

  // Read-ahead, expiry and invalidation.
  void releaseExpiredResourcesInternal() REQUIRES(mutex_);
  void invalidateAllInternal() REQUIRES(mutex_);
  void invalidateRangeInternal(uint64_t offset, uint64_t size) REQUIRES(mutex_);
  uint32_t calculateFirstRecentlyReadBlock(uint32_t chunkIndex, uint32_t blockRangeBegin, uint32_t blockRangeEnd)
      REQUIRES(mutex_);
  // The block limit applied after every read.
  void removeBlocksBeyondLimit() REQUIRES(mutex_);
  uint64_t blocksPerChunk() const { return chunkSize_ / kQarBlockSize; }

  const Options options_;
  const uint64_t chunkSize_;
  StripePrefetchService& prefetchService_;

  // Its waiters are woken after the mutex is released: a read woken for its block takes the mutex at once.
  mutable WakeAfterUnlockMutex mutex_;
  Timer lastCleanupTimer_ GUARDED_BY(mutex_);
  uint64_t fileLength_ GUARDED_BY(mutex_) = 0;
  // Emplaced anew to forget every entry.
  std::optional<TransientMap<uint32_t, ChunkInfo>> chunkInfos_ GUARDED_BY(mutex_);
  uint64_t prefetchOffsetBegin_ GUARDED_BY(mutex_) = 0;
  uint64_t prefetchOffsetEnd_ GUARDED_BY(mutex_) = 0;
  bool prefetchRequested_ GUARDED_BY(mutex_) = false;
  std::deque<uint64_t> recentReadOffsets_ GUARDED_BY(mutex_);
  // Where the last read ended; how many reads in a row started elsewhere; whether that makes the
  // access random, whose reads keep the idle streams of other chunks (likely to be come back to).
  std::optional<uint64_t> lastReadEnd_ GUARDED_BY(mutex_);
  uint32_t jumpsInARow_ GUARDED_BY(mutex_) = 0;
  bool randomAccess_ GUARDED_BY(mutex_) = false;
  uint32_t readWindow_ GUARDED_BY(mutex_);
  ChunkStreams streams_ GUARDED_BY(mutex_);
  HeldBlocks held_ GUARDED_BY(mutex_);
  bool isInUse_ GUARDED_BY(mutex_) = false;
  // Counts the invalidations: a master answer asked for before the count changed may be stale.
  uint64_t invalidations_ GUARDED_BY(mutex_) = 0;
  // A query of queryLocationsAhead is out: no second one starts.
  bool locationQueryAhead_ GUARDED_BY(mutex_) = false;
  // readData calls between their start and their end: cleanups that end streams and blocks wait.
  uint32_t readsInProgress_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qar
