/*
 * Keeps fetched blocks under (chunk, block) keys and serves reads from them. Stripes come in
 * through insertStripe; blocks leave by age, by overlap with a byte range, or once record() finds
 * them used up. A read calls take, copyOut and record in that order.
 */
#include "read/held_blocks.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "qar_common/core/block_size.h"
#include "qar_common/core/massert.h"
#include "read/byte_ranges.h"
#include "read/file_reader_statistics.h"

namespace qar {

HeldBlocks::iterator HeldBlocks::insertStripe(Stripe stripe, Key wanted) {
  iterator result = blocks_.end();
  // Moved out in order rather than taken from the front one by one, which would shift the rest each time.
  for (DataCacheBlock& block : stripe) {
    const Key key{block.chunkIndex, block.blockIndex};
    // A key already held keeps its old block and becomes the newest entry; the block just fetched
    // is discarded.
    auto inserted = blocks_.insert(key, std::make_shared<PrefetchedBlock>(std::move(block), clock_));
    if (key == wanted) result = inserted.first;
  }
  return result;
}

uint32_t HeldBlocks::firstHeldIn(uint32_t chunkIndex, uint32_t begin, uint32_t end) {
  massert(begin <= end);
  auto first = blocks_.lower_bound(Key{chunkIndex, begin});
  // The lower bound may lie in a later chunk: with (1, 2) and (2, 0) held, searching chunk 1 from
  // 3 to 4 lands on (2, 0) and yields 4.
  if (first != blocks_.end() && first->first.first == chunkIndex && first->first.second < end) {
    massert(first->first.second >= begin);
    return first->first.second;
  }
  return end;
}

void HeldBlocks::keepAtMost(size_t limit) {
  while (blocks_.size() > limit) blocks_.eraseOldest();
}

void HeldBlocks::dropExpired() {
  while (!blocks_.empty() && blocks_.oldest()->second.value->expired()) blocks_.eraseOldest();
}

void HeldBlocks::dropOverlapping(uint64_t begin, uint64_t end) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    const uint64_t blockStart = it->first.first * chunkSize_ + uint64_t{it->first.second} * kQarBlockSize;
    // Erasing invalidates the position, so the loop goes on from the one erase returns.
    it = rangesOverlap(blockStart, blockStart + kQarBlockSize, begin, end) ? blocks_.erase(it) : std::next(it);
  }
}

uint64_t HeldBlocks::Copies::take(iterator found, uint32_t inBlock, uint32_t size, uint64_t next, uint64_t readEnd) {
  massert(count_ == 0);
  copied_[0] = Copied{found->first, found->second.value, inBlock, size};
  count_ = 1;
  // The held blocks are in (chunk, block) order: the one that follows in the file, when held, is the
  // next entry, in the next chunk as well.
  const uint64_t chunkSize = held_.chunkSize_;
  auto held = found;
  while (next < readEnd && count_ < kMostCopiedPerHold) {
    const Key key{static_cast<uint32_t>(next / chunkSize), static_cast<uint32_t>(next % chunkSize / kQarBlockSize)};
    ++held;
    if (held == held_.blocks_.end() || held->first != key) break;
    FileReaderStatistics::count(FileReaderStatistics::instance().blocksPrefetchHit);
    // Only the last share can be short, so `next` stays on a block boundary until the read ends.
    // With 64 KiB blocks, `next` 131072 and `readEnd` 131079, the share is 7 bytes.
    const auto part = static_cast<uint32_t>(std::min<uint64_t>(kQarBlockSize, readEnd - next));
    copied_[count_++] = Copied{held->first, held->second.value, 0, part};
    next += part;
  }
  return next;
}

uint8_t* HeldBlocks::Copies::copyOut(uint8_t* destination) const {
  for (size_t i = 0; i < count_; ++i) {
    copied_[i].block->copyBytes(copied_[i].offset, copied_[i].size, destination);
    destination += copied_[i].size;
  }
  return destination;
}

void HeldBlocks::Copies::record() {
  for (size_t i = 0; i < count_; ++i) {
    // Null means an earlier call moved this share out and then threw before resetting count_.
    if (copied_[i].block == nullptr) continue;
    const std::shared_ptr<PrefetchedBlock> block = std::move(copied_[i].block);
    recordCopiedOut(held_.blocks_, copied_[i].key, block, copied_[i].offset, copied_[i].size);
  }
  count_ = 0;
}

}  // namespace qar
