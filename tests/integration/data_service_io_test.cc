// How the data service drives a descriptor's reader: read-ahead sizes, retries, invalidation
// around writes, reader information asked outside the descriptor mutex, a released reader ended
// outside the locks, and the reader chosen at open.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/chunk_prefetch_service_test_peer.h"
#include "integration/data_service_fixture.h"
#include "integration/data_service_test_peer.h"
#include "integration/qos_service_test_peer.h"
#include "objectstore/object_store_exceptions.h"
#include "testbed/engine/fault_script.h"
#include "testbed/master/metadata_handlers.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/core/usage_stats.h"
#include "testbed/master/qos_handlers.h"
#include "testbed/master/test_namespace.h"
#include "transport/histogram_stats.h"

namespace qar {
namespace data_service_test {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// A reader that records what it is asked and fails as often as told. getInfo may be held inside
// the reader's lock, as an object-store read holds it for a whole request.
class ScriptedReader : public FileReader {
 public:
  ScriptedReader(MasterClient& master, const std::string& path, uint32_t inode, uint8_t mode)
      : FileReader(master, path, inode, mode) {}

  ReadResult readData(uint64_t offset, uint64_t size, uint64_t readAhead, uint8_t* buffer, Timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    readAheads_.push_back(readAhead);
    readingHeld_ = holdReads_;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [&] { return !holdReads_; });
    readingHeld_ = false;
    if (failures_ > 0) {
      --failures_;
      if (refusedByTheStore_) {
        throw ObjectStoreRefusalException("GetObject(Range=bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1) +
                                          ") returned " + std::to_string(size / 2) + " bytes");
      }
      throw Exception("chunkserver gone");
    }
    std::fill_n(buffer, size, 0x3C);
    ++reads_;
    return {size, endOfFile_};
  }
  // May be held, as a reader waits for its other users (a prefetch waiting for the master).
  void invalidateRange(uint64_t offset, uint64_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    holdingInvalidation_ = holdInvalidation_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdInvalidation_; });
    holdingInvalidation_ = false;
    invalidated_.emplace_back(offset, offset + size);
  }
  void invalidateAll() override { invalidateRange(0, ~uint64_t{0}); }
  FileReaderInfo getInfo() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    holdingInfo_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdInfo_; });
    holdingInfo_ = false;
    FileReaderInfo info;
    info.fileLength = 4242;
    info.readBandwidth = bandwidth_;
    return info;
  }
  uint64_t readBandwidth() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return bandwidth_;
  }

  // With `refusedByTheStore`, the failures are an object store's refusals, whose text names the
  // range read.
  void failNext(int n, bool refusedByTheStore = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ = n;
    refusedByTheStore_ = refusedByTheStore;
  }
  void setBandwidth(uint64_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    bandwidth_ = bytesPerSecond;
  }
  void setEndOfFile(bool endOfFile) {
    std::lock_guard<std::mutex> lock(mutex_);
    endOfFile_ = endOfFile;
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // Reads wait until released, as one stuck in connects to dead chunkservers past its time-out.
  void holdReads(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdReads_ = hold;
    changed_.notify_all();
  }
  bool waitUntilReadHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return readingHeld_; });
  }
  void holdInfo(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdInfo_ = hold;
    changed_.notify_all();
  }
  bool waitUntilInfoHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return holdingInfo_; });
  }
  void holdInvalidation(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdInvalidation_ = hold;
    changed_.notify_all();
  }
  bool waitUntilInvalidationHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return holdingInvalidation_; });
  }
  std::vector<uint64_t> readAheads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readAheads_;
  }
  std::vector<std::pair<uint64_t, uint64_t>> invalidated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidated_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint64_t> readAheads_;
  std::vector<std::pair<uint64_t, uint64_t>> invalidated_;
  int failures_ = 0;
  bool refusedByTheStore_ = false;
  int reads_ = 0;
  uint64_t bandwidth_ = 0;
  bool endOfFile_ = false;
  bool holdInfo_ = false;
  mutable bool holdingInfo_ = false;
  bool holdReads_ = false;
  bool readingHeld_ = false;
  bool holdInvalidation_ = false;
  bool holdingInvalidation_ = false;
};

// A reader whose end waits until the test lets it go, as an object-store reader's end waits for its
// ranges ahead in flight. Its reads give 0x5A.
class ReaderSlowToEnd : public FileReader {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int ending = 0;
    bool letGo = false;

    bool waitUntilEnding() {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, test_deadline::kPatience, [&] { return ending > 0; });
    }
    void release() {
      std::lock_guard<std::mutex> lock(mutex);
      letGo = true;
      changed.notify_all();
    }
  };

  ReaderSlowToEnd(MasterClient& master, const std::string& path, uint32_t inode, uint8_t mode,
                  std::shared_ptr<Gate> gate)
      : FileReader(master, path, inode, mode), gate_(std::move(gate)) {}
  ~ReaderSlowToEnd() override {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    ++gate_->ending;
    gate_->changed.notify_all();
    gate_->changed.wait_for(lock, test_deadline::kPatience, [&] { return gate_->letGo; });
  }

  ReadResult readData(uint64_t, uint64_t size, uint64_t, uint8_t* buffer, Timeout) override {
    std::fill_n(buffer, size, 0x5A);
    return {size, false};
  }
  FileReaderInfo getInfo() const override { return FileReaderInfo(); }

 private:
  const std::shared_ptr<Gate> gate_;
};

