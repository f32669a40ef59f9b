/*
 * Takes written bytes into pool blocks kept per inode, holds writers back while limits are
 * reached, and lets flushes, reads and truncations wait until an inode's data has been written
 * back. The facade forwards to Implementation, where one mutex guards the inode states, the kept
 * losses and the shutdown flag. A write passes through write() and copyToWriteBuffers() piece by
 * piece into its InodeWriteState, and the writeback workers take it from there. Changes are
 * announced on stateChanged_, and waiters check their condition again under the mutex. shutdown()
 * refuses new writes, lets the workers drain what is held and joins them before the object may go.
 */
#include "write/write_cache.h"

#include <algorithm>
#include <functional>
#include <string>

#include "qar_common/core/block_size.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/usage_stats.h"
#include "write/write_cache_implementation.h"
#include "write/write_exceptions.h"

namespace qar {

namespace {

// The function-local static registers the counter at the first call, so the order in which static
// objects are initialised doesn't matter.
UsageStats::Counter& flushesForcedByRead() {
  static UsageStats::Counter& gCounter =
      UsageStats::getInstance().registerCounter(WriteCache::kFlushesForcedByReadCounter);
  return gCounter;
}
// Only the initialisation matters: it registers the counter at program start, before any read has
// forced a flush.
[[maybe_unused]] UsageStats::Counter& gFlushesForcedByRead = flushesForcedByRead();

// Drops one waiting writer however the wait ends.
class WaitingWriter {
 public:
  // Must be built and destroyed with the cache's mutex held; waitForWritingPossible() has it on
  // entry and gets it back after each wait, also when it throws.
  explicit WaitingWriter(InodeWriteState& state) : state_(state) {
    state_.changeWritersWaiting(1);
    state_.notifyStateChanged();
  }
  ~WaitingWriter() {
    state_.changeWritersWaiting(-1);
    state_.notifyStateChanged();
  }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

 private:
  InodeWriteState& state_;
};

}  // namespace

// ---- Facade ----

WriteCache::WriteCache(MasterClient& masterClient, const Options& options, const WriteResources& resources,
                       Clock& clock)
    : pimpl_(std::make_unique<Implementation>(masterClient, options, resources, clock)) {}

// After an explicit shutdown() the pointer is null and there is nothing left to do.
WriteCache::~WriteCache() {
  if (pimpl_) pimpl_->shutdown();
}

InodeWriteState* WriteCache::createHandle(uint32_t inode, const std::string& path) {
  massert(pimpl_ != nullptr);
  return pimpl_->createHandle(inode, path);
}
void WriteCache::releaseHandle(InodeWriteState* state) {
  massert(pimpl_ != nullptr);
  pimpl_->releaseHandle(state);
}
void WriteCache::write(InodeWriteState* state, uint64_t offset, uint64_t size, const void* data,
                       const Timeout& timeout) {
  massert(pimpl_ != nullptr);
  pimpl_->write(state, offset, size, data, timeout);
}
bool WriteCache::flush(uint32_t inode, SyncMode mode, LossReport loss) {
  massert(pimpl_ != nullptr);
  return pimpl_->flush(inode, mode, loss);
}
void WriteCache::reportKeptLoss(uint32_t inode, const std::string& path) { pimpl_->reportKeptLoss(inode, path); }

bool WriteCache::tryReadFromWriteBuffers(uint32_t inode, uint64_t offset, uint64_t size, void* buffer) {
  massert(pimpl_ != nullptr);
  return pimpl_->tryReadFromWriteBuffers(inode, offset, size, buffer);
}
void WriteCache::flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size) {
  massert(pimpl_ != nullptr);
  pimpl_->flushIfNeededBeforeReading(inode, offset, size);
}
bool WriteCache::prepareRead(uint32_t inode, uint64_t offset, uint64_t size, uint64_t readAheadMargin,
                             const Timeout& timeout, HeldDataWait wait) {
  massert(pimpl_ != nullptr);
  return pimpl_->prepareRead(inode, offset, size, readAheadMargin, timeout, wait);
}
bool WriteCache::holdsDataBeyond(uint32_t inode, uint64_t offset) const {
  massert(pimpl_ != nullptr);
  return pimpl_->holdsDataBeyond(inode, offset);
}
void WriteCache::wantTruncate(uint32_t inode, uint64_t length) {
  massert(pimpl_ != nullptr);
  pimpl_->wantTruncate(inode, length);
}
void WriteCache::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  massert(pimpl_ != nullptr);
  pimpl_->disableMtimeUpdatesOnWriteback(inode);
}
void WriteCache::markMtimeGiven(uint32_t inode) {
  massert(pimpl_ != nullptr);
  pimpl_->markMtimeGiven(inode);
}
bool WriteCache::isMtimeGivenSinceLastWrite(uint32_t inode) const {
  massert(pimpl_ != nullptr);
  return pimpl_->isMtimeGivenSinceLastWrite(inode);
}
WriteCache::FileLengthLowerBounds WriteCache::getFileLengthLowerBounds() const {
  massert(pimpl_ != nullptr);
  return pimpl_->getFileLengthLowerBounds();
}
bool WriteCache::isMtimeLeftToWriteback(uint32_t inode) const {
  massert(pimpl_ != nullptr);
  return pimpl_->isMtimeLeftToWriteback(inode);
}
bool WriteCache::hasDataForInode(uint32_t inode) const {
  massert(pimpl_ != nullptr);
  return pimpl_->hasDataForInode(inode);
}
// Destroys the implementation once its workers are joined. Must not run while another thread is
// inside a call of this cache, and a second call fails the assertion.
void WriteCache::shutdown() {
  massert(pimpl_ != nullptr);
  pimpl_->shutdown();
  pimpl_.reset();
}

