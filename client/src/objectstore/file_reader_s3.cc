#include "objectstore/file_reader_s3.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "master/master_client.h"
#include "objectstore/aws_api_request_logger.h"
#include "objectstore/file_reader_s3_statistics.h"
#include "objectstore/object_store_exceptions.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"

namespace qar {

namespace {

using Stats = FileReaderS3Statistics;

// Whether the body starts at the byte asked for: a 206 whose Content-Range starts at `first`, or a
// 200 (the whole object, the range ignored, of which the S3 client kept the bytes asked for) for a
// range from 0. A server that answers with other bytes would otherwise have them served as the
// file's bytes at `first`.
bool startsWhereAsked(const S3::Model::GetObjectResult& result, uint64_t first) {
  if (result.responseCode == 200) {
    return first == 0;
  }
  unsigned long long start = 0;
  unsigned long long last = 0;
  return result.responseCode == 206 &&
         std::sscanf(result.contentRange.c_str(), "bytes %llu-%llu", &start, &last) == 2 && start == first;
}

}  // namespace

FileReaderS3::CachedFileData::CachedFileData(uint64_t start, uint64_t end, const Clock& clock)
    : CachedFileData(start, end, allocateMemory(end - start), end - start, clock) {}

FileReaderS3::CachedFileData::CachedFileData(uint64_t start, uint64_t end, Memory memory,
                                             uint64_t capacity, const Clock& clock)
    : start_(start), end_(end), data_(std::move(memory)), capacity_(capacity), lastUse_(clock) {
  massert(capacity_ >= end_ - start_);
}

FileReaderS3::Memory FileReaderS3::CachedFileData::releaseMemory() {
  end_ = start_;
  capacity_ = 0;
  return std::move(data_);
}

uint64_t FileReaderS3::CachedFileData::read(uint8_t* destination, uint64_t offset, uint64_t size) {
  if (offset < start_ || offset >= end_) {
    return 0;
  }
  const uint64_t count = std::min(size, end_ - offset);
  std::memcpy(destination, data_.get() + (offset - start_), count);
  lastUse_.reset();
  return count;
}

void FileReaderS3::CachedFileData::touch() { lastUse_.reset(); }

bool FileReaderS3::CachedFileData::overlaps(uint64_t offset, uint64_t size) const {
  // start_ < offset + size, without letting the sum wrap.
  const bool reachesStart = offset >= start_ || start_ - offset < size;
  return start_ < end_ && size != 0 && reachesStart && offset < end_;
}

FileReaderS3::FileReaderS3(std::string path, uint32_t inode, uint8_t mode, MasterClient& master,
                           ObjectStorageAccess& access, LazyAwsSdkClientFactory& clientFactory, Options options,
                           Clock& clock)
    : FileReader(master, std::move(path), inode, mode, clock),
      access_(access),
      options_(options),
      clientFactory_(clientFactory) {
  Stats::add(Stats::instance().created);
}

FileReaderS3::~FileReaderS3() {
  std::unique_lock<std::mutex> lock(mutex_);
  dropAhead();
  // A cancelled transfer ends within libcurl's next progress report.
  aheadDone_.wait(lock, [this] { return aheadThreads_ == 0; });
}

uint64_t FileReaderS3::readAheadFor(uint64_t requested) const {
  if (noReadAhead_ || requested == 0) {
    return 0;
  }
  const uint64_t atLeast =
      std::max({requested, options_.prefetchMinRequestSize, options_.prefetchMinS3RequestSize});
  return std::min(atLeast, options_.prefetchMaxRequestSize);
}

FileReader::ReadResult FileReaderS3::readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                              Timeout timeout) {
  return readServed(offset, size, readAhead, buffer, std::move(timeout)).result;
}

