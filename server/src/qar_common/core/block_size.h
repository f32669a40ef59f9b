// The size of the blocks in which chunk data is stored, sent and checked.
#pragma once

#include <cstdint>

namespace qar {

// The unit of chunkserver reads, writes and CRCs: block b of a chunk (or of a chunk part) starts at
// byte b * kQarBlockSize.
constexpr uint32_t kQarBlockSize = 65536;

}  // namespace qar