// ---- Implementation ----

WriteCache::Implementation::Implementation(MasterClient& masterClient, const Options& options,
                                           const WriteResources& resources, Clock& clock)
    : masterClient_(masterClient),
      options_(options),
      resources_(resources),
      clock_(clock),
      retryWarnings_(options.retryWarningInterval, clock) {
  BlockBufferPool& pool = resources_.writeBuffers;
  // The byte limit is rounded down to whole blocks.
  pool.setLimit(options_.writeBuffersMaxSize / kQarBlockSize);
  // Writers wait on stateChanged_ for free blocks too, so the pool has to signal it. The pool
  // keeps a pointer into this object, which must be taken back before the object dies.
  pool.setSpaceFreedCondition(&stateChanged_);
  try {
    for (uint32_t i = 0; i < options_.writebackThreads; ++i) workers_.emplace_back(*this);
  } catch (...) {
    {
      // A constructor that throws gets no destructor call, so the workers started before the
      // failure are ended here: the flag is set under the mutex they share, then they are
      // destroyed while the other members still exist.
      std::lock_guard<std::mutex> guard(mutex_);
      isShuttingDown_ = true;
    }
    workers_.clear();
    pool.setSpaceFreedCondition(nullptr);
    throw;
  }
}

WriteCache::Implementation::~Implementation() {
  // Usually a second call after the facade's own, with the worker list already empty. An exception
  // leaving a destructor would end the process, so it is swallowed.
  try {
    shutdown();
  } catch (...) {
  }
  // States still holding blocks (no worker ran) give their buffers back first.
  inodeStates_.clear();
  // The pool outlives this cache, so each block must be back by now; one still in use would belong
  // to nobody.
  massert(resources_.writeBuffers.blocksInUse() == 0);
}

// Call with the mutex held. The pointer leads into the map and is good only as long as the inode's
// state stays there.
InodeWriteState* WriteCache::Implementation::find(uint32_t inode) {
  auto it = inodeStates_.find(inode);
  return it == inodeStates_.end() ? nullptr : &it->second;
}

const InodeWriteState* WriteCache::Implementation::find(uint32_t inode) const {
  auto it = inodeStates_.find(inode);
  return it == inodeStates_.end() ? nullptr : &it->second;
}

std::string WriteCache::Implementation::requestTimeoutText() const {
  return durationToString(options_.requestTimeout, DurationFormat::kShort);
}

