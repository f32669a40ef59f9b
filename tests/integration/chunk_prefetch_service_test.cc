// The next-file prefetch service against a test master and test chunkservers (and moto for the
// object-store files): which paths it looks up and prepares, how the prepared readers are handed out,
// dropped and prefetched, and that a slow write-back flush never holds up an open.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data/chunk_prefetch_service.h"
#include "integration/chunk_prefetch_service_test_peer.h"
#include "integration/file_reader_fixture.h"
#include "integration/object_store_test_util.h"
#include "objectstore/object_storage_access.h"
#include "testbed/master/metadata_handlers.h"
#include "write/write_cache.h"
#include "write/write_resources_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace {

using namespace std::chrono_literals;
using file_reader_test::counter;
using master_client_test::kCaller;
using file_reader_test::FileReaderFixture;
using file_reader_test::kChunkSize;
using file_reader_test::Layout;

constexpr std::chrono::milliseconds kRealLimit{30000};
constexpr uint64_t kFileLength = 3000;

// Counts every flush request; while closed, holds each caller until opened (or the real-time limit);
// while failing, throws at once.
class RecordingFlusher : public FlushBeforeReading {
 public:
  using Call = std::tuple<uint32_t, uint64_t, uint64_t>;

  void flushIfNeededBeforeReading(uint32_t inode, uint64_t offset, uint64_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.emplace_back(inode, offset, size);
    if (failing_) throw Exception("write-back failed");
    ++blocked_;
    changed_.notify_all();
    changed_.wait_for(lock, kRealLimit, [this] { return open_; });
    --blocked_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void fail(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  bool waitForBlocked(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kRealLimit, [&] { return blocked_ >= count; });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool failing_ = false;
  int blocked_ = 0;
  std::vector<Call> calls_;
};

// The service's counters at one moment.
struct Counts {
  uint64_t total, failed, created, prefetched, used, dropped;
  static Counts now() {
    return {counter("ChunkPrefetch.requests.total"), counter("ChunkPrefetch.requests.failed"),
            counter("ChunkPrefetch.readers.created"), counter("ChunkPrefetch.readers.prefetched"),
            counter("ChunkPrefetch.readers.used"), counter("ChunkPrefetch.readers.dropped")};
  }
  Counts since(const Counts& before) const {
    return {total - before.total, failed - before.failed, created - before.created,
            prefetched - before.prefetched, used - before.used, dropped - before.dropped};
  }
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{total " << c.total << ", failed " << c.failed << ", created " << c.created << ", prefetched "
             << c.prefetched << ", used " << c.used << ", dropped " << c.dropped << "}";
}

class ChunkPrefetchServiceTest : public FileReaderFixture {
 protected:
  void SetUp() override {
    FileReaderFixture::SetUp();
    startWorld(1);
    ObjectStorageAccess::Options accessOptions;
    accessOptions.clock = &accessClock_;
    access_ = std::make_unique<ObjectStorageAccess>(*master_, accessOptions);
    for (int n = 7; n <= 15; ++n) file("frame00" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".dpx");
    file("clip10.mov");
  }

  void TearDown() override {
    prefetch_.reset();
    access_.reset();
    FileReaderFixture::TearDown();
  }

  uint32_t file(const std::string& name) { return inodes_["/" + name] = createFile(name, kFileLength, Layout::kStandard); }

  ChunkPrefetchService::Options options(const std::string& patterns, uint32_t files, bool eagerly) const {
    ChunkPrefetchService::Options options = chunkPrefetchServiceOptions(configuration());
    options.prefetchPatterns = patterns;
    options.prefetchFiles = files;
    options.prefetchEagerly = eagerly;
    options.prefetchMaxRequestSize = 1 << 20;
    options.csConnectTimeout = 200ms;
    return options;
  }

  void makeService(const std::string& patterns, uint32_t files, bool eagerly = false,
                   const std::function<void(ChunkPrefetchService::Options&)>& tune = {}) {
    prefetch_.reset();
    ChunkPrefetchService::Options o = options(patterns, files, eagerly);
    if (tune) tune(o);
    prefetch_ = std::make_unique<ChunkPrefetchService>(*master_, *access_, flusher_, *service_, readResources_.get(),
                                                       *s3Clients_, o, clock_);
    handled_ = 0;
  }

  // Queues the paths and waits until the worker has analysed them.
  void analyze(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      prefetch_->requestAnalysis(path);
      ASSERT_TRUE(ChunkPrefetchServiceTestPeer(*prefetch_).waitForRequestsHandled(++handled_, kRealLimit)) << path;
    }
  }

  // retrieveReader on another thread, bounded in real time: a call that should return at once
  // fails the test instead of hanging it.
  std::future<std::shared_ptr<FileReader>> retrieveAsync(const std::string& path, std::chrono::microseconds wait,
                                                         std::optional<uint32_t> inode = std::nullopt) {
    const uint32_t asked = inode ? *inode : inodes_.at(path);
    return std::async(std::launch::async, [this, asked, path, wait] {
      return prefetch_->retrieveReader(asked, path, openedAttributes(asked), wait);
    });
  }
  // What the data service's open has from the master when it asks for the prepared reader; nothing
  // for an inode the master does not have (the reader is then of another inode anyway).
  QarFileAttributes openedAttributes(uint32_t inode) {
    try {
      return master_->open(kCaller, inode, 0x01);
    } catch (...) {
      return QarFileAttributes();
    }
  }
  std::shared_ptr<FileReader> retrieve(const std::string& path, std::optional<uint32_t> inode = std::nullopt) {
    auto future = retrieveAsync(path, 100ms, inode);
    if (future.wait_for(kRealLimit) != std::future_status::ready) {
      ADD_FAILURE() << "retrieveReader(" << path << ") did not return";
      clock_.advance(1s);
    }
    return future.get();
  }

  size_t lookups() const { return world_->master()->log().count(testbed::op::kLookupPath); }
  // The paths of every lookup the master has answered so far, in order.
  std::vector<std::string> lookedUpPaths() const {
    std::vector<std::string> paths;
    for (const testbed::LoggedPacket& logged : world_->master()->log().ofType(testbed::op::kLookupPath)) {
      const TestbedPacket& packet = logged.packet;
      testbed::WireReader fields(packet.data.data() + packet.fieldOffset() + 4,
                                 packet.data.size() - packet.fieldOffset() - 4);
      fields.u32();  // the inode the path starts from
      paths.push_back(fields.string());
    }
    return paths;
  }

  // Moves the clock by `step`, then has the worker run (woken by a request that predicts nothing)
  // and sweep its maps at that time.
  void sweepAfter(std::chrono::nanoseconds step) {
    clock_.advance(step);
    analyze({"/unrelated"});
  }

  ManualClock clock_;
  ManualClock accessClock_;
  RecordingFlusher flusher_;
  std::unique_ptr<ObjectStorageAccess> access_;
  // The S3 clients of the test client's readers; a test may put others in before making the service.
  ManualClock s3RetryClock_;
  std::unique_ptr<LazyAwsSdkClientFactory> s3Clients_ = std::make_unique<LazyAwsSdkClientFactory>();
  std::unique_ptr<ChunkPrefetchService> prefetch_;
  std::map<std::string, uint32_t> inodes_;
  uint64_t handled_ = 0;
};

std::vector<std::string> frames(int first, int last) {
  std::vector<std::string> paths;
  for (int n = first; n <= last; ++n) paths.push_back("/frame00" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".dpx");
  return paths;
}

TEST_F(ChunkPrefetchServiceTest, AnalysisCases) {
  const std::vector<std::string> allPaths = [] {
    std::vector<std::string> paths = frames(7, 15);
    paths.push_back("/clip10.mov");
    return paths;
  }();
  const struct {
    std::string name;
    std::string patterns;
    uint32_t files;
    std::vector<std::string> disabled;
    std::vector<std::string> requests;
    std::vector<std::string> ready;
    std::vector<std::string> lookedUp;  // in this order
    Counts counts;                      // total, failed, created; nothing else moves
  } cases[] = {
      {"no files to prefetch analyses nothing", "/frame*.dpx/", 0, {}, {"/frame0007.dpx"}, {}, {}, {0, 0, 0, 0, 0, 0}},
      {"the default patterns predict nothing", "//", 7, {}, {"/frame0007.dpx"}, {}, {}, {1, 1, 0, 0, 0, 0}},
      // frame0009's readings disagree: frame000a and frame000A are looked up in vain, then decimal.
      {"seven frames follow, past a disagreement", "/frame*.dpx/", 7, {}, {"/frame0007.dpx"}, frames(8, 14), {"/frame0008.dpx", "/frame0009.dpx", "/frame000a.dpx", "/frame000A.dpx", "/frame0010.dpx", "/frame0011.dpx", "/frame0012.dpx", "/frame0013.dpx", "/frame0014.dpx"}, {1, 0, 7, 0, 0, 0}},
      {"a disabled path is stepped over without a lookup", "/frame*.dpx/", 7, {"/frame0009.dpx"}, {"/frame0007.dpx"}, {"/frame0008.dpx", "/frame0010.dpx", "/frame0011.dpx", "/frame0012.dpx", "/frame0013.dpx", "/frame0014.dpx"}, {"/frame0008.dpx", "/frame000a.dpx", "/frame000A.dpx", "/frame0010.dpx", "/frame0011.dpx", "/frame0012.dpx", "/frame0013.dpx", "/frame0014.dpx"}, {1, 0, 6, 0, 0, 0}},
      // clipa and clipA do not exist, clip10 does: decimal is remembered, so clip29 asks only for
      // clip30 (not clip2a and clip2A first), which fails.
      {"the mode that resolved a disagreement is used next time", "/clip*.mov/", 1, {}, {"/clip9.mov", "/clip29.mov"}, {"/clip10.mov"}, {"/clipa.mov", "/clipA.mov", "/clip10.mov", "/clip30.mov"}, {2, 1, 1, 0, 0, 0}},
      {"a missing next file fails once and is not asked again", "/frame*.dpx/", 7, {}, {"/frame0020.dpx", "/frame0020.dpx"}, {}, {"/frame0021.dpx"}, {2, 2, 0, 0, 0, 0}},
      {"a path without a number fails", "/frame*.dpx/", 7, {}, {"/frame.dpx"}, {}, {}, {1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeService(c.patterns, c.files);
    for (const std::string& path : c.disabled) prefetch_->disablePrefetch(path);
    const Counts before = Counts::now();
    const size_t lookupsBefore = lookups();
    analyze(c.requests);
    const std::vector<std::string> lookedUp = lookedUpPaths();
    EXPECT_EQ(std::vector<std::string>(lookedUp.begin() + static_cast<std::ptrdiff_t>(lookupsBefore), lookedUp.end()),
              c.lookedUp);
    EXPECT_EQ(Counts::now().since(before), c.counts);
    for (const std::string& path : allPaths) {
      const bool expected = std::find(c.ready.begin(), c.ready.end(), path) != c.ready.end();
      std::shared_ptr<FileReader> reader = retrieve(path);
      EXPECT_EQ(reader != nullptr, expected) << path;
      if (reader) {
        EXPECT_EQ(reader->inode(), inodes_.at(path));
        EXPECT_EQ(reader->path(), path);
        EXPECT_EQ(reader->getInfo().kind, FileReaderInfo::kChunkserverReader);
      }
    }
    EXPECT_EQ(Counts::now().since(before).used, c.ready.size());
    EXPECT_TRUE(flusher_.calls().empty());
  }
}

TEST_F(ChunkPrefetchServiceTest, PreparedReaderReadsTheFileAndIsHandedOutOnce) {
  makeService("/frame*.dpx/", 1);
  analyze({"/frame0007.dpx"});
  std::shared_ptr<FileReader> reader = retrieve("/frame0008.dpx");
  ASSERT_NE(reader, nullptr);
  const Read got = read(*reader, 0, kFileLength, 0);
  EXPECT_EQ(got.bytes.size(), kFileLength);
  EXPECT_TRUE(got.bytes == contents(inodes_.at("/frame0008.dpx")));
  EXPECT_EQ(retrieve("/frame0008.dpx"), nullptr);  // taken
}

// A reader is handed out only while the file's data is what it was prepared for: a write of the
// first chunk since (a new chunk version, the times kept as a write within the same second keeps
// them), a length or a modification time that changed drops it, and the open makes a reader of its
// own.
TEST_F(ChunkPrefetchServiceTest, AReaderOfAFileChangedSinceItWasPreparedIsDropped) {
  struct Case {
    const char* name;
    std::function<void(testbed::TestNamespace&, uint32_t inode)> change;
    bool used;
  };
  const Case cases[] = {
      {"unchanged", [](testbed::TestNamespace&, uint32_t) {}, true},
      {"the first chunk written, the times kept",
       [](testbed::TestNamespace& files, uint32_t inode) {
         uint64_t length = 0;
         testbed::NodeChunk chunk;
         ASSERT_EQ(files.writeChunk(inode, 0, 0, length, chunk), testbed::ns_status::kOk);
         ASSERT_EQ(files.writeChunkEnd(chunk.chunkId, inode, chunk.lockId, length, /*keepMtime=*/true),
                   testbed::ns_status::kOk);
       },
       false},
      {"the length changed",
       [](testbed::TestNamespace& files, uint32_t inode) {
         ASSERT_EQ(files.setLength(inode, kFileLength - 1000), testbed::ns_status::kOk);
       },
       false},
      {"the modification time changed",
       [](testbed::TestNamespace& files, uint32_t inode) {
         ASSERT_EQ(files.setattr(inode, /*mtime=*/0x20, 0, 0, 0, 0, 1234567), testbed::ns_status::kOk);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeService("/frame*.dpx/", 1);
    analyze({"/frame0007.dpx"});
    const uint32_t inode = inodes_.at("/frame0008.dpx");
    c.change(world_->files(), inode);
    const Counts before = Counts::now();
    std::shared_ptr<FileReader> reader = retrieve("/frame0008.dpx");
    EXPECT_EQ(reader != nullptr, c.used);
    EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 0, 0, c.used ? 1u : 0u, c.used ? 0u : 1u}));
    EXPECT_EQ(retrieve("/frame0008.dpx"), nullptr);  // taken either way
  }
}

// The same holds for every chunk the reader may have read ahead, not only the first: a write of the
// second chunk within the same second keeps the length and the times, and only the chunk's version
// tells. A chunk past what is prefetched is read after the open with the master's fresh answer, so
// a write there keeps the reader.
TEST_F(ChunkPrefetchServiceTest, AWriteOfALaterChunkDropsTheReaderOnlyWhenThePrefetchCoversIt) {
  struct Case {
    uint64_t prefetchMaxRequestSize;
    const char* first;
    const char* next;
    bool used;
  };
  const Case cases[] = {{2 * kChunkSize, "long0001.dat", "long0002.dat", false},
                        {kChunkSize, "long0011.dat", "long0012.dat", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefetchMaxRequestSize);
    for (const char* name : {c.first, c.next}) {
      inodes_["/" + std::string(name)] = createFile(name, kChunkSize + kFileLength, Layout::kStandard);
    }
    makeService("/long*.dat/", 1, false,
                [&](ChunkPrefetchService::Options& o) { o.prefetchMaxRequestSize = c.prefetchMaxRequestSize; });
    analyze({"/" + std::string(c.first)});
    const uint32_t inode = inodes_.at("/" + std::string(c.next));
    uint64_t length = 0;
    testbed::NodeChunk chunk;
    ASSERT_EQ(world_->files().writeChunk(inode, 1, 0, length, chunk), testbed::ns_status::kOk);
    ASSERT_EQ(world_->files().writeChunkEnd(chunk.chunkId, inode, chunk.lockId, length, /*keepMtime=*/true),
              testbed::ns_status::kOk);
    const Counts before = Counts::now();
    EXPECT_EQ(retrieve("/" + std::string(c.next)) != nullptr, c.used);
    EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 0, 0, c.used ? 1u : 0u, c.used ? 0u : 1u}));
  }
}

