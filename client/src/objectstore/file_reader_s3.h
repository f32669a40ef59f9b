// The reader of an open file whose data the master moved to the object store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/option_defaults.h"
#include "objectstore/aws_sdk_client_factory.h"
#include "objectstore/object_storage_access.h"
#include "objectstore/s3_buffer_pool.h"
#include "qar_common/core/master_messages_chunk.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timer.h"
#include "read/file_reader.h"

namespace qar {

// Reads one descriptor's file from the object store with ranged GetObject requests. The first read
// asks the master where the object lies (readObject; a read reaching past the known length asks
// again and so sees a grown file); every request to the store takes the link's credentials from
// ObjectStorageAccess as it is sent (a newer record thus serves the next request), while a read
// that memory serves asks for none: their fetch (perhaps from a master that does not answer) must
// not fail a read whose bytes are here. Its read-ahead is then left out instead. The reader keeps the last
// fetched range and the one before it, and serves later reads from them while they fall inside; each
// fetch adds a read-ahead of at least the larger of the two minimum request sizes, at most the
// maximum, cut at the file's end. A range unused for 2 s is dropped by releaseExpiredResources,
// unless a read (which may be waiting for a range ahead) is running.
//
// A reader whose reads follow each other with read-ahead on is sequential: its requests grow,
// doubling from the larger minimum up to largestS3RequestSize, and are sent ahead of it, up to
// s3RequestsAhead at once on threads of their own, each with a time-out scaled to its size; a read
// that reaches a range still in flight waits for it until its own time-out, and the range goes on to
// serve later reads; one whose fetch failed is dropped, and the read asks the store itself, so that a
// fault that has passed fails no read. A read that the held ranges and those ahead serve whole keeps
// the sequence (the kernel's reads of a sequential reader may come slightly out of order); any other
// read stays at the minimum size and drops the ranges ahead.
//
// Only bytes the store sent are file data: reads are clipped to the master's length, and any answer
// that does not cover the whole range asked for (a 416, a 206 or 200 whose body ends early) is thrown
// after a WARNING from the request logger naming the store's answer; an answer whose bytes do not
// start where asked (a 200 for a range not from 0, a 206 for another range) is thrown too. A 200 for
// a range from 0 (a store that ignores Range sends the whole object) serves its first bytes, as many
// as were asked for; the S3 client stops the transfer there. These and
// every other 4xx but 408 and 429, a 301 or 308, and a certificate the client cannot trust are
// ObjectStoreRefusalException: asking again gets the same answer (isRefusal). Other failures are
// thrown after the S3 client's retries as Exception carrying the S3 error's text. Nothing of a
// refused answer is kept. A read ends by its time-out: waiting for another read of this descriptor,
// the transfer and its retries all stop at it, with TimeoutException; the master's answers (the
// object's location, the credentials) are waited for within it too. readObject's and
// ObjectStorageAccess::get's exceptions pass unchanged.
// The store's passing failures (those other failures) a read tries again itself, pausing as
// kFirstPauseAfterFailure says; when no further try fits, it waits out its time-out and throws
// TimeoutException with the last failure chained.
// Bytes sent with another ETag than those held (the object was replaced in the store) make every
// range held and ahead go, with the location; a read that would join held bytes of the old object to
// fetched ones of the new throws Exception instead, and its caller's next try gets the new alone.
//
// Owns the object location and the cached ranges. Any thread may call readData
// at any time. A read that the held ranges (or ranges ahead that have arrived) serve whole waits for
// nothing: it copies after letting the lock go, from ranges it shares, so that the kernel's
// concurrent reads of a sequential reader that memory serves run side by side. Any other read runs
// one at a time (the busy flag, waited for on the clock until the read's deadline); the reader lock guards the
// fields and is held across the master and credential requests, not across an S3 transfer, so
// invalidation and getInfo never wait for the store. A range fetched while an invalidation came is
// served to its read but not kept. releaseExpiredResources only tries the lock. Lock order: reader
// lock, then the base's meter lock. The master client, the access cache, the factory and the clock
// must outlive the reader.
class FileReaderS3 : public FileReader, public StatsCountable<FileReaderS3> {
 public:
  static constexpr std::chrono::seconds kCachedRangeLifetime{2};
  // A read whose fetch the store failed in passing (past the S3 client's own tries) tries again
  // after this pause, twice as long after each further failure in a row of the descriptor's reads,
  // up to the longest; each longest pause without a failure forgets one, and a success all. A store
  // that asks its clients to slow down thus gets a request every few seconds, not several a second.
  // A read's first try never waits, and a pause never ends later than kRoomForOneRequest before the
  // read's deadline: every read asks the store at least once, however short its time.
  static constexpr std::chrono::milliseconds kFirstPauseAfterFailure{200};
  static constexpr std::chrono::milliseconds kLongestPauseAfterFailure{8000};
  static constexpr std::chrono::milliseconds kRoomForOneRequest{500};

  // The bytes of a range: a buffer of the readers' shared pool (see S3BufferPool) or of the heap.
  using Memory = S3Buffer;
  static Memory allocateMemory(uint64_t size) { return S3BufferPool::allocate(size); }