FileReader::Served FileReaderS3::readServed(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                            Timeout timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::optional<ReadResult> held = readHeld(lock, offset, size, readAhead, buffer, timeout)) {
    return Served{*held, true};
  }
  const Clock::TimePoint deadline = clock_.now() + timeout.remainingTime();
  StoreTries tries;
  for (;;) {
    if (tries.failure) waitToTryAgain(lock, deadline, tries);
    if (!clock_.waitUntil(idle_, lock, deadline, [this] { return !busy_; })) {
      throw TimeoutException("another read of " + path_ + " held the object-store reader past the read's time-out");
    }
    // Another read of the descriptor failed at the store while this one waited for it: its pause
    // holds for this one too, or the two would ask one after the other.
    if (tries.failure && !tries.last && tryAgainAt() > clock_.now()) continue;
    busy_ = true;
    // Declared after the lock, so it runs first: the lock is held again when the flag drops.
    struct Release {
      FileReaderS3& reader;
      std::unique_lock<std::mutex>& lock;
      ~Release() {
        if (!lock.owns_lock()) lock.lock();
        reader.busy_ = false;
        reader.idle_.notify_one();
      }
    } release{*this, lock};
    if (std::optional<Served> served = readExclusive(lock, offset, size, readAhead, buffer, timeout, tries)) {
      return *served;
    }
  }
}

void FileReaderS3::waitToTryAgain(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline, StoreTries& tries) {
  const Clock::TimePoint lastChance = deadline - kRoomForOneRequest;
  for (;;) {
    const Clock::TimePoint now = clock_.now();
    if (tries.last || now >= lastChance) {
      // Ending now would only have the caller ask again at once: the read ends at its time-out, as
      // one that the store does not answer.
      lock.unlock();
      clock_.sleepFor(deadline - now);
      throw TimeoutException("the object store failed the last request for " + path_ +
                                 " and no other fits within the read's time-out",
                             tries.failure);
    }
    const Clock::TimePoint due = tryAgainAt();
    if (due <= now) return;
    tries.last = due >= lastChance;
    lock.unlock();
    clock_.sleepFor(std::min(due, lastChance) - now);
    lock.lock();
    // Else another read of the descriptor may have failed meanwhile and moved the time on.
    if (tries.last) return;
  }
}

Clock::TimePoint FileReaderS3::tryAgainAt() const {
  if (failuresInARow_ == 0) return lastFailure_;
  const uint32_t doublings = std::min<uint32_t>(failuresInARow_ - 1, 16);
  return lastFailure_ + std::min<std::chrono::nanoseconds>(kFirstPauseAfterFailure * (int64_t{1} << doublings),
                                                           kLongestPauseAfterFailure);
}

void FileReaderS3::noteStoreFailure() {
  const Clock::TimePoint now = clock_.now();
  // Each longest pause without a failure forgets one: a store that failed once long ago is not
  // paused for as one that fails now.
  const int64_t quiet = failuresInARow_ == 0 ? 0 : (now - lastFailure_) / kLongestPauseAfterFailure;
  const uint32_t kept = quiet >= failuresInARow_ ? 0 : failuresInARow_ - static_cast<uint32_t>(quiet);
  failuresInARow_ = std::min<uint32_t>(kept + 1, 32);
  lastFailure_ = now;
}