TEST_F(ChunkPrefetchServiceTest, ReadyReaderOfAnotherInodeIsDropped) {
  makeService("/frame*.dpx/", 1);
  analyze({"/frame0007.dpx"});
  const Counts before = Counts::now();
  EXPECT_EQ(retrieve("/frame0008.dpx", inodes_.at("/frame0008.dpx") + 1000), nullptr);
  EXPECT_EQ(retrieve("/frame0008.dpx"), nullptr);  // the entry went with it
  EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 0, 0, 0, 1}));
}

TEST_F(ChunkPrefetchServiceTest, UnusedReadersAreDroppedByTheSweepAfterTheirLifetime) {
  makeService("/frame*.dpx/", 3);
  analyze({"/frame0007.dpx"});
  const Counts before = Counts::now();
  sweepAfter(999ms);
  EXPECT_EQ(Counts::now().since(before).dropped, 0u);
  sweepAfter(1ms);
  EXPECT_EQ(Counts::now().since(before).dropped, 3u);
  EXPECT_EQ(retrieve("/frame0008.dpx"), nullptr);
}

TEST_F(ChunkPrefetchServiceTest, RetrieveWaitsForAPendingReaderUntilReadyOrItsDeadline) {
  // Eager preparation holds each reader in the flush, so its entry stays pending meanwhile.
  for (const bool becomesReady : {true, false}) {
    SCOPED_TRACE(becomesReady ? "ready in time" : "deadline first");
    makeService("/frame*.dpx/", 1, true);
    flusher_.close();
    prefetch_->requestAnalysis("/frame0007.dpx");
    ASSERT_TRUE(flusher_.waitForBlocked(1));
    auto waiting = retrieveAsync("/frame0008.dpx", 100ms);
    ASSERT_TRUE(clock_.waitForBlocked(1));  // the waiter (the worker waits in the flush)
    if (becomesReady) {
      flusher_.open();
    } else {
      clock_.advance(100ms);
    }
    ASSERT_EQ(waiting.wait_for(kRealLimit), std::future_status::ready);
    std::shared_ptr<FileReader> reader = waiting.get();
    EXPECT_EQ(reader != nullptr, becomesReady);
    flusher_.open();
    ASSERT_TRUE(ChunkPrefetchServiceTestPeer(*prefetch_).waitForRequestsHandled(1, kRealLimit));
  }
}

