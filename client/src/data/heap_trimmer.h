// Gives the allocator's freed memory back to the system soon after much of it was freed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/service_thread.h"

namespace qar {

// Watches how many bytes the C library's allocator holds free in its heaps and, once at least
// `threshold` (kLeastThreshold at the least) more lie free than at the lowest point since the last
// trim (a large listing's entries expired from the caches, a burst of requests ended), asks it to
// give the free pages back (malloc_trim). The allocator does that by itself only at the top of its
// main heap: freed memory amid a heap, or in another thread's heap, stays resident for as long as
// nothing reuses it. Freed bytes understate the pages they give back (a small entry that lives on
// keeps a whole page of freed memory resident, and a page goes once its last entry does): a heap
// that settled (its free bytes moved less than kSettledChange at each of kSettledChecks checks in a
// row) with at least `threshold` free and kLeastThreshold more than at the lowest point is trimmed
// too. The free bytes count what a trim gave back: one quiet period of a busy client is no sign.
//
// Owns its thread ("Heap trim", started at construction), which checks once per period on the
// clock. Any thread may call any member; nothing throws but std::system_error when the thread
// cannot start. The clock and the heap must outlive it. The client's composition root owns the one
// that trims the process's heap.
class HeapTrimmer {
 public:
  // What is trimmed: the process's allocator unless a test gives another.
  class Heap {
   public:
    virtual ~Heap() = default;
    // Bytes the allocator holds free in its heaps, given back or not.
    virtual uint64_t freeBytes() = 0;
    virtual void trim() = 0;
  };
  // A smaller threshold (a residual memory size of 0) is raised to this: a trim walks every heap of
  // the allocator, and freed memory of a few MiB is reused soon by the next requests anyway.
  static constexpr uint64_t kLeastThreshold = uint64_t{8} << 20;
  // Less change than this from one check to the next: nothing much allocates or frees any more.
  static constexpr uint64_t kSettledChange = uint64_t{1} << 20;
  // Checks in a row with less change than that: the heap settled.
  static constexpr uint32_t kSettledChecks = 3;

  struct Options {
    uint64_t threshold = uint64_t{64} << 20;
    std::chrono::milliseconds period{1000};
    // Null: the process's allocator.
    Heap* heap = nullptr;
  };

  HeapTrimmer(Options options, Clock& clock);
  ~HeapTrimmer();

  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // One check, as the thread makes every period: trims when enough was freed since the last trim, or
  // when the heap settled with enough free.
  void check();
  // How many times it trimmed.
  uint64_t trims() const;

 private:
  // The process's allocator when the options name no heap.
  const std::unique_ptr<Heap> processHeap_;
  Heap& heap_;
  const uint64_t threshold_;
  const std::chrono::milliseconds period_;
  mutable Mutex mutex_;
  // The fewest free bytes seen since the last trim (or the start).
  uint64_t lowest_ GUARDED_BY(mutex_) = UINT64_MAX;
  // The free bytes at the previous check (none yet: UINT64_MAX).
  uint64_t previous_ GUARDED_BY(mutex_) = UINT64_MAX;
  // Checks in a row whose free bytes moved less than kSettledChange, this one included.
  uint32_t quietChecks_ GUARDED_BY(mutex_) = 0;
  uint64_t trims_ GUARDED_BY(mutex_) = 0;
  // Last, so that it stops before what its passes use goes.
  ServiceThread thread_;
};

}  // namespace qar
