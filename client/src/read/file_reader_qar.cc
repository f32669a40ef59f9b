#include "read/file_reader_qar.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "master/master_client.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "read/file_reader_statistics.h"
#include "read/read_exceptions.h"

namespace qar {

namespace {

FileReaderStatistics& stats() { return FileReaderStatistics::instance(); }
void count(UsageStats::Counter& counter) { FileReaderStatistics::count(counter); }

uint64_t divideRoundingUp(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

ChunkInfo chunkInfoOf(QarReadChunkResponse reply) {
  return ChunkInfo{reply.chunkId, reply.chunkVersion, std::move(reply.locations)};
}

}  // namespace

FileReaderQar::FileReaderQar(std::string path, uint32_t inode, uint8_t mode, MasterClient& master,
                             StripePrefetchService& prefetchService, const Options& options,
                             const ReadResources& resources, Clock& clock)
    : FileReader(master, std::move(path), inode, mode, clock),
      options_(options),
      chunkSize_(master.chunkSize()),
      prefetchService_(prefetchService),
      lastCleanupTimer_(clock),
      chunkInfos_(std::in_place, kChunkInfoLifetime, clock),
      readWindow_(options.readWindow.minimum),
      streams_(options.maxStreamsPerDescriptor, options.stripeReader, resources, clock),
      held_(chunkSize_, clock) {
  count(stats().created);
}

FileReaderQar::~FileReaderQar() = default;

void FileReaderQar::waitUntilFreeSlowly(const Timeout& timeout, Lock& lock, const std::function<bool()>& free) {
  massert(lock.owns_lock());
  std::chrono::nanoseconds remaining{0};
  while (!free()) {
    remaining = timeout.remainingTime();
    if (remaining < std::chrono::nanoseconds(1)) break;
    const Clock::TimePoint start = clock_.now();
    const bool clear = lock.waitUntil(clock_, start + remaining, free);
    if (!clear && clock_.now() - start >= remaining) break;
  }
  if (!free()) {
    throw TimeoutException("timeout while waiting for read/prefetch to complete (" +
                           durationToString(remaining, DurationFormat::kShort) + ")");
  }
}

void FileReaderQar::waitForNoOtherUsers(const Timeout& timeout, Lock& lock) {
  waitUntilFree(timeout, lock, [this]() REQUIRES(mutex_) { return !isInUse_ && !streams_.anyBusy(); });
}

FileReaderQar::InUse::InUse(FileReaderQar& reader, Lock& lock) : reader_(reader), lock_(lock) {
  massert(!reader_.isInUse_);
  reader_.isInUse_ = true;
  lock_.unlock();
}

FileReaderQar::InUse::~InUse() {
  lock_.lock();
  reader_.isInUse_ = false;
  lock_.wakeWaitersOnUnlock();
}

FileReaderQar::StreamInUse::StreamInUse(StreamIterator stream, Lock& lock) : stream_(stream), lock_(lock) {
  stream_->setBusy(true);
  lock_.unlock();
}

FileReaderQar::StreamInUse::~StreamInUse() {
  lock_.lock();
  stream_->setBusy(false);
  lock_.wakeWaitersOnUnlock();
}

QarReadChunkResponse FileReaderQar::queryReadChunk(uint32_t chunkIndex, Lock& lock) {
  InUse inUse(*this, lock);
  count(stats().metadataRequests);
  return master_.readChunk(inode_, chunkIndex);
}

const ChunkInfo& FileReaderQar::getChunkInfo(uint32_t chunkIndex, Lock& lock) {
  if (!chunkInfos_->contains(chunkIndex)) {
    chunkInfos_->insert(chunkIndex, chunkInfoOf(queryReadChunk(chunkIndex, lock)));
  }
  return chunkInfos_->entryAt(chunkIndex).value;
}

void FileReaderQar::refreshFileLength(uint32_t chunkIndex, Lock& lock) {
  QarReadChunkResponse reply = queryReadChunk(chunkIndex, lock);
  const uint64_t oldLength = fileLength_;
  if (reply.fileLength < oldLength) {
    invalidateAllInternal();
  } else if (reply.fileLength > oldLength) {
    invalidateRangeInternal(oldLength, reply.fileLength - oldLength);
  }
  fileLength_ = reply.fileLength;
  chunkInfos_->remove(chunkIndex);
  chunkInfos_->insert(chunkIndex, chunkInfoOf(std::move(reply)));
}

FileReader::ReadResult FileReaderQar::readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                               Timeout timeout) {
  Lock lock(mutex_);
  if (noCaching_) {
    prefetchRequested_ = false;
    waitForNoOtherUsers(timeout, lock);
    held_.clear();
    streams_.forgetRequesting();
  }
  uint64_t readAheadSize = 0;
  if (!noReadAhead_ && readAhead != 0) {
    readAheadSize = std::max(std::min(readAhead, options_.prefetchMaxRequestSize), options_.prefetchMinRequestSize);
  }
  if (fileLength_ < offset + size) {
    prefetchRequested_ = false;
    waitForNoOtherUsers(timeout, lock);
    refreshFileLength(static_cast<uint32_t>(offset / chunkSize_), lock);
  }
  if (fileLength_ <= offset) {
    size = 0;
    readAheadSize = 0;
  } else {
    size = std::min(size, fileLength_ - offset);
    readAheadSize = std::min(readAheadSize, fileLength_ - (offset + size));
  }
  readAheadSize = noteRead(offset, size, readAheadSize);

  const uint64_t knownLength = fileLength_;
  ++readsInProgress_;
  // Lives through the whole read, so that what it took and copied is recorded on every way out.
  HeldBlocks::Copies copies(held_);
  try {
    copyOut(offset, offset + size, readAheadSize, buffer, timeout, lock, copies);
  } catch (...) {
    // Lowered before the record, which may throw: every way out lowers it exactly once.
    if (!lock.owns_lock()) lock.lock();
    --readsInProgress_;
    copies.record();
    throw;
  }
  if (!lock.owns_lock()) lock.lock();
  --readsInProgress_;
  copies.record();
  const bool queueForPrefetch = finishRead(offset + size, readAheadSize);
  // Queued after the mutex is released: a worker woken by it would otherwise wait for it at once. A
  // step that runs meanwhile sees the range set by finishRead; the queueing drives one more step at most.
  lock.unlock();
  if (queueForPrefetch) prefetchService_.requestPrefetching(shared_from_this());
  return {size, offset + size >= knownLength};
}

uint64_t FileReaderQar::noteRead(uint64_t offset, uint64_t size, uint64_t readAheadSize) {
  jumpsInARow_ = lastReadEnd_.has_value() && *lastReadEnd_ != offset ? jumpsInARow_ + 1 : 0;
  randomAccess_ = jumpsInARow_ >= kRandomAccessJumps;
  lastReadEnd_ = offset + size;
  recentReadOffsets_.push_back(offset);
  while (recentReadOffsets_.size() > options_.readRequestsToRemember) recentReadOffsets_.pop_front();
  reportReadToBandwidthMeter(size);
  readWindow_ = calculateReadWindow(readBandwidth(), options_.readWindow);
  // A sequential reader fast enough to have widened its window drains a range of the minimum request
  // size faster than the chunkservers refill it (each refill a round trip, each drained pipeline a read
  // that waits): its range grows with the window.
  if (readAheadSize != 0 && !randomAccess_ && readWindow_ > options_.readWindow.minimum) {
    const uint64_t deeper = std::min(uint64_t{readWindow_} * kSequentialReadAheadPerWindowSlot,
                                     options_.prefetchMaxRequestSize);
    readAheadSize = std::min(std::max(readAheadSize, deeper), fileLength_ - (offset + size));
  }
  return readAheadSize;
}

void FileReaderQar::copyOut(uint64_t offset, uint64_t readEnd, uint64_t readAheadSize, uint8_t* destination,
                            const Timeout& timeout, Lock& lock, HeldBlocks::Copies& copies) {
  // The mutex stays held for the first block: taken again at once, it would be one more chance for
  // the read and the read-ahead to meet on it. What the read copied out since it last held the mutex
  // is recorded when it next holds it.
  uint64_t position = offset;
  uint32_t attempt = 0;
  while (position < readEnd) {
    const uint64_t remaining = readEnd - position;
    const uint32_t chunkIndex = static_cast<uint32_t>(position / chunkSize_);
    const uint64_t inChunk = position % chunkSize_;
    const auto blockEnd =
        static_cast<uint32_t>(divideRoundingUp(std::min(inChunk + remaining, chunkSize_), kQarBlockSize));
    const auto prefetchEnd = static_cast<uint32_t>(
        divideRoundingUp(std::min(inChunk + remaining + readAheadSize, chunkSize_), kQarBlockSize));
    std::pair<bool, HeldBlocks::iterator> found;
    try {
      if (!lock.owns_lock()) lock.lock();
      copies.record();
      found = getBlock(chunkIndex, static_cast<uint32_t>(inChunk / kQarBlockSize), blockEnd, prefetchEnd, timeout,
                       lock);
    } catch (const ChunkserversUnresponsiveException& e) {
      if (lock.owns_lock()) lock.unlock();
      if (timeout.expired()) throw;
      ++attempt;
      QAR_LOG_WARNING << "Could not read data from " << path_ << " at offset " << position << " (attempt "
                      << attempt << "; will retry): " << e.what();
      continue;
    }
    if (attempt > 0) {
      QAR_LOG_INFO << "Recovered from errors when reading " << path_ << " at offset " << position;
      attempt = 0;
    }
    const auto inBlock = static_cast<uint32_t>(position % kQarBlockSize);
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kQarBlockSize - inBlock, remaining));
    if (!found.first) {
      lock.unlock();
      std::memset(destination, 0, n);
      position += n;
      destination += n;
      continue;
    }
    // The held blocks that follow the one found are taken in the same hold, so that a read of held
    // blocks takes the mutex once for its copies rather than once per block.
    const uint64_t next = copies.take(found.second, inBlock, n, position + n, readEnd);
    lock.unlock();
    destination = copies.copyOut(destination);
    position = next;
  }
}

