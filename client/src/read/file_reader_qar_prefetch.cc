// Read-ahead of a chunkserver file reader, the release of what expired, and invalidation.
#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "master/master_client.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "read/file_reader_qar.h"
#include "read/byte_ranges.h"
#include "read/file_reader_statistics.h"

namespace qar {

namespace {

void count(UsageStats::Counter& counter) { FileReaderStatistics::count(counter); }
FileReaderStatistics& stats() { return FileReaderStatistics::instance(); }

uint64_t divideRoundingUp(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

uint32_t FileReaderQar::calculateFirstRecentlyReadBlock(uint32_t chunkIndex, uint32_t blockRangeBegin,
                                                        uint32_t blockRangeEnd) {
  for (uint64_t offset : recentReadOffsets_) {
    if (offset / chunkSize_ != chunkIndex) continue;
    const auto boundary = static_cast<uint32_t>(divideRoundingUp(offset % chunkSize_, kQarBlockSize));
    if (blockRangeBegin <= boundary && boundary < blockRangeEnd) blockRangeEnd = boundary;
  }
  return blockRangeEnd;
}

void FileReaderQar::requestPrefetch(uint64_t offset, uint64_t size) {
  Lock lock(mutex_);
  if (noReadAhead_ || size == 0) return;
  size = std::max(std::min(size, options_.prefetchMaxRequestSize), options_.prefetchMinRequestSize);
  prefetchOffsetBegin_ = offset;
  prefetchOffsetEnd_ = offset + size;
  prefetchRequested_ = true;
  prefetchService_.requestPrefetching(shared_from_this());
}

void FileReaderQar::stopPrefetch() {
  Lock lock(mutex_);
  prefetchRequested_ = false;
}

bool FileReaderQar::doPrefetch(const std::chrono::microseconds& maxTime) {
  Lock lock(mutex_);
  massert(prefetchOffsetBegin_ <= prefetchOffsetEnd_);
  if (noReadAhead_ || !prefetchRequested_) return false;
  // Streams that reads hold are left to them: a step waits only for a master query.
  waitUntilFree(Timeout(maxTime, clock_), lock, [this]() REQUIRES(mutex_) { return !isInUse_; });
  if (!prefetchRequested_) return false;
  if (prefetchOffsetBegin_ < fileLength_) {
    prefetchOffsetEnd_ = std::min(prefetchOffsetEnd_, fileLength_);
  } else {
    prefetchOffsetBegin_ = prefetchOffsetEnd_ = fileLength_;
  }

  skipHeldBlocksAhead();
  StreamIterator stream = streams_.end();
  uint32_t chunkIndex = 0;
  uint32_t blockIndex = 0;
  // While some stream still has requests outside the range, those are served (toServeAhead
  // then takes the streams ahead of the position before those behind it) before the position's own
  // block is requested.
  // A busy stream is its reader's to serve and counts for nothing here.
  const auto drains = [this](const Stream& s) REQUIRES(mutex_) {
    if (s.isBusy() || !s.hasBlocksRequested()) return false;
    const uint64_t start =
        uint64_t{s.chunkIndex} * chunkSize_ + uint64_t{s.getRequestedBlockRange().first} * kQarBlockSize;
    return !readAheadRangeOverlapsBlock(start);
  };
  const bool draining = std::any_of(streams_.begin(), streams_.end(), drains);
  if (!draining && positionAwaitsRequest() &&
      !streams_.chunkBusy(static_cast<uint32_t>(prefetchOffsetBegin_ / chunkSize_))) {
    // Requested before any stream further ahead is served, so that blocks of an earlier chunk do not
    // wait until every stream ahead has drained (and their chunk's stream is not opened twice).
    chunkIndex = static_cast<uint32_t>(prefetchOffsetBegin_ / chunkSize_);
    blockIndex = static_cast<uint32_t>(prefetchOffsetBegin_ % chunkSize_ / kQarBlockSize);
    stream = getStream(chunkIndex, blockIndex, lock);
    if (!prefetchRequested_) return false;
    if (!stream->exists() || stream->isBusy()) stream = streams_.end();
  }
  if (stream == streams_.end()) {
    stream = streams_.toServeAhead(prefetchOffsetBegin_ / chunkSize_);
    if (stream == streams_.end()) return false;
    chunkIndex = stream->chunkIndex;
    blockIndex = stream->getRequestedBlockRange().first;
  }

  const bool wasBusy = stream->hasBlocksRequested();
  const uint64_t chunkStart = chunkIndex * chunkSize_;
  const uint64_t blockStart = chunkStart + uint64_t{blockIndex} * kQarBlockSize;
  const bool inRange = readAheadRangeOverlapsBlock(blockStart);
  if (inRange) {
    uint64_t rangeEnd = 0;
    if (divideRoundingUp(prefetchOffsetEnd_, chunkSize_) > uint64_t{chunkIndex} + 1) {
      rangeEnd = chunkSize_;
    } else if (prefetchOffsetEnd_ > chunkStart) {
      rangeEnd = prefetchOffsetEnd_ - chunkStart;
    }
    auto end = static_cast<uint32_t>(divideRoundingUp(rangeEnd, kQarBlockSize));
    if (blockIndex < end) end = held_.firstHeldIn(chunkIndex, blockIndex, end);
    if (blockIndex < end) end = calculateFirstRecentlyReadBlock(chunkIndex, blockIndex, end);
    if (blockIndex < end) stream->prepareForReadingBlock(blockIndex, end, readWindow_);
  }
  if (!stream->hasBlocksRequested()) return false;
  count(!inRange ? stats().stripesPrefetchedDraining
                 : (wasBusy ? stats().stripesPrefetchedWarm : stats().stripesPrefetchedCold));
  count(stats().stripesPrefetchedTotal);

  const Timeout timeout(maxTime, clock_);
  for (Stripe& stripe : readStripesFromStream(stream, kMaxBlocksPerHandOver, timeout, lock)) {
    const uint64_t k = stripe.size();
    if (k > 0) {
      const uint64_t first = stripe.firstBlockIndex();
      const uint64_t stripeStart = chunkStart + first / k * k * kQarBlockSize;
      const uint64_t stripeEnd = std::min(stripeStart + k * kQarBlockSize, chunkStart + chunkSize_);
      // Only a stripe at the position moves it: one of a chunk further ahead leaves the blocks before it
      // still to be requested, which a position moved past them would never do.
      if (stripeStart <= prefetchOffsetBegin_ && prefetchOffsetBegin_ < stripeEnd &&
          prefetchOffsetBegin_ < prefetchOffsetEnd_) {
        prefetchOffsetBegin_ = std::min(stripeEnd, prefetchOffsetEnd_);
      }
    }
    held_.insertStripe(std::move(stripe), HeldBlocks::Key{~uint32_t{0}, ~uint32_t{0}});
  }
  skipHeldBlocksAhead();
  // The stream of the current chunk no longer matters here: opening the next ones may release the mutex.
  if (inRange) {
    openStreamsAhead(chunkIndex + 1, timeout, lock);
    queryLocationsAhead(chunkIndex + 1, lock);
  }
  if (readsInProgress_ == 0 && !streams_.anyBusy() && lastCleanupTimer_.elapsedTime() > kCleanupPeriod) {
    releaseExpiredResourcesInternal();
  }
  return true;
}

bool FileReaderQar::readAheadRangeOverlapsBlock(uint64_t blockStart) const {
  return prefetchOffsetBegin_ < prefetchOffsetEnd_ &&
         rangesOverlap(prefetchOffsetBegin_, prefetchOffsetEnd_, blockStart, blockStart + kQarBlockSize);
}

bool FileReaderQar::readAheadReaches(uint32_t chunkIndex) const {
  if (!prefetchRequested_ || prefetchOffsetBegin_ >= prefetchOffsetEnd_) return false;
  const uint64_t chunkStart = uint64_t{chunkIndex} * chunkSize_;
  return chunkStart < prefetchOffsetEnd_ && prefetchOffsetBegin_ < chunkStart + chunkSize_;
}

void FileReaderQar::skipHeldBlocksAhead() {
  while (prefetchOffsetBegin_ < prefetchOffsetEnd_) {
    const auto chunk = static_cast<uint32_t>(prefetchOffsetBegin_ / chunkSize_);
    const auto block = static_cast<uint32_t>(prefetchOffsetBegin_ % chunkSize_ / kQarBlockSize);
    if (!held_.contains(HeldBlocks::Key{chunk, block})) return;
    const uint64_t blockEnd = uint64_t{chunk} * chunkSize_ + uint64_t{block + 1} * kQarBlockSize;
    prefetchOffsetBegin_ = std::min(blockEnd, prefetchOffsetEnd_);
  }
}

bool FileReaderQar::positionAwaitsRequest() {
  if (prefetchOffsetBegin_ >= prefetchOffsetEnd_ || prefetchOffsetBegin_ >= fileLength_) return false;
  const auto chunk = static_cast<uint32_t>(prefetchOffsetBegin_ / chunkSize_);
  const auto block = static_cast<uint32_t>(prefetchOffsetBegin_ % chunkSize_ / kQarBlockSize);
  if (held_.contains(HeldBlocks::Key{chunk, block})) return false;
  // A block read lately is not read ahead again.
  if (calculateFirstRecentlyReadBlock(chunk, block, block + 1) != block + 1) return false;
  return std::none_of(streams_.begin(), streams_.end(), [chunk, block](const Stream& s) {
    return s.chunkIndex == chunk && (!s.exists() || s.hasBlockRequested(block));
  });
}

void FileReaderQar::openStreamsAhead(uint32_t firstChunk, const Timeout& timeout, Lock& lock) {
  // The first chunk ahead always, as a read of it would, but never in the place of an idle stream the
  // read-ahead still needs before it (it then opens once the read-ahead leaves that chunk); past it
  // only chunks whose locations are known (asking the master for them would make every read wait
  // behind the query) and within the streams a reader keeps. A sequential reader's idle streams of
  // other chunks go when a stream is opened, but for those the read-ahead range still reaches, within
  // the limit.
  const size_t limit = std::max<size_t>(options_.maxStreamsPerDescriptor, 1);
  for (uint32_t chunkIndex = firstChunk;; ++chunkIndex) {
    if (!prefetchRequested_ || isInUse_ || uint64_t{chunkIndex} * chunkSize_ >= prefetchOffsetEnd_) return;
    if (chunkIndex != firstChunk) {
      // The next step requests the position's block first; streams further ahead wait for that.
      if (!chunkInfos_->contains(chunkIndex) || positionAwaitsRequest()) return;
      const bool open = std::any_of(streams_.begin(), streams_.end(),
                                    [chunkIndex](const Stream& s) { return s.chunkIndex == chunkIndex; });
      const auto keptFor = [this](const Stream& s) REQUIRES(mutex_) {
        return s.hasBlocksRequested() || readAheadReaches(s.chunkIndex);
      };
      const size_t kept = randomAccess_ ? streams_.size()
                                        : static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(), keptFor));
      if (!open && kept >= limit) return;
      // The pipeline spans chunks but stays about as deep as the window says: a stream further ahead
      // opens only while fewer stripes than twice the read window are in flight, so that chunkservers
      // see hardly more requests at once than a reader within one chunk sends them.
      if (!open && streams_.stripesInFlight() >= 2 * uint64_t{std::max<uint32_t>(readWindow_, 1)}) return;
    }
    openStreamAhead(chunkIndex, timeout, lock);
  }
}

void FileReaderQar::openStreamAhead(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) {
  const uint64_t chunkStart = uint64_t{chunkIndex} * chunkSize_;
  if (!prefetchRequested_ || isInUse_ || chunkStart >= fileLength_ || chunkStart < prefetchOffsetBegin_ ||
      chunkStart >= prefetchOffsetEnd_) {
    return;
  }
  for (const Stream& stream : streams_) {
    if (stream.chunkIndex == chunkIndex && (!stream.exists() || stream.hasBlocksRequested())) return;
  }
  auto end =
      static_cast<uint32_t>(divideRoundingUp(std::min(prefetchOffsetEnd_ - chunkStart, chunkSize_), kQarBlockSize));
  end = held_.firstHeldIn(chunkIndex, 0, end);
  if (end != 0) end = calculateFirstRecentlyReadBlock(chunkIndex, 0, end);
  if (end == 0) return;
  // Any thread that needs the chunk sees the failure again and handles it as a read of it always has.
  auto forget = [&]() REQUIRES(mutex_) {
    chunkInfos_->remove(chunkIndex);
    QAR_LOG_DEBUG << "Could not open the stream of chunk " << chunkIndex << " of " << path_
                  << " ahead: " << exceptionMessage(std::current_exception());
  };
  try {
    StreamIterator stream = getStream(chunkIndex, 0, lock, StreamUse::kAhead);
    if (stream == streams_.end()) return;
    // The master query released the mutex: what it saw may have changed meanwhile.
    if (!prefetchRequested_ || !stream->exists() || stream->isBusy() || stream->hasBlocksRequested() || isInUse_) {
      return;
    }
    stream->prepareForReadingBlock(0, end, readWindow_);
    sendRequests(stream, timeout, lock);
  } catch (const Exception&) {
    forget();
  } catch (const QarError&) {
    forget();
  }
}

void FileReaderQar::queryLocationsAhead(uint32_t firstChunk, Lock& lock) {
  if (!prefetchRequested_ || locationQueryAhead_) return;
  const uint64_t rangeEnd = std::min(prefetchOffsetEnd_, fileLength_);
  // Within the streams a reader keeps: locations further ahead would expire unused or be asked for
  // once more after an invalidation.
  const uint64_t lastChunk = uint64_t{firstChunk} + std::max<uint32_t>(options_.maxStreamsPerDescriptor, 1);
  uint64_t chunkIndex = firstChunk;
  while (chunkIndex < lastChunk && chunkIndex * chunkSize_ < rangeEnd &&
         chunkInfos_->contains(static_cast<uint32_t>(chunkIndex))) {
    ++chunkIndex;
  }
  if (chunkIndex == lastChunk || chunkIndex * chunkSize_ >= rangeEnd) return;
  const auto chunk = static_cast<uint32_t>(chunkIndex);
  const uint64_t invalidationsBefore = invalidations_;
  locationQueryAhead_ = true;
  std::optional<QarReadChunkResponse> reply;
  lock.unlock();
  auto logFailure = [&] {
    QAR_LOG_DEBUG << "Could not ask for the locations of chunk " << chunk << " of " << path_
                  << " ahead: " << exceptionMessage(std::current_exception());
  };
  try {
    count(stats().metadataRequests);
    reply = master_.readChunk(inode_, chunk);
  } catch (const Exception&) {
    logFailure();
  } catch (const QarError&) {
    logFailure();
  }
  lock.lock();
  locationQueryAhead_ = false;
  if (reply.has_value() && invalidations_ == invalidationsBefore) {
    chunkInfos_->insert(chunk, ChunkInfo{reply->chunkId, reply->chunkVersion, std::move(reply->locations)});
  }
}

void FileReaderQar::sendFirstRequests(const std::chrono::microseconds& maxTime) {
  Lock lock(mutex_);
  massert(held_.empty());
  massert(streams_.empty());
  waitForNoOtherUsers(Timeout(maxTime, clock_), lock);
  QarReadChunkResponse reply = queryReadChunk(0, lock);
  fileLength_ = reply.fileLength;
  chunkInfos_->insert(0, ChunkInfo{reply.chunkId, reply.chunkVersion, std::move(reply.locations)});
  const ChunkInfo& first = chunkInfos_->entryAt(0).value;
  if (fileLength_ == 0 || first.chunkId == ChunkInfo::kEmptyChunkId) return;
  StreamIterator stream = streams_.add(0, first);
  stream->prepareForReadingBlock(
      0, static_cast<uint32_t>(divideRoundingUp(std::min(fileLength_, chunkSize_), kQarBlockSize)), readWindow_);
  sendRequests(stream, Timeout(maxTime, clock_), lock);
}

void FileReaderQar::releaseExpiredResources() {
  Lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (!isInUse_ && !streams_.anyBusy() && readsInProgress_ == 0 && lastCleanupTimer_.elapsedTime() > kCleanupPeriod) {
    releaseExpiredResourcesInternal();
  }
}

void FileReaderQar::releaseExpiredResourcesInternal() {
  lastCleanupTimer_.reset();
  reportIdleToBandwidthMeter();
  if (readBandwidth() == 0) readWindow_ = options_.readWindow.minimum;
  held_.dropExpired();
  streams_.dropExpired();
  if (!recentReadOffsets_.empty()) recentReadOffsets_.pop_front();
  chunkInfos_->removeExpiredItems();
}

void FileReaderQar::invalidateAll() {
  Lock lock(mutex_);
  waitForNoOtherUsers(Timeout(options_.requestTimeout, clock_), lock);
  invalidateAllInternal();
}

void FileReaderQar::invalidateRange(uint64_t offset, uint64_t size) {
  if (offset >= kMaxFileOffset) return;
  Lock lock(mutex_);
  waitForNoOtherUsers(Timeout(options_.requestTimeout, clock_), lock);
  invalidateRangeInternal(offset, std::min(size, kMaxFileOffset));
}

void FileReaderQar::invalidateAllInternal() {
  massert(!streams_.anyBusy());
  ++invalidations_;
  streams_.dropAll();
  held_.clear();
  prefetchOffsetBegin_ = prefetchOffsetEnd_ = 0;
  chunkInfos_.emplace(kChunkInfoLifetime, clock_);
  fileLength_ = 0;
}

void FileReaderQar::invalidateRangeInternal(uint64_t offset, uint64_t size) {
  massert(!streams_.anyBusy());
  ++invalidations_;
  const uint64_t end = offset + size;
  if (size != 0) {
    held_.dropOverlapping(offset, end);
    streams_.dropOverlapping(offset, end, chunkSize_);
    if (prefetchOffsetBegin_ != prefetchOffsetEnd_ && rangesOverlap(prefetchOffsetBegin_, prefetchOffsetEnd_, offset, end)) {
      prefetchRequested_ = false;
    }
  }
  // Walks the cached entries, not the chunk indexes of the range: a range to the end of the file
  // spans 2^34 chunks of 64 MiB.
  const uint64_t firstChunk = offset / chunkSize_;
  const uint64_t endChunk = divideRoundingUp(end, chunkSize_);
  chunkInfos_->removeIf([&](uint32_t index, const ChunkInfo& info) {
    return index >= firstChunk && index < endChunk && info.chunkId == ChunkInfo::kEmptyChunkId;
  });
}

}  // namespace qar
