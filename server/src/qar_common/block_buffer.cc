#include "qar_common/block_buffer.h"

#include <cstring>

#include "qar_common/core/instance_counter_registration.h"

namespace qar {

namespace {

// The instance counters of the classes this file owns exist, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.BlockBuffer",
    "objects.Pool<BlockBuffer>::ItemEntry",
});

}  // namespace

// Not value-initialised: filling 64 KiB that the receiver overwrites at once was a few per cent of a
// random read's client CPU.
BlockBuffer::BlockBuffer() : data_(new uint8_t[kQarBlockSize]) {}

BlockBuffer::BlockBuffer(uint8_t* memory, BlockMemorySource& source) : data_(memory, Release{&source}) {}

void BlockBuffer::Release::operator()(uint8_t* memory) const {
  if (source != nullptr) {
    source->giveBack(memory);
  } else {
    delete[] memory;
  }
}

BlockBuffer BlockBuffer::zeroed() {
  BlockBuffer buffer;
  std::memset(buffer.data(), 0, kQarBlockSize);
  return buffer;
}

}  // namespace qar
