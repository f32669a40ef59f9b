// Memory mapped on its own at a 2 MiB boundary, for buffers that must go back to the system whole.
#pragma once

#include <cstdint>

namespace qar {

inline constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

// `bytes` (a multiple of kHugePageBytes) of fresh anonymous memory at a kHugePageBytes boundary,
// offered for huge pages: a mapping of its own goes back to the system when it is unmapped, where
// the allocator's heaps would keep it. Any thread; throws std::bad_alloc when nothing is mapped.
uint8_t* mapAligned(uint64_t bytes);

// Gives back what mapAligned mapped (or a part of it at a page boundary). Any thread; never throws.
void unmapAligned(uint8_t* memory, uint64_t bytes) noexcept;

}  // namespace qar
