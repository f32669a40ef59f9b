// One owned 64 KiB data buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qar_common/core/stats_countable.h"

namespace qar {

// The unit of chunkserver reads, writes and CRCs: block b of a chunk starts at byte b * kQarBlockSize.
constexpr uint32_t kQarBlockSize = 65536;

// Owns kQarBlockSize bytes, or nothing once moved from. A new buffer is zero-filled; buffers are
// recycled, contents and all, through Pool<BlockBuffer>.
//
// Move-only. One thread uses a buffer at a time (it is handed from owner to owner by moving). The
// default constructor throws std::bad_alloc when memory runs out; nothing else throws.
class BlockBuffer : public StatsCountable<BlockBuffer> {
 public:
  static std::string className() { return "BlockBuffer"; }

  BlockBuffer();
  BlockBuffer(BlockBuffer&& other) noexcept = default;
  BlockBuffer& operator=(BlockBuffer&& other) noexcept = default;
  ~BlockBuffer() = default;

  bool isAllocated() const { return data_ != nullptr; }

  // The kQarBlockSize bytes, or null when the buffer owns none.
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }

 private:
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace qar
