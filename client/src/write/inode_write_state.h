// Everything the write cache knows about one inode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "read/data_cache_block.h"
#include "write/chunk_writer.h"
#include "write/recent_writes_cache.h"
#include "write/write_cache_options.h"

namespace qar {

// One inode in the write cache: its buffered blocks in (chunk, block) order, its admission limit,
// flush requests and waiters, the retry and loss state of its writeback, the chunk writer of the
// chunk being written, the handles referring to it and its recent-writes cache.
//
// No lock of its own: every call runs under the write cache's mutex, whose two condition variables
// it signals. Lives in the write cache's map (never moves) until a writeback worker removes it idle.
// Broken preconditions (a negative reference count, taking from an empty list, a second chunk writer,
// unbalanced metadata operations, a loss with status 0) are fatal assertions.
class InodeWriteState : public StatsCountable<InodeWriteState> {
 public:
  static std::string className() { return "InodeWriteState"; }

  // `inodesWithFlushInProgress` is the write cache's count of the inodes holding their flush guard
  // (under its mutex, as everything here).
  InodeWriteState(uint32_t inode, const std::string& path, std::condition_variable& stateChanged,
                  std::condition_variable& writebackWakeUp, uint32_t& inodesWithFlushInProgress,
                  const WriteCacheOptions& options, const Clock& clock);
  InodeWriteState(const InodeWriteState&) = delete;
  InodeWriteState& operator=(const InodeWriteState&) = delete;
  ~InodeWriteState();

  void notifyStateChanged();
  void changeReferenceCounter(int32_t delta);
  // The block a write piece goes into: the last buffered block of the same chunk block that the
  // piece touches, or a new empty block (no buffer yet) placed in order.
  DataCacheBlock& writeBlockBegin(uint32_t chunkIndex, uint32_t blockIndex, uint32_t offsetInBlock, uint32_t size);
  const DataCacheBlock& getNextBlock() const;
  DataCacheBlock extractNextBlock();
  // The hold-back rule: whether the first block may go to the chunk writer now.
  bool shouldWriteNextBlock() const;
  MtimeUpdateMode startMetadataOperation();
  void endMetadataOperation();
  // End of a writeback pass: retry bookkeeping; a failure after the retry deadline is a loss.
  void endProcessing(QarStatus status, std::chrono::microseconds retryTimeout);
  // Records a data loss.
  void endProcessing(const QarError& fatalError);
  void dropData();
  void setChunkWriter(const std::shared_ptr<ChunkWriter>& chunkWriter);
  void resetChunkWriter() { chunkWriter_.reset(); }
  // Whether a read of [offset, offset + size) could meet data still to be written: it reaches near or
  // past the length last learnt from the master, or holdsDataNear.
  bool needsFlushBeforeReading(uint64_t offset, uint64_t size, uint64_t chunkSize) const;
  // Whether buffered blocks, or blocks the chunk writer may be writing, lie in the range widened by
  // 21 blocks on each side.
  bool holdsDataNear(uint64_t offset, uint64_t size, uint64_t chunkSize) const;
  // Whether data written through the cache reaches past `offset`: buffered blocks, the chunk
  // writer's chunk, or a length learnt from the master since (a writeback that ended meanwhile).
  bool holdsDataBeyond(uint64_t offset, uint64_t chunkSize) const;

  // The flush guard: counted once in inodesWithFlushInProgress() while held.
  void takeFlushGuard();
  void giveUpFlushGuard();
  bool hasFlushGuard() const { return hasFlushGuard_; }
  uint32_t inodesWithFlushInProgress() const { return inodesWithFlushInProgress_; }

  // The recent-writes cache, built on first use.
  std::optional<RecentWritesCache>& recentWritesCache() { return recentWritesCache_; }

