// The writeback workers of the write cache.
#include <chrono>

#include "qar_common/core/block_size.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/timer.h"
#include "qar_common/core/watch_stats.h"
#include "write/write_cache_implementation.h"

namespace qar {

namespace {

// One slice of a session, and the time-out of each.
constexpr std::chrono::microseconds kCarryOnSlice{100'000};
constexpr std::chrono::seconds kCarryOnTimeout{10};
// A worker's round that ended in an unexpected exception is followed by this pause.
constexpr std::chrono::seconds kPauseAfterUnexpectedException{1};

WatchStats::Watch& activeWritebackThreads() {
  static WatchStats::Watch& gWatch =
      WatchStats::getInstance().registerWatch(WriteCache::kActiveWritebackThreadsWatch);
  return gWatch;
}
// Registers the watch at program start, before a worker first counts itself in it.
[[maybe_unused]] WatchStats::Watch& gActiveWritebackThreads = activeWritebackThreads();

}  // namespace

using Worker = WriteCache::Implementation::WritebackWorker;

// The thread starts in the body, once both members exist, since it may call runPass at once. It
// keeps `this`, so a worker must stay at its address, as it does in the std::list of workers.
Worker::WritebackWorker(Implementation& implementation)
    : implementation_(implementation), thread_(implementation.clock_) {
  thread_.start(
      "WritebackWorker", [this] { return runPass(); }, kPauseAfterUnexpectedException,
      [](const std::exception_ptr& failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          QAR_LOG_ERROR << "Unexpected exception in WritebackWorker thread: " << e.what();
        } catch (...) {
          QAR_LOG_ERROR << "Unexpected exception in WritebackWorker thread: "
                        << "Unknown exception";
        }
      });
}

// The worker ends on its own once the shutdown has emptied the cache: joining must not stop it
// before then.
Worker::~WritebackWorker() { thread_.join(); }

void Worker::requestStop() { thread_.requestStop(); }

void Worker::join() { thread_.join(); }

// mutex_ held. States another worker has in hand do not count, or they would keep idle workers
// from sleeping.
bool Worker::hasWork() const {
  for (const auto& [inode, state] : implementation_.inodeStates_) {
    if (state.needsWriteback() && !state.isBeingProcessed()) return true;
  }
  return false;
}

// One pass over the inode states. A failure releases the mutex while the worker pauses: writers and
// the other workers go on meanwhile.
bool Worker::runPass() {
  Implementation& impl = implementation_;
  Lock lock(impl.mutex_);
  if (impl.isDrained()) return false;
  if (!hasWork()) {
    // The passing of time notifies nobody, so the sleep is bounded, and the pass below runs even
    // when it timed out. With a maxChunkLockTime of 30 s it lasts at most min(2.5 s, 400 ms) = 400
    // ms.
    impl.clock_.waitFor(impl.writebackWakeUp_, lock, impl.options_.idleWait(),
                        [&] { return hasWork() || impl.isDrained(); });
  }
  // tryWriteback may release the mutex, and other inodes may be added or removed meanwhile; a
  // std::map iterator stays valid through that as long as its own entry does.
  for (auto it = impl.inodeStates_.begin(); it != impl.inodeStates_.end(); ++it) {
    tryWriteback(lock, it->second);
    massert(lock.owns_lock());
  }
  for (auto it = impl.inodeStates_.begin(); it != impl.inodeStates_.end();) {
    InodeWriteState& state = it->second;
    if (!state.isIdle()) {
      if (state.recentWritesCache()) state.recentWritesCache()->releaseExpiredResources();
      ++it;
      continue;
    }
    if (state.fatalError() != QarStatus::kOk) impl.keepUnreportedLoss(it->first, state);
    it = impl.inodeStates_.erase(it);
    impl.stateChanged_.notify_all();
    // During a shutdown, erasing the last state is what drains the cache, so this check has to
    // follow the erase.
    impl.endWorkersIfDrained();
  }
  return true;
}

// mutex_ held on entry and return, but released in between while the state is marked as being
// processed. Runs one pass for a ready state; for one whose data is lost, gives the chunk lock
// back and then drops the blocks.
void Worker::tryWriteback(Lock& lock, InodeWriteState& state) {
  Implementation& impl = implementation_;
  massert(lock.owns_lock());
  if (state.isBeingProcessed()) return;
  // Cleared before the checks, so that a state not yet ready does not keep hasWork true and the
  // workers spinning. Clearing it after the pass could wipe out a request made while the mutex was
  // released.
  state.clearNeedsWriteback();
  if (state.isRetryPending()) return;
  if (!state.hasBlocks() && !state.chunkWriter()) return;
  if (state.fatalError() == QarStatus::kOk) {
    if (state.chunkWriter()) {
      moveBlocksToChunkWriter(lock, state);
      if (!state.chunkWriter()->canContinueWriteback() && !state.chunkWriter()->isFlushing()) return;
    } else if (!state.hasBlocks() || !state.shouldWriteNextBlock()) {
      return;
    }
    if (impl.options_.beforePass) impl.options_.beforePass(state.inode());
    // Must precede the first release of the mutex in doWriteback: this mark makes other workers
    // leave the state alone.
    state.setBeingProcessed(true);
    state.notifyStateChanged();
    try {
      // Success and failures to be retried come back as a status; a refusal that is final arrives
      // as a QarError.
      const QarStatus status = doWriteback(lock, state);
      massert(lock.owns_lock());
      state.endProcessing(status, impl.options_.writeRetryTimeout);
    } catch (const QarError& ex) {
      massert(lock.owns_lock());
      massert(ex.status() != QarStatus::kOk);
      state.endProcessing(ex);
    }
  } else if (state.chunkWriter()) {
    // The data is lost: give the lock back once, then let the blocks go.
    std::shared_ptr<ChunkWriter> writer = state.chunkWriter();
    state.setBeingProcessed(true);
    state.notifyStateChanged();
    // Catching inside the call also keeps metadataOperation from throwing, which would leave the
    // mutex released here.
    metadataOperation(lock, state, [&](MtimeUpdateMode mode) {
      try {
        writer->unlockChunk(mode);
      } catch (...) {
        // Whatever it was (a failed allocation too): the state must not stay marked as being
        // processed, or no flush, clean-up or shutdown would ever see it end.
        QAR_LOG_WARNING << "Failed to unlock chunk in file " << state.path() << ": "
                        << exceptionMessage(std::current_exception());
      }
    });
    writer.reset();
    state.resetChunkWriter();
    if (!state.hasBlocks()) state.resetFileLengthLowerBound();
    state.notifyStateChanged();
    state.endProcessing(QarError(state.fatalError()));
  }
  // Blocks are dropped only once no chunk writer is left; with one still attached, a later pass
  // first takes the unlocking branch above.
  if (state.fatalError() != QarStatus::kOk && !state.chunkWriter()) {
    QAR_LOG_ERROR << "Data was permanently lost when writing file " << state.path() << ": "
                  << errorString(state.fatalError());
    state.dropData();
  }
}

// Locks the chunk or renews its lock, runs a session outside the mutex, then unlocks the chunk if
// the writer asks for it. The mutex is held again however this ends, as tryWriteback asserts.
QarStatus Worker::doWriteback(Lock& lock, InodeWriteState& state) {
  Implementation& impl = implementation_;
  massert(lock.owns_lock());
  WatchStats::Watch::ScopedIncrement active = activeWritebackThreads().scopedIncrement();
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter();
  // Without a writer, the next block names the chunk; tryWriteback has checked that there is one.
  const uint32_t chunkIndex = writer ? writer->chunkIndex() : state.getNextBlock().chunkIndex;
  try {
    metadataOperation(lock, state, [&](MtimeUpdateMode mode) {
      if (writer) {
        writer->renewChunkLockIfNeeded(mode);
      } else {
        writer = std::make_shared<ChunkWriter>(impl.masterClient_, state.inode(), chunkIndex, 0, mode,
                                               impl.options_.chunkWriter, impl.resources_, impl.clock_);
      }
    });
    // Attached only after its construction succeeded, so a failed attempt leaves the state without
    // a writer.
    if (!state.chunkWriter()) state.setChunkWriter(writer);
    lock.unlock();
    {
      ChunkWriter::Session session(*writer);
      Timer progress(impl.clock_);
      while (true) {
        if (!writer->isFlushing()) {
          lock.lock();
          moveBlocksToChunkWriter(lock, state);
          lock.unlock();
        }
        if (session.isFinished()) break;
        session.carryOn(kCarryOnSlice, Timeout(kCarryOnTimeout, impl.clock_));
        lock.lock();
        if (session.madeProgress()) {
          progress.reset();
          if (state.isStalled()) {
            // The limit never drops below what is already held: with a soft limit of 64 MiB and
            // 1,600 blocks held, it becomes 100 MiB.
            const uint64_t held = state.blockCount() + writer->numberOfBlocksBeingProcessed();
            state.setSizeLimit(std::max(impl.options_.writeBuffersInodeSizeSoftLimit, held * kQarBlockSize));
            state.setStalled(false);
            state.notifyStateChanged();
          }
        } else if (progress.elapsedTime() > impl.options_.csWriteStallThreshold && !state.isStalled()) {
          // Done once per stall: the inode's limit rises to that of the whole cache until the
          // session makes progress again.
          state.setSizeLimit(impl.options_.writeBuffersMaxSize);
          state.setStalled(true);
          state.notifyStateChanged();
        }
        lock.unlock();
      }
    }
    // The writer stays attached to the state, so a later pass goes on with the same chunk after
    // renewing its lock if needed.
    if (!writer->mustUnlockChunk()) {
      lock.lock();
      return QarStatus::kOk;
    }
    lock.lock();
    uint64_t length = 0;
    metadataOperation(lock, state, [&](MtimeUpdateMode mode) { length = writer->unlockChunk(mode); });
    state.setKnownFileLength(std::max(state.knownFileLength(), length));
    state.resetChunkWriter();
    // Blocks still buffered may reach past what this unlock covered, so the bound stays while
    // there are some.
    if (!state.hasBlocks()) state.resetFileLengthLowerBound();
    state.notifyStateChanged();
    return QarStatus::kOk;
  } catch (const QarError& e) {
    if (writer) writer->invalidateChunkInfo();
    // metadataOperation throws with the mutex released, but a failure while blocks are being moved
    // comes with it held, and locking a unique_lock twice throws.
    if (!lock.owns_lock()) lock.lock();
    if (MasterClient::isErrorRecoverable(e.status())) {
      // Once per interval for each file and status: a user who writes many files while a server
      // is away would otherwise add a line per file every pass.
      const std::string line = "Writing file " + state.path() + " temporarily not possible and will be retried (" +
                               errorString(e.status()) + ")";
      impl.retryWarnings_.warn(line);
      if (!state.isStalled()) {
        state.setSizeLimit(impl.options_.writeBuffersMaxSize);
        state.setStalled(true);
        state.notifyStateChanged();
      }
      return e.status();
    }
    QAR_LOG_ERROR << "Writing file " << state.path() << " "
                  << "refused by the master server: "
                  << errorString(e.status());
    throw;
  } catch (...) {
    // The Exception family, and anything else (a failed allocation) alike: a failed pass.
    if (writer) writer->invalidateChunkInfo();
    if (!lock.owns_lock()) lock.lock();
    // Keyed by the file alone: the cause's text may differ from one pass to the next.
    impl.retryWarnings_.warn("Attempt to write file " + state.path() + " failed",
                             "Attempt to write file " + state.path() +
                                 " failed and will be retried: " + exceptionMessage(std::current_exception()));
    return QarStatus::kIoError;
  }
}

template <class Call>
void Worker::metadataOperation(Lock& lock, InodeWriteState& state, Call call) {
  massert(lock.owns_lock());
  const MtimeUpdateMode mode = state.startMetadataOperation();
  lock.unlock();
  try {
    call(mode);
  } catch (...) {
    // The end is recorded on failure too, under the mutex, which is then released again because
    // callers expect a throw to arrive without it.
    lock.lock();
    state.endMetadataOperation();
    lock.unlock();
    throw;
  }
  lock.lock();
  state.endMetadataOperation();
}

// mutex_ held. Hands over the ready blocks of the writer's chunk in order, then decides whether
// the writer should stop waiting for more and finish.
void Worker::moveBlocksToChunkWriter(Lock& lock, InodeWriteState& inodeState) {
  const Options& options = implementation_.options_;
  massert(lock.owns_lock());
  massert(inodeState.chunkWriter() != nullptr);
  ChunkWriter& writer = *inodeState.chunkWriter();
  const uint32_t chunkIndex = writer.chunkIndex();
  while (writer.wantsMoreBlocks() && inodeState.hasBlocks() && inodeState.getNextBlock().chunkIndex == chunkIndex &&
         inodeState.shouldWriteNextBlock()) {
    writer.addBlock(inodeState.extractNextBlock());
  }
  if (inodeState.hasBlocks() && inodeState.getNextBlock().chunkIndex != chunkIndex) {
    // A writer serves one chunk, so the next chunk's blocks cannot move until this one is
    // finished.
    writer.startFlushing();
  } else if (!inodeState.hasBlocks() && (inodeState.isSyncFlushInProgress() || inodeState.isFlushRequested() ||
                                         inodeState.referenceCounter() == 0)) {
    // Nothing is buffered, and either a flush wants the data stored or no handle is left to write
    // more.
    writer.startFlushing();
  } else if (writer.timeSinceBlockAdded() > options.maxChunkLockTime / 4 ||
             writer.timeSinceChunkLocked() > options.maxChunkLockTime) {
    // With a maxChunkLockTime of 30 s, this starts once more than 7.5 s have passed since the last
    // block was added, or more than 30 s since the chunk was locked.
    writer.startFlushing();
  }
}

}  // namespace qar
