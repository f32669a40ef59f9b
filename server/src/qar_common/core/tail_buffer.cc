/*
 * Keeps the tail of a byte stream in a ring. total_ counts every byte ever appended and
 * writePosition_ is where the next one goes, which is also the oldest held byte once the ring is
 * full. append moves both, getRegion turns a stream offset into a contiguous piece of storage, and
 * get joins such pieces until it has enough or reaches the end.
 */
#include "qar_common/core/tail_buffer.h"

#include <algorithm>
#include <cstring>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"

namespace qar {

TailBuffer::TailBuffer(std::size_t capacity) {
  // Every append works modulo the capacity.
  if (capacity == 0) {
    throw Exception("TailBuffer capacity must be positive", QarStatus::kInvalidArgument);
  }
  storage_.resize(capacity, 0);
}

void TailBuffer::append(const char* data, std::size_t length) {
  total_ += length;
  const std::size_t capacity = storage_.size();
  if (length > capacity) {
    // Only the last `capacity` bytes survive; skipping the rest lands on the same write position.
    writePosition_ = (writePosition_ + (length - capacity)) % capacity;
    data += length - capacity;
    length = capacity;
  }
  // Takes at most two passes: up to the end of storage, then on from its start.
  while (length > 0) {
    const std::size_t piece = std::min(length, capacity - writePosition_);
    std::memcpy(storage_.data() + writePosition_, data, piece);
    writePosition_ = (writePosition_ + piece) % capacity;
    data += piece;
    length -= piece;
  }
}

std::pair<const char*, std::size_t> TailBuffer::getRegion(std::uint64_t offset) const {
  const std::uint64_t capacity = storage_.size();
  if (offset >= total_) {
    return {nullptr, 0};
  }
  // Until the stream outgrows the ring, stream offsets and storage indexes are the same.
  if (total_ <= capacity) {
    return {storage_.data() + offset, total_ - offset};
  }
  const std::uint64_t lost = total_ - capacity;
  if (offset < lost) {
    return {nullptr, lost - offset};
  }
  const std::uint64_t heldOffset = offset - lost;
  // With capacity 4 and "abcdef" appended, storage is "efcd", writePosition_ is 2 and 2 bytes are
  // lost. Offset 3 is held offset 1, below olderPart 2, and gives "d"; offset 4 falls in the newer
  // part and gives "ef".
  const std::uint64_t olderPart = capacity - writePosition_;
  if (heldOffset < olderPart) {
    return {storage_.data() + writePosition_ + heldOffset, olderPart - heldOffset};
  }
  const std::uint64_t newerOffset = heldOffset - olderPart;
  return {storage_.data() + newerOffset, writePosition_ - newerOffset};
}

std::size_t TailBuffer::get(std::uint64_t offset, std::size_t length, char* destination) const {
  std::size_t delivered = 0;
  while (delivered < length) {
    const auto [region, regionLength] = getRegion(offset + delivered);
    // The length marks the end, not the pointer: a lost piece also has a null pointer, but its
    // length is positive.
    if (regionLength == 0) {
      break;
    }
    const std::size_t piece = std::min<std::uint64_t>(regionLength, length - delivered);
    if (region == nullptr) {
      std::memset(destination + delivered, 0, piece);
      QAR_LOG_WARNING << "TailBuffer overflow: lost " << piece << " bytes";
    } else {
      std::memcpy(destination + delivered, region, piece);
    }
    delivered += piece;
  }
  return delivered;
}

}  // namespace qar
