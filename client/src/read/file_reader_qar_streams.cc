// The read streams of a chunkserver file reader: one StripeReader per chunk being read, the request
// pipeline it keeps in flight, and the reader's list of streams by recent use.
#include <algorithm>
#include <utility>

#include "qar_common/chunk_read_plan.h"
#include "qar_common/core/massert.h"
#include "read/file_reader_qar.h"
#include "read/file_reader_statistics.h"

namespace qar {

namespace {

void count(UsageStats::Counter& counter) { FileReaderStatistics::count(counter); }
FileReaderStatistics& stats() { return FileReaderStatistics::instance(); }

}  // namespace

FileReaderQar::Stream::Stream(uint32_t chunkIndex, ChunkInfo chunkInfo, const StripeReader::Options& options,
                              const ReadResources& resources, const Clock& clock)
    : chunkIndex(chunkIndex), chunkId(chunkInfo.chunkId) {
  if (chunkId != ChunkInfo::kEmptyChunkId) {
    // The stripe reader reads the plan's width: one block per stripe of a standard copy, N of N parts.
    const int32_t width = ChunkReadPlan(chunkInfo.locations).getStripeWidth();
    stripeReader_ = std::make_unique<StripeReader>(std::move(chunkInfo), options, resources, clock);
    blocksInStripe_ = static_cast<uint32_t>(std::max(width, 1));
  }
  count(stats().streamsCreated);
}

std::pair<uint32_t, uint32_t> FileReaderQar::Stream::requestedStripes() const {
  massert(stripeReader_ != nullptr);
  return busy_ ? rangeWhenBusy_ : stripeReader_->requestedStripeRange();
}

void FileReaderQar::Stream::setBusy(bool busy) {
  massert(busy != busy_);
  if (busy && stripeReader_) rangeWhenBusy_ = stripeReader_->requestedStripeRange();
  busy_ = busy;
}

bool FileReaderQar::Stream::hasBlockRequested(uint32_t blockIndex) const {
  if (!stripeReader_) {
    massert(chunkId == ChunkInfo::kEmptyChunkId);
    return false;
  }
  auto [begin, end] = requestedStripes();
  const uint32_t stripe = blockIndex / blocksInStripe_;
  return begin <= stripe && stripe < end;
}

bool FileReaderQar::Stream::hasBlocksRequested() const {
  if (!stripeReader_) {
    massert(chunkId == ChunkInfo::kEmptyChunkId);
    return false;
  }
  auto [begin, end] = requestedStripes();
  return begin != end;
}

std::pair<uint32_t, uint32_t> FileReaderQar::Stream::getRequestedBlockRange() const {
  if (!stripeReader_) {
    massert(chunkId == ChunkInfo::kEmptyChunkId);
    return {0, 0};
  }
  auto [begin, end] = requestedStripes();
  return {begin * blocksInStripe_, end * blocksInStripe_};
}

void FileReaderQar::Stream::prepareForReadingBlock(uint32_t blockIndex, uint32_t blockRangeEnd, uint32_t readWindow) {
  massert(stripeReader_ != nullptr);
  massert(!busy_);
  massert(blockIndex < blockRangeEnd);
  const uint32_t n = blocksInStripe_;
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
  if (end - begin <= readWindow && end < stripeRangeEnd) {
    stripeReader_->enqueueStripeRequests(end, std::min(stripeRangeEnd - end, readWindow));
    count(stats().enqueuedRequestsTotal);
    count(stats().enqueuedRequestsContinuation);
  }
}

void FileReaderQar::Stream::flushPendingRequests(const Timeout& timeout) {
  massert(stripeReader_ != nullptr);
  stripeReader_->sendStripeRequests(timeout);
}

Stripe FileReaderQar::Stream::readNextStripe(const Timeout& timeout) {
  massert(stripeReader_ != nullptr);
  Stripe stripe = stripeReader_->readNextStripe(timeout);
  for (DataCacheBlock& block : stripe) block.chunkIndex = chunkIndex;
  return stripe;
}

FileReaderQar::Stripes FileReaderQar::Stream::readArrivedStripes(const Timeout& timeout, uint32_t maxBlocks) {
  Stripes stripes;
  stripes.push_back(readNextStripe(timeout));
  uint32_t blocks = blocksInStripe_;
  while (blocks + blocksInStripe_ <= maxBlocks && stripeReader_->nextStripeArrived()) {
    stripes.push_back(readNextStripe(timeout));
    blocks += blocksInStripe_;
  }
  return stripes;
}

bool FileReaderQar::Stream::isExpired() const {
  if (!stripeReader_ || busy_) return false;
  return hasBlocksRequested() ? stripeReader_->isStale() : stripeReader_->isIdle();
}

void FileReaderQar::Stream::endSession() {
  if (stripeReader_) stripeReader_->endSession();
}

FileReaderQar::StreamIterator FileReaderQar::addStream(uint32_t chunkIndex, ChunkInfo chunkInfo) {
  streams_.emplace_back(chunkIndex, std::move(chunkInfo), options_.stripeReader, resources_, clock_);
  return std::prev(streams_.end());
}

void FileReaderQar::dropStream(StreamIterator stream) {
  massert(!stream->isBusy());
  stream->endSession();
  streams_.erase(stream);
}

FileReaderQar::StreamIterator FileReaderQar::getStream(uint32_t chunkIndex, uint32_t blockIndex, Lock& lock,
                                                      StreamUse use) {
  StreamIterator idle = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->chunkIndex != chunkIndex) continue;
    if (!it->exists() || it->hasBlockRequested(blockIndex)) return it;
    if (!it->hasBlocksRequested()) idle = it;
  }
  if (idle != streams_.end()) return idle;
  // An idle stream of another chunk: it may go to make room for this one.
  const auto mayGo = [chunkIndex](const Stream& s) {
    return s.chunkIndex != chunkIndex && !s.isBusy() && !s.hasBlocksRequested();
  };
  // A sequential reader has left those chunks behind; a random one keeps them within the stream limit.
  // An idle stream of a chunk that the read-ahead range still reaches only waits for its next requests
  // (a hand-over took all it had asked for): dropped, it would be built again for them.
  const auto leftBehind = [&](const Stream& s) REQUIRES(mutex_) { return mayGo(s) && !readAheadReaches(s.chunkIndex); };
  const size_t limit = std::max<size_t>(options_.maxStreamsPerDescriptor, 1);
  if (use == StreamUse::kAhead && !randomAccess_) {
    // Decided before anything goes, so that a stream ahead that is not opened costs no stream: the
    // limit below drops the farthest idle streams first, all of those ahead of this chunk before one
    // behind it, which it refuses to drop.
    size_t kept = 0;
    size_t idleAhead = 0;
    size_t idleBehind = 0;
    for (const Stream& s : streams_) {
      if (leftBehind(s)) continue;
      ++kept;
      if (mayGo(s)) ++(s.chunkIndex > chunkIndex ? idleAhead : idleBehind);
    }
    if (kept >= limit && kept - limit + 1 > idleAhead && idleBehind > 0) return streams_.end();
  }
  for (auto it = streams_.begin(); it != streams_.end() && !randomAccess_;) {
    if (leftBehind(*it)) {
      auto next = std::next(it);
      dropStream(it);
      it = next;
    } else {
      ++it;
    }
  }
  // Those kept for the read-ahead range still count against the stream limit: while the new stream
  // would pass it, the farthest of them goes (a busy stream's read may make read-ahead open ahead).
  // A stream opened ahead is needed later than an idle one of a chunk before it, which the read-ahead
  // still has blocks to request from: it takes the place only of one further ahead, and is not opened
  // rather than drop such a stream, which the next step would only build again (a chunkserver
  // connection more per chunk).
  while (!randomAccess_ && streams_.size() >= limit) {
    auto farthest = streams_.end();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (!mayGo(*it)) continue;
      if (farthest == streams_.end() || it->chunkIndex > farthest->chunkIndex) farthest = it;
    }
    if (farthest == streams_.end()) break;
    massert(use == StreamUse::kNow || farthest->chunkIndex > chunkIndex);
    dropStream(farthest);
  }
  // A copy: the cache entry may go while the stream lives.
  ChunkInfo chunkInfo = getChunkInfo(chunkIndex, lock);
  return addStream(chunkIndex, std::move(chunkInfo));
}