class DataServiceIoTest : public DataServiceFixture {
 protected:
  DataService& makeScriptedService(DataService::Options o = serviceOptions()) {
    o.readerFactory = [this](const std::string& path, uint32_t inode, uint8_t mode, bool) {
      auto reader = std::make_shared<ScriptedReader>(*client_, path, inode, mode);
      std::lock_guard<std::mutex> lock(readersMutex_);
      readers_.push_back(reader);
      return reader;
    };
    return makeService(o);
  }
  // A scripted service on the manual clock and a descriptor of its new file "/f".
  std::pair<DataService*, uint64_t> openOnTheManualClock() {
    DataService::Options o = serviceOptions();
    o.clock = &manualClock_;
    DataService& service = makeScriptedService(o);
    const uint32_t inode = createFile("f");
    return {&service, service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor};
  }
  // The `i`-th 100 bytes of `d`, read after their first try failed; a store's refusal, which would
  // only come again, fails the read.
  void readAfterAFailure(DataService& service, uint64_t d, uint64_t i, bool refusedByTheStore = false) {
    std::vector<uint8_t> buffer(100);
    reader(0).failNext(1, refusedByTheStore);
    if (refusedByTheStore) {
      EXPECT_ANY_THROW(service.pread(kCaller, d, 100 * i, 100, buffer.data())) << i;
    } else {
      EXPECT_EQ(service.pread(kCaller, d, 100 * i, 100, buffer.data()), 100u) << i;
    }
  }
  size_t readerCount() {
    std::lock_guard<std::mutex> lock(readersMutex_);
    return readers_.size();
  }
  ScriptedReader& reader(size_t i) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    return *readers_.at(i);
  }

  // Makes the master answer opens with plain attributes and the media label `group`.
  void openRepliesCarry(const std::string& group) {
    testbed::NodeAttributes attributes;
    attributes.mode = 0644;
    WireWriter fields;
    testbed::MetadataHandlers::writeAttributes(fields, attributes, true);
    fields.string(group);
    answerWith(4430, newStyleReply(4431, 2, fields));
  }

  std::mutex readersMutex_;
  std::vector<std::shared_ptr<ScriptedReader>> readers_;
  ManualClock manualClock_;  // outlives the service, which TearDown destroys
};

TEST_F(DataServiceIoTest, ReadAheadFollowsTheLastThreeSequentialRequests) {
  struct Case {
    uint8_t mode;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, size
    std::vector<uint64_t> readAheads;
    uint64_t bandwidth = 0;  // the reader's measured bytes per second
  };
  constexpr uint64_t kThreshold = 1000;
  const std::vector<Case> cases = {
      {1, {{0, 128 * kKiB}, {128 * kKiB, kMiB}, {1152 * kKiB, 256 * kKiB}}, {0, kMiB, kMiB}},
      {1, {{0, 128 * kKiB}, {128 * kKiB, kMiB}, {1152 * kKiB, 256 * kKiB}}, {0, kMiB, kMiB}, kThreshold},
      {1, {{0, 128 * kKiB}, {128 * kKiB, kMiB}, {1152 * kKiB, 256 * kKiB}}, {0, 2 * kMiB, 2 * kMiB}, kThreshold + 1},
      {1, {{0, 4 * kMiB}, {4 * kMiB, kMiB}, {5 * kMiB, kMiB}, {6 * kMiB, kMiB}}, {0, 4 * kMiB, 4 * kMiB, kMiB}},
      {1, {{0, kMiB}, {kMiB, kMiB}, {10 * kMiB, kMiB}, {11 * kMiB, 64 * kKiB}}, {0, kMiB, 0, kMiB}},
      {1 | 0x08, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB}}, {0, 0, 0}},
      {1 | 0x10, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB}}, {0, 0, 0}},
  };
  DataService::Options o = serviceOptions();
  o.doubleReadAheadThreshold = kThreshold;
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f");
  std::vector<uint8_t> buffer(4 * kMiB);
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint64_t d = service.open(kCaller, inode, "/f", cases[i].mode, SharingInfo()).descriptor;
    reader(i).setBandwidth(cases[i].bandwidth);
    for (const auto& [offset, size] : cases[i].reads)
      EXPECT_EQ(service.pread(kCaller, d, offset, size, buffer.data()), size);
    EXPECT_EQ(reader(i).readAheads(), cases[i].readAheads) << "case " << i;
    service.release(kCaller, d);
  }
}

