#include "objectstore/s3_buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

namespace qar {

void S3BufferRelease::operator()(uint8_t* memory) const {
  if (pool != nullptr) {
    pool->giveBack(memory, capacity);
  } else {
    std::free(memory);
  }
}

S3BufferPool::S3BufferPool(Options options, Clock& clock) : options_(options), clock_(clock) {}

S3BufferPool::~S3BufferPool() {
  for (auto& [capacity, buffers] : idle_) {
    for (const Idle& buffer : buffers) std::free(buffer.memory);
  }
}

S3Buffer S3BufferPool::allocate(uint64_t size) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  void* memory = nullptr;
  if (size >= kHugePage) {
    const uint64_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    if (::posix_memalign(&memory, kHugePage, rounded) != 0) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works all the same.
    ::madvise(memory, rounded, MADV_HUGEPAGE);
  } else {
    memory = std::malloc(std::max<uint64_t>(size, 1));
    if (memory == nullptr) throw std::bad_alloc();
  }
  return S3Buffer(static_cast<uint8_t*>(memory), S3BufferRelease{nullptr, std::max<uint64_t>(size, 1)});
}

S3Buffer S3BufferPool::take(uint64_t size) {
  if (size < kSmallestPooled) {
    return allocate(size);
  }
  const uint64_t capacity = std::bit_ceil(size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseIdleLocked();
    auto it = idle_.find(capacity);
    if (it != idle_.end() && !it->second.empty()) {
      // The most recently used: the likeliest to be in the caches still.
      uint8_t* memory = it->second.back().memory;
      it->second.pop_back();
      idleBytes_ -= capacity;
      return S3Buffer(memory, S3BufferRelease{this, capacity});
    }
    ++allocations_;
  }
  S3Buffer fresh = allocate(capacity);
  return S3Buffer(fresh.release(), S3BufferRelease{this, capacity});
}

void S3BufferPool::giveBack(uint8_t* memory, uint64_t capacity) {
  if (memory == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseIdleLocked();
    if (idleBytes_ + capacity <= options_.maxIdleBytes) {
      idle_[capacity].push_back({memory, clock_.now()});
      idleBytes_ += capacity;
      return;
    }
  }
  std::free(memory);
}

void S3BufferPool::releaseIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseIdleLocked();
}

void S3BufferPool::releaseIdleLocked() {
  const Clock::TimePoint now = clock_.now();
  for (auto& [capacity, buffers] : idle_) {
    auto fresh = std::find_if(buffers.begin(), buffers.end(),
                              [&](const Idle& buffer) { return now - buffer.since <= options_.idleLifetime; });
    for (auto it = buffers.begin(); it != fresh; ++it) {
      std::free(it->memory);
      idleBytes_ -= capacity;
    }
    buffers.erase(buffers.begin(), fresh);
  }
}

uint64_t S3BufferPool::idleBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idleBytes_;
}

uint64_t S3BufferPool::allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_;
}

}  // namespace qar