// Handles of one inode share one state, which keeps the path given by the first of them; a later
// path is used only for the error text. Each call adds a reference that releaseHandle() takes off
// again.
InodeWriteState* WriteCache::Implementation::createHandle(uint32_t inode, const std::string& path) {
  Lock lock(mutex_);
  if (isShuttingDown_) throw WriteCacheException("can't create a write handle for " + path + " during shutdown");
  auto it = inodeStates_.find(inode);
  if (it == inodeStates_.end()) {
    it = inodeStates_
             .emplace(std::piecewise_construct, std::forward_as_tuple(inode),
                      std::forward_as_tuple(inode, path, stateChanged_, writebackWakeUp_,
                                            inodesWithFlushInProgress_, options_, clock_))
             .first;
  }
  it->second.changeReferenceCounter(1);
  return &it->second;
}

void WriteCache::Implementation::releaseHandle(InodeWriteState* state) {
  Lock lock(mutex_);
  // shutdown() sets the counters to 0 itself, so a later decrement would take them below zero.
  if (isShuttingDown_) throw WriteCacheException("can't release handles during shutdown");
  state->changeReferenceCounter(-1);
}

void WriteCache::Implementation::write(InodeWriteState* state, uint64_t offset, uint64_t size, const void* data,
                                       const Timeout& timeout) {
  // Bytes past the last chunk index would go to the chunk whose index wrapped: over the file's start.
  const uint64_t end = masterClient_.addressableEnd();
  // Compared by subtraction because offset + size could overflow. With an end of 100, a write of
  // 20 bytes at 90 fails since 20 > 10, while 10 bytes at 90 pass. An empty write passes at any
  // offset.
  if (size > 0 && (offset >= end || size > end - offset)) throw QarError(QarStatus::kFileTooLarge);
  {
    // The recent-writes cache gets the whole write before the first piece is admitted. It exists
    // only after a read has asked for it, so files that are just written skip this copy.
    Lock lock(mutex_);
    if (state->recentWritesCache()) state->recentWritesCache()->write(offset, size, data);
  }
  try {
    copyToWriteBuffers(*state, offset, size, static_cast<const uint8_t*>(data), timeout);
  } catch (...) {
    // Some pieces may not have been taken, yet the recent-writes cache already has all of them. It
    // is emptied so that a read can't return bytes whose write failed.
    Lock lock(mutex_);
    if (state->recentWritesCache()) state->recentWritesCache()->dropCaches();
    throw;
  }
}

// Cuts the write at block boundaries and admits each piece on its own, with the mutex released in
// between. If blocks are larger than 200 bytes, 300 bytes starting 100 before a block's end become
// pieces of 100 and 200. When a later piece fails, the earlier ones stay accepted.
void WriteCache::Implementation::copyToWriteBuffers(InodeWriteState& state, uint64_t offset, uint64_t size,
                                                    const uint8_t* data, const Timeout& timeout) {
  const uint64_t chunkSize = masterClient_.chunkSize();
  if (size == 0) return;
  // The size shrinks with each piece, but the admission limit is reckoned from the whole write.
  const uint64_t writeSize = size;
  BlockBufferPool& pool = resources_.writeBuffers;
  while (size > 0) {
    const auto chunkIndex = static_cast<uint32_t>(offset / chunkSize);
    const uint64_t offsetInChunk = offset % chunkSize;
    const auto blockIndex = static_cast<uint32_t>(offsetInChunk / kQarBlockSize);
    const auto offsetInBlock = static_cast<uint32_t>(offsetInChunk % kQarBlockSize);
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kQarBlockSize - offsetInBlock, size));
    // A block-aligned piece is copied before the mutex is taken.
    std::optional<DataCacheBlock> prepared;
    // A piece that starts inside a block may extend one already held, which may be touched only
    // under the mutex, so it is copied further down.
    if (offsetInBlock == 0) {
      prepared.emplace(pool, chunkIndex, blockIndex);
      prepared->expand(0, piece, data);
    }
    Lock lock(mutex_);
    // Asked again for each piece, as a flush, a loss or the shutdown may have come while the mutex
    // was free. It must precede the block lookup, because waiting releases the mutex and the
    // blocks may change meanwhile.
    waitForWritingPossible(state, writeSize, lock, timeout);
    DataCacheBlock& block = state.writeBlockBegin(chunkIndex, blockIndex, offsetInBlock, piece);
    // A fresh block takes over the prepared buffer without another copy. If the block found
    // already has a buffer, the bytes are copied into that one, which keeps what it holds outside
    // this piece.
    if (prepared && !block.buffer.isAllocated()) {
      block = std::move(*prepared);
    } else {
      if (!block.buffer.isAllocated()) block.allocateFromPool(pool);
      block.expand(offsetInBlock, piece, data);
    }
    // Given back under the mutex, before the next piece is admitted.
    prepared.reset();
    // Raised to the end of this piece, not of the whole write: 24 bytes at offset 1000 give 1024.
    // Pieces not yet admitted don't count.
    state.raiseFileLengthLowerBound(offset + piece);
    state.notifyStateChanged();
    lock.unlock();
    offset += piece;
    data += piece;
    size -= piece;
  }
}

