// Memory mapped on its own at a 2 MiB boundary, for buffers that must go back to the system whole.
#pragma once

#include <cstdint>

namespace qar {

inline constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

// `bytes` (a multiple of kHugePageBytes) of fresh anonymous memory at a kHugePageBytes boundary,
// offered for huge pages when asked: a mapping of its own goes back to the system when it is
// unmapped, where the allocator's heaps would keep it. A huge page costs a fault of 2 MiB zeroed at
// once, and on a machine short of free memory a compaction in the faulting thread: worth it for
// memory filled whole and in order, not for blocks used one at a time. Any thread; throws
// std::bad_alloc when nothing is mapped.
enum class HugePages { kOffered,
                       kNotOffered };
uint8_t* mapAligned(uint64_t bytes, HugePages hugePages);

// Gives back what mapAligned mapped (or a part of it at a page boundary). Any thread; never throws.
void unmapAligned(uint8_t* memory, uint64_t bytes) noexcept;

}  // namespace qar
