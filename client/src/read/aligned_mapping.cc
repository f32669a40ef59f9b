/*
 * Gets aligned memory by mapping 2 MiB more than asked, rounding the start up to the boundary and
 * unmapping what sticks out at either end.
 */
#include "read/aligned_mapping.h"

#include <sys/mman.h>

#include <new>

namespace qar {

uint8_t* mapAligned(uint64_t bytes, HugePages hugePages) {
  void* mapped =
      ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<uint8_t*>(mapped);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + kHugePageBytes - 1) /
                                             kHugePageBytes * kHugePageBytes);
  if (aligned != start) ::munmap(start, static_cast<size_t>(aligned - start));
  // For 2 MiB mapped at 3 MiB, the range is 3 to 7; aligned is 4, so 1 MiB goes in front and 1 MiB
  // behind.
  const uint64_t tail = (start + bytes + kHugePageBytes) - (aligned + bytes);
  if (tail > 0) ::munmap(aligned + bytes, tail);
  // Only advice: without huge pages the memory works all the same.
  if (hugePages == HugePages::kOffered) ::madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

void unmapAligned(uint8_t* memory, uint64_t bytes) noexcept { ::munmap(memory, bytes); }

}  // namespace qar