// Returns with the mutex held once writing may start. The condition is tested before the timeout,
// so a write that needn't wait succeeds even with no time left, and it isn't counted as waiting.
void WriteCache::Implementation::waitForWritingPossible(InodeWriteState& state, uint64_t writeSize, Lock& lock,
                                                        const Timeout& timeout) {
  if (canStartWriting(state, writeSize)) return;
  WaitingWriter waiting(state);
  while (true) {
    const std::chrono::nanoseconds remaining = timeout.remainingTime();
    if (remaining <= std::chrono::nanoseconds::zero()) {
      throw WriteCacheException(state.path() + " couldn't be written within " + requestTimeoutText());
    }
    // The predicate may throw, which is how a shutdown or a loss ends the wait early. When the
    // time runs out, the next pass finds none remaining and throws.
    if (clock_.waitFor(stateChanged_, lock, remaining, [&] { return canStartWriting(state, writeSize); })) return;
  }
}

// Call with the mutex held. Returns false for conditions that can pass and throws for those that
// waiting won't cure.
bool WriteCache::Implementation::canStartWriting(const InodeWriteState& state, uint64_t writeSize) const {
  if (isShuttingDown_) throw WriteCacheException("can't write new data during shutdown");
  // After a loss the inode takes no more data until a flush with LossReport::kConsume has reported
  // the error and cleared it.
  if (state.fatalError() != QarStatus::kOk) {
    throw WriteCacheException("some data was previously lost for " + state.path(), state.fatalError());
  }
  // New data would keep a flush from ever reaching its end, so writers of this inode stand back
  // until it is through.
  if (state.isSyncFlushInProgress() || state.isFlushRequested()) return false;
  if (!resources_.writeBuffers.hasFreeSpace()) return false;
  if (inodesWithFlushInProgress_ >= options_.writeBuffersMaxFlushedInodes) return false;
  // Blocks handed to the chunk writer still count, or a slow writeback would let the inode grow
  // past its limit.
  uint64_t blocks = state.blockCount();
  if (state.chunkWriter()) blocks += state.chunkWriter()->numberOfBlocksBeingProcessed();
  // A write larger than the limit must still get through, so it may fill up to twice its own size:
  // 5 MB with a limit of 1 MB is admitted while less than 10 MB is held. An inode holding nothing
  // always passes, as a piece is never part of an empty write.
  return blocks * kQarBlockSize < std::max(2 * writeSize, state.sizeLimit());
}

// The result tells whether data is still on its way and no time was given since the last write. It
// can be true only after an asynchronous flush: a synchronous one returns with nothing held and
// the mutex still locked. An unknown inode gives false.
bool WriteCache::Implementation::flush(uint32_t inode, SyncMode mode, LossReport loss) {
  Lock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (!state) return false;
  if (mode == SyncMode::kSync && state->recentWritesCache()) state->recentWritesCache()->dropCaches();
  flushInternal(*state, mode, lock, loss);
  return (state->hasBlocks() || state->chunkWriter() != nullptr) && !state->isMtimeGivenSinceLastWrite();
}

