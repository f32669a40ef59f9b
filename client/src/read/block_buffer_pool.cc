/*
 * Counts the buffers in use under the pool's mutex and leaves the memory to the shared reserve,
 * which is called with that mutex released. Each change of the count refreshes the watch in the
 * same critical section, so the two agree.
 */
#include "read/block_buffer_pool.h"

#include <utility>

#include "qar_common/core/massert.h"

namespace qar {

namespace {

constexpr uint64_t kBytesPerMiB = 1024 * 1024;

}  // namespace

BlockBufferPool::BlockBufferPool(WatchStats::Watch* watch, Pool<BlockBuffer>& reserve)
    : watch_(watch), reserve_(reserve) {}

BlockBuffer BlockBufferPool::acquireBlockBuffer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++blocksInUse_;
    updateWatchLocked();
  }
  // Counted first, so that an owner checking its limit never sees fewer blocks than are out.
  try {
    return reserve_.get();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --blocksInUse_;
    updateWatchLocked();
    throw;
  }
}

void BlockBufferPool::releaseBlockBuffer(BlockBuffer blockBuffer) {
  massert(blockBuffer.isAllocated());
  reserve_.put(std::move(blockBuffer));
  std::lock_guard<std::mutex> lock(mutex_);
  --blocksInUse_;
  updateWatchLocked();
  // Notified under mutex_, so once setSpaceFreedCondition has replaced the pointer, no release
  // still touches the old condition.
  if (spaceFreed_ != nullptr) {
    spaceFreed_->notify_all();
  }
}

void BlockBufferPool::takeOverBlockBuffer(BlockBufferPool& other) {
  massert(&other != this);
  // scoped_lock takes both mutexes without deadlock, even when two pools take over from each other
  // at once.
  std::scoped_lock lock(mutex_, other.mutex_);
  ++blocksInUse_;
  updateWatchLocked();
  --other.blocksInUse_;
  other.updateWatchLocked();
  if (other.spaceFreed_ != nullptr) {
    other.spaceFreed_->notify_all();
  }
}

void BlockBufferPool::setLimit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

uint64_t BlockBufferPool::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

void BlockBufferPool::setSpaceFreedCondition(std::condition_variable* condition) {
  std::lock_guard<std::mutex> lock(mutex_);
  spaceFreed_ = condition;
}

bool BlockBufferPool::hasFreeSpace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The limit starts at 0, so there is no free space until setLimit is called.
  return blocksInUse_ < limit_;
}

uint64_t BlockBufferPool::blocksInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocksInUse_;
}

void BlockBufferPool::updateWatchLocked() {
  if (watch_ != nullptr) {
    // Multiplied before dividing, so that partial MiB add up: 17 blocks of 64 KiB give 1, and 15
    // give 0.
    watch_->setValue(blocksInUse_ * kQarBlockSize / kBytesPerMiB);
  }
}

}  // namespace qar