// The first read asks for the sequence of the path to be analysed; a read that reaches the end of
// the file starts reading the predicted next one, unless every prepared file is read at once anyway.
TEST_F(DataServiceIoTest, AReadAtTheEndOfTheFileStartsTheNextFileUnlessPrefetchingEagerly) {
  struct Case {
    bool prefetchEagerly;
    uint64_t prefetched;
  };
  const uint32_t inode = createFile("frame0007.dpx");
  createFile("frame0008.dpx");
  auto& prefetched = UsageStats::getInstance().registerCounter("ChunkPrefetch.readers.prefetched");
  std::vector<uint8_t> buffer(100);
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.prefetchEagerly);
    service_.reset();
    DataService::Options o = serviceOptions();
    o.prefetchEagerly = c.prefetchEagerly;
    o.chunkPrefetch.prefetchPatterns = "/frame*.dpx/";
    o.chunkPrefetch.prefetchFiles = 1;
    DataService& service = makeScriptedService(o);
    const uint64_t d = service.open(kCaller, inode, "/frame0007.dpx", 1, SharingInfo()).descriptor;
    ScriptedReader& scripted = reader(readerCount() - 1);
    EXPECT_EQ(service.pread(kCaller, d, 0, 100, buffer.data()), 100u);
    ASSERT_TRUE(ChunkPrefetchServiceTestPeer(DataServiceImplementationTestPeer(service).chunkPrefetchService()).waitForRequestsHandled(1, 10s));
    scripted.setEndOfFile(true);
    const uint64_t before = prefetched.load();
    EXPECT_EQ(service.pread(kCaller, d, 100, 100, buffer.data()), 100u);
    EXPECT_EQ(prefetched.load() - before, c.prefetched);
    EXPECT_EQ(scripted.reads(), 2);
    service.release(kCaller, d);
  }
}

TEST_F(DataServiceIoTest, ReaderFailuresAreRetriedWithPausesFromTheFourth) {
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.readRetryPause = 1234ms;  // a length nothing else sleeps
  manualClock_.setAutoAdvance(true);
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  reader(0).failNext(5);
  std::vector<uint8_t> buffer(100);
  EXPECT_EQ(service.pread(kCaller, d, 0, 100, buffer.data()), 100u);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_EQ(log_->count("[WARNING] Failed to read file /f (attempt " + std::to_string(attempt) +
                          "): chunkserver gone"),
              1u);
  }
  EXPECT_EQ(reader(0).readAheads().size(), 6u);
  const std::vector<std::chrono::nanoseconds> sleeps = manualClock_.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(1234ms)), 2);
  service.release(kCaller, d);
}

// A server that stays down fails every read in the same words: the line is written once per
// interval on the service's clock, the next one with the count held back meanwhile.
TEST_F(DataServiceIoTest, RepeatedRetryWarningsAreWrittenOncePerIntervalWithTheCountHeldBack) {
  const auto [service, d] = openOnTheManualClock();
  const std::string line = "[WARNING] Failed to read file /f (attempt 1): chunkserver gone";
  constexpr uint64_t kReads = 5;
  for (uint64_t i = 0; i < kReads; ++i) readAfterAFailure(*service, d, i);
  EXPECT_EQ(log_->count(line), 1u);
  manualClock_.advance(LogRateLimiter::kDefaultInterval - 1ns);
  readAfterAFailure(*service, d, kReads);
  EXPECT_EQ(log_->countStartingWith(line), 1u);
  manualClock_.advance(1ns);
  readAfterAFailure(*service, d, kReads + 1);
  // The five held back: four reads and the one just before the interval ended.
  EXPECT_EQ(log_->count(line + " (" + std::to_string(kReads) + " identical messages suppressed)"), 1u);
  EXPECT_EQ(log_->countStartingWith(line), 2u);
  service->release(kCaller, d);
}

// A store's refusal names the range, which differs from read to read: the lines count as similar,
// one per interval, or another user's reads of a short object would write one each. Other causes
// name a server or a chunk and stay apart (the test above).
TEST_F(DataServiceIoTest, RetryWarningsThatDifferOnlyInTheirNumbersAreWrittenOncePerInterval) {
  const auto [service, d] = openOnTheManualClock();
  const std::string head = "[WARNING] Failed to read file /f (attempt 1): GetObject(Range=bytes=";
  constexpr uint64_t kReads = 4;
  for (uint64_t i = 0; i < kReads; ++i) readAfterAFailure(*service, d, i, true);
  EXPECT_EQ(log_->countStartingWith(head), 1u);
  EXPECT_EQ(log_->count(head + "0-99) returned 50 bytes"), 1u);
  manualClock_.advance(LogRateLimiter::kDefaultInterval);
  readAfterAFailure(*service, d, kReads, true);
  EXPECT_EQ(log_->count(head + "400-499) returned 50 bytes (" + std::to_string(kReads - 1) +
                        " similar messages suppressed)"),
            1u);
  EXPECT_EQ(log_->countStartingWith(head), 2u);
  service->release(kCaller, d);
}