TEST_F(ChunkPrefetchServiceTest, EagerModeFlushesAndPrefetchesTheBeginningOfEveryPreparedFile) {
  makeService("/frame*.dpx/", 3, true);
  const Counts before = Counts::now();
  analyze({"/frame0007.dpx"});
  const uint64_t flushed = (1 << 20) + 0x150000;
  EXPECT_EQ(flusher_.calls(), (std::vector<RecordingFlusher::Call>{{inodes_.at("/frame0008.dpx"), 0, flushed},
                                                                   {inodes_.at("/frame0009.dpx"), 0, flushed},
                                                                   {inodes_.at("/frame0010.dpx"), 0, flushed}}));
  EXPECT_EQ(Counts::now().since(before), (Counts{1, 0, 3, 3, 0, 0}));
  EXPECT_NE(retrieve("/frame0009.dpx"), nullptr);
}

// What the data service passes in: the write cache itself, whose buffered writes an eager
// preparation sends to the chunkservers before it asks for the data.
TEST_F(ChunkPrefetchServiceTest, EagerPreparationFlushesTheWriteCache) {
  write_test::TestWriteResources writeResources;
  WriteCache cache(*master_, WriteCache::Options{}, writeResources.get(), realClock());
  const uint32_t inode = inodes_.at("/frame0008.dpx");
  InodeWriteState* state = cache.createHandle(inode, "/frame0008.dpx");
  const std::vector<uint8_t> written(1000, 0x5A);
  cache.write(state, 0, written.size(), written.data(), Timeout(5s));
  ASSERT_TRUE(cache.hasDataForInode(inode));
  const uint64_t forced = counter(WriteCache::kFlushesForcedByReadCounter);
  prefetch_ = std::make_unique<ChunkPrefetchService>(*master_, *access_, cache, *service_, readResources_.get(),
                                                     *s3Clients_, options("/frame*.dpx/", 1, true), clock_);
  analyze({"/frame0007.dpx"});
  EXPECT_EQ(counter(WriteCache::kFlushesForcedByReadCounter) - forced, 1u);
  const Read stored = read(*makeReader(inode), 0, written.size(), 0);
  EXPECT_TRUE(stored.bytes == written);
  prefetch_.reset();
  cache.releaseHandle(state);
  cache.shutdown();
}

