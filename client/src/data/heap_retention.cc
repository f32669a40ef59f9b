#include "data/heap_retention.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace qar {

namespace {

// glibc's own ceiling for the sliding threshold on 64-bit systems (half its 64 MiB heaps).
constexpr int kLargestMmapThreshold = 32 << 20;
// glibc's default trim threshold: a small setting must not make the allocator give back more often
// than it did before.
constexpr int kDefaultTrimThreshold = 128 << 10;

}  // namespace

bool retainFreedHeapMemory(uint64_t bytes) {
  const int kept = static_cast<int>(std::clamp<uint64_t>(bytes, kDefaultTrimThreshold, INT_MAX));
  const bool mapping = ::mallopt(M_MMAP_THRESHOLD, kLargestMmapThreshold) == 1;
  const bool trimming = ::mallopt(M_TRIM_THRESHOLD, kept) == 1;
  return mapping && trimming;
}

}  // namespace qar