  // One fetched range of the file.
  class CachedFileData {
   public:
    CachedFileData(uint64_t start, uint64_t end, const Clock& clock);
    // Holds its bytes in `memory` (of `capacity` >= end - start bytes), which goes back where it came
    // from with the range.
    CachedFileData(uint64_t start, uint64_t end, Memory memory, uint64_t capacity,
                   const Clock& clock);

    // Copies min(size, end - offset) bytes from `offset` when start <= offset < end, resets the
    // last-use timer and returns the count; otherwise copies nothing and returns 0.
    uint64_t read(uint8_t* destination, uint64_t offset, uint64_t size);
    // Resets the last-use timer, as a read from the range does.
    void touch();
    // Whether the non-empty range meets the non-empty [offset, offset + size).
    bool overlaps(uint64_t offset, uint64_t size) const;

    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }
    uint8_t* data() { return data_.get(); }
    uint64_t capacity() const { return capacity_; }
    // Gives the buffer away; the range is empty afterwards.
    Memory releaseMemory();
    const Timer& lastUse() const { return lastUse_; }

   private:
    uint64_t start_;
    uint64_t end_;
    Memory data_;
    uint64_t capacity_;
    Timer lastUse_;
  };

  struct Options {
    uint64_t prefetchMinRequestSize = option_defaults::kPrefetchMinRequestSize.bytes();
    uint64_t prefetchMinS3RequestSize = option_defaults::kPrefetchMinS3RequestSize.bytes();
    uint64_t prefetchMaxRequestSize = option_defaults::kPrefetchMaxRequestSize.bytes();
    // A sequential reader's requests double up to this size (and never beyond the maximum above).
    uint64_t largestS3RequestSize = uint64_t{32} << 20;
    // At most this many requests of read-ahead are in flight; their bytes ahead of the reader stay
    // within prefetchMaxRequestSize.
    uint32_t s3RequestsAhead = 3;
    // A background request may last as long as its size takes at this rate, plus the floor time.
    uint64_t backgroundFloorRate = uint64_t{1} << 20;  // bytes per second
    std::chrono::milliseconds backgroundFloorTime{10000};
  };

  static std::string className() { return "FileReaderS3"; }

  // Contacts nobody. `clientFactory` is the client's S3 clients (made, and the object store's
  // environment variables read, by the first fetch of any reader); it, `master`, `access` and `clock`
  // must outlive the reader.
  FileReaderS3(std::string path, uint32_t inode, uint8_t mode, MasterClient& master, ObjectStorageAccess& access,
               LazyAwsSdkClientFactory& clientFactory, Options options, Clock& clock);
  ~FileReaderS3() override;