// Every read past its range check puts the time it took on the service's clock into the reads'
// histogram, whether it succeeds or fails.
TEST_F(DataServiceIoTest, EveryReadPastItsRangeCheckIsTimed) {
  struct Case {
    const char* name;
    uint64_t descriptor;
    uint64_t offset;
    int failures;
    bool measured;
    std::chrono::milliseconds atLeast;  // the time the read takes on the clock
  };
  const std::vector<Case> cases = {
      {"a read served at once", 1, 0, 0, true, 0ms},
      {"a read after five failures and two pauses", 1, 0, 5, true, 2 * 1234ms},
      {"a read of a descriptor that does not exist", 99, 0, 0, true, 0ms},
      {"a read beyond the largest offset", 1, uint64_t{1} << 60, 0, false, 0ms},
  };
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.readRetryPause = 1234ms;
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f");
  ASSERT_EQ(service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor, 1u);
  TimeHistogram& histogram = connections_.histograms.pread;
  auto counts = [&] {
    std::vector<uint64_t> result;
    for (const HistogramBucket& bucket : histogram.histogram().getBuckets()) result.push_back(bucket.count);
    return result;
  };
  std::vector<uint8_t> buffer(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader(0).failNext(c.failures);
    const std::vector<uint64_t> before = counts();
    // Only the retry pauses move the clock, and only while they sleep.
    manualClock_.setAutoAdvance(c.failures != 0);
    try {
      service.pread(kCaller, c.descriptor, c.offset, buffer.size(), buffer.data());
    } catch (const Exception&) {
    } catch (const QarError&) {
    }
    manualClock_.setAutoAdvance(false);
    std::vector<uint64_t> after = counts();
    ASSERT_EQ(after.size(), before.size());
    std::vector<size_t> grown;
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] != before[i]) grown.push_back(i);
    }
    if (!c.measured) {
      EXPECT_TRUE(grown.empty());
      continue;
    }
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_EQ(after[grown[0]] - before[grown[0]], 1u);
    const size_t expected = histogram.histogram().bucketIndex(histogram.durationToHistogramValue(c.atLeast));
    if (c.atLeast == 0ms) {
      EXPECT_EQ(grown[0], expected);
    } else {
      EXPECT_GE(grown[0], expected);
    }
  }
  service.release(kCaller, 1);
}

// Once three reads have fallen into the range just written within one period of the recent writes
// (the clock stands still, so the period never ends), the write cache keeps copies of what is
// written next, and a read of it is served from there without reaching the reader, unless the
// service's recent-writes-cache-size is 0.
TEST_F(DataServiceIoTest, ReadsOfRecentWritesSkipTheReaderWhenTheCacheIsOn) {
  struct Case {
    uint64_t serviceSize;  // recent-writes-cache-size as the service reads it
    bool servedFromWrites;
  };
  for (const Case& c : {Case{1 << 20, true}, Case{0, false}}) {
    SCOPED_TRACE(c.serviceSize);
    service_.reset();
    DataService::Options o = serviceOptions();
    o.clock = &manualClock_;
    o.recentWritesCacheSize = c.serviceSize;
    o.writeCache.recentWritesCacheSize = 1 << 20;
    DataService& service = makeScriptedService(o);
    const uint32_t inode = createFile("f" + std::to_string(c.serviceSize));
    const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
    ScriptedReader& scripted = reader(readerCount() - 1);
    const std::vector<uint8_t> data = pattern(inode, 0, 2000);
    std::vector<uint8_t> buffer(100);
    // The write cache starts to follow the inode's writes at its first read.
    service.pwrite(kCaller, d, 0, 10, data.data());
    EXPECT_EQ(service.pread(kCaller, d, 0, buffer.size(), buffer.data()), buffer.size());
    service.pwrite(kCaller, d, 0, 1000, data.data());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(service.pread(kCaller, d, 0, buffer.size(), buffer.data()), buffer.size());
    service.pwrite(kCaller, d, 1000, 1000, data.data() + 1000);
    EXPECT_EQ(service.pread(kCaller, d, 1000, buffer.size(), buffer.data()), buffer.size());
    EXPECT_EQ(scripted.readAheads().size(), c.servedFromWrites ? 4u : 5u);
    EXPECT_EQ(buffer == std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1100), c.servedFromWrites);
    service.release(kCaller, d);
  }
}