bool FileReaderQar::finishRead(uint64_t readEnd, uint64_t readAheadSize) {
  // Not while another thread reads a stream or asks the master: a read does not wait for chunkservers
  // it does not need; the next read, read-ahead step or maintenance round cleans up instead.
  if (lastCleanupTimer_.elapsedTime() > kCleanupPeriodAfterRead && !isInUse_ && !streams_.anyBusy()) {
    releaseExpiredResourcesInternal();
  }
  removeBlocksBeyondLimit();
  if (noReadAhead_) return false;
  prefetchOffsetBegin_ = readEnd;
  prefetchOffsetEnd_ = prefetchOffsetBegin_ + readAheadSize;
  prefetchRequested_ = true;
  // With no range to read ahead and nothing in flight a prefetch step has nothing to do: a random
  // reader does not wake a worker per read. A master query in progress (isInUse_) counts as in
  // flight; a busy stream does through the range it had requested when it was marked.
  return readAheadSize != 0 || isInUse_ || streams_.anyRequested();
}

void FileReaderQar::removeBlocksBeyondLimit() {
  held_.keepAtMost(std::max(divideRoundingUp(2 * options_.prefetchMaxRequestSize, kQarBlockSize), kMinBlocksKept));
}

std::pair<bool, HeldBlocks::iterator> FileReaderQar::getBlock(
    uint32_t chunkIndex, uint32_t blockIndex, uint32_t readBlockRangeEnd, uint32_t prefetchBlockRangeEnd,
    const Timeout& timeout, Lock& lock) {
  massert(blockIndex < readBlockRangeEnd);
  massert(readBlockRangeEnd <= prefetchBlockRangeEnd);
  const HeldBlocks::Key key{chunkIndex, blockIndex};
  auto held = held_.find(key);
  if (held != held_.end()) {
    count(stats().blocksPrefetchHit);
    return {true, held};
  }
  count(stats().blocksPrefetchMiss);
  // A read that misses a block of the read-ahead range only got there before the read-ahead: the
  // read-ahead goes on beside it, on the other streams and past the read (stopped, its worker would
  // find nothing to do, sleep, and be woken by the read's end, again at every read that misses). A
  // read elsewhere (an empty range included) has left the range behind: the read-ahead stops until the
  // read sets a new one.
  const uint64_t blockStart = uint64_t{chunkIndex} * chunkSize_ + uint64_t{blockIndex} * kQarBlockSize;
  if (!readAheadRangeOverlapsBlock(blockStart)) prefetchRequested_ = false;
  // Only a master query and the streams of this chunk are waited for: another chunk's stream waiting
  // for its chunkservers holds up nothing here. The block can only have come while the mutex was
  // released, so it is looked up again only after a wait.
  const auto nobodyInTheWay = [&]() REQUIRES(mutex_) { return !isInUse_ && !streams_.chunkBusy(chunkIndex); };
  if (!nobodyInTheWay()) {
    waitUntilFree(timeout, lock, [&]() REQUIRES(mutex_) {
      return nobodyInTheWay() || held_.contains(key);
    });
    held = held_.find(key);
    if (held != held_.end()) return {true, held};
  }

  StreamIterator stream = getStream(chunkIndex, blockIndex, lock);
  streams_.moveToFront(stream);
  streams_.removeExcess();
  if (!stream->exists()) return {false, held_.end()};

  const bool otherBusy = std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) {
    return &s != &*stream && s.hasBlocksRequested();
  });
  uint32_t limit = prefetchBlockRangeEnd;
  if (otherBusy) {
    limit = readBlockRangeEnd;
  } else if (readBlockRangeEnd < prefetchBlockRangeEnd) {
    limit = calculateFirstRecentlyReadBlock(chunkIndex, readBlockRangeEnd, prefetchBlockRangeEnd);
  }
  const uint32_t fetchEnd = held_.firstHeldIn(chunkIndex, blockIndex, limit);
  massert(blockIndex < fetchEnd);

  HeldBlocks::iterator result = held_.end();
  while (result == held_.end()) {
    count(stream->hasBlocksRequested() ? stats().stripesReadSyncWarm : stats().stripesReadSyncCold);
    count(stats().stripesReadSyncTotal);
    stream->prepareForReadingBlock(blockIndex, fetchEnd, readWindow_);
    massert(stream->hasBlockRequested(blockIndex));
    // Only what this read needs: stripes beyond it are the read-ahead's to take, and its pipeline stays
    // in flight for it.
    for (Stripe& stripe : readStripesFromStream(stream, readBlockRangeEnd - blockIndex, timeout, lock)) {
      auto inserted = held_.insertStripe(std::move(stripe), key);
      if (inserted != held_.end()) result = inserted;
    }
  }
  return {true, result};
}

