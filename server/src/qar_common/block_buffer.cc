#include "qar_common/block_buffer.h"

#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

// The instance counters of the classes this file owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.BlockBuffer",
    "objects.Pool<BlockBuffer>::ItemEntry",
});

}  // namespace

BlockBuffer::BlockBuffer() : data_(new uint8_t[kQarBlockSize]()) {}

}  // namespace qar
