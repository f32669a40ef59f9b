// How much freed memory the C library's allocator keeps for reuse instead of giving it back.
#pragma once

#include <cstdint>

namespace qar {

// Lets the allocator keep up to `bytes` (at least its default 128 KiB) of freed memory at the top of
// each of its heaps (the main heap and every thread arena's), so that memory freed
// in bulk (the blocks a file reader held when its descriptor closes) is taken again by the next user
// without a fresh mapping: no mprotect to grow a heap again and no page fault per page touched. The
// threshold above which an allocation gets a mapping of its own is fixed at the largest value it
// would otherwise slide to, since fixing one of the two ends the sliding of both.
//
// Process-wide and idempotent; any thread, best before threads allocate much. Whether the allocator
// took both settings; nothing throws.
bool retainFreedHeapMemory(uint64_t bytes);

}  // namespace qar