FileReaderQar::StreamIterator FileReaderQar::getStream(uint32_t chunkIndex, uint32_t blockIndex, Lock& lock,
                                                       StreamUse use) {
  StreamIterator found = streams_.find(chunkIndex, blockIndex);
  if (found != streams_.end()) return found;
  const auto reaches = [this](uint32_t chunk) REQUIRES(mutex_) { return readAheadReaches(chunk); };
  if (!streams_.makeRoomFor(chunkIndex, use, randomAccess_, reaches)) return streams_.end();
  // A copy: the cache entry may go while the stream lives.
  ChunkInfo chunkInfo = getChunkInfo(chunkIndex, lock);
  return streams_.add(chunkIndex, std::move(chunkInfo));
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
    streams_.forget(stream);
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
    streams_.drop(stream);
    throw;
  }
}

FileReaderInfo FileReaderQar::getInfo() const {
  Lock lock(mutex_);
  FileReaderInfo info;
  info.kind = FileReaderInfo::kChunkserverReader;
  info.readBandwidth = readBandwidth();
  info.readWindow = readWindow_;
  info.caching = !noCaching_;
  info.readAhead = !noReadAhead_;
  info.fileLength = fileLength_;
  info.streams = streams_.size();
  info.readyBlocks = held_.size();
  info.sinceLastCleanup = lastCleanupTimer_.elapsedTime();
  info.prefetchOffset = prefetchOffsetBegin_;
  info.prefetchSize = prefetchOffsetEnd_ - prefetchOffsetBegin_;
  if (isInUse_ || streams_.anyBusy()) {
    info.requestedBlocks = FileReaderInfo::kUnknownRequestedBlocks;
  } else {
    for (const Stream& stream : streams_) {
      auto [begin, end] = stream.getRequestedBlockRange();
      info.requestedBlocks += end - begin;
    }
  }
  return info;
}

}  // namespace qar
