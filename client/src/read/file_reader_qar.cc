#include "read/file_reader_qar.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "master/master_client.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "read/byte_ranges.h"
#include "read/file_reader_statistics.h"
#include "read/read_exceptions.h"

namespace qar {

namespace {

FileReaderStatistics& stats() { return FileReaderStatistics::instance(); }
void count(UsageStats::Counter& counter) { FileReaderStatistics::count(counter); }

// For a master query no read waits for: longer than any request time-out, which the session then
// gives it whole.
Timeout masterSessionTime(const Clock& clock) { return Timeout(std::chrono::hours(24), clock); }

// A stream reads at the version of the master's answer, kept for up to ChunkLocations::kLifetime; another
// client's write may have moved the chunk on meanwhile, past a copy that missed the move. A copy that
// refuses the version ends the stripe read, which drops the stream and the answer: the next attempt asks
// the master, rather than taking the old bytes from that other copy.
StripeReader::Options streamOptions(StripeReader::Options options) {
  options.versionMayBeOutdated = true;
  return options;
}

}  // namespace

FileReaderQar::FileReaderQar(std::string path, uint32_t inode, uint8_t mode, MasterClient& master,
                             StripePrefetchService& prefetchService, const Options& options,
                             const ReadResources& resources, Clock& clock)
    : FileReader(master, std::move(path), inode, mode, clock),
      options_(options),
      chunkSize_(master.chunkSize()),
      chunkVersionNotices_(resources.chunkVersionNotices),
      retryWarnings_(resources.retryWarnings),
      prefetchService_(prefetchService),
      lastCleanupTimer_(clock),
      chunkInfos_(clock),
      readAhead_(chunkSize_, options.readRequestsToRemember),
      readWindow_(options.readWindow.minimum),
      streams_(options.maxStreamsPerDescriptor, streamOptions(options.stripeReader), resources, clock),
      held_(chunkSize_, clock) {
  count(stats().created);
  if (chunkVersionNotices_ != nullptr) chunkVersionNotices_->add(inode_, *this);
}

// First of all: a notice that runs meanwhile ends before any member goes.
FileReaderQar::~FileReaderQar() {
  if (chunkVersionNotices_ != nullptr) chunkVersionNotices_->remove(inode_, *this);
}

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

QarReadChunkResponse FileReaderQar::queryReadChunk(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) {
  for (uint32_t attempt = 1;; ++attempt) {
    versionMovedDuringQuery_.clear();
    std::optional<QarReadChunkResponse> reply;
    {
      InUse inUse(*this, lock);
      count(stats().metadataRequests);
      reply = master_.readChunk(inode_, chunkIndex, timeout.remainingTime());
    }
    // The master may have answered before the write-back's lock: its version is the one left behind.
    // An answer that names the chunk as the lock made it, at its version or a later one, came after it.
    const auto overtakes = [&](const ChunkVersionNotices::NewVersion& moved) {
      return moved.chunkIndex == chunkIndex &&
             (moved.chunkId != reply->chunkId || reply->chunkVersion < moved.version);
    };
    if (std::none_of(versionMovedDuringQuery_.begin(), versionMovedDuringQuery_.end(), overtakes)) {
      return std::move(*reply);
    }
    if (attempt == kMostQueriesOvertaken) {
      throw Exception("the version of chunk " + std::to_string(chunkIndex) + " of " + path_ + " moved during " +
                      std::to_string(attempt) + " queries in a row");
    }
  }
}

void FileReaderQar::chunkVersionMoved(const ChunkVersionNotices::NewVersion& moved) {
  Lock lock(mutex_);
  chunkInfos_.forget(moved.chunkIndex);
  streams_.dropVersionMoved(moved.chunkIndex);
  if (isInUse_) versionMovedDuringQuery_.push_back(moved);
  // The answer of a query ahead that is out now is dropped.
  readAhead_.countInvalidation();
}

const ChunkInfo& FileReaderQar::getChunkInfo(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) {
  if (!chunkInfos_.contains(chunkIndex)) {
    return chunkInfos_.put(chunkIndex, queryReadChunk(chunkIndex, timeout, lock));
  }
  return chunkInfos_.at(chunkIndex);
}

void FileReaderQar::refreshFileLength(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) {
  QarReadChunkResponse reply = queryReadChunk(chunkIndex, timeout, lock);
  const uint64_t oldLength = fileLength_;
  if (reply.fileLength < oldLength) {
    invalidateAllInternal();
  } else if (reply.fileLength > oldLength) {
    invalidateRangeInternal(oldLength, reply.fileLength - oldLength);
  }
  fileLength_ = reply.fileLength;
  chunkInfos_.put(chunkIndex, std::move(reply));
}

FileReader::ReadResult FileReaderQar::readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                               Timeout timeout) {
  return readServed(offset, size, readAhead, buffer, std::move(timeout)).result;
}

