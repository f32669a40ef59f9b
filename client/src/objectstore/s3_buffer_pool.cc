/*
 * Lends buffers to readers and keeps the larger ones for reuse, counting under one mutex what is
 * lent and what is idle. take and tryTake go through takeWithin, which reuses an idle buffer or
 * reserves room and allocates a new one; the buffer's deleter leads back to giveBack, which keeps
 * or frees it. Idle buffers leave by age, through releaseIdleLocked, or to make room, through
 * makeRoomLocked. Methods ending in Locked expect the caller to hold the mutex.
 */
#include "objectstore/s3_buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "read/aligned_mapping.h"

namespace qar {

void S3BufferRelease::operator()(uint8_t* memory) const {
  if (pool != nullptr) {
    pool->giveBack(memory, capacity);
  } else {
    std::free(memory);
  }
}

S3BufferPool::S3BufferPool(Options options, Clock& clock) : options_(options), clock_(clock), releaser_(clock) {}

S3BufferPool::~S3BufferPool() {
  // Stopped first, so that no release pass walks idle_ while the buffers are unmapped.
  releaser_.stop();
  for (auto& [capacity, buffers] : idle_) {
    for (const Idle& buffer : buffers) unmapAligned(buffer.memory, capacity);
  }
}

void S3BufferPool::setLimits(uint64_t maxBytes, uint64_t maxIdleBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.maxBytes = maxBytes;
  options_.maxIdleBytes = maxIdleBytes;
  // The smaller limit enforces both rules at once: with nothing in use and 16 MiB idle, limits of
  // 16 and 4 MiB give min(16, 0 + 4) = 4, so idle buffers go until at most 4 MiB remain.
  makeRoomLocked(0, std::min(maxBytes, inUse_ + maxIdleBytes));
}

S3Buffer S3BufferPool::allocate(uint64_t size) {
  void* memory = nullptr;
  if (size >= kHugePageBytes) {
    const uint64_t rounded = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (::posix_memalign(&memory, kHugePageBytes, rounded) != 0) throw std::bad_alloc();
    ::madvise(memory, rounded, MADV_HUGEPAGE);
  } else {
    // malloc(0) may return null, which would pass for a failure, so at least one byte is asked
    // for.
    memory = std::malloc(std::max<uint64_t>(size, 1));
    if (memory == nullptr) throw std::bad_alloc();
  }
  return S3Buffer(static_cast<uint8_t*>(memory), S3BufferRelease{nullptr, std::max<uint64_t>(size, 1)});
}

S3Buffer S3BufferPool::take(uint64_t size) { return takeWithin(size, false); }

S3Buffer S3BufferPool::tryTake(uint64_t size) { return takeWithin(size, true); }

S3Buffer S3BufferPool::takeWithin(uint64_t size, bool withinBudget) {
  size = std::max<uint64_t>(size, 1);
  const uint64_t capacity = size < kSmallestPooled ? size : std::bit_ceil(size);
  std::unique_lock<std::mutex> lock(mutex_);
  releaseIdleLocked();
  if (capacity >= kSmallestPooled) {
    // The most recently used buffer of the smallest fitting size: the likeliest to be in the caches.
    auto it = idle_.lower_bound(capacity);
    if (it != idle_.end() && it->first <= 2 * capacity && !it->second.empty()) {
      const uint64_t found = it->first;
      uint8_t* memory = it->second.back().memory;
      it->second.pop_back();
      idleBytes_ -= found;
      // The bytes only move from idle to in use, so the total does not grow and reuse needs no
      // budget check.
      inUse_ += found;
      return S3Buffer(memory, S3BufferRelease{this, found});
    }
  }
  // Idle bytes are left out of this test because makeRoomLocked can free them.
  if (withinBudget && inUse_ + capacity > options_.maxBytes) return S3Buffer(nullptr, S3BufferRelease{});
  // Idle buffers of other sizes make way for the new one.
  makeRoomLocked(capacity, options_.maxBytes);
  // Reserved before the mutex is released, so that concurrent callers count this buffer while it
  // is being mapped; the catch below takes the reservation back.
  inUse_ += capacity;
  peak_ = std::max(peak_, inUse_ + idleBytes_);
  if (capacity >= kSmallestPooled) ++allocations_;
  lock.unlock();
  try {
    uint8_t* memory = nullptr;
    if (capacity >= kSmallestPooled) {
      memory = mapAligned(capacity, HugePages::kOffered);
    } else {
      memory = static_cast<uint8_t*>(std::malloc(capacity));
      if (memory == nullptr) throw std::bad_alloc();
    }
    return S3Buffer(memory, S3BufferRelease{this, capacity});
  } catch (...) {
    lock.lock();
    inUse_ -= capacity;
    throw;
  }
}

void S3BufferPool::giveBack(uint8_t* memory, uint64_t capacity) {
  if (memory == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= capacity;
    releaseIdleLocked();
    if (capacity >= kSmallestPooled && idleBytes_ + capacity <= options_.maxIdleBytes &&
        inUse_ + idleBytes_ + capacity <= options_.maxBytes) {
      // If others were idle already, the thread is due to wake for an older buffer before this
      // one's time runs out, and needs no call.
      const bool wasEmpty = idleBytes_ == 0;
      idle_[capacity].push_back({memory, clock_.now()});
      idleBytes_ += capacity;
      if (!releaser_.joinable()) {
        releaser_.start("S3 buffer release", [this] { return releasePass(); });
      } else if (wasEmpty) {
        releaser_.wakeUp();
      }
      return;
    }
  }
  if (capacity >= kSmallestPooled) {
    unmapAligned(memory, capacity);
  } else {
    std::free(memory);
  }
}

bool S3BufferPool::releasePass() {
  // max() stands for nothing idle and is passed on without the extra nanosecond, which would
  // overflow it.
  Clock::TimePoint next = Clock::TimePoint::max();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseIdleLocked();
    for (const auto& [capacity, buffers] : idle_) {
      if (!buffers.empty()) next = std::min(next, buffers.front().since + options_.idleLifetime);
    }
  }
  // Just past the lifetime: a buffer idle for exactly its lifetime stays.
  return releaser_.pauseUntil(next == Clock::TimePoint::max() ? next : next + std::chrono::nanoseconds(1));
}

