/*
 * Keeps one inode's written data in chunk and block order until the write-back takes it, and
 * decides when it goes out. Writers get a block from writeBlockBegin; the write-back asks
 * shouldWriteNextBlock, takes the front with extractNextBlock and closes each pass with
 * endProcessing, which also runs the retry series and ends a flush. Changes are announced through
 * notifyStateChanged. No method locks this state itself, so callers must serialize their calls;
 * the condition variables and the flush counter are references to objects owned elsewhere.
 */
#include "write/inode_write_state.h"

#include <algorithm>

#include "qar_common/core/block_size.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

// A failed pass after the first of a series waits this long before the next.
constexpr std::chrono::nanoseconds kRetryPause = std::chrono::seconds(1);
// A read this close to buffered data, or to the known end of the file, flushes first.
constexpr uint64_t kReadFlushMargin = 21 * uint64_t{kQarBlockSize};

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.InodeWriteState",
});

}  // namespace

InodeWriteState::InodeWriteState(uint32_t inode, const std::string& path, std::condition_variable& stateChanged,
                                 std::condition_variable& writebackWakeUp, uint32_t& inodesWithFlushInProgress,
                                 const WriteCacheOptions& options, const Clock& clock)
    : inode_(inode),
      path_(path),
      stateChanged_(stateChanged),
      writebackWakeUp_(writebackWakeUp),
      inodesWithFlushInProgress_(inodesWithFlushInProgress),
      options_(options),
      clock_(clock),
      blockTimeout_(options.blockHoldBack(), clock),
      sizeLimit_(options.writeBuffersInodeSizeSoftLimit) {}

// The counter is shared, so an inode destroyed while holding its guard would stay counted.
InodeWriteState::~InodeWriteState() { giveUpFlushGuard(); }

void InodeWriteState::notifyStateChanged() {
  stateChanged_.notify_all();
  const bool wasNeeded = needsWriteback_;
  needsWriteback_ = true;
  // Wakes a worker only when the need is new and none is processing the inode, so a run of changes
  // costs one wake-up.
  if (!wasNeeded && !isBeingProcessed_) writebackWakeUp_.notify_one();
}

void InodeWriteState::changeReferenceCounter(int32_t delta) {
  referenceCounter_ += delta;
  massert(referenceCounter_ >= 0);
  // A count of 0 makes shouldWriteNextBlock release the next block, so waiters have to look again.
  notifyStateChanged();
}

DataCacheBlock& InodeWriteState::writeBlockBegin(uint32_t chunkIndex, uint32_t blockIndex, uint32_t offsetInBlock,
                                                 uint32_t size) {
  if (!isStalled_ && sizeLimit_ > options_.writeBuffersInodeSizeSoftLimit) {
    // Writes pay a raised limit back down to the soft limit but not below it: with a soft limit of
    // 100 and a limit of 130, two writes of 20 give 110 and then 100.
    sizeLimit_ -= std::min<uint64_t>(sizeLimit_ - options_.writeBuffersInodeSizeSoftLimit, size);
  }
  mtimeGivenSinceLastWrite_ = false;
  if (mtimeUpdateMode_ != MtimeUpdateMode::kUpdateMtime) {
    mtimeUpdateMode_ = MtimeUpdateMode::kUpdateMtime;
    notifyStateChanged();
  }
  const auto key = std::make_pair(chunkIndex, blockIndex);
  BlockList::iterator place = blocksBuffered_.end();
  // Searches from the back, where sequential writes land. With blocks 3 and 5 buffered, block 4
  // passes 5, stops at 3 and goes between them.
  while (place != blocksBuffered_.begin()) {
    BlockList::iterator candidate = std::prev(place);
    const auto candidateKey = std::make_pair(candidate->chunkIndex, candidate->blockIndex);
    if (candidateKey > key) {
      place = candidate;
      continue;
    }
    // If the block cannot take the range, a second one with the same key goes in behind it, so the
    // older data is extracted first.
    if (candidateKey == key && candidate->canExpand(offsetInBlock, size)) {
      // The hold-back timer belongs to the front block, so only a write to that block restarts it.
      if (candidate == blocksBuffered_.begin()) blockTimeout_.reset();
      lastWrittenBlock_ = candidate;
      return *candidate;
    }
    break;
  }
  BlockList::iterator block = blocksBuffered_.emplace(place, chunkIndex, blockIndex);
  if (block == blocksBuffered_.begin()) blockTimeout_.reset();
  lastWrittenBlock_ = block;
  return *block;
}