FileReader::Served FileReaderQar::readServed(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                             Timeout timeout) {
  Lock lock(mutex_);
  bool answered = false;
  if (noCaching_) {
    readAhead_.stop();
    waitForNoOtherUsers(timeout, lock);
    held_.clear();
    streams_.forgetRequesting();
  }
  uint64_t readAheadSize = 0;
  if (!noReadAhead_ && readAhead != 0) {
    readAheadSize = std::max(std::min(readAhead, options_.prefetchMaxRequestSize), options_.prefetchMinRequestSize);
  }
  if (fileLength_ < offset + size) {
    readAhead_.stop();
    waitForNoOtherUsers(timeout, lock);
    refreshFileLength(static_cast<uint32_t>(offset / chunkSize_), timeout, lock);
    answered = true;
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
    copyOut(offset, offset + size, readAheadSize, buffer, timeout, lock, copies, answered);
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
  return Served{{size, offset + size >= knownLength}, !answered};
}

uint64_t FileReaderQar::noteRead(uint64_t offset, uint64_t size, uint64_t readAheadSize) {
  readAhead_.noteRead(offset, offset + size);
  reportReadToBandwidthMeter(size);
  readWindow_ = calculateReadWindow(readBandwidth(), options_.readWindow);
  // A sequential reader fast enough to have widened its window drains a range of the minimum request
  // size faster than the chunkservers refill it (each refill a round trip, each drained pipeline a read
  // that waits): its range grows with the window.
  if (readAheadSize != 0 && !readAhead_.randomAccess() && readWindow_ > options_.readWindow.minimum) {
    const uint64_t deeper = std::min(uint64_t{readWindow_} * kSequentialReadAheadPerWindowSlot,
                                     options_.prefetchMaxRequestSize);
    readAheadSize = std::min(std::max(readAheadSize, deeper), fileLength_ - (offset + size));
  }
  return readAheadSize;
}

void FileReaderQar::copyOut(uint64_t offset, uint64_t readEnd, uint64_t readAheadSize, uint8_t* destination,
                            const Timeout& timeout, Lock& lock, HeldBlocks::Copies& copies, bool& answered) {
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
                       lock, answered);
    } catch (const ChunkserversUnresponsiveException& e) {
      if (lock.owns_lock()) lock.unlock();
      if (timeout.expired()) throw;
      ++attempt;
      warnOfRetry(position, attempt, e.what());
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

void FileReaderQar::warnOfRetry(uint64_t position, uint32_t attempt, const std::string& cause) const {
  const std::string line = "Could not read data from " + path_ + " at offset " + std::to_string(position) +
                           " (attempt " + std::to_string(attempt) + "; will retry): " + cause;
  if (retryWarnings_ == nullptr) {
    QAR_LOG_WARNING << line;
    return;
  }
  // Every reader of a stopped server writes one at each block it reaches, each with its own offset:
  // keyed without it, as the data service's lines are written, once per interval for each file,
  // attempt and cause.
  retryWarnings_->warn("Could not read data from " + path_ + " (attempt " + std::to_string(attempt) +
                           "; will retry): " + cause,
                       line);
}

bool FileReaderQar::finishRead(uint64_t readEnd, uint64_t readAheadSize) {
  // Not while another thread reads a stream or asks the master: a read does not wait for chunkservers
  // it does not need; the next read, read-ahead step or maintenance round cleans up instead.
  if (lastCleanupTimer_.elapsedTime() > kCleanupPeriodAfterRead && !isInUse_ && !streams_.anyBusy()) {
    releaseExpiredResourcesInternal();
  }
  removeBlocksBeyondLimit();
  if (noReadAhead_) return false;
  readAhead_.request(readEnd, readEnd + readAheadSize);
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
    const Timeout& timeout, Lock& lock, bool& answered) {
  massert(blockIndex < readBlockRangeEnd);
  massert(readBlockRangeEnd <= prefetchBlockRangeEnd);
  const HeldBlocks::Key key{chunkIndex, blockIndex};
  auto held = held_.find(key);
  if (held != held_.end()) {
    count(stats().blocksPrefetchHit);
    return {true, held};
  }
  count(stats().blocksPrefetchMiss);
  // Whatever comes of it now was waited for or asked for.
  answered = true;
  // A read that misses a block of the read-ahead range only got there first: the read-ahead goes on
  // beside it (stopped, its worker would sleep and be woken by the read's end, at every such miss). A
  // read elsewhere has left the range behind: the read-ahead stops until the read sets a new one.
  const uint64_t blockStart = uint64_t{chunkIndex} * chunkSize_ + uint64_t{blockIndex} * kQarBlockSize;
  if (!readAhead_.overlapsBlock(blockStart)) readAhead_.stop();
  // Only a master query and the streams of this chunk are waited for; the block can only have come
  // while the mutex was released, so it is looked up again only after a wait.
  const auto nobodyInTheWay = [&]() REQUIRES(mutex_) { return !isInUse_ && !streams_.chunkBusy(chunkIndex); };
  if (!nobodyInTheWay()) {
    waitUntilFree(timeout, lock, [&]() REQUIRES(mutex_) {
      return nobodyInTheWay() || held_.contains(key);
    });
    held = held_.find(key);
    if (held != held_.end()) return {true, held};
  }

  StreamIterator stream = getStream(chunkIndex, blockIndex, timeout, lock);
  streams_.moveToFront(stream);
  streams_.removeExcess();
  if (!stream->exists()) return {false, held_.end()};

  const uint32_t fetchEnd =
      readAhead_.readFetchEnd(*stream, blockIndex, readBlockRangeEnd, prefetchBlockRangeEnd, streams_, held_);
  massert(blockIndex < fetchEnd);

  HeldBlocks::iterator result = held_.end();
  while (result == held_.end()) {
    // Moved while the stream was busy with the stripes before: the block is asked for again from a
    // stream of the chunk's new version.
    if (stream->versionMoved()) {
      return getBlock(chunkIndex, blockIndex, readBlockRangeEnd, prefetchBlockRangeEnd, timeout, lock, answered);
    }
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

FileReaderQar::StreamIterator FileReaderQar::getStream(uint32_t chunkIndex, uint32_t blockIndex,
                                                       const Timeout& timeout, Lock& lock, StreamUse use) {
  StreamIterator found = streams_.find(chunkIndex, blockIndex);
  if (found != streams_.end()) return found;
  const auto reaches = [this](uint32_t chunk) REQUIRES(mutex_) { return readAhead_.reaches(chunk); };
  if (!streams_.makeRoomFor(chunkIndex, use, readAhead_.randomAccess(), reaches)) return streams_.end();
  // A copy: the cache entry may go while the stream lives.
  ChunkInfo chunkInfo = getChunkInfo(chunkIndex, timeout, lock);
  try {
    return streams_.add(chunkIndex, std::move(chunkInfo));
  } catch (const StripeReaderException&) {
    // Locations no stream can read from (every server of a part was down when the master was
    // asked) are asked for again by the next read, not reused until they expire.
    chunkInfos_.forget(chunkIndex);
    throw;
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
    chunkInfos_.forget(stream->chunkIndex);
    streams_.forget(stream);
    readAhead_.stop();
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
  info.prefetchOffset = readAhead_.begin();
  info.prefetchSize = readAhead_.end() - readAhead_.begin();
  if (isInUse_ || streams_.anyBusy()) {
    info.requestedBlocks = FileReaderInfo::kUnknownRequestedBlocks;
  } else {
    info.requestedBlocks = streams_.requestedBlocks();
  }
  return info;
}

void FileReaderQar::requestPrefetch(uint64_t offset, uint64_t size) {
  Lock lock(mutex_);
  if (noReadAhead_ || size == 0) return;
  size = std::max(std::min(size, options_.prefetchMaxRequestSize), options_.prefetchMinRequestSize);
  readAhead_.request(offset, offset + size);
  prefetchService_.requestPrefetching(shared_from_this());
}

void FileReaderQar::stopPrefetch() {
  Lock lock(mutex_);
  readAhead_.stop();
}

bool FileReaderQar::doPrefetch(const std::chrono::microseconds& maxTime) {
  Lock lock(mutex_);
  massert(readAhead_.begin() <= readAhead_.end());
  if (noReadAhead_ || !readAhead_.requested()) return false;
  // Streams that reads hold are left to them: a step waits only for a master query.
  waitUntilFree(Timeout(maxTime, clock_), lock, [this]() REQUIRES(mutex_) { return !isInUse_; });
  if (!readAhead_.requested()) return false;
  readAhead_.clampTo(fileLength_);
  readAhead_.skipHeld(held_);
  // No read is the step's caller, so its master query takes the session's whole request time-out.
  const auto [stream, blockIndex] = streamToReadAhead(masterSessionTime(clock_), lock);
  if (stream == streams_.end()) return false;
  const uint32_t chunkIndex = stream->chunkIndex;
  const bool wasBusy = stream->hasBlocksRequested();
  const uint64_t chunkStart = chunkIndex * chunkSize_;
  const bool inRange = readAhead_.overlapsBlock(chunkStart + uint64_t{blockIndex} * kQarBlockSize);
  if (inRange) {
    const uint32_t end = readAhead_.requestEnd(chunkIndex, blockIndex, held_);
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
      const uint64_t stripeStart = chunkStart + stripe.firstBlockIndex() / k * k * kQarBlockSize;
      readAhead_.passStripe(stripeStart, std::min(stripeStart + k * kQarBlockSize, chunkStart + chunkSize_));
    }
    held_.insertStripe(std::move(stripe), HeldBlocks::Key{~uint32_t{0}, ~uint32_t{0}});
  }
  readAhead_.skipHeld(held_);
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

std::pair<FileReaderQar::StreamIterator, uint32_t> FileReaderQar::streamToReadAhead(const Timeout& timeout,
                                                                                    Lock& lock) {
  // While some stream still has requests outside the range, those are served (toServeAhead then takes
  // the streams ahead of the position before those behind it) before the position's own block is
  // requested.
  const auto drains = [this](const Stream& s) REQUIRES(mutex_) { return readAhead_.drains(s); };
  const HeldBlocks::Key position = readAhead_.position();
  if (std::none_of(streams_.begin(), streams_.end(), drains) &&
      readAhead_.positionAwaitsRequest(fileLength_, held_, streams_) && !streams_.chunkBusy(position.first)) {
    // Requested before any stream further ahead is served, so that blocks of an earlier chunk do not
    // wait until every stream ahead has drained (and their chunk's stream is not opened twice).
    StreamIterator stream = getStream(position.first, position.second, timeout, lock);
    if (!readAhead_.requested()) return {streams_.end(), 0};
    if (stream->exists() && !stream->isBusy()) return {stream, position.second};
  }
  StreamIterator stream = streams_.toServeAhead(readAhead_.begin() / chunkSize_);
  if (stream == streams_.end()) return {stream, 0};
  return {stream, stream->getRequestedBlockRange().first};
}

void FileReaderQar::openStreamsAhead(uint32_t firstChunk, const Timeout& timeout, Lock& lock) {
  // The first chunk ahead always, as a read of it would; past it only chunks whose locations are known
  // (asking the master for them would make every read wait behind the query), while the next step
  // does not request the position's block first and the streams leave room.
  const uint32_t limit = std::max<uint32_t>(options_.maxStreamsPerDescriptor, 1);
  for (uint32_t chunkIndex = firstChunk;; ++chunkIndex) {
    if (!readAhead_.requested() || isInUse_ || uint64_t{chunkIndex} * chunkSize_ >= readAhead_.end()) return;
    if (chunkIndex != firstChunk &&
        (!chunkInfos_.contains(chunkIndex) || readAhead_.positionAwaitsRequest(fileLength_, held_, streams_) ||
         !readAhead_.roomForStreamAhead(chunkIndex, streams_, limit, readWindow_))) {
      return;
    }
    openStreamAhead(chunkIndex, timeout, lock);
  }
}

void FileReaderQar::openStreamAhead(uint32_t chunkIndex, const Timeout& timeout, Lock& lock) {
  const uint64_t chunkStart = uint64_t{chunkIndex} * chunkSize_;
  if (!readAhead_.requested() || isInUse_ || chunkStart >= fileLength_ || chunkStart < readAhead_.begin() ||
      chunkStart >= readAhead_.end()) {
    return;
  }
  for (const Stream& stream : streams_) {
    if (stream.chunkIndex == chunkIndex && (!stream.exists() || stream.hasBlocksRequested())) return;
  }
  const uint32_t end = readAhead_.requestEnd(chunkIndex, 0, held_);
  if (end == 0) return;
  // Any thread that needs the chunk sees the failure again and handles it as a read of it always has.
  auto forget = [&]() REQUIRES(mutex_) {
    chunkInfos_.forget(chunkIndex);
    QAR_LOG_DEBUG << "Could not open the stream of chunk " << chunkIndex << " of " << path_
                  << " ahead: " << exceptionMessage(std::current_exception());
  };
  try {
    StreamIterator stream = getStream(chunkIndex, 0, masterSessionTime(clock_), lock, StreamUse::kAhead);
    if (stream == streams_.end()) return;
    // The master query released the mutex: what it saw may have changed meanwhile.
    if (!readAhead_.requested() || !stream->exists() || stream->isBusy() || stream->hasBlocksRequested() || isInUse_) {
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
  // Within the streams a reader keeps: locations further ahead would expire unused or be asked for
  // once more after an invalidation.
  const std::optional<uint32_t> chunk = readAhead_.chunkToLocate(
      firstChunk, fileLength_, std::max<uint32_t>(options_.maxStreamsPerDescriptor, 1), chunkInfos_);
  if (!chunk.has_value()) return;
  const uint64_t invalidationsBefore = readAhead_.startLocationQuery();
  std::optional<QarReadChunkResponse> reply;
  lock.unlock();
  auto logFailure = [&] {
    QAR_LOG_DEBUG << "Could not ask for the locations of chunk " << *chunk << " of " << path_
                  << " ahead: " << exceptionMessage(std::current_exception());
  };
  try {
    count(stats().metadataRequests);
    reply = master_.readChunk(inode_, *chunk);
  } catch (const Exception&) {
    logFailure();
  } catch (const QarError&) {
    logFailure();
  }
  lock.lock();
  if (readAhead_.endLocationQuery(invalidationsBefore) && reply.has_value() && !chunkInfos_.contains(*chunk)) {
    chunkInfos_.put(*chunk, std::move(*reply));
  }
}

void FileReaderQar::sendFirstRequests(const std::chrono::microseconds& maxTime) {
  Lock lock(mutex_);
  massert(held_.empty());
  massert(streams_.empty());
  waitForNoOtherUsers(Timeout(maxTime, clock_), lock);
  QarReadChunkResponse reply = queryReadChunk(0, masterSessionTime(clock_), lock);
  fileLength_ = reply.fileLength;
  const ChunkInfo& first = chunkInfos_.put(0, std::move(reply));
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
  readAhead_.forgetOldestRead();
  chunkInfos_.dropExpired();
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
  readAhead_.countInvalidation();
  streams_.dropAll();
  held_.clear();
  readAhead_.clear();
  chunkInfos_.forgetAll();
  fileLength_ = 0;
}

void FileReaderQar::invalidateRangeInternal(uint64_t offset, uint64_t size) {
  massert(!streams_.anyBusy());
  readAhead_.countInvalidation();
  const uint64_t end = offset + size;
  if (size != 0) {
    held_.dropOverlapping(offset, end);
    streams_.dropOverlapping(offset, end, chunkSize_);
    readAhead_.stopIfOverlapping(offset, end);
  }
  chunkInfos_.forgetOverlapping(offset, end, chunkSize_);
}

}  // namespace qar