std::optional<FileReader::Served> FileReaderS3::readExclusive(std::unique_lock<std::mutex>& lock, uint64_t offset,
                                                              uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                                              const Timeout& timeout, StoreTries& tries) {
  Stats& stats = Stats::instance();
  // Whether a server answered for this read: the master, the store, or a range ahead it waited for.
  bool answered = false;
  // Compared without forming offset + size, which could wrap past 2^64 and look short.
  if (!location_ || size > location_->fileLength || offset > location_->fileLength - size) {
    answered = true;
    Stats::add(stats.metadataRequests);
    location_ = master_.readObject(inode_, timeout.remainingTime());
  }
  // A copy: the lock is let go while waiting for the store, and an invalidation may drop the fields.
  const QarReadObjectResponse location = *location_;
  std::shared_ptr<const AwsS3AccessInfo> credentials;

  const uint64_t length = location.fileLength;
  readAhead = clipToLength(length, offset, size, readAhead);
  countRead(size);

  const uint64_t changes = objectChanges_;
  uint64_t bytesFromCache = 0;
  if (noCaching_) {
    cached_.reset();
    previous_.reset();
  } else {
    bytesFromCache = copyHeld(buffer, offset, size);
  }
  if (bytesFromCache < size && !ahead_.empty()) {
    bytesFromCache += takeFromAhead(lock, buffer + bytesFromCache, offset + bytesFromCache,
                                    size - bytesFromCache, clock_.now() + timeout.remainingTime(), answered);
  }
  // One hit per read, however many held or arrived ranges gave it bytes, as when memory serves it whole.
  if (bytesFromCache > 0) {
    Stats::add(stats.prefetchHitCount);
    Stats::add(stats.prefetchHitBytes, bytesFromCache);
  }
  const bool continues = followSequence(offset, size, bytesFromCache == size);
  const uint64_t end = offset + size;
  uint64_t bytesFromS3 = 0;
  if (bytesFromCache < size) {
    // The ranges ahead do not continue here: this read went elsewhere.
    dropAhead();
    const uint64_t first = offset + bytesFromCache;
    const uint64_t generation = generation_;
    // The read-ahead only while the readers' budget has room; the read's own bytes whatever it says.
    std::unique_ptr<CachedFileData> range = tryNewRange(first, size - bytesFromCache + readAhead);
    if (!range) range = newRange(first, size - bytesFromCache);
    credentials = credentialsFor(location, timeout);
    lock.unlock();
    std::string tag;
    std::unique_ptr<CachedFileData> fetched =
        fetchForRead(*credentials, location, std::move(range), tag, timeout, tries);
    lock.lock();
    if (!fetched) {
      noteStoreFailure();
      return std::nullopt;
    }
    failuresInARow_ = 0;
    answered = true;
    sameObject(tag);
    if (bytesFromCache > 0 && objectChanges_ != changes) {
      // The bytes from memory are the old object's; the caller's next try gets the new one's alone.
      throw Exception("the object of " + path_ + " was replaced in the store during the read");
    }
    bytesFromS3 = fetched->read(buffer + bytesFromCache, first, size - bytesFromCache);
    if (generation == generation_) hold(std::move(fetched));
    Stats::add(stats.prefetchMissCount);
    Stats::add(stats.prefetchMissBytes, bytesFromS3);
  }
  massert(bytesFromCache + bytesFromS3 == size);
  if (readAhead > 0 && !noCaching_ && size > 0 && continues) trySendAhead(end, location, credentials, timeout);
  return Served{ReadResult{size, end == length}, !answered};
}

std::unique_ptr<FileReaderS3::CachedFileData> FileReaderS3::fetchForRead(const AwsS3AccessInfo& credentials,
                                                                         const QarReadObjectResponse& location,
                                                                         std::unique_ptr<CachedFileData> range,
                                                                         std::string& tag, const Timeout& timeout,
                                                                         StoreTries& tries) const {
  try {
    return fetchData(credentials, location, std::move(range), tag, timeout);
  } catch (const ObjectStoreRefusalException&) {
    throw;  // asking again gets the same answer
  } catch (const TimeoutException&) {
    throw;  // the read's time is over
  } catch (const Exception&) {
    tries.failure = std::current_exception();
    return nullptr;
  }
}

std::unique_ptr<FileReaderS3::CachedFileData> FileReaderS3::newRange(uint64_t first, uint64_t count) {
  return rangeIn(clientFactory_.buffers().take(count), first, count);
}

std::unique_ptr<FileReaderS3::CachedFileData> FileReaderS3::tryNewRange(uint64_t first, uint64_t count) {
  return rangeIn(clientFactory_.buffers().tryTake(count), first, count);
}

std::unique_ptr<FileReaderS3::CachedFileData> FileReaderS3::rangeIn(Memory memory, uint64_t first, uint64_t count) {
  if (!memory) return nullptr;
  const uint64_t capacity = memory.get_deleter().capacity;
  return std::make_unique<CachedFileData>(first, first + count, std::move(memory), capacity, clock_);
}

