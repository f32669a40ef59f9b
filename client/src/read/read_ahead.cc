/*
 * Tracks the byte range [begin_, end_) to be read ahead and works out which of its blocks still
 * need a request. request sets the range; clampTo, skipHeld and passStripe then adjust it, with
 * begin_ serving as the position of the next request. Block limits are exclusive indices within a
 * chunk, cut short at blocks already held or at those where a recent read began. noteRead supplies
 * the history behind that cut and behind the random access verdict. Location queries are bracketed
 * by startLocationQuery and endLocationQuery, which compare an invalidation count.
 */
#include "read/read_ahead.h"

#include <algorithm>

#include "read/byte_ranges.h"

namespace qar {

void ReadAhead::request(uint64_t begin, uint64_t end) {
  begin_ = begin;
  end_ = end;
  requested_ = true;
}

void ReadAhead::clampTo(uint64_t fileLength) {
  if (begin_ < fileLength) {
    end_ = std::min(end_, fileLength);
  } else {
    // A range that starts at or past the end of the file becomes empty.
    begin_ = end_ = fileLength;
  }
}

void ReadAhead::stopIfOverlapping(uint64_t offset, uint64_t end) {
  // Only the flag is cleared: reaches then answers false, while overlapsBlock still goes by the
  // old range.
  if (begin_ != end_ && rangesOverlap(begin_, end_, offset, end)) requested_ = false;
}

bool ReadAhead::overlapsBlock(uint64_t blockStart) const {
  return begin_ < end_ && rangesOverlap(begin_, end_, blockStart, blockStart + kQarBlockSize);
}

bool ReadAhead::reaches(uint32_t chunkIndex) const {
  if (!requested_ || begin_ >= end_) return false;
  const uint64_t chunkStart = uint64_t{chunkIndex} * chunkSize_;
  return chunkStart < end_ && begin_ < chunkStart + chunkSize_;
}

HeldBlocks::Key ReadAhead::position() const {
  return HeldBlocks::Key{static_cast<uint32_t>(begin_ / chunkSize_),
                         static_cast<uint32_t>(begin_ % chunkSize_ / kQarBlockSize)};
}

void ReadAhead::skipHeld(HeldBlocks& held) {
  while (begin_ < end_) {
    const HeldBlocks::Key key = position();
    if (!held.contains(key)) return;
    // The end of the block that holds begin_, even when begin_ lies inside it, so each pass moves
    // forward and the loop ends.
    const uint64_t blockEnd = uint64_t{key.first} * chunkSize_ + uint64_t{key.second + 1} * kQarBlockSize;
    begin_ = std::min(blockEnd, end_);
  }
}

void ReadAhead::passStripe(uint64_t stripeStart, uint64_t stripeEnd) {
  // Moves only when the stripe contains the position; a stripe further ahead would otherwise skip
  // the bytes before it.
  if (stripeStart <= begin_ && begin_ < stripeEnd && begin_ < end_) begin_ = std::min(stripeEnd, end_);
}

bool ReadAhead::positionAwaitsRequest(uint64_t fileLength, HeldBlocks& held, const ChunkStreams& streams) const {
  if (begin_ >= end_ || begin_ >= fileLength) return false;
  const HeldBlocks::Key key = position();
  if (held.contains(key)) return false;
  // Asks about this one block: any result other than the end passed in means that a recent read
  // began at it.
  if (firstRecentlyReadBlock(key.first, key.second, key.second + 1) != key.second + 1) return false;
  return std::none_of(streams.begin(), streams.end(), [&key](const ChunkStream& s) {
    return s.chunkIndex == key.first && (!s.exists() || s.hasBlockRequested(key.second));
  });
}

// With 64 KiB blocks, a range ending 100000 bytes into the chunk gives a limit of 2, which held or
// recently read blocks may lower. A result not above blockIndex leaves nothing to request.
uint32_t ReadAhead::requestEnd(uint32_t chunkIndex, uint32_t blockIndex, HeldBlocks& held) const {
  const uint64_t chunkStart = uint64_t{chunkIndex} * chunkSize_;
  uint64_t rangeEnd = 0;
  if (divideRoundingUp(end_, chunkSize_) > uint64_t{chunkIndex} + 1) {
    rangeEnd = chunkSize_;
  } else if (end_ > chunkStart) {
    rangeEnd = end_ - chunkStart;
  }
  auto blockEnd = static_cast<uint32_t>(divideRoundingUp(rangeEnd, kQarBlockSize));
  if (blockIndex < blockEnd) blockEnd = held.firstHeldIn(chunkIndex, blockIndex, blockEnd);
  if (blockIndex < blockEnd) blockEnd = firstRecentlyReadBlock(chunkIndex, blockIndex, blockEnd);
  return blockEnd;
}

// A chunk that already has a stream needs no new one and passes at once. Otherwise a window of 4
// refuses from 8 stripes in flight on, and a window of 0 counts as 1.
bool ReadAhead::roomForStreamAhead(uint32_t chunkIndex, const ChunkStreams& streams, uint32_t limit,
                                   uint32_t readWindow) const {
  const auto forChunk = [chunkIndex](const ChunkStream& s) { return s.chunkIndex == chunkIndex; };
  if (std::any_of(streams.begin(), streams.end(), forChunk)) {
    return true;
  }
  // A sequential reader's idle streams of other chunks go when a stream is opened, but for those the
  // range still reaches, within the limit.
  const auto kept = [this](const ChunkStream& s) { return s.hasBlocksRequested() || reaches(s.chunkIndex); };
  const size_t keptCount =
      randomAccess_ ? streams.size() : static_cast<size_t>(std::count_if(streams.begin(), streams.end(), kept));
  // The pipeline spans chunks but stays about as deep as the window says, so that chunkservers see
  // hardly more requests at once than a reader within one chunk sends them.
  return keptCount < limit && streams.stripesInFlight() < 2 * uint64_t{std::max<uint32_t>(readWindow, 1)};
}

uint32_t ReadAhead::readFetchEnd(const ChunkStream& stream, uint32_t blockIndex, uint32_t readBlockEnd,
                                 uint32_t prefetchBlockEnd, const ChunkStreams& streams, HeldBlocks& held) const {
  const bool otherBusy = std::any_of(streams.begin(), streams.end(), [&stream](const ChunkStream& s) {
    return &s != &stream && s.hasBlocksRequested();
  });
  uint32_t limit = prefetchBlockEnd;
  if (otherBusy) {
    limit = readBlockEnd;
  } else if (readBlockEnd < prefetchBlockEnd) {
    // The search starts at readBlockEnd, so that a recent read cannot cut off blocks the current
    // read itself needs.
    limit = firstRecentlyReadBlock(stream.chunkIndex, readBlockEnd, prefetchBlockEnd);
  }
  return held.firstHeldIn(stream.chunkIndex, blockIndex, limit);
}

bool ReadAhead::drains(const ChunkStream& stream) const {
  if (stream.isBusy() || !stream.hasBlocksRequested()) return false;
  const uint64_t start =
      uint64_t{stream.chunkIndex} * chunkSize_ + uint64_t{stream.getRequestedBlockRange().first} * kQarBlockSize;
  return !overlapsBlock(start);
}

void ReadAhead::noteRead(uint64_t offset, uint64_t readEnd) {
  // The first read and one that starts where the last ended reset the count, so a single
  // sequential read ends random access if the threshold is above 0.
  jumpsInARow_ = lastReadEnd_.has_value() && *lastReadEnd_ != offset ? jumpsInARow_ + 1 : 0;
  randomAccess_ = jumpsInARow_ >= kRandomAccessJumps;
  lastReadEnd_ = readEnd;
  recentReadOffsets_.push_back(offset);
  while (recentReadOffsets_.size() > readsToRemember_) recentReadOffsets_.pop_front();
}

// Rounds each offset up to a block boundary: 65536 bytes into the chunk gives block 1, 70000 gives
// block 2. Every match lowers blockEnd, so the lowest boundary wins whatever the order of the
// reads; without a match blockEnd comes back unchanged.
uint32_t ReadAhead::firstRecentlyReadBlock(uint32_t chunkIndex, uint32_t blockBegin, uint32_t blockEnd) const {
  for (uint64_t offset : recentReadOffsets_) {
    if (offset / chunkSize_ != chunkIndex) continue;
    const auto boundary = static_cast<uint32_t>(divideRoundingUp(offset % chunkSize_, kQarBlockSize));
    if (blockBegin <= boundary && boundary < blockEnd) blockEnd = boundary;
  }
  return blockEnd;
}

void ReadAhead::forgetOldestRead() {
  if (!recentReadOffsets_.empty()) recentReadOffsets_.pop_front();
}

std::optional<uint32_t> ReadAhead::chunkToLocate(uint32_t firstChunk, uint64_t fileLength, uint32_t chunks,
                                                 const ChunkLocations& known) const {
  if (!requested_ || locationQueryOut_) return std::nullopt;
  const uint64_t rangeEnd = std::min(end_, fileLength);
  // Summed in 64 bits so that it cannot wrap. With firstChunk 3 and chunks 2, only chunks 3 and 4
  // are considered.
  const uint64_t lastChunk = uint64_t{firstChunk} + chunks;
  uint64_t chunkIndex = firstChunk;
  while (chunkIndex < lastChunk && chunkIndex * chunkSize_ < rangeEnd &&
         known.contains(static_cast<uint32_t>(chunkIndex))) {
    ++chunkIndex;
  }
  if (chunkIndex == lastChunk || chunkIndex * chunkSize_ >= rangeEnd) return std::nullopt;
  return static_cast<uint32_t>(chunkIndex);
}

uint64_t ReadAhead::startLocationQuery() {
  locationQueryOut_ = true;
  return invalidations_;
}

// False means that the invalidation count moved while the query was out, so its answer may
// describe an older state.
bool ReadAhead::endLocationQuery(uint64_t invalidationsBefore) {
  locationQueryOut_ = false;
  return invalidations_ == invalidationsBefore;
}

}  // namespace qar