void S3BufferPool::releaseIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseIdleLocked();
}

void S3BufferPool::freeIdleLocked(std::vector<Idle>& buffers, std::vector<Idle>::iterator end, uint64_t capacity) {
  for (auto it = buffers.begin(); it != end; ++it) {
    unmapAligned(it->memory, capacity);
    idleBytes_ -= capacity;
  }
  // An emptied list keeps its key in idle_, so callers looping over the map keep their place, and
  // must expect empty lists.
  buffers.erase(buffers.begin(), end);
}

void S3BufferPool::releaseIdleLocked() {
  const Clock::TimePoint now = clock_.now();
  for (auto& [capacity, buffers] : idle_) {
    // Buffers are appended in order of time, so those before the first one still within its
    // lifetime have all expired.
    auto fresh = std::find_if(buffers.begin(), buffers.end(),
                              [&](const Idle& buffer) { return now - buffer.since <= options_.idleLifetime; });
    freeIdleLocked(buffers, fresh, capacity);
  }
}

void S3BufferPool::makeRoomLocked(uint64_t bytes, uint64_t limit) {
  // The longest idle buffer of all goes first.
  while (idleBytes_ > 0 && inUse_ + idleBytes_ + bytes > limit) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (!it->second.empty() && (oldest == idle_.end() || it->second.front().since < oldest->second.front().since)) {
        oldest = it;
      }
    }
    freeIdleLocked(oldest->second, oldest->second.begin() + 1, oldest->first);
  }
}

uint64_t S3BufferPool::idleBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idleBytes_;
}

uint64_t S3BufferPool::bytesInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

uint64_t S3BufferPool::peakBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

uint64_t S3BufferPool::allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_;
}

}  // namespace qar