uint64_t FileReaderS3::clipToLength(uint64_t length, uint64_t offset, uint64_t& size, uint64_t readAhead) const {
  readAhead = readAheadFor(readAhead);
  if (offset >= length) {
    size = 0;
    return 0;
  }
  if (size > length - offset) {
    size = length - offset;
    return 0;
  }
  return std::min(readAhead, length - offset - size);
}

void FileReaderS3::countRead(uint64_t size) {
  Stats& stats = Stats::instance();
  Stats::add(stats.requestsCount);
  Stats::add(stats.requestsBytes, size);
  reportReadToBandwidthMeter(size);
}

bool FileReaderS3::followSequence(uint64_t offset, uint64_t size, bool servedWhole) {
  // The kernel sends the reads of one sequential reader on several threads, so they may come a
  // little out of order: a read the held or fetched-ahead ranges served whole keeps the sequence
  // going, where treating it as a jump would drop the ranges in flight and start small again.
  const bool continues = offset == nextOffset_ || (requestSize_ > 0 && size > 0 && servedWhole);
  const uint64_t end = offset + size;
  nextOffset_ = continues && nextOffset_ != UINT64_MAX ? std::max(nextOffset_, end) : end;
  if (!continues) requestSize_ = 0;
  return continues;
}

std::optional<FileReader::ReadResult> FileReaderS3::readHeld(std::unique_lock<std::mutex>& lock, uint64_t offset,
                                                             uint64_t size, uint64_t readAhead, uint8_t* buffer,
                                                             const Timeout& timeout) {
  // A read that needs the master, or nothing at all, takes the common way.
  if (noCaching_ || !location_ || size == 0 || size > location_->fileLength ||
      offset > location_->fileLength - size) {
    return std::nullopt;
  }
  const uint64_t end = offset + size;
  // The ranges that hold [offset, end), in order; a range ahead that has arrived is taken in as
  // takeFromAhead would, one still in flight sends the read the common way, where it waits.
  std::shared_ptr<CachedFileData> pieces[3];
  size_t count = 0;
  for (uint64_t at = offset; at < end; at = pieces[count++]->end()) {
    if (count == std::size(pieces)) return std::nullopt;
    for (const std::shared_ptr<CachedFileData>& range : {previous_, cached_}) {
      if (range && range->start() <= at && at < range->end()) pieces[count] = range;
    }
    if (!pieces[count] && !ahead_.empty() && ahead_.front()->done && !ahead_.front()->error &&
        ahead_.front()->start <= at && at < ahead_.front()->end) {
      const std::shared_ptr<Ahead> front = ahead_.front();
      ahead_.pop_front();
      hold(std::move(front->range));
      pieces[count] = cached_;
    }
    if (!pieces[count]) return std::nullopt;
  }
  const uint64_t length = location_->fileLength;
  readAhead = clipToLength(length, offset, size, readAhead);
  countRead(size);
  Stats& stats = Stats::instance();
  Stats::add(stats.prefetchHitCount);
  Stats::add(stats.prefetchHitBytes, size);
  const bool continues = followSequence(offset, size, true);
  if (readAhead > 0 && continues) trySendAhead(end, *location_, nullptr, timeout);
  for (size_t i = 0; i < count; ++i) pieces[i]->touch();
  // The bytes of a held range never change, and the pieces keep their memory: the copy needs no
  // lock, so reads of one descriptor that memory serves run side by side.
  lock.unlock();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t first = std::max(offset, pieces[i]->start());
    const uint64_t last = std::min(end, pieces[i]->end());
    std::memcpy(buffer + (first - offset), pieces[i]->data() + (first - pieces[i]->start()), last - first);
  }
  return ReadResult{size, end == length};
}

void FileReaderS3::hold(std::unique_ptr<CachedFileData> range) {
  // The range before stays for a read that comes a little late; the one before that goes back.
  previous_ = std::move(cached_);
  cached_ = std::move(range);
}