// While a file's writeback keeps failing, reads far from the data it holds read the servers'
// bytes without waiting for it, and ask nothing ahead, where that data could lie; once it is
// stored, read-ahead comes back.
TEST_F(DataServiceIoTest, ReadsAskNothingAheadWhileTheWritebackFailsElsewhere) {
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.writeCache.writebackThreads = 1;
  o.writeCache.writeRetryTimeout = std::chrono::hours(1);
  o.writeCache.writeBuffersInodeSizeSoftLimit = kBlock;  // written back at once
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f", {}, 16);
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  const std::vector<uint8_t> data = pattern(inode, 10 * kMiB, kBlock);
  service.pwrite(kCaller, d, 10 * kMiB, data.size(), data.data());
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Attempt to write file /f failed and will be retried: ", 2));
  std::vector<uint8_t> buffer(kMiB);
  for (uint64_t offset = 0; offset < 3 * kMiB; offset += kMiB) {
    EXPECT_EQ(service.pread(kCaller, d, offset, kMiB, buffer.data()), kMiB);
  }
  EXPECT_EQ(reader(0).readAheads(), std::vector<uint64_t>(3, 0));

  server(0).writes().clearFaults();
  ASSERT_TRUE(endRetryPause(manualClock_, o.writeCache));
  EXPECT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
  EXPECT_EQ(service.pread(kCaller, d, 3 * kMiB, kMiB, buffer.data()), kMiB);
  EXPECT_EQ(reader(0).readAheads().back(), kMiB);
  service.release(kCaller, d);
}

TEST_F(DataServiceIoTest, ReadsThatKeepFailingEndAtTheRequestTimeout) {
  DataService::Options o = serviceOptions();
  o.requestTimeout = 200ms;
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  reader(0).failNext(1'000'000);
  std::vector<uint8_t> buffer(100);
  EXPECT_EQ(errorOf([&] { service.pread(kCaller, d, 7, 100, buffer.data()); }),
            "DataService::pread(1, 7, 100) failed\n  caused by: /f couldn't be read within 200 ms");
  service.release(kCaller, d);
}

// Reads of one descriptor and a truncate queued behind a read that outlives its own time-out (every copy of the
// file dead, its reader stuck in connects) each end at their own deadline, whatever their number, not after
// the holder, while an open of the file does not wait for the read at all; reads of the file that come
// within a moment after, through any descriptor, try again for a short while of their own.
// The queued reads are counted by their deadline (an odd time-out no periodic worker of the service
// shares), as the service's workers come and go on the same clock. Every read runs on a thread that
// uses this stack frame: whatever an assertion cuts short, the clean-up below ends them all before
// the frame and the service go.
TEST_F(DataServiceIoTest, ReadsQueuedBehindAStuckReadFailAtTheirOwnTimeout) {
  constexpr std::chrono::seconds kTimeout{23};
  const std::string timedOut = " failed\n  caused by: /f couldn't be read within 23 s";
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.requestTimeout = kTimeout;
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  // Another program's descriptor of the file, which the kernel lets in after the first one's read.
  const uint64_t other = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  constexpr int kQueued = 10;
  std::vector<uint8_t> held(100);
  std::vector<std::vector<uint8_t>> buffers(kQueued, std::vector<uint8_t>(4096));
  std::future<uint64_t> holder;
  std::future<uint64_t> later;
  std::future<uint64_t> unqueuedOpen;
  std::future<std::string> queuedTruncate;
  std::vector<std::future<std::string>> retries;
  std::vector<std::future<std::string>> queued;
  struct ReleaseEveryRead {
    ScriptedReader& reader;
    ManualClock& clock;
    ~ReleaseEveryRead() {
      reader.holdReads(false);
      clock.advance(24h);
    }
  } const cleanUp{reader(0), manualClock_};
  const auto ready = [](auto& future) {
    return future.wait_for(test_deadline::kPatience) == std::future_status::ready;
  };

  reader(0).holdReads(true);
  holder = std::async(std::launch::async, [&] { return service.pread(kCaller, d, 0, 100, held.data()); });
  ASSERT_TRUE(reader(0).waitUntilReadHeld());
  const Clock::TimePoint deadline = manualClock_.now() + kTimeout;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::async(
        std::launch::async, [&, i] { return errorOf([&] { service.pread(kCaller, d, 0, 100, buffers[i].data()); }); }));
  }
  // A truncate of the file waits for the read; an open takes the inode lock the read no longer holds.
  unqueuedOpen = std::async(std::launch::async,
                            [&] { return service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor; });
  ASSERT_TRUE(ready(unqueuedOpen)) << "an open waited for a read";
  const uint64_t opened = unqueuedOpen.get();
  EXPECT_NE(opened, d);
  EXPECT_NE(opened, other);
  queuedTruncate =
      std::async(std::launch::async, [&] { return errorOf([&] { service.ftruncate(kCaller, other, 0); }); });
  ASSERT_TRUE(manualClock_.waitForBlockedUntil(deadline, kQueued + 1));
  manualClock_.advance(kTimeout);
  for (std::future<std::string>& read : queued) {
    ASSERT_TRUE(ready(read)) << "a queued read outlived its time-out";
    EXPECT_EQ(read.get(), "DataService::pread(1, 0, 100)" + timedOut);
  }
  ASSERT_TRUE(ready(queuedTruncate)) << "a queued truncate outlived its time-out";
  EXPECT_EQ(queuedTruncate.get(), "DataService::ftruncate(2, 0) failed\n  caused by: /f couldn't be truncated within 23 s");
  // The kernel's one-page retry of a failed read-ahead, and the read of the next program the kernel
  // lets in, come right after: each tries again for a short while of its own. The first waits in line
  // behind the stuck read and fails after that while; the second reaches its reader, which answers,
  // and its success gives the next read its whole time-out again.
  const Clock::TimePoint probeDeadline = manualClock_.now() + 200ms;
  retries.push_back(std::async(
      std::launch::async, [&] { return errorOf([&] { service.pread(kCaller, d, 0, 4096, buffers[0].data()); }); }));
  ASSERT_TRUE(manualClock_.waitForBlockedUntil(probeDeadline, 1));
  manualClock_.advance(200ms);
  ASSERT_TRUE(ready(retries.back()));
  EXPECT_EQ(retries.back().get(), "DataService::pread(1, 0, 4096) failed\n  caused by: /f couldn't be read within 200 ms");
  EXPECT_EQ(service.pread(kCaller, other, 0, 100, buffers[0].data()), 100u);
  later = std::async(std::launch::async, [&] { return service.pread(kCaller, d, 0, 100, buffers[1].data()); });
  ASSERT_TRUE(manualClock_.waitForBlockedUntil(manualClock_.now() + kTimeout, 1));
  reader(0).holdReads(false);
  ASSERT_TRUE(ready(holder));
  EXPECT_EQ(holder.get(), 100u);
  ASSERT_TRUE(ready(later));
  EXPECT_EQ(later.get(), 100u);
  EXPECT_EQ(reader(0).readAheads().size(), 2u) << "no queued read reached the reader";
  EXPECT_EQ(reader(1).readAheads().size(), 1u) << "the other descriptor's read did not reach its reader";
  service.release(kCaller, d);
  service.release(kCaller, other);
  service.release(kCaller, opened);
}

