// The interface of the per-descriptor readers of file data.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timeout.h"
#include "qar_common/token_bucket.h"

namespace qar {

class MasterClient;

// What a reader tells about itself in the open-files listing.
struct FileReaderInfo {
  static constexpr uint8_t kChunkserverReader = 0;
  static constexpr uint8_t kObjectStoreReader = 1;
  // The requestedBlocks of a reader that another thread is using.
  static constexpr uint64_t kUnknownRequestedBlocks = ~uint64_t{0};

  uint8_t kind = kChunkserverReader;
  // Bytes per second.
  uint64_t readBandwidth = 0;
  // Stripe requests a stream keeps in flight (0 for the object-store reader).
  uint32_t readWindow = 0;
  bool caching = true;
  bool readAhead = true;
  // 0: not known yet.
  uint64_t fileLength = 0;
  uint64_t streams = 0;
  // Fetched blocks held.
  uint64_t readyBlocks = 0;
  std::chrono::nanoseconds sinceLastCleanup{0};
  // The range still to prefetch.
  uint64_t prefetchOffset = 0;
  uint64_t prefetchSize = 0;
  // Blocks requested from chunkservers and not yet read, or kUnknownRequestedBlocks.
  uint64_t requestedBlocks = 0;

  bool operator==(const FileReaderInfo&) const = default;
};

// Reads the data of one open file for one descriptor: the file data service calls readData for every
// read of the descriptor, invalidate* after writes and truncations, releaseExpiredResources from its
// maintenance thread and getInfo for the open-files listing; the stripe prefetch service drives the
// read-ahead through doPrefetch. Implementations override what they support; the base versions of
// the optional operations do nothing.
//
// Readers are always owned through std::shared_ptr: a reader hands shared_from_this() to the stripe
// prefetch service, which keeps it alive while it is queued. Calling that on a reader not owned by a
// shared pointer throws std::bad_weak_ptr (a programming error).
//
// Owns its bandwidth meter and the mutex that guards only it (taken alone or inside an
// implementation's own lock, never the other way round); the master client and the clock must
// outlive the reader. Threads: see each operation; everything but the meter is guarded by the
// implementations. The base operations never throw.
class FileReader : public std::enable_shared_from_this<FileReader> {
 public:
  // Bits of the open-mode byte that matter to readers.
  static constexpr uint8_t kNoReadAheadMode = 0x08;
  static constexpr uint8_t kNoCachingMode = 0x10;
  // The read bandwidth is measured over this window, and over at least the minimum span.
  static constexpr std::chrono::milliseconds kBandwidthWindow{1500};
  static constexpr std::chrono::milliseconds kBandwidthMinimumSpan{500};

  // Bytes read and whether the read reached the end of the file.
  using ReadResult = std::pair<uint64_t, bool>;
  // A read's result, and whether bytes the reader already held when it came gave all of it: no
  // server was asked, nor a fetch in flight waited for. Such a read says nothing of whether the
  // servers answer now.
  struct Served {
    ReadResult result;
    bool fromHeldBytes = false;
  };

  // Bit 0x10 of `mode` turns caching off; bit 0x08 or 0x10 turns read-ahead off. Contacts nobody.
  FileReader(MasterClient& master, std::string path, uint32_t inode, uint8_t mode, Clock& clock = realClock());
  virtual ~FileReader();

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads [offset, offset + size) into `buffer` (trimmed to the file's length), fetching up to
  // `readAhead` bytes beyond it in the background; fails once `timeout` expires. Calls on one reader
  // do not overlap with invalidate* (an invalidation waits, under the file's inode lock, for reads in
  // flight), nor with each other unless servesConcurrentReads().
  virtual ReadResult readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                              Timeout timeout) = 0;
  // readData, telling also whether held bytes alone served the read. The base version calls readData
  // and takes every read for one that servers answered, as a reader that holds nothing would.
  virtual Served readServed(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout timeout);
  // Asks for [offset, offset + size) to be fetched in the background.
  virtual void requestPrefetch(uint64_t offset, uint64_t size);
  virtual void stopPrefetch();
  // Drop what a change of the whole file, or of a range of it, made stale.
  virtual void invalidateAll();
  virtual void invalidateRange(uint64_t offset, uint64_t size);
  // One background step, on a stripe-prefetch worker, within `maxTime`; true when more remains.
  virtual bool doPrefetch(const std::chrono::microseconds& maxTime);
  // For a reader prepared before its file is opened: sends the first requests within `maxTime`.
  virtual void sendFirstRequests(const std::chrono::microseconds& maxTime);
  // Called every 300 ms by the data service's maintenance thread: lets the bandwidth meter see the
  // idle time up to now. Never waits behind a reader that is busy.
  virtual void releaseExpiredResources();
  virtual FileReaderInfo getInfo() const = 0;
  // Whether readData may be called by several threads at once; otherwise the data service reads
  // through the descriptor one read at a time.
  virtual bool servesConcurrentReads() const { return false; }

  const std::string& path() const { return path_; }
  uint32_t inode() const { return inode_; }

  // Bytes per second, 0 when nothing was read within the window: getInfo().readBandwidth, for any
  // thread at any time. The meter's takes only the bandwidth mutex, so that a caller sizing every read
  // by it does not queue behind the reads an implementation's own lock serves; an implementation that
  // measures otherwise answers here what its getInfo does.
  virtual uint64_t readBandwidth() const EXCLUDES(bandwidthMutex_);

 protected:
  // Takes the bandwidth mutex: a read of `bytes` finished now.
  void reportReadToBandwidthMeter(uint64_t bytes) EXCLUDES(bandwidthMutex_);
  // Takes the bandwidth mutex: nothing was read up to now.
  void reportIdleToBandwidthMeter() EXCLUDES(bandwidthMutex_);

  MasterClient& master_;
  const std::string path_;
  const uint32_t inode_;
  const bool noCaching_;
  const bool noReadAhead_;
  mutable Mutex bandwidthMutex_;
  BandwidthMeter bandwidthMeter_ GUARDED_BY(bandwidthMutex_);
  // Every expiry and measurement of the reader reads this clock.
  Clock& clock_;
};

}  // namespace qar