uint64_t FileReaderS3::copyHeld(uint8_t* buffer, uint64_t offset, uint64_t size) {
  uint64_t copied = 0;
  while (copied < size) {
    uint64_t count = 0;
    for (CachedFileData* range : {previous_.get(), cached_.get()}) {
      if (range != nullptr && (count = range->read(buffer + copied, offset + copied, size - copied)) > 0) break;
    }
    if (count == 0) break;
    copied += count;
  }
  return copied;
}

uint64_t FileReaderS3::takeFromAhead(std::unique_lock<std::mutex>& lock, uint8_t* buffer, uint64_t offset,
                                     uint64_t size, Clock::TimePoint deadline, bool& waited) {
  uint64_t taken = 0;
  while (taken < size && !ahead_.empty() && ahead_.front()->start <= offset + taken &&
         offset + taken < ahead_.back()->end) {
    const std::shared_ptr<Ahead> front = ahead_.front();
    if (!front->done) waited = true;
    const bool ended = clock_.waitUntil(aheadDone_, lock, deadline, [&] {
      return front->done || ahead_.empty() || ahead_.front() != front;
    });
    if (ahead_.empty() || ahead_.front() != front) {
      continue;  // an invalidation dropped it meanwhile
    }
    if (!ended) {
      // The range stays in flight and serves the next read.
      throw TimeoutException("the bytes of " + path_ + " from " + std::to_string(front->start) +
                             " did not arrive from the object store within the read's time-out");
    }
    ahead_.pop_front();
    if (front->error) {
      // The failure answered a request sent before this read, perhaps during a passing fault of the
      // store: the read asks for the rest itself and gets the store's answer of now. A refusal that
      // still holds comes back at once, so a refused range costs one more request, never a wait.
      dropAhead();
      return taken;
    }
    hold(std::move(front->range));
    taken += cached_->read(buffer + taken, offset + taken, size - taken);
  }
  return taken;
}

std::shared_ptr<const AwsS3AccessInfo> FileReaderS3::credentialsFor(const QarReadObjectResponse& location,
                                                                    const Timeout& timeout) {
  // Asked for at every request: a refreshed record takes effect at once, as the old token may expire
  // any moment.
  return access_.get(location.linkName, timeout);
}

void FileReaderS3::trySendAhead(uint64_t position, const QarReadObjectResponse& location,
                                std::shared_ptr<const AwsS3AccessInfo> credentials, const Timeout& timeout) {
  try {
    sendAhead(position, location, std::move(credentials), timeout);
  } catch (const Exception& e) {
    // The read has its bytes: only what it would have sent ahead waits, and the read that needs
    // those bytes asks for the credentials again and meets the failure itself.
    QAR_LOG_DEBUG << "No read-ahead for " << path_ << " from " << position << ": " << e.what();
  }
}