// Takes no lock, so the caller must hold the mutex. The list is bounded: when it is full, a new
// inode pushes out the entry with the lowest order number, while an inode already listed just
// replaces its own entry.
void WriteCache::Implementation::keepUnreportedLoss(uint32_t inode, const InodeWriteState& state) {
  if (keptLosses_.size() >= kMostKeptLosses && !keptLosses_.contains(inode)) {
    const auto oldest = std::min_element(keptLosses_.begin(), keptLosses_.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    keptLosses_.erase(oldest);
  }
  keptLosses_.insert_or_assign(inode, KeptLoss{state.path(), state.fatalError(), lossesKept_++});
}

void WriteCache::Implementation::reportKeptLoss(uint32_t inode, const std::string& path) {
  Lock lock(mutex_);
  const auto it = keptLosses_.find(inode);
  // Another path: the number may be another file's by now (the master reuses freed inode numbers).
  if (it == keptLosses_.end() || it->second.path != path) return;
  // Copied because erasing destroys the entry, and erased before the throw so that the loss is
  // reported once.
  const KeptLoss loss = it->second;
  keptLosses_.erase(it);
  throw WriteCacheException("some data was lost for " + loss.path, loss.status);
}

void WriteCache::Implementation::flushInternal(InodeWriteState& state, SyncMode mode, Lock& lock, LossReport loss) {
  massert(lock.owns_lock());
  // An asynchronous flush only marks the inode and returns. With nothing to write or a request
  // already pending there is nothing to mark, and the guard isn't taken a second time.
  if (mode == SyncMode::kAsync) {
    if ((!state.hasBlocks() && !state.chunkWriter()) || state.isFlushRequested()) return;
    state.setFlushRequested(true);
    state.takeFlushGuard();
    state.notifyStateChanged();
    return;
  }
  // The early-end condition is never true here, so this call either sees everything written or
  // throws.
  syncFlush(state, lock, loss, options_.requestTimeout, requestTimeoutText(), [] { return false; });
}

// Returns true once the inode's data is written, false when the caller's condition ended the wait
// first, and throws on timeout or loss. The mutex is held on entry and at each exit but is
// released during the wait.
bool WriteCache::Implementation::syncFlush(InodeWriteState& state, Lock& lock, LossReport loss,
                                           std::chrono::nanoseconds limit, const std::string& limitText,
                                           const std::function<bool()>& enough) {
  // From here canStartWriting() refuses new data for this inode, so the amount left can only
  // shrink.
  state.beginSyncFlush();
  state.takeFlushGuard();
  state.notifyStateChanged();
  // All three are needed: data may have left the block list and still be with the chunk writer or
  // a worker.
  const auto written = [&] { return !state.hasBlocks() && !state.chunkWriter() && !state.isBeingProcessed(); };
  clock_.waitFor(stateChanged_, lock, limit, [&] { return written() || enough(); });
  // Judged while the mutex is still held from the wait. If both conditions hold, written wins, so
  // a loss is still reported below.
  const bool done = written();
  const bool waitedEnough = !done && enough();
  state.endSyncFlush();
  // Another flush of the same inode may still be waiting or requested; the guard is given up only
  // when none is left. This comes before the throws, so that a timed-out flush doesn't keep
  // writers out.
  if (state.isFlushRequested() || state.isSyncFlushInProgress()) {
    state.takeFlushGuard();
  } else {
    state.giveUpFlushGuard();
  }
  state.notifyStateChanged();
  if (waitedEnough) return false;
  if (!done) throw WriteCacheException(state.path() + " couldn't be flushed within " + limitText);
  // An empty inode isn't proof of success, since blocks that were given up are gone too; the error
  // tells the two apart.
  if (state.fatalError() != QarStatus::kOk) {
    const QarStatus status = state.fatalError();
    // Consuming the loss opens the inode to writes again. With kKeep the error stays for a later
    // call, so a read or a truncation can't use up the report.
    if (loss == LossReport::kConsume) {
      state.clearFatalError();
      state.dropRetryDeadline();
      state.notifyStateChanged();
    }
    throw WriteCacheException("some data was lost for " + state.path(), status);
  }
  return true;
}

bool WriteCache::Implementation::tryReadFromWriteBuffers(uint32_t inode, uint64_t offset, uint64_t size,
                                                         void* buffer) {
  Lock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (!state) return false;
  // The recent-writes cache is made at the inode's first read and sees only writes from then on,
  // so earlier data isn't found in it. A configured size of 0 turns it off.
  if (!state->recentWritesCache()) {
    if (options_.recentWritesCacheSize == 0) return false;
    state->recentWritesCache().emplace(options_.recentWritesCacheSize, resources_.recentWriteBuffers, clock_);
  }
  return state->recentWritesCache()->tryRead(offset, size, buffer);
}

void WriteCache::Implementation::flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size) {
  // With kAlways the wait can't end early, so the call returns true or throws and the result needs
  // no look.
  prepareRead(inode, offset, size, 0, Timeout(options_.requestTimeout, clock_), HeldDataWait::kAlways);
}

