// The buffers that the object-store readers fetch their ranges into, and their memory budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qar_common/core/clock.h"
#include "qar_common/service_thread.h"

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

// Every buffer the object-store readers of one client hold, under one budget: the ranges they keep
// and those in flight count while handed out, the idle ones while kept. Read-ahead asks with
// tryTake, which refuses what would take the memory past maxBytes (idle buffers are freed first to
// make room); a read's own range comes from take, which never refuses, so that a read goes on
// however many readers share the budget: the memory stays within maxBytes plus the ranges of the
// reads in progress.
//
// Buffers of 2 MiB and more are mapped on their own (aligned to 2 MiB, offered for huge pages) and
// kept when they come back, so that the next range of any reader is written into memory the
// process has touched already: fresh memory costs a zeroed page and a fault per page, more than the
// copy from the socket. Their sizes are rounded up to a power of two, so that the growing requests of
// sequential readers find their size again; a take may get an idle buffer of up to twice that.
// Smaller buffers come from the heap and are not kept. At most maxIdleBytes wait idle, each for at
// most idleLifetime: a thread of the pool ("S3 buffer release", started with the first buffer kept)
// unmaps each as its time runs out, whether or not any reader is left, so that a client whose
// readers stopped gives the memory back within that time.
//
// Owns the idle buffers and the release thread. Any thread may call any member. take and tryTake
// throw std::bad_alloc. Every buffer it handed out must have come back (or been destroyed) before
// the pool goes; the clock must outlive it.
class S3BufferPool {
 public:
  static constexpr uint64_t kSmallestPooled = uint64_t{2} << 20;

  struct Options {
    uint64_t maxBytes = uint64_t{256} << 20;
    uint64_t maxIdleBytes = uint64_t{64} << 20;
    std::chrono::milliseconds idleLifetime{2000};
  };

  S3BufferPool(Options options, Clock& clock);
  ~S3BufferPool();

  S3BufferPool(const S3BufferPool&) = delete;
  S3BufferPool& operator=(const S3BufferPool&) = delete;

  // Sets the budget and the idle limit; buffers beyond them go as they come back or are taken.
  void setLimits(uint64_t maxBytes, uint64_t maxIdleBytes);

  // A buffer of at least `size` bytes (its capacity: get_deleter().capacity), an idle one when there
  // is one, whatever the budget.
  S3Buffer take(uint64_t size);
  // The same, or nothing when its capacity would take the memory past the budget.
  S3Buffer tryTake(uint64_t size);
  // A buffer of `size` bytes (at least 1) that goes back to no pool: aligned to 2 MiB and offered
  // for huge pages from 2 MiB on.
  static S3Buffer allocate(uint64_t size);

  // Frees the buffers idle for longer than the idle lifetime (the release thread does this too).
  void releaseIdle();

  uint64_t idleBytes() const;
  // The capacity of the buffers handed out and not back yet.
  uint64_t bytesInUse() const;
  // The most that was ever handed out and kept idle together.
  uint64_t peakBytes() const;
  // How many buffers the pool had to allocate rather than reuse.
  uint64_t allocations() const;

 private:
  friend struct S3BufferRelease;
  struct Idle {
    uint8_t* memory;
    Clock::TimePoint since;
  };

  S3Buffer takeWithin(uint64_t size, bool withinBudget);
  void giveBack(uint8_t* memory, uint64_t capacity);
  // Under the mutex.
  void releaseIdleLocked();
  // Under the mutex: frees the longest idle buffers until `bytes` more fit under `limit`.
  void makeRoomLocked(uint64_t bytes, uint64_t limit);
  void freeIdleLocked(std::vector<Idle>& buffers, std::vector<Idle>::iterator end, uint64_t capacity);
  // One pass of the release thread.
  bool releasePass();

  Options options_;
  Clock& clock_;
  mutable std::mutex mutex_;
  // By capacity, the longest idle first.
  std::map<uint64_t, std::vector<Idle>> idle_;
  uint64_t idleBytes_ = 0;
  uint64_t inUse_ = 0;
  uint64_t peak_ = 0;
  uint64_t allocations_ = 0;
  // Last, so that it stops before what its passes use goes.
  ServiceThread releaser_;
};

}  // namespace qar