void FileReaderS3::sendAhead(uint64_t position, const QarReadObjectResponse& location,
                             std::shared_ptr<const AwsS3AccessInfo> credentials, const Timeout& timeout) {
  const uint64_t length = location.fileLength;
  const uint64_t smallest = std::max(options_.prefetchMinRequestSize, options_.prefetchMinS3RequestSize);
  const uint64_t largest =
      std::max(smallest, std::min(options_.largestS3RequestSize, options_.prefetchMaxRequestSize));
  if (requestSize_ == 0) requestSize_ = smallest;
  uint64_t frontier = position;
  if (!ahead_.empty()) {
    frontier = ahead_.back()->end;
  } else if (cached_ && cached_->start() <= position && position < cached_->end()) {
    frontier = cached_->end();
  }
  while (ahead_.size() < options_.s3RequestsAhead && frontier < length &&
         frontier - position < options_.prefetchMaxRequestSize) {
    requestSize_ = std::min(requestSize_ * 2, largest);
    // What the readers' budget has room for, down to the smallest request; nothing ahead without it.
    std::unique_ptr<CachedFileData> empty;
    for (uint64_t size = requestSize_; !empty; size /= 2) {
      empty = tryNewRange(frontier, std::min(size, length - frontier));
      if (!empty && size / 2 < smallest) return;
    }
    if (!credentials) credentials = credentialsFor(location, timeout);
    auto ahead = std::make_shared<Ahead>();
    ahead->start = empty->start();
    ahead->end = empty->end();
    const std::chrono::milliseconds allowed =
        options_.backgroundFloorTime +
        std::chrono::milliseconds((ahead->end - ahead->start) * 1000 /
                                  std::max<uint64_t>(1, options_.backgroundFloorRate));
    auto emptyHolder = std::make_shared<std::unique_ptr<CachedFileData>>(std::move(empty));
    clientFactory_.fetchWorkers().submit(this, [this, ahead, allowed, location, credentials,
                                                empty = std::move(emptyHolder)] {
      std::unique_ptr<CachedFileData> range;
      std::exception_ptr error;
      std::string tag;
      try {
        // A range dropped while it waited in line is not fetched.
        if (ahead->cancelled) throw Exception("the range ahead was dropped before it was fetched");
        range = fetchData(*credentials, location, std::move(*empty), tag, Timeout(allowed, clock_), &ahead->cancelled);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Another object's bytes drop this range with the others, and the read waiting for it asks
      // the store itself.
      if (range && !ahead->cancelled) sameObject(tag);
      if (range) failuresInARow_ = 0;  // the store answers again
      ahead->range = std::move(range);
      ahead->error = error;
      ahead->done = true;
      --aheadThreads_;
      aheadDone_.notify_all();
    });
    ++aheadThreads_;
    ahead_.push_back(std::move(ahead));
    frontier = ahead_.back()->end;
  }
}

void FileReaderS3::sameObject(const std::string& tag) {
  if (tag.empty() || objectTag_.empty() || tag == objectTag_) {
    if (objectTag_.empty()) objectTag_ = tag;
    return;
  }
  QAR_LOG_DEBUG << "The object of " << path_ << " was replaced in the store (ETag " << objectTag_ << ", now " << tag
                << "): the bytes held of it are dropped";
  objectTag_ = tag;
  ++objectChanges_;
  dropAhead();
  cached_.reset();
  previous_.reset();
  location_.reset();
}

void FileReaderS3::dropAhead() {
  for (const std::shared_ptr<Ahead>& ahead : ahead_) ahead->cancelled = true;
  ahead_.clear();
  // Those still in line never start; their buffers go back at once.
  aheadThreads_ -= static_cast<uint32_t>(clientFactory_.fetchWorkers().withdraw(this));
  aheadDone_.notify_all();
}

std::unique_ptr<FileReaderS3::CachedFileData> FileReaderS3::fetchData(const AwsS3AccessInfo& credentials,
                                                                      const QarReadObjectResponse& location,
                                                                      std::unique_ptr<CachedFileData> data,
                                                                      std::string& tag, const Timeout& timeout,
                                                                      const std::atomic<bool>* cancelled) const {
  Stats& stats = Stats::instance();
  const uint64_t first = data->start();
  const uint64_t count = data->end() - data->start();
  const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1);
  S3::Model::GetObjectRequest request{credentials.bucket, location.objectKey, range};
  AwsSdkClientFactory& factory = clientFactory_.get();
  std::shared_ptr<S3::S3Client> client = factory.getS3Client(credentials.region, credentials.credentials);
  // Every reader of a failing store fails its requests alike, each for a range of its own.
  AwsApiRequestLogger logger(
      "GetObject(Bucket=" + request.bucket + ", Key=" + request.key + ", Range=" + range + ")", LogSeverity::kDebug,
      clock_, &clientFactory_.failureWarnings(), "GetObject(Bucket=" + request.bucket + ", Key=" + request.key + ")");
  Stats::add(stats.s3RequestsCount);
  Stats::add(stats.s3BytesRequested, count);

  const S3::Model::GetObjectOutcome outcome = client->GetObject(request, data->data(), count, &timeout, cancelled);
  if (outcome.IsSuccess()) {
    const S3::Model::GetObjectResult& result = outcome.GetResult();
    const auto refuse = [&](const char* name, const std::string& what) {
      S3Error error;
      error.responseCode = result.responseCode;
      error.exceptionName = name;
      logger.failure(error);
      Stats::add(stats.s3RequestsFailure);
      throw ObjectStoreRefusalException("GetObject(Bucket=" + request.bucket + ", Key=" + request.key +
                                        ", Range=" + range + ") returned HTTP " +
                                        std::to_string(result.responseCode) + " with " +
                                        std::to_string(result.contentLength) +
                                        " bytes (Content-Range: " + result.contentRange + ") " + what);
    };
    if (!startsWhereAsked(result, first)) {
      refuse("UnexpectedRange", "that do not start at the byte asked for");
    }
    // The range lies inside the master's length, so a shorter answer means the store lacks bytes
    // of the file: zeros there would be data nobody wrote.
    if (result.contentLength < count) {
      refuse("ShortResponse", "where " + std::to_string(count) + " were asked for, within the file's length of " +
                                  std::to_string(location.fileLength));
    }
    tag = result.etag;
    logger.success("Length=" + std::to_string(result.contentLength));
    Stats::add(stats.s3RequestsSuccess);
    Stats::add(stats.s3BytesDownloaded, result.contentLength);
    return data;
  }
  const S3Error& error = outcome.GetError();
  if (cancelled != nullptr && cancelled->load()) {
    // Nobody waits for these bytes any more: no failure to report.
    throw Exception("GetObject(Bucket=" + request.bucket + ", Key=" + request.key + ", Range=" + range +
                    ") was cancelled");
  }
  logger.failure(error);
  Stats::add(stats.s3RequestsFailure);
  if (error.timedOut) {
    throw TimeoutException(error.toString());
  }
  // A 416 too: the range lies inside the master's length, so the store lacks bytes of the file.
  if (isRefusal(error)) throw ObjectStoreRefusalException(error.toString());
  throw Exception(error.toString());
}

