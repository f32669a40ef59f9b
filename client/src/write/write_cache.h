// The client's write-back cache of file data, and the write-buffer pool its blocks come from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "master/master_client.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/timeout.h"
#include "read/block_buffer_pool.h"
#include "transport/chunkserver_connections.h"
#include "write/write_cache_options.h"
#include "write/write_exceptions.h"
#include "write/write_resources.h"

namespace qar {

class InodeWriteState;

// Every write of file data lands here first, as 64 KiB blocks kept per inode; writeback workers carry
// them to the chunkservers through one ChunkWriter per chunk, under the master's chunk lock. Writes
// are admitted within the memory and flush limits (and wait up to their time-out otherwise); flushes
// wait for an inode's data to be stored, or only start that; reads are kept consistent by serving
// recently written ranges and by flushing before a read that could meet buffered data. A loss of
// data is reported to the application's synchronous flush, and writes to the inode are refused until
// then; a loss found after the file's last close (one that only started the writeback) is kept for
// reportKeptLoss, without refusing writes.
//
// The write-buffer pool (the resources' writeBuffers, one per client) counts the write cache's
// blocks, the blocks chunk writers make and the stripe writers' parity buffers. The cache sets its
// limit and its space-freed wake-up at construction and clears the wake-up at shutdown; the pool
// never blocks and never fails on its limit: the limit is the write cache's admission rule alone, so
// that a writeback, a truncation or a parity calculation already under way always gets its buffers.
// Its watch "WriteCache.occupied-cache-MiB" reads the buffers in use / 16.
//
// Owns its implementation: one mutex over every inode state, and the workers. Any thread may call any
// operation except after shutdown (a fatal assertion). Throws WriteCacheException with the texts of
// its operations, and the chunk writers' failures only through the losses it records; a write that
// reaches past the last chunk a 32-bit index names is refused with QarError kFileTooLarge.
class WriteCache {
 public:
  static constexpr const char* kOccupiedCacheWatch = "WriteCache.occupied-cache-MiB";
  static constexpr const char* kActiveWritebackThreadsWatch = "WriteCache.active-wb-threads";
  static constexpr const char* kFlushesForcedByReadCounter = "WriteCache.flushes-forced-by-read";

  using Options = WriteCacheOptions;
  // (inode, length): a length that each inode with buffered data not yet known to the master has at
  // least; the data service hands it on to the metadata service as it is.
  using FileLengthLowerBounds = std::vector<std::pair<uint32_t, uint64_t>>;

  enum class SyncMode : uint8_t {
    kSync = 0,   // wait until the data is stored and the chunk lock given back
    kAsync = 1,  // only start that
  };
  // Whether a synchronous flush that finds a loss reports it as consumed. Only the application's
  // sync points consume; the data service's background callers keep the loss for them.
  enum class LossReport : uint8_t { kConsume,
                                    kKeep };
  // Whether a read waits for data near it while the inode's writeback is failing (prepareRead).
  enum class HeldDataWait : uint8_t { kUnlessFailing,
                                      kAlways };

  class Implementation;

  // `masterClient`, the resources (of which this cache is the write-buffer pool's only owner of limit
  // and wake-up) and `clock` must outlive the cache.
  WriteCache(MasterClient& masterClient, const Options& options, const WriteResources& resources, Clock& clock);
  ~WriteCache();
  WriteCache(const WriteCache&) = delete;
  WriteCache& operator=(const WriteCache&) = delete;

  InodeWriteState* createHandle(uint32_t inode, const std::string& path);
  void releaseHandle(InodeWriteState* state);
  void write(InodeWriteState* state, uint64_t offset, uint64_t size, const void* data, const Timeout& timeout);
  // False without a state for the inode; otherwise whether blocks or a chunk writer remain that the
  // caller should freeze the modification time after: not when a time was given since the last write
  // (markMtimeGiven), which that data must keep.
  bool flush(uint32_t inode, SyncMode mode, LossReport loss = LossReport::kConsume);
  // Throws, once, a loss of the inode's data found after its state was last released (nothing
  // synchronous was left to hear of it), when the data was written under `path`: for the next
  // synchronous flush of a writer of the file, as a local file system reports a failed writeback
  // to the next fsync. Nothing for another path: the inode number may name another file by now.
  void reportKeptLoss(uint32_t inode, const std::string& path);
  bool tryReadFromWriteBuffers(uint32_t inode, uint64_t offset, uint64_t size, void* buffer);
  // Before a read of [offset, offset + size): stores first the inode's buffered data the read could
  // meet, waiting up to the request time-out (prepareRead with no margin, held whatever the
  // writeback's state). Throws WriteCacheException when that runs out or the data was lost.
  void flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size);
  // Before a read of [offset, offset + size) that may read `readAheadMargin` bytes ahead of it: as
  // flushIfNeededBeforeReading for the widened range, but waits at most the read's `timeout` (its
  // message names the time the read was allowed), and returns whether the read may read ahead.
  // While the inode's writeback is failing and retrying (`wait` kUnlessFailing), a read that meets
  // none of its data near the range is not held for the retries, which may go on for minutes: it
  // gets false, must not read ahead (what that brought in could be the servers' bytes under data
  // still to be written), and, when it comes back short, must see holdsDataBeyond before trusting
  // the servers' end of the file. Throws as flushIfNeededBeforeReading.
  bool prepareRead(uint32_t inode, uint64_t offset, uint64_t size, uint64_t readAheadMargin, const Timeout& timeout,
                   HeldDataWait wait);
  // Whether data of the inode still to be written reaches past `offset`.
  bool holdsDataBeyond(uint32_t inode, uint64_t offset) const;
  void wantTruncate(uint32_t inode, uint64_t length);
  // Later write-backs of the inode's buffered data leave its modification time alone, until its next
  // write. Throws WriteCacheException when a chunk lock or unlock of the inode outlasts the request
  // time-out.
  void disableMtimeUpdatesOnWriteback(uint32_t inode);
  // A time of the caller's own (not the current time), or one a stat has shown since the last write,
  // was set, which the data still buffered must keep until the inode's next write;
  // isMtimeGivenSinceLastWrite() answers true until then. Neither waits nor throws; nothing without a
  // state for the inode.
  void markMtimeGiven(uint32_t inode);
  // False without a state for the inode.
  bool isMtimeGivenSinceLastWrite(uint32_t inode) const;
  // Whether data of the inode still on its way (buffered, or in a chunk whose lock is kept) is to set
  // its modification time when it is stored: no time was set since its last write. False without a
  // state for the inode.
  bool isMtimeLeftToWriteback(uint32_t inode) const;
  FileLengthLowerBounds getFileLengthLowerBounds() const;
  bool hasDataForInode(uint32_t inode) const;
  void shutdown();

 private:
  // Tests read the admission state and wait for the states they step through with it.
  friend class WriteCacheTestPeer;

  std::unique_ptr<Implementation> pimpl_;
};

}  // namespace qar