  ReadResult readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout timeout) override;
  Served readServed(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout timeout) override;
  void invalidateAll() override;
  void invalidateRange(uint64_t offset, uint64_t size) override;
  void releaseExpiredResources() override;
  FileReaderInfo getInfo() const override;
  // Reads of held bytes run side by side; others take turns (see the class comment).
  bool servesConcurrentReads() const override { return true; }

 private:
  // Under the lock: serves a read that the held ranges (and those ahead that have arrived) hold
  // whole, copying after letting the lock go; nothing when the read must take the common way.
  std::optional<ReadResult> readHeld(std::unique_lock<std::mutex>& lock, uint64_t offset, uint64_t size,
                                     uint64_t readAhead, uint8_t* buffer, const Timeout& timeout);
  // The read-ahead of a read of [offset, offset + size) of a file of `length` bytes, with `size`
  // cut at the file's end.
  uint64_t clipToLength(uint64_t length, uint64_t offset, uint64_t& size, uint64_t readAhead) const;
  // Counts a read of `size` bytes and reports it to the bandwidth meter.
  void countRead(uint64_t size);
  // Under the lock: whether the read of [offset, offset + size) goes on with the sequential
  // reader's sequence (served whole from memory: `servedWhole`), which it moves forward or ends.
  bool followSequence(uint64_t offset, uint64_t size, bool servedWhole);
  // One read's tries at the store.
  struct StoreTries {
    std::exception_ptr failure;  // the store's failure in passing of its last try, if it failed so
    bool last = false;           // the last try that fits within its time-out is due or was sent
  };
  // Under the lock, with the busy flag: the read, or nothing when the store failed its fetch in
  // passing (the failure in `tries`, and counted).
  std::optional<Served> readExclusive(std::unique_lock<std::mutex>& lock, uint64_t offset, uint64_t size,
                                      uint64_t readAhead, uint8_t* buffer, const Timeout& timeout,
                                      StoreTries& tries);
  // Under the lock, let go while it waits: waits until the read whose last try failed may try again,
  // or until its last chance; throws TimeoutException at `deadline` when it had that.
  void waitToTryAgain(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline, StoreTries& tries);
  // Under the lock: when the pause after the failures in a row ends.
  Clock::TimePoint tryAgainAt() const;
  // Under the lock: counts a read's fetch that the store failed in passing.
  void noteStoreFailure();
  // Without the lock: fetchData for a read; nothing, with the failure in `tries`, when the store
  // failed in passing. Refusals and time-outs are thrown.
  std::unique_ptr<CachedFileData> fetchForRead(const AwsS3AccessInfo& credentials,
                                               const QarReadObjectResponse& location,
                                               std::unique_ptr<CachedFileData> range, std::string& tag,
                                               const Timeout& timeout, StoreTries& tries) const;
  // Without the lock: a new range holding exactly [first, first + count) of the object, and in
  // `tag` the ETag it was sent with. `range` is the new range, made empty by newRange.
  std::unique_ptr<CachedFileData> fetchData(const AwsS3AccessInfo& credentials, const QarReadObjectResponse& location,
                                            std::unique_ptr<CachedFileData> range, std::string& tag,
                                            const Timeout& timeout, const std::atomic<bool>* cancelled = nullptr) const;
  // Under the lock: takes note of bytes sent with ETag `tag`. Bytes of another object than the held
  // ranges come from (it was replaced in the store) make the ranges held and ahead go, with the
  // location (the length may have changed), and the new object the held one.
  void sameObject(const std::string& tag);
  // An unfilled range [first, first + count) in a buffer of the shared pool, whatever its budget.
  std::unique_ptr<CachedFileData> newRange(uint64_t first, uint64_t count);
  // The same, or nothing when the pool's budget has no room for it.
  std::unique_ptr<CachedFileData> tryNewRange(uint64_t first, uint64_t count);
  std::unique_ptr<CachedFileData> rangeIn(Memory memory, uint64_t first, uint64_t count);
  // Under the lock: holds `range` as the last fetched one; the one before it goes.
  void hold(std::unique_ptr<CachedFileData> range);
  uint64_t readAheadFor(uint64_t requested) const;
  // Under the lock: copies what the held ranges have of [offset, offset + size) from `offset` on;
  // returns the bytes copied.
  uint64_t copyHeld(uint8_t* buffer, uint64_t offset, uint64_t size);

  // A range of read-ahead fetched by the client's fetch workers.
  struct Ahead {
    uint64_t start = 0;
    uint64_t end = 0;
    std::atomic<bool> cancelled{false};
    // Under mutex_: set when the fetch ended, with the range or the error.
    bool done = false;
    std::unique_ptr<CachedFileData> range;
    std::exception_ptr error;
  };
  // Under the lock: takes the bytes of the ranges ahead that continue the copy at `offset`, waiting
  // for them until `deadline` (and then setting `waited`); returns the bytes copied.
  uint64_t takeFromAhead(std::unique_lock<std::mutex>& lock, uint8_t* buffer, uint64_t offset, uint64_t size,
                         Clock::TimePoint deadline, bool& waited);
  // Under the lock: the link's credentials from the access cache.
  std::shared_ptr<const AwsS3AccessInfo> credentialsFor(const QarReadObjectResponse& location,
                                                        const Timeout& timeout);
  // Under the lock: keeps the sequential reader's requests in flight ahead of `position`, with
  // `credentials`, or with those it asks the access cache for (within `timeout`) once a request is
  // really to be sent; throws what the access cache throws.
  void sendAhead(uint64_t position, const QarReadObjectResponse& location,
                 std::shared_ptr<const AwsS3AccessInfo> credentials, const Timeout& timeout);
  // The same for a read that has its bytes, which no failure to send ahead may fail.
  void trySendAhead(uint64_t position, const QarReadObjectResponse& location,
                    std::shared_ptr<const AwsS3AccessInfo> credentials, const Timeout& timeout);
  // Under the lock: cancels the ranges ahead; jobs in line are withdrawn, running ones end on their own.
  void dropAhead();

  ObjectStorageAccess& access_;
  const Options options_;
  LazyAwsSdkClientFactory& clientFactory_;
  mutable std::mutex mutex_;
  // A read is running; the others wait on idle_.
  bool busy_ = false;
  std::condition_variable idle_;
  // Counts invalidations, so that a range fetched across one is not kept.
  uint64_t generation_ = 0;
  std::optional<QarReadObjectResponse> location_;
  // Shared with the reads that copy from them after letting the lock go.
  std::shared_ptr<CachedFileData> cached_;
  // The range cached_ replaced, kept for a read that comes after those beyond it.
  std::shared_ptr<CachedFileData> previous_;
  // The sequential reader's state: where its last read ended (none yet: a first read is no
  // sequence), the size of its next request.
  uint64_t nextOffset_ = UINT64_MAX;
  uint64_t requestSize_ = 0;
  std::deque<std::shared_ptr<Ahead>> ahead_;  // contiguous, in file order
  uint32_t aheadThreads_ = 0;                 // fetch jobs submitted and not ended
  // The ETag of the object the held ranges and those ahead come from (empty until the store names
  // one), and how often an answer named another: the object was replaced in the store.
  std::string objectTag_;
  uint64_t objectChanges_ = 0;
  // The reads' fetches that the store failed in passing, in a row, and when the last of them ended.
  uint32_t failuresInARow_ = 0;
  Clock::TimePoint lastFailure_;
  std::condition_variable aheadDone_;
};

}  // namespace qar