TEST_F(DataServiceIoTest, WritesInvalidateWhatReadersHoldAroundThem) {
  DataService& service = makeScriptedService();
  const uint32_t inode = createFile("f", {}, 10);
  const uint64_t reading = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  const uint64_t writing = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 4 * kKiB);
  service.pwrite(kCaller, writing, kMiB, data.size(), data.data());
  service.pwrite(kCaller, writing, 8 * kMiB, data.size(), data.data());
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 2'428'928}, {7'012'352, 9'768'960}};
  EXPECT_EQ(reader(0).invalidated(), expected);
  EXPECT_EQ(reader(1).invalidated(), expected);
  service.release(kCaller, reading);
  service.release(kCaller, writing);
}

// What waits on a reader waits outside the descriptor mutex: the master's notices and opens (and
// the master session's reconnection, which takes that mutex before it answers the reader's other
// users) go on meanwhile.
TEST_F(DataServiceIoTest, ReaderInformationAndInvalidationAreAwaitedOutsideTheDescriptorMutex) {
  struct Case {
    const char* name;
    void (ScriptedReader::*hold)(bool);
    bool (ScriptedReader::*waitUntilHeld)();
    // Runs the call that waits on reader 0 (of descriptor `d`; `w` writes the same file) and checks
    // its result.
    std::function<void(DataService&, uint64_t d, uint64_t w)> call;
  };
  const std::vector<Case> cases = {
      {"describeOpenFiles", &ScriptedReader::holdInfo, &ScriptedReader::waitUntilInfoHeld,
       [](DataService& service, uint64_t d, uint64_t w) {
         const std::vector<DataService::DescriptorInfo> rows = service.describeOpenFiles();
         ASSERT_EQ(rows.size(), 2u);
         EXPECT_EQ(rows[0].descriptor, d);
         EXPECT_EQ(rows[0].path, "/f");
         EXPECT_EQ(rows[0].readerInfo.fileLength, 4242u);
         EXPECT_EQ(rows[1].descriptor, w);
       }},
      {"pwrite", &ScriptedReader::holdInvalidation, &ScriptedReader::waitUntilInvalidationHeld,
       [](DataService& service, uint64_t, uint64_t w) {
         const std::vector<uint8_t> data(100, 0x4D);
         service.pwrite(kCaller, w, 5000, data.size(), data.data());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataService& service = makeScriptedService();
    Notified notified;
    const uint32_t inode = createFile(std::string("f-") + c.name);
    const uint32_t other = createFile(std::string("g-") + c.name);
    const uint64_t d = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
    const uint64_t w = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
    service.registerFileChangeNotifier([&](const std::string& path) { notified.add(path); });
    (reader(0).*c.hold)(true);
    auto waiting = std::async(std::launch::async, [&] { c.call(service, d, w); });
    // Released before any check can end the case: the held call would hold its end up.
    const bool held = (reader(0).*c.waitUntilHeld)();
    const size_t sent = master_->sendToSession(client_->currentSessionId(),
                                               TestbedPacket::make(4551, 0, WireWriter().u32(inode).u64(1)));
    const bool noticed = notified.waitFor(1);
    auto opened = std::async(std::launch::async,
                             [&] { return service.open(kCaller, other, "/g", 1, SharingInfo()).descriptor; });
    const bool openedMeanwhile = opened.wait_for(10s) == std::future_status::ready;
    (reader(0).*c.hold)(false);
    EXPECT_TRUE(held);
    EXPECT_EQ(sent, 1u);
    EXPECT_TRUE(noticed);
    EXPECT_TRUE(openedMeanwhile);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    waiting.get();
    service.release(kCaller, opened.get());
    service.release(kCaller, d);
    service.release(kCaller, w);
    // The next case's service takes the master's notices: this one's handlers go first.
    service_.reset();
    readers_.clear();
  }
}

// A released descriptor's reader may take a while to end; meanwhile the other files are opened and
// read as usual.
TEST_F(DataServiceIoTest, AReleasedReaderEndsWithoutHoldingUpOtherFiles) {
  auto gate = std::make_shared<ReaderSlowToEnd::Gate>();
  DataService::Options o = serviceOptions();
  o.readerFactory = [this, gate](const std::string& path, uint32_t inode, uint8_t mode, bool) {
    return std::make_shared<ReaderSlowToEnd>(*client_, path, inode, mode, gate);
  };
  DataService& service = makeService(o);
  const OpenedFile ending = openNewFile(service, "ending");
  const OpenedFile read = openNewFile(service, "read");
  const uint32_t opened = createFile("opened");
  auto released = std::async(std::launch::async, [&] { service.release(kCaller, ending.descriptor); });
  const bool endingHeld = gate->waitUntilEnding();
  auto others = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buffer(100);
    const uint64_t bytes = service.pread(kCaller, read.descriptor, 0, buffer.size(), buffer.data());
    const uint64_t descriptor = service.open(kCaller, opened, "/opened", 1, SharingInfo()).descriptor;
    return std::make_tuple(bytes, buffer[99], descriptor);
  });
  const bool servedMeanwhile = others.wait_for(10s) == std::future_status::ready;
  gate->release();
  EXPECT_TRUE(endingHeld);
  EXPECT_TRUE(servedMeanwhile);
  ASSERT_TRUE(test_deadline::isReadyInTime(released));
  released.get();
  ASSERT_TRUE(test_deadline::isReadyInTime(others));
  const auto [bytes, last, openedDescriptor] = others.get();
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(last, 0x5A);
  EXPECT_EQ(DataServiceImplementationTestPeer(service).isInodeOpen(ending.inode), false);
  service.release(kCaller, read.descriptor);
  service.release(kCaller, openedDescriptor);
}