  uint32_t inode() const { return inode_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<ChunkWriter>& chunkWriter() const { return chunkWriter_; }
  size_t blockCount() const { return blocksBuffered_.size(); }
  bool hasBlocks() const { return !blocksBuffered_.empty(); }
  const std::list<DataCacheBlock>& blocks() const { return blocksBuffered_; }
  int32_t referenceCounter() const { return referenceCounter_; }
  void setReferenceCounter(int32_t value) { referenceCounter_ = value; }
  QarStatus fatalError() const { return fatalError_; }
  void clearFatalError() { fatalError_ = QarStatus::kOk; }
  MtimeUpdateMode mtimeUpdateMode() const { return mtimeUpdateMode_; }
  void setMtimeUpdateMode(MtimeUpdateMode mode) { mtimeUpdateMode_ = mode; }
  // Whether a caller gave the file a modification time of its own since the last write; the next
  // write clears it, as it sets the mtime update mode back.
  bool isMtimeGivenSinceLastWrite() const { return mtimeGivenSinceLastWrite_; }
  void setMtimeGivenSinceLastWrite() { mtimeGivenSinceLastWrite_ = true; }
  bool isRetryPending() const { return retryTimeout_ && !retryTimeout_->expired(); }
  bool hasRetryDeadline() const { return retryDeadline_.has_value(); }
  void dropRetryDeadline() { retryDeadline_.reset(); }
  bool needsWriteback() const { return needsWriteback_; }
  void clearNeedsWriteback() { needsWriteback_ = false; }
  // Synchronous flushes of the inode wait side by side, each until its own deadline: the writeback
  // flushes while any of them waits.
  bool isSyncFlushInProgress() const { return syncFlushesInProgress_ > 0; }
  void beginSyncFlush() { ++syncFlushesInProgress_; }
  void endSyncFlush() {
    massert(syncFlushesInProgress_ > 0);
    --syncFlushesInProgress_;
  }
  bool isFlushRequested() const { return isFlushRequested_; }
  void setFlushRequested(bool value) { isFlushRequested_ = value; }
  bool isBeingProcessed() const { return isBeingProcessed_; }
  void setBeingProcessed(bool value) { isBeingProcessed_ = value; }
  bool isMetadataOperationInProgress() const { return isMetadataOperationInProgress_; }
  int32_t writersWaiting() const { return writersWaiting_; }
  void changeWritersWaiting(int32_t delta) { writersWaiting_ += delta; }
  uint64_t fileLengthLowerBound() const { return fileLengthLowerBound_; }
  void raiseFileLengthLowerBound(uint64_t end) { fileLengthLowerBound_ = std::max(fileLengthLowerBound_, end); }
  void resetFileLengthLowerBound() { fileLengthLowerBound_ = 0; }
  uint64_t knownFileLength() const { return knownFileLength_; }
  void setKnownFileLength(uint64_t length) { knownFileLength_ = length; }
  uint64_t sizeLimit() const { return sizeLimit_; }
  void setSizeLimit(uint64_t limit) { sizeLimit_ = limit; }
  bool isStalled() const { return isStalled_; }
  void setStalled(bool value) { isStalled_ = value; }
  // The state holds nothing and nobody holds it: a worker may remove it.
  bool isIdle() const;

 private:
  using BlockList = std::list<DataCacheBlock>;

  const uint32_t inode_;
  const std::string path_;
  std::condition_variable& stateChanged_;
  std::condition_variable& writebackWakeUp_;
  uint32_t& inodesWithFlushInProgress_;
  const WriteCacheOptions& options_;
  const Clock& clock_;
  BlockList blocksBuffered_;
  std::optional<BlockList::iterator> lastWrittenBlock_;
  std::optional<RecentWritesCache> recentWritesCache_;
  int32_t referenceCounter_ = 0;
  QarStatus fatalError_ = QarStatus::kOk;
  MtimeUpdateMode mtimeUpdateMode_ = MtimeUpdateMode::kUpdateMtime;
  bool mtimeGivenSinceLastWrite_ = false;
  Timeout blockTimeout_;
  std::optional<Timeout> retryTimeout_;
  std::optional<Timeout> retryDeadline_;
  bool needsWriteback_ = false;
  uint32_t syncFlushesInProgress_ = 0;
  bool isFlushRequested_ = false;
  bool hasFlushGuard_ = false;
  bool isBeingProcessed_ = false;
  bool isMetadataOperationInProgress_ = false;
  int32_t writersWaiting_ = 0;
  uint64_t fileLengthLowerBound_ = 0;
  uint64_t knownFileLength_ = 0;
  std::shared_ptr<ChunkWriter> chunkWriter_;
  uint64_t sizeLimit_;
  bool isStalled_ = false;
};

}  // namespace qar
