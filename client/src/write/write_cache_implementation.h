// The write cache's state and its writeback workers (private to the write cache).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "qar_common/core/clock.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/service_thread.h"
#include "write/inode_write_state.h"
#include "write/write_cache.h"

namespace qar {

// See WriteCache. mutex_ guards every field below, every InodeWriteState and every call the workers
// make into a ChunkWriter while holding it.
class WriteCache::Implementation {
 public:
  class WritebackWorker;

  Implementation(MasterClient& masterClient, const Options& options, const WriteResources& resources, Clock& clock);
  ~Implementation();

  InodeWriteState* createHandle(uint32_t inode, const std::string& path);
  void releaseHandle(InodeWriteState* state);
  void write(InodeWriteState* state, uint64_t offset, uint64_t size, const void* data, const Timeout& timeout);
  bool flush(uint32_t inode, SyncMode mode, LossReport loss);
  void reportKeptLoss(uint32_t inode, const std::string& path);
  bool tryReadFromWriteBuffers(uint32_t inode, uint64_t offset, uint64_t size, void* buffer);
  void flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size);
  bool prepareRead(uint32_t inode, uint64_t offset, uint64_t size, uint64_t readAheadMargin, const Timeout& timeout,
                   HeldDataWait wait);
  bool holdsDataBeyond(uint32_t inode, uint64_t offset) const;
  void wantTruncate(uint32_t inode, uint64_t length);
  void disableMtimeUpdatesOnWriteback(uint32_t inode);
  void markMtimeGiven(uint32_t inode);
  bool isMtimeGivenSinceLastWrite(uint32_t inode) const;
  bool isMtimeLeftToWriteback(uint32_t inode) const;
  FileLengthLowerBounds getFileLengthLowerBounds() const;
  bool hasDataForInode(uint32_t inode) const;
  void shutdown();
  int32_t writersWaiting(uint32_t inode) const;
  bool waitForWritersWaiting(uint32_t inode, int32_t count, std::chrono::milliseconds limit);
  bool waitForShutdown(std::chrono::milliseconds limit);
  bool waitForFileLengthLowerBounds(const FileLengthLowerBounds& bounds, std::chrono::milliseconds limit);
  uint64_t sizeLimit(uint32_t inode) const;

 private:
  using Lock = std::unique_lock<std::mutex>;

  // mutex_ held.
  FileLengthLowerBounds fileLengthLowerBoundsLocked() const;

  void copyToWriteBuffers(InodeWriteState& state, uint64_t offset, uint64_t size, const uint8_t* data,
                          const Timeout& timeout);
  void waitForWritingPossible(InodeWriteState& state, uint64_t writeSize, Lock& lock, const Timeout& timeout);
  bool canStartWriting(const InodeWriteState& state, uint64_t writeSize) const;
  void flushInternal(InodeWriteState& state, SyncMode mode, Lock& lock, LossReport loss);
  // A synchronous flush that waits up to `limit` (named as `limitText` when it runs out) or until
  // `enough` holds; returns false when `enough` ended it first.
  bool syncFlush(InodeWriteState& state, Lock& lock, LossReport loss, std::chrono::nanoseconds limit,
                 const std::string& limitText, const std::function<bool()>& enough);
  // mutex_ held: whether the shutdown has emptied the cache, which is when the workers end.
  bool isDrained() const { return isShuttingDown_ && inodeStates_.empty(); }
  // mutex_ held: once drained, wakes every worker and ends its loop, so that one in the pause after a
  // failure is not waited for. The workers' list must not change meanwhile (see shutdown()).
  void endWorkersIfDrained();
  InodeWriteState* find(uint32_t inode);
  const InodeWriteState* find(uint32_t inode) const;
  // mutex_ held: the idle state of `inode` about to be removed lost data that no synchronous flush
  // has reported yet.
  void keepUnreportedLoss(uint32_t inode, const InodeWriteState& state);

  std::string requestTimeoutText() const;

  MasterClient& masterClient_;
  const Options options_;
  const WriteResources resources_;
  Clock& clock_;
  // The failed passes' warnings; has a lock of its own.
  LogRateLimiter retryWarnings_;
  mutable std::mutex mutex_;
  std::condition_variable writebackWakeUp_;
  std::condition_variable stateChanged_;
  bool isShuttingDown_ = false;
  // The inode states holding their flush guard.
  uint32_t inodesWithFlushInProgress_ = 0;
  std::map<uint32_t, InodeWriteState> inodeStates_;
  // Losses of files closed before anything synchronous could hear of them (a close that only starts
  // the writeback), for reportKeptLoss. Writes are not refused for them. At most kMostKeptLosses;
  // past that the oldest is forgotten.
  struct KeptLoss {
    std::string path;
    QarStatus status;
    uint64_t order;
  };
  static constexpr size_t kMostKeptLosses = 1024;
  std::map<uint32_t, KeptLoss> keptLosses_;
  uint64_t lossesKept_ = 0;
  std::list<WritebackWorker> workers_;
};

// One writeback thread (a ServiceThread): passes over the inode states in inode order and runs a
// writeback pass for each that is ready; removes idle states. Works partly outside the mutex, marking
// the state it works on as being processed. It ends when the shutdown has emptied the cache; an
// unexpected failure of a pass is logged and followed by a pause of one second, which that end cuts
// short.
class WriteCache::Implementation::WritebackWorker {
 public:
  explicit WritebackWorker(Implementation& implementation);
  ~WritebackWorker();
  WritebackWorker(const WritebackWorker&) = delete;
  WritebackWorker& operator=(const WritebackWorker&) = delete;

  // Any thread: ends the loop after the pass it is in, or at once when it pauses after a failure.
  void requestStop();
  // Waits until the loop has ended (the destructor does too).
  void join();

 private:
  // One pass of the loop, taking the mutex itself; false once the cache is drained.
  bool runPass();
  void tryWriteback(Lock& lock, InodeWriteState& state);
  QarStatus doWriteback(Lock& lock, InodeWriteState& state);
  void moveBlocksToChunkWriter(Lock& lock, InodeWriteState& inodeState);
  // Runs a chunk lock or unlock at the master outside the mutex, marked as a metadata operation
  // (with the state's mtime mode); returns with the lock held, throws with it released.
  template <class Call>
  void metadataOperation(Lock& lock, InodeWriteState& state, Call call);
  bool hasWork() const;

  Implementation& implementation_;
  ServiceThread thread_;
};

}  // namespace qar