// Reads hold their inode's lock, so a busy client always has one held: the open-inodes report is
// skipped then, but never more than three periods in a row.
TEST_F(DataServiceIoTest, BusyReadersDelayTheOpenInodesReportByAtMostThreePeriods) {
  DataService& service = makeScriptedService();
  DataService::Implementation& impl = DataServiceImplementationTestPeer::implementation(service);
  std::vector<uint64_t> descriptors;
  for (int i = 0; i < 4; ++i) {
    const uint32_t inode = createFile("f" + std::to_string(i));
    descriptors.push_back(service.open(kCaller, inode, "/f" + std::to_string(i), 1, SharingInfo()).descriptor);
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::promise<void> hundredReads;
  std::future<void> hundredRead = hundredReads.get_future();
  std::vector<std::thread> readers;
  for (uint64_t d : descriptors) {
    readers.emplace_back([&, d] {
      std::vector<uint8_t> buffer(4096);
      for (uint64_t offset = 0; !stop; offset += buffer.size()) {
        service.pread(kCaller, d, offset, buffer.size(), buffer.data());
        if (++reads == 100) hundredReads.set_value();
      }
    });
  }
  ASSERT_TRUE(test_deadline::isReadyInTime(hundredRead));
  size_t reports = 0;
  size_t skippedInARow = 0;
  size_t longestSkipRun = 0;
  for (int period = 0; period < 200; ++period) {
    if (impl.periodicReservedInodesPacket(kFirstVersionWithWindowsSharing).bytes().empty()) {
      longestSkipRun = std::max(longestSkipRun, ++skippedInARow);
    } else {
      ++reports;
      skippedInARow = 0;
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_LE(longestSkipRun, DataService::Implementation::kMaxReportSkipsInARow);
  EXPECT_GE(reports, 200u / (DataService::Implementation::kMaxReportSkipsInARow + 1));
  for (uint64_t d : descriptors) service.release(kCaller, d);
}

TEST_F(DataServiceIoTest, OpenReplyChoosesCachingReaderAndGroup) {
  struct Case {
    uint16_t mode;
    uint64_t flags;
    std::string label;
    bool keepCache;
    uint8_t readerKind;
  };
  const std::vector<Case> cases = {
      {0x4000 | 0644, testbed::NodeAttributes::kInObjectStorage, "fast", true, FileReaderInfo::kObjectStoreReader},
      {0644, 0, "slow", false, FileReaderInfo::kChunkserverReader},
  };
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  for (const Case& c : cases) {
    testbed::NodeAttributes attributes;
    attributes.mode = c.mode;
    attributes.length = 5;
    attributes.flags = c.flags;
    WireWriter fields;
    testbed::MetadataHandlers::writeAttributes(fields, attributes, true);
    fields.string(c.label);
    answerWith(4430, newStyleReply(4431, 2, fields));
    const DataService::OpenResult opened = service.open(kCaller, inode, "/f", 1, SharingInfo());
    EXPECT_EQ(opened.keepCache, c.keepCache) << c.label;
    const std::vector<DataService::DescriptorInfo> rows = service.describeOpenFiles();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].storageNodeGroup, c.label);
    EXPECT_EQ(rows[0].readerInfo.kind, c.readerKind) << c.label;
    service.release(kCaller, opened.descriptor);
  }
}

TEST_F(DataServiceIoTest, OpenRetriesAtOnceThenPausesBeforeTheThirdAttempt) {
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.masterRetryPause = 1234ms;  // a length nothing else sleeps
  manualClock_.setAutoAdvance(true);
  DataService& service = makeScriptedService(o);
  const uint32_t inode = createFile("f");
  testbed::NodeAttributes attributes;
  attributes.mode = 0644;
  WireWriter fields;
  testbed::MetadataHandlers::writeAttributes(fields, attributes, true);
  fields.string("_");
  auto served = std::make_shared<std::atomic<int>>(0);
  master_->operations().set(4430, [served, success = newStyleReply(4431, 2, fields)](
                                      const testbed::OperationRequest& request) {
    TestbedPacket reply = served->fetch_add(1) < 2 ? newStyleReply(4431, 0, WireWriter().u8(49)) : success;
    reply.setMessageId(request.messageId);
    return std::vector<TestbedPacket>{reply};
  });
  const uint64_t d = service.open(kCaller, inode, "/p q", 1, SharingInfo()).descriptor;
  EXPECT_EQ(d, 1u);
  EXPECT_EQ(count(4430), 3u);
  EXPECT_EQ(log_->count("[WARNING] Failed to open /p q, will retry (attempt 1): Operation temporarily not possible"), 1u);
  EXPECT_EQ(log_->count("[WARNING] Failed to open /p q, will retry (attempt 2): Operation temporarily not possible"), 1u);
  const std::vector<std::chrono::nanoseconds> sleeps = manualClock_.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(1234ms)), 1);
  service.release(kCaller, d);
}

