/*
 * Keeps stripe requests in flight for one chunk and hands out the stripes read. Callers ask in
 * blocks and the StripeReader works in stripes, so ranges are converted here with blocksInStripe_.
 * prepareForReadingBlock queues requests, flushPendingRequests sends them, and the read methods
 * take the stripes in turn. A chunk that does not exist has no reader: range queries then report
 * nothing requested, while queuing, sending and reading assert.
 */
#include "read/chunk_stream.h"

#include <algorithm>
#include <utility>

#include "qar_common/chunk_read_plan.h"
#include "qar_common/core/massert.h"
#include "read/file_reader_statistics.h"

namespace qar {

namespace {

void count(UsageStats::Counter& counter) { FileReaderStatistics::count(counter); }
FileReaderStatistics& stats() { return FileReaderStatistics::instance(); }

}  // namespace

ChunkStream::ChunkStream(uint32_t chunkIndex, ChunkInfo chunkInfo, const StripeReader::Options& options,
                         const ReadResources& resources, const Clock& clock)
    : chunkIndex(chunkIndex), chunkId(chunkInfo.chunkId) {
  if (chunkId != ChunkInfo::kEmptyChunkId) {
    // The stripe reader reads the plan's width: one block per stripe of a standard copy, N of N parts.
    const int32_t width = ChunkReadPlan(chunkInfo.locations).getStripeWidth();
    // Moves chunkInfo away, so the width has to be read from its locations first.
    stripeReader_ = std::make_unique<StripeReader>(std::move(chunkInfo), options, resources, clock);
    // At least 1, because the conversions from blocks to stripes divide by it.
    blocksInStripe_ = static_cast<uint32_t>(std::max(width, 1));
  }
  count(stats().streamsCreated);
}

std::pair<uint32_t, uint32_t> ChunkStream::requestedStripes() const {
  massert(stripeReader_ != nullptr);
  return busy_ ? rangeWhenBusy_ : stripeReader_->requestedStripeRange();
}

void ChunkStream::setBusy(bool busy) {
  massert(busy != busy_);
  // The snapshot is taken before the mark is set, while the reader may still be queried under the
  // mutex; from then on requestedStripes answers from it.
  if (busy && stripeReader_) rangeWhenBusy_ = stripeReader_->requestedStripeRange();
  busy_ = busy;
}

bool ChunkStream::hasBlockRequested(uint32_t blockIndex) const {
  if (!stripeReader_) {
    massert(chunkId == ChunkInfo::kEmptyChunkId);
    return false;
  }
  auto [begin, end] = requestedStripes();
  const uint32_t stripe = blockIndex / blocksInStripe_;
  return begin <= stripe && stripe < end;
}

bool ChunkStream::hasBlocksRequested() const {
  if (!stripeReader_) {
    massert(chunkId == ChunkInfo::kEmptyChunkId);
    return false;
  }
  auto [begin, end] = requestedStripes();
  return begin != end;
}

std::pair<uint32_t, uint32_t> ChunkStream::getRequestedBlockRange() const {
  if (!stripeReader_) {
    massert(chunkId == ChunkInfo::kEmptyChunkId);
    return {0, 0};
  }
  auto [begin, end] = requestedStripes();
  return {begin * blocksInStripe_, end * blocksInStripe_};
}

void ChunkStream::prepareForReadingBlock(uint32_t blockIndex, uint32_t blockRangeEnd, uint32_t readWindow) {
  massert(stripeReader_ != nullptr);
  massert(!busy_);
  massert(blockIndex < blockRangeEnd);
  const uint32_t n = blocksInStripe_;
  // Rounded up to whole stripes: with n = 3, a block range end of 10 gives stripe end 4.
  const uint32_t stripeRangeEnd = (blockRangeEnd + n - 1) / n;
  if (!hasBlocksRequested()) {
    const uint32_t stripeIndexToRequest = blockIndex / n;
    massert(stripeIndexToRequest < stripeRangeEnd);
    const uint32_t requests =
        readWindow == 0 ? 1 : std::min(stripeRangeEnd - stripeIndexToRequest, 2 * readWindow);
    stripeReader_->enqueueStripeRequests(stripeIndexToRequest, requests);
    count(stats().enqueuedRequestsTotal);
    count(stats().enqueuedRequestsInitial);
    return;
  }
  if (readWindow == 0) return;
  massert(hasBlockRequested(blockIndex));
  auto [begin, end] = stripeReader_->requestedStripeRange();
  // With one block per stripe and a window of 4 over blocks 0 to 99, the first call asks for [0,
  // 8); nothing is added until [4, 8) is left, then 4 more make it [4, 12).
  if (end - begin <= readWindow && end < stripeRangeEnd) {
    stripeReader_->enqueueStripeRequests(end, std::min(stripeRangeEnd - end, readWindow));
    count(stats().enqueuedRequestsTotal);
    count(stats().enqueuedRequestsContinuation);
  }
}

void ChunkStream::flushPendingRequests(const Timeout& timeout) {
  massert(stripeReader_ != nullptr);
  stripeReader_->sendStripeRequests(timeout);
}

Stripe ChunkStream::readNextStripe(const Timeout& timeout) {
  massert(stripeReader_ != nullptr);
  Stripe stripe = stripeReader_->readNextStripe(timeout);
  for (DataCacheBlock& block : stripe) block.chunkIndex = chunkIndex;
  return stripe;
}

ChunkStream::Stripes ChunkStream::readArrivedStripes(const Timeout& timeout, uint32_t maxBlocks) {
  Stripes stripes;
  stripes.push_back(readNextStripe(timeout));
  uint32_t blocks = blocksInStripe_;
  // The first stripe is taken whatever maxBlocks is. With 3 blocks per stripe and maxBlocks 8, a
  // second one fits (6 blocks) and a third does not (9).
  while (blocks + blocksInStripe_ <= maxBlocks && stripeReader_->nextStripeArrived()) {
    stripes.push_back(readNextStripe(timeout));
    blocks += blocksInStripe_;
  }
  return stripes;
}

bool ChunkStream::isExpired() const {
  // A busy stream's reader is in use without the mutex, so it is not asked; a stream without a
  // reader never expires.
  if (!stripeReader_ || busy_) return false;
  return hasBlocksRequested() ? stripeReader_->isStale() : stripeReader_->isIdle();
}

void ChunkStream::endSession() {
  if (stripeReader_) stripeReader_->endSession();
}

}  // namespace qar
