/*
 * Turns successive readings of the allocator's free bytes into decisions to trim it. The service
 * thread and outside callers run the same check(). Its mutex spans the reading, the decision and
 * the trim, so concurrent checks cannot mix their state.
 */
#include "data/heap_trimmer.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace qar {

namespace {

class ProcessHeap : public HeapTrimmer::Heap {
 public:
  uint64_t freeBytes() override { return ::mallinfo2().fordblks; }
  void trim() override { ::malloc_trim(0); }
};

}  // namespace

HeapTrimmer::HeapTrimmer(Options options, Clock& clock)
    : processHeap_(options.heap == nullptr ? std::make_unique<ProcessHeap>() : nullptr),
      heap_(options.heap == nullptr ? *processHeap_ : *options.heap),
      threshold_(std::max(options.threshold, kLeastThreshold)),
      period_(options.period),
      thread_(clock) {
  thread_.start("Heap trim", [this] {
    check();
    return thread_.pauseFor(period_);
  });
}

HeapTrimmer::~HeapTrimmer() { thread_.stop(); }

void HeapTrimmer::check() {
  MutexLock lock(mutex_);
  const uint64_t free = heap_.freeBytes();
  const uint64_t previous = std::exchange(previous_, free);
  // The first check lowers UINT64_MAX to its own reading, so nothing counts as freed yet, and the
  // subtraction below cannot wrap.
  lowest_ = std::min(lowest_, free);
  const uint64_t freed = free - lowest_;
  const bool quiet = previous != UINT64_MAX && std::max(free, previous) - std::min(free, previous) < kSettledChange;
  quietChecks_ = quiet ? quietChecks_ + 1 : 0;
  const bool settled = quietChecks_ >= kSettledChecks;
  // With a 64 MiB threshold, readings of 30, 70, 70, 70 and 70 MiB trim at the fifth: only 40 were
  // freed, but three quiet checks settled the heap.
  if (freed < threshold_ && !(settled && freed >= kLeastThreshold && free >= threshold_)) return;
  heap_.trim();
  ++trims_;
  // What was given back counts as free still: only what is freed after it counts towards the next.
  lowest_ = free;
}

uint64_t HeapTrimmer::trims() const {
  MutexLock lock(mutex_);
  return trims_;
}

}  // namespace qar
