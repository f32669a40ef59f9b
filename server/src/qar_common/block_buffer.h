// One owned 64 KiB data buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qar_common/core/block_size.h"
#include "qar_common/core/stats_countable.h"

namespace qar {

// Takes back the memory of the buffers made over it: a buffer whose memory came from a source gives
// it back there when destroyed, instead of to the heap. Any thread may give memory back.
class BlockMemorySource {
 public:
  virtual void giveBack(uint8_t* memory) noexcept = 0;

 protected:
  ~BlockMemorySource() = default;
};

// Owns kQarBlockSize bytes, or nothing once moved from. The bytes of a new buffer are as unknown as
// those of one recycled, contents and all, through Pool<BlockBuffer>: whoever fills a buffer writes
// every byte it lets others read (a received block is whole, a write-cache block keeps its valid
// range, a stripe's gaps are filled before parity). zeroed() gives a buffer of zeros.
//
// Move-only. One thread uses a buffer at a time (it is handed from owner to owner by moving). The
// default constructor and zeroed() throw std::bad_alloc when memory runs out; nothing else throws.
class BlockBuffer : public StatsCountable<BlockBuffer> {
 public:
  static std::string className() { return "BlockBuffer"; }

  BlockBuffer();
  // Owns `memory` (kQarBlockSize bytes), which goes back to `source` when the buffer is destroyed.
  BlockBuffer(uint8_t* memory, BlockMemorySource& source);
  // A buffer whose every byte is 0.
  static BlockBuffer zeroed();
  // A buffer that owns no memory (as a moved-from one): the place of a block's buffer before it has one.
  static BlockBuffer unallocated() { return BlockBuffer(nullptr); }
  BlockBuffer(BlockBuffer&& other) noexcept = default;
  BlockBuffer& operator=(BlockBuffer&& other) noexcept = default;
  ~BlockBuffer() = default;

  bool isAllocated() const { return data_ != nullptr; }

  // The kQarBlockSize bytes, or null when the buffer owns none.
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }

 private:
  // To its source, or to the heap when it came from none (null: the value a default unique_ptr gives).
  struct Release {
    BlockMemorySource* source;
    void operator()(uint8_t* memory) const;
  };

  explicit BlockBuffer(std::nullptr_t) {}

  std::unique_ptr<uint8_t[], Release> data_;
};

}  // namespace qar
