// The buffers that the object-store readers fetch their ranges into.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qar_common/core/clock.h"

namespace qar {

class S3BufferPool;

// Gives a buffer back to the pool it came from, or frees it when it came from none.
struct S3BufferRelease {
  S3BufferPool* pool = nullptr;
  uint64_t capacity = 0;
  void operator()(uint8_t* memory) const;
};

// A buffer of the pool or of the heap; its deleter knows where it goes back to.
using S3Buffer = std::unique_ptr<uint8_t[], S3BufferRelease>;

// Buffers of 2 MiB and more, kept when their range goes so that the next range of any reader of the
// client is written into memory the process has touched already: a sequential reader drops a range
// for each it fetches, and fresh memory costs the kernel a zeroed page (and a fault) for every page,
// more than the copy from the socket. Sizes are rounded up to a power of two, so that the growing
// requests of sequential readers find their size again; buffers are aligned to 2 MiB and offered to
// the kernel for huge pages. Smaller buffers come from the heap and are not kept.
//
// At most maxIdleBytes wait idle (a buffer beyond that is freed when it comes back), and a buffer
// idle for idleLifetime is freed at the next take, give-back or releaseIdle.
//
// Owns the idle buffers. Any thread may call any member. take throws std::bad_alloc. Every buffer
// it handed out must have come back (or been destroyed) before the pool goes; the clock must outlive it.
class S3BufferPool {
 public:
  static constexpr uint64_t kSmallestPooled = uint64_t{2} << 20;

  struct Options {
    uint64_t maxIdleBytes = uint64_t{256} << 20;
    std::chrono::milliseconds idleLifetime{10000};
  };

  S3BufferPool(Options options, Clock& clock);
  ~S3BufferPool();

  S3BufferPool(const S3BufferPool&) = delete;
  S3BufferPool& operator=(const S3BufferPool&) = delete;

  // A buffer of at least `size` bytes (its capacity: get_deleter().capacity), an idle one of the
  // same rounded size when there is one.
  S3Buffer take(uint64_t size);
  // A buffer of `size` bytes (at least 1) that goes back to no pool: aligned to 2 MiB and offered
  // for huge pages from 2 MiB on.
  static S3Buffer allocate(uint64_t size);

  // Frees the buffers idle for longer than the idle lifetime.
  void releaseIdle();

  uint64_t idleBytes() const;
  // How many buffers the pool had to allocate rather than reuse.
  uint64_t allocations() const;

 private:
  friend struct S3BufferRelease;
  struct Idle {
    uint8_t* memory;
    Clock::TimePoint since;
  };

  void giveBack(uint8_t* memory, uint64_t capacity);
  // Under the mutex.
  void releaseIdleLocked();

  const Options options_;
  Clock& clock_;
  mutable std::mutex mutex_;
  // By capacity, the longest idle first.
  std::map<uint64_t, std::vector<Idle>> idle_;
  uint64_t idleBytes_ = 0;
  uint64_t allocations_ = 0;
};

}  // namespace qar