TEST_F(DataServiceIoTest, ReadsOfALimitedGroupWaitForTheirGrant) {
  DataService::Options o = serviceOptions();
  o.requestTimeout = 300ms;
  DataService& service = makeScriptedService(o);
  std::shared_ptr<testbed::QosHandlers> qos = testbed::installQosHandlers(master_->operations());
  ASSERT_EQ(master_->sendToSession(client_->currentSessionId(), testbed::QosHandlers::configPacket(0, {"fast"})), 1u);
  ASSERT_TRUE(QosServiceTestPeer(DataServiceImplementationTestPeer(service).qosService()).waitForConfiguration([&] { return service.getQosSpecialFile()->getDataStringWithCache().find("fast") != std::string::npos; }, test_deadline::kPatience));
  const uint32_t inode = createFile("f");
  std::vector<uint8_t> buffer(5000);

  openRepliesCarry("slow");
  const uint64_t slow = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  EXPECT_EQ(service.pread(kCaller, slow, 0, 3000, buffer.data()), 3000u);
  EXPECT_EQ(count(1529), 0u) << "an unlimited group asks for nothing";

  openRepliesCarry("fast");
  const uint64_t fast = service.open(kCaller, inode, "/f", 1, SharingInfo()).descriptor;
  EXPECT_EQ(service.pread(kCaller, fast, 0, 4000, buffer.data()), 4000u);
  ASSERT_EQ(qos->requests().size(), 1u);
  EXPECT_EQ(qos->requests()[0].group, "fast");
  EXPECT_EQ(qos->requests()[0].amount, 4000u);

  qos->grantFixed("fast", testbed::QosGrant{0, 0, 1'000'000, 1'000'000, 10'000});
  const std::string error = errorOf([&] { service.pread(kCaller, fast, 4000, 4900, buffer.data()); });
  EXPECT_EQ(error.rfind("DataService::pread(2, 4000, 4900) failed\n  caused by: failed while waiting for IO "
                        "assignment for reading file /f\n  caused by: ",
                        0),
            0u)
      << error;
  EXPECT_EQ(reader(1).readAheads().size(), 1u) << "the refused read never reached the reader";
  service.release(kCaller, slow);
  service.release(kCaller, fast);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