// Returns true when the read may go to the servers, and false when held data outside the range
// asked for keeps failing to be written and the caller chose not to wait for it.
bool WriteCache::Implementation::prepareRead(uint32_t inode, uint64_t offset, uint64_t size, uint64_t readAheadMargin,
                                             const Timeout& timeout, HeldDataWait wait) {
  Lock lock(mutex_);
  InodeWriteState* state = find(inode);
  const uint64_t chunkSize = masterClient_.chunkSize();
  // The margin widens only this test, so data just behind the range is flushed for the read-ahead.
  // The failure test below uses the bare range.
  if (!state || !state->needsFlushBeforeReading(offset, size + readAheadMargin, chunkSize)) return true;
  // A failed pass starts the retry deadline; a success or a loss ends it. Until then the servers
  // hold every byte the read needs, as another client would read them.
  const auto failingElsewhere = [&] {
    return wait == HeldDataWait::kUnlessFailing && state->hasRetryDeadline() &&
           !state->holdsDataNear(offset, size, chunkSize);
  };
  // Checked before counting, so the counter shows only flushes that a read really started.
  if (failingElsewhere()) return false;
  ++flushesForcedByRead();
  // The same condition goes along, so a writeback that begins to fail during the wait ends it too.
  return syncFlush(*state, lock, LossReport::kKeep, timeout.remainingTime(),
                   durationToString(timeout.allowed(), DurationFormat::kShort), failingElsewhere);
}

bool WriteCache::Implementation::holdsDataBeyond(uint32_t inode, uint64_t offset) const {
  Lock lock(mutex_);
  const InodeWriteState* state = find(inode);
  return state != nullptr && state->holdsDataBeyond(offset, masterClient_.chunkSize());
}

void WriteCache::Implementation::wantTruncate(uint32_t inode, uint64_t length) {
  Lock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (!state) return;
  if (state->recentWritesCache()) state->recentWritesCache()->dropCaches();
  // Data already held must reach the servers before the length changes, or a later writeback could
  // bring back bytes past the new end. If the flush throws, the known length stays as it was.
  flushInternal(*state, SyncMode::kSync, lock, LossReport::kKeep);
  state->setKnownFileLength(length);
}

void WriteCache::Implementation::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  Lock lock(mutex_);
  InodeWriteState* state = find(inode);
  if (!state) return;
  // One timeout spans the loop, so repeated waits share the same allowance.
  const Timeout timeout(options_.requestTimeout, clock_);
  while (state->isMetadataOperationInProgress()) {
    if (timeout.expired()) {
      throw WriteCacheException("timeout while waiting for chunk lock/unlock operation to finish (" +
                                requestTimeoutText() + " elapsed)");
    }
    // The wait releases the mutex while the pointer is still needed; the extra reference marks the
    // state as in use meanwhile.
    state->changeReferenceCounter(1);
    clock_.waitFor(stateChanged_, lock, timeout.remainingTime(),
                   [&] { return !state->isMetadataOperationInProgress(); });
    state->changeReferenceCounter(-1);
  }
  if (state->mtimeUpdateMode() != MtimeUpdateMode::kKeepMtime) {
    state->setMtimeUpdateMode(MtimeUpdateMode::kKeepMtime);
    state->notifyStateChanged();
  }
}

void WriteCache::Implementation::markMtimeGiven(uint32_t inode) {
  Lock lock(mutex_);
  InodeWriteState* state = find(inode);
  // A write that came while the time was being set moved the file on again: the writeback updates
  // the time of that write, and the close must set it after it, not keep the one set before it.
  if (state && state->mtimeUpdateMode() == MtimeUpdateMode::kKeepMtime) state->setMtimeGivenSinceLastWrite();
}

bool WriteCache::Implementation::isMtimeGivenSinceLastWrite(uint32_t inode) const {
  Lock lock(mutex_);
  const InodeWriteState* state = find(inode);
  return state != nullptr && state->isMtimeGivenSinceLastWrite();
}

