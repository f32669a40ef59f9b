/*
 * Counts a fetched block when it is made and, going by its coverage record, as used or unused when
 * it is destroyed; in between, copyBytes hands out bytes without touching the record, and
 * recordCopiedOut notes the range and drops the block from its container once no byte is left
 * unread.
 */
#include "read/prefetched_block.h"

#include <cstring>
#include <utility>

#include "qar_common/core/massert.h"
#include "read/file_reader_statistics.h"

namespace qar {

PrefetchedBlock::PrefetchedBlock(DataCacheBlock&& block, const Clock& clock)
    : block(std::move(block)), expiry(kLifetime, clock) {
  FileReaderStatistics::count(FileReaderStatistics::instance().blocksFetched);
}

PrefetchedBlock::~PrefetchedBlock() {
  if (!block.buffer.isAllocated()) {
    return;
  }
  FileReaderStatistics& statistics = FileReaderStatistics::instance();
  FileReaderStatistics::count(coverage.empty() ? statistics.blocksUnused : statistics.blocksUsed);
}

void PrefetchedBlock::copyBytes(uint32_t offset, uint32_t size, uint8_t* destination) const {
  // Written so that the sum cannot overflow; the text is that of the condition it stands for.
  if (offset > kQarBlockSize || size > kQarBlockSize - offset) {
    qarAssertionFailed(__FILE__, __LINE__, "offset + size <= kQarBlockSize");
  }
  // An offset of exactly kQarBlockSize passes the check with size 0 only, and then nothing is
  // copied.
  std::memcpy(destination, block.data() + offset, size);
}

void recordCopiedOut(PrefetchedBlocks& held, const PrefetchedBlockKey& key,
                     const std::shared_ptr<PrefetchedBlock>& block, uint32_t offset, uint32_t size) {
  block->recordCopied(offset, size);
  if (!block->isReadEntirely()) return;
  auto entry = held.find(key);
  if (entry != held.end() && entry->second.value == block) held.erase(entry);
}

}  // namespace qar