TEST_F(ChunkPrefetchServiceTest, PrefetchDataForNextFileStartsOnlyForAnAnalysedPath) {
  makeService("/frame*.dpx/", 2);
  analyze({"/frame0007.dpx"});
  Counts before = Counts::now();
  prefetch_->prefetchDataForNextFile("/frame0011.dpx");  // never analysed
  prefetch_->prefetchDataForNextFile("/frame0008.dpx");  // predicted, not analysed itself
  EXPECT_TRUE(flusher_.calls().empty());
  EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 0, 0, 0, 0}));

  prefetch_->prefetchDataForNextFile("/frame0007.dpx");
  EXPECT_EQ(flusher_.calls(),
            (std::vector<RecordingFlusher::Call>{{inodes_.at("/frame0008.dpx"), 0, (1 << 20) + 0x150000}}));
  EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 0, 1, 0, 0}));
  // The reader stays for the open; once taken, the call still counts but flushes nothing.
  ASSERT_NE(retrieve("/frame0008.dpx"), nullptr);
  before = Counts::now();
  prefetch_->prefetchDataForNextFile("/frame0007.dpx");
  EXPECT_EQ(flusher_.calls().size(), 1u);
  EXPECT_EQ(Counts::now().since(before).prefetched, 1u);
}

TEST_F(ChunkPrefetchServiceTest, APrefetchWhoseFlushFailsCountsNothingAndKeepsTheReader) {
  makeService("/frame*.dpx/", 1);
  analyze({"/frame0007.dpx"});
  flusher_.fail(true);
  const Counts before = Counts::now();
  prefetch_->prefetchDataForNextFile("/frame0007.dpx");
  EXPECT_EQ(flusher_.calls().size(), 1u);
  EXPECT_EQ(Counts::now().since(before), (Counts{0, 0, 0, 0, 0, 0}));
  EXPECT_NE(retrieve("/frame0008.dpx"), nullptr);
}