bool WriteCache::Implementation::isMtimeLeftToWriteback(uint32_t inode) const {
  Lock lock(mutex_);
  const InodeWriteState* state = find(inode);
  // The mode alone isn't enough: without held data no writeback is left that would set the time.
  return state != nullptr && (state->hasBlocks() || state->chunkWriter() != nullptr) &&
         state->mtimeUpdateMode() == MtimeUpdateMode::kUpdateMtime;
}

WriteCache::FileLengthLowerBounds WriteCache::Implementation::getFileLengthLowerBounds() const {
  Lock lock(mutex_);
  return fileLengthLowerBoundsLocked();
}

// Call with the mutex held. Kept apart from getFileLengthLowerBounds() because the waiting method
// below has already locked the mutex, which isn't recursive.
WriteCache::FileLengthLowerBounds WriteCache::Implementation::fileLengthLowerBoundsLocked() const {
  FileLengthLowerBounds bounds;
  for (const auto& [inode, state] : inodeStates_) {
    // A bound of 0 says nothing about the length and is left out.
    if (state.fileLengthLowerBound() != 0) bounds.emplace_back(inode, state.fileLengthLowerBound());
  }
  return bounds;
}

bool WriteCache::Implementation::hasDataForInode(uint32_t inode) const {
  Lock lock(mutex_);
  const InodeWriteState* state = find(inode);
  return state && !state->isIdle();
}

int32_t WriteCache::Implementation::writersWaiting(uint32_t inode) const {
  Lock lock(mutex_);
  const InodeWriteState* state = find(inode);
  // -1 means the inode has no state, as distinct from 0 waiting writers, so
  // waitForWritersWaiting() can also wait for the state to go.
  return state ? state->writersWaiting() : -1;
}

// A waiting writer comes and goes with a notification of stateChanged_ (WaitingWriter).
bool WriteCache::Implementation::waitForWritersWaiting(uint32_t inode, int32_t count,
                                                       std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  // Measured in real time rather than by clock_, so the limit ends the wait even if that clock
  // stands still.
  return stateChanged_.wait_for(lock, limit, [&] {
    const InodeWriteState* state = find(inode);
    return (state ? state->writersWaiting() : -1) == count;
  });
}

// The shutdown's start notifies stateChanged_.
bool WriteCache::Implementation::waitForShutdown(std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  return stateChanged_.wait_for(lock, limit, [&] { return isShuttingDown_; });
}

// A bound changes under the mutex, and the change, or the removal of the inode's state, notifies
// stateChanged_.
bool WriteCache::Implementation::waitForFileLengthLowerBounds(const FileLengthLowerBounds& bounds,
                                                              std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  return stateChanged_.wait_for(lock, limit, [&] { return fileLengthLowerBoundsLocked() == bounds; });
}

// Call with the mutex held. Sleeping workers are woken as well, or they would notice the stop only
// after their idle wait.
void WriteCache::Implementation::endWorkersIfDrained() {
  if (!isDrained()) return;
  writebackWakeUp_.notify_all();
  for (WritebackWorker& worker : workers_) worker.requestStop();
}

uint64_t WriteCache::Implementation::sizeLimit(uint32_t inode) const {
  Lock lock(mutex_);
  const InodeWriteState* state = find(inode);
  return state ? state->sizeLimit() : 0;
}

// Data still held is written by the workers before they end, so this can block until the writeback
// is through. Waiting writers are woken and throw instead.
void WriteCache::Implementation::shutdown() {
  {
    Lock lock(mutex_);
    isShuttingDown_ = true;
    // The pool may outlive this object and must not signal its condition any more.
    resources_.writeBuffers.setSpaceFreedCondition(nullptr);
    stateChanged_.notify_all();
    // Idle workers look again now rather than after their idle wait.
    writebackWakeUp_.notify_all();
    for (auto& [inode, state] : inodeStates_) {
      // Handles can't be released once the flag is set, so their references are dropped here.
      state.setReferenceCounter(0);
      state.notifyStateChanged();
    }
    // With nothing held no worker will do the draining, so the stop has to be asked for here.
    endWorkersIfDrained();
  }
  // Joined before the list is cleared: a worker that drains the cache walks the list meanwhile.
  for (WritebackWorker& worker : workers_) worker.join();
  workers_.clear();
  // Follows the join, when no writeback worker is left that could ask for a send worker.
  resources_.sendWorkers().shutdown();
}

}  // namespace qar