const DataCacheBlock& InodeWriteState::getNextBlock() const {
  massert(!blocksBuffered_.empty());
  return blocksBuffered_.front();
}

DataCacheBlock InodeWriteState::extractNextBlock() {
  massert(!blocksBuffered_.empty());
  // Must precede pop_front, which would leave this iterator dangling.
  if (lastWrittenBlock_ && *lastWrittenBlock_ == blocksBuffered_.begin()) lastWrittenBlock_.reset();
  DataCacheBlock block = std::move(blocksBuffered_.front());
  blocksBuffered_.pop_front();
  blockTimeout_.reset();
  notifyStateChanged();
  return block;
}

bool InodeWriteState::shouldWriteNextBlock() const {
  massert(!blocksBuffered_.empty());
  if (isSyncFlushInProgress() || isFlushRequested_) return true;
  if (referenceCounter_ == 0) return true;
  // One block may stay behind even when writers wait for space.
  if (writersWaiting_ > 0 && blocksBuffered_.size() > 1) return true;
  if (blockTimeout_.expired()) return true;
  if (blocksBuffered_.front().sizeInBlock == kQarBlockSize) return true;
  // The block written last may still grow and is held back; a front block that is not the last
  // written goes out.
  return !lastWrittenBlock_ || *lastWrittenBlock_ != blocksBuffered_.begin();
}

MtimeUpdateMode InodeWriteState::startMetadataOperation() {
  massert(isMetadataOperationInProgress_ == false);
  isMetadataOperationInProgress_ = true;
  notifyStateChanged();
  return mtimeUpdateMode_;
}

void InodeWriteState::endMetadataOperation() {
  massert(isMetadataOperationInProgress_ == true);
  isMetadataOperationInProgress_ = false;
  notifyStateChanged();
}

void InodeWriteState::endProcessing(QarStatus status, std::chrono::microseconds retryTimeout) {
  if (status == QarStatus::kOk) {
    retryDeadline_.reset();
    retryTimeout_.reset();
  } else if (!retryDeadline_) {
    retryDeadline_.emplace(retryTimeout, clock_);
    retryTimeout_.reset();
  } else if (retryDeadline_->expired()) {
    endProcessing(QarError(status));
    return;
  } else {
    retryTimeout_.emplace(kRetryPause, clock_);
  }
  isBeingProcessed_ = false;
  // A requested flush ends only when both the buffer and the chunk writer are gone. The guard
  // stays if a synchronous flush is still running.
  if (blocksBuffered_.empty() && !chunkWriter_ && isFlushRequested_) {
    isFlushRequested_ = false;
    if (isSyncFlushInProgress()) {
      takeFlushGuard();
    } else {
      giveUpFlushGuard();
    }
  }
  notifyStateChanged();
}

// Records the error and ends the retry series, but leaves the buffered blocks in place; dropData
// clears those.
void InodeWriteState::endProcessing(const QarError& fatalError) {
  massert(fatalError.status() != QarStatus::kOk);
  fatalError_ = fatalError.status();
  isBeingProcessed_ = false;
  isFlushRequested_ = false;
  if (isSyncFlushInProgress()) {
    takeFlushGuard();
  } else {
    giveUpFlushGuard();
  }
  if (recentWritesCache_) recentWritesCache_->dropCaches();
  retryDeadline_.reset();
  retryTimeout_.reset();
  notifyStateChanged();
}

void InodeWriteState::dropData() {
  massert(chunkWriter_ == nullptr);
  blocksBuffered_.clear();
  // Clearing the list invalidated the iterator.
  lastWrittenBlock_.reset();
  fileLengthLowerBound_ = 0;
  notifyStateChanged();
}