TEST_F(ChunkPrefetchServiceTest, AFlushWaitingForWriteBackDoesNotHoldUpOpens) {
  makeService("/frame*.dpx/", 3);
  analyze({"/frame0007.dpx"});
  flusher_.close();
  auto prefetching = std::async(std::launch::async, [this] { prefetch_->prefetchDataForNextFile("/frame0007.dpx"); });
  ASSERT_TRUE(flusher_.waitForBlocked(1));
  // The clock stands still: a call waiting for the service lock would never return by itself.
  std::shared_ptr<FileReader> reader = retrieve("/frame0009.dpx");
  EXPECT_NE(reader, nullptr);
  prefetch_->disablePrefetch("/frame0015.dpx");
  prefetch_->requestAnalysis("/frame0012.dpx");
  EXPECT_TRUE(ChunkPrefetchServiceTestPeer(*prefetch_).waitForRequestsHandled(2, kRealLimit));
  flusher_.open();
  ASSERT_EQ(prefetching.wait_for(kRealLimit), std::future_status::ready);
}

// Chunkserver and object-store files in one sequence: each gets its own kind of reader, and both
// read their file's bytes.
TEST_F(ChunkPrefetchServiceTest, MixedSequenceGetsTheRightReaderKinds) {
  QAR_REQUIRE_MOTO(moto);
  const std::string bucket = "prefetch-bucket";
  moto.createBucket(bucket);
  // Attribute packs in the form that carries the object-storage flag.
  auto metadata = testbed::installMetadataHandlers(*world_->master(), world_->sharedFiles());
  testbed::MetadataReplyForms forms = metadata->forms();
  forms.attributeFlags = true;
  metadata->setForms(forms);
  auto objects = testbed::installObjectStorageHandlers(*world_->master());
  testbed::LinkAccessRecord record;
  record.bucket = bucket;
  objects->setLink("link-prefetch", record);
  s3RetryClock_.setAutoAdvance(true);
  prefetch_.reset();
  s3Clients_ = object_store_test::lazyFactoryFor(moto.port(), true, s3RetryClock_);

  std::map<std::string, std::string> s3Bytes;
  for (int n = 1; n <= 4; ++n) {
    const std::string name = "mix0" + std::to_string(n) + ".dat";
    const uint32_t inode = file(name);
    if (n % 2 == 0) {
      testbed::NodeObjectLink link;
      ASSERT_EQ(world_->files().createObjectLink(inode, 0, {}, link), testbed::ns_status::kOk);
      ASSERT_EQ(world_->files().makeStub(inode), testbed::ns_status::kOk);
      const std::string key = "mix/" + name;
      s3Bytes["/" + name] = object_store_test::patternBytes(kFileLength, inode);
      moto.putObject(bucket, key, s3Bytes["/" + name]);
      objects->setObject(inode, {kFileLength, key, "link-prefetch"});
    }
  }
  makeService("/mix*.dat/", 3, false);
  analyze({"/mix01.dat"});
  for (const std::string path : {"/mix02.dat", "/mix03.dat", "/mix04.dat"}) {
    SCOPED_TRACE(path);
    std::shared_ptr<FileReader> reader = retrieve(path);
    ASSERT_NE(reader, nullptr);
    const bool s3 = s3Bytes.count(path) != 0;
    EXPECT_EQ(reader->getInfo().kind, s3 ? FileReaderInfo::kObjectStoreReader : FileReaderInfo::kChunkserverReader);
    const Read got = read(*reader, 0, kFileLength, 0);
    if (s3) {
      EXPECT_TRUE(std::string(got.bytes.begin(), got.bytes.end()) == s3Bytes.at(path));
    } else {
      EXPECT_TRUE(got.bytes == contents(inodes_.at(path)));
    }
  }
}

}  // namespace
}  // namespace qar