void FileReaderS3::invalidateAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++generation_;
  dropAhead();
  location_.reset();
  cached_.reset();
  previous_.reset();
}

void FileReaderS3::invalidateRange(uint64_t offset, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A range in flight may hold the bytes written: it is served to its read but not kept.
  ++generation_;
  if (!ahead_.empty() && offset < ahead_.back()->end &&
      (offset >= ahead_.front()->start || ahead_.front()->start - offset < size)) {
    dropAhead();
  }
  if (cached_ && cached_->overlaps(offset, size)) {
    cached_.reset();
  }
  if (previous_ && previous_->overlaps(offset, size)) {
    previous_.reset();
  }
}

void FileReaderS3::releaseExpiredResources() {
  FileReader::releaseExpiredResources();
  clientFactory_.buffers().releaseIdle();
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  // A read that waits for a range ahead lets the lock go, and leaves the held ranges unused while
  // it waits: the reader is busy, not stopped, and the range it waits for must not be cancelled.
  if (!lock.owns_lock() || busy_) {
    return;
  }
  if (previous_ && previous_->lastUse().elapsedTime() > kCachedRangeLifetime) {
    previous_.reset();
  }
  if (cached_ && cached_->lastUse().elapsedTime() > kCachedRangeLifetime) {
    cached_.reset();
    // The reader stopped: what it fetched ahead would only hold memory.
    dropAhead();
  }
}

FileReaderInfo FileReaderS3::getInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  FileReaderInfo info;
  info.kind = FileReaderInfo::kObjectStoreReader;
  info.readBandwidth = readBandwidth();
  info.readWindow = 0;
  info.caching = !noCaching_;
  info.readAhead = !noReadAhead_;
  info.fileLength = location_ ? location_->fileLength : 0;
  info.readyBlocks = cached_ ? (cached_->end() - cached_->start()) / 65536 : 0;
  return info;
}

}  // namespace qar