void InodeWriteState::setChunkWriter(const std::shared_ptr<ChunkWriter>& chunkWriter) {
  massert(chunkWriter_ == nullptr);
  chunkWriter_ = chunkWriter;
  notifyStateChanged();
}

bool InodeWriteState::needsFlushBeforeReading(uint64_t offset, uint64_t size, uint64_t chunkSize) const {
  // Counted in blocks with the margin of 21: at a known length of 100, a read of 10 from block 70
  // reaches 101 and flushes, while one from block 69 reaches 100 and depends on nearby data.
  return knownFileLength_ < offset + size + kReadFlushMargin || holdsDataNear(offset, size, chunkSize);
}

bool InodeWriteState::holdsDataNear(uint64_t offset, uint64_t size, uint64_t chunkSize) const {
  const uint64_t end = offset + size + kReadFlushMargin;
  // Clamped to 0, as the unsigned subtraction would wrap near the start of the file.
  const uint64_t start = offset < kReadFlushMargin ? 0 : offset - kReadFlushMargin;
  const auto startPosition = std::make_pair(start / chunkSize, (start % chunkSize) / kQarBlockSize);
  const auto endPosition = std::make_pair(end / chunkSize, (end % chunkSize) / kQarBlockSize);
  for (const DataCacheBlock& block : blocksBuffered_) {
    const auto position = std::make_pair(uint64_t{block.chunkIndex}, uint64_t{block.blockIndex});
    // The list is sorted, so nothing after this block can be in range.
    if (position > endPosition) break;
    if (position >= startPosition) return true;
  }
  if (chunkWriter_) {
    const uint64_t c = chunkWriter_->chunkIndex();
    if (c >= startPosition.first && c <= endPosition.first) {
      // Clips the range to the writer's chunk. For a range from chunk 0, block 10 to chunk 2,
      // block 4, a writer on chunk 0 is asked from 10 to its last block, on chunk 1 for all
      // blocks, and on chunk 2 for 0 to 4.
      const uint32_t first = c == startPosition.first ? static_cast<uint32_t>(startPosition.second) : 0;
      const uint32_t last = c == endPosition.first ? static_cast<uint32_t>(endPosition.second)
                                                   : static_cast<uint32_t>(chunkSize / kQarBlockSize - 1);
      return chunkWriter_->mayBeProcessingOverlappingBlocks(first, last);
    }
  }
  return false;
}

bool InodeWriteState::holdsDataBeyond(uint64_t offset, uint64_t chunkSize) const {
  if (knownFileLength_ > offset) return true;
  // The blocks are in (chunk, block) order: the last one reaches furthest.
  if (!blocksBuffered_.empty()) {
    const DataCacheBlock& last = blocksBuffered_.back();
    if (uint64_t{last.chunkIndex} * chunkSize + uint64_t{last.blockIndex + 1} * kQarBlockSize > offset) return true;
  }
  // Takes the end of the whole chunk, so it may answer true although the writer's data ends
  // earlier.
  return chunkWriter_ && (uint64_t{chunkWriter_->chunkIndex()} + 1) * chunkSize > offset;
}

void InodeWriteState::takeFlushGuard() {
  // The flag lets an inode count once however often this is called, and keeps the decrement paired
  // with it.
  if (hasFlushGuard_) return;
  hasFlushGuard_ = true;
  ++inodesWithFlushInProgress_;
}

void InodeWriteState::giveUpFlushGuard() {
  if (!hasFlushGuard_) return;
  hasFlushGuard_ = false;
  --inodesWithFlushInProgress_;
}

bool InodeWriteState::isIdle() const {
  // An empty buffer is not enough: a worker may have extracted the last block and still be
  // processing the inode.
  return blocksBuffered_.empty() && !chunkWriter_ && referenceCounter_ <= 0 && !isSyncFlushInProgress() &&
         !isBeingProcessed_;
}

}  // namespace qar