void FileReaderQar::removeExcessiveStreams() {
  // The stream of the current read is at the front; it stays even with a limit of 0. Busy streams
  // stay too (their readers hold them): the least recently used of the others go.
  const size_t limit = std::max<size_t>(options_.maxStreamsPerDescriptor, 1);
  size_t kept = streams_.size();
  // `after` is the stream behind the next candidate (end() at first); erasing the candidate keeps it.
  auto after = streams_.end();
  while (kept > limit && after != streams_.begin() && std::prev(after) != streams_.begin()) {
    auto candidate = std::prev(after);
    if (candidate->isBusy()) {
      after = candidate;
      continue;
    }
    dropStream(candidate);
    --kept;
    count(stats().streamsDropped);
  }
}

FileReaderQar::Stripes FileReaderQar::readStripesFromStream(StreamIterator stream, uint32_t maxBlocks,
                                                            const Timeout& timeout, Lock& lock) {
  massert(stream->hasBlocksRequested());
  Stripes stripes;
  try {
    StreamInUse inUse(stream, lock);
    stripes = stream->readArrivedStripes(timeout, maxBlocks);
    for (size_t i = 0; i < stripes.size(); ++i) count(stats().stripesTotal);
  } catch (...) {
    chunkInfos_->remove(stream->chunkIndex);
    streams_.erase(stream);
    prefetchRequested_ = false;
    count(stats().stripesTotal);
    count(stats().stripesFailed);
    throw;
  }
  return stripes;
}

void FileReaderQar::sendRequests(StreamIterator stream, const Timeout& timeout, Lock& lock) {
  // Sending waits for the chunkservers: not under the mutex. While busy, the stream stays put.
  try {
    StreamInUse inUse(stream, lock);
    stream->flushPendingRequests(timeout);
  } catch (...) {
    // A stripe reader that could not send is of no further use.
    dropStream(stream);
    throw;
  }
}

}  // namespace qar
