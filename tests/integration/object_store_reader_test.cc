// The object-store file reader against moto, with the fault shim in between and a test master that
// knows the files' objects and links.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "integration/object_store_test_util.h"
#include "objectstore/aws_logging.h"
#include "objectstore/file_reader_s3.h"
#include "objectstore/object_storage_access.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/manual_clock.h"
#include "qar_common/core/scoped_logger.h"
#include "qar_common/core/usage_stats.h"

namespace qar {

namespace {

using namespace std::chrono_literals;
using namespace object_store_test;
using master_client_test::MasterClientFixture;

constexpr char kBucket[] = "reader-bucket";
constexpr char kLink[] = "link-1";
constexpr uint64_t kLength = 10000;
// Small request sizes keep the objects small: read-ahead at least 2,000 bytes, at most 8,000.
constexpr uint64_t kMinRequest = 1000;
constexpr uint64_t kMinS3Request = 2000;
constexpr uint64_t kMaxRequest = 8000;

uint64_t counter(const std::string& name) {
  return UsageStats::getInstance().registerCounter(name).load();
}

class FileReaderS3Test : public MasterClientFixture {
 protected:
  void SetUp() override {
    MasterClientFixture::SetUp();
    // Installed before any thread of the test starts and removed after the last one stopped.
    auto capturing = std::make_unique<CapturingLogger>(LogSeverity::kDebug);
    log_ = capturing.get();
    logger_ = std::make_unique<ScopedLogger>(std::move(capturing));
    std::optional<MotoS3> found = MotoS3::fromEnvironment();
    if (!found) {
      if (runningUnderCi()) FAIL() << MotoS3::missingText();
      GTEST_SKIP() << MotoS3::missingText();
    }
    moto_ = *found;
    moto_->createBucket(kBucket);
    shim_ = std::make_unique<S3FaultShim>(moto_->port());
    start();
    objects_ = installObjectStorageHandlers(*master_);
    const auto wallBase = std::chrono::system_clock::now();
    const auto clockBase = clock_.now();
    wallClock_ = [this, wallBase, clockBase] {
      return wallBase + std::chrono::duration_cast<std::chrono::system_clock::duration>(clock_.now() - clockBase);
    };
    objects_->setWallClock(wallClock_);
    setLinkValidFor(1h);
    retryClock_.setAutoAdvance(true);
    factory_ = lazyFactoryFor(shim_->port(), true, retryClock_);
    ObjectStorageAccess::Options options;
    options.clock = &clock_;
    options.wallClock = wallClock_;
    access_ = std::make_unique<ObjectStorageAccess>(*client_, options);
  }

  void TearDown() override {
    access_.reset();
    MasterClientFixture::TearDown();
    if (shim_) shim_->stop();
    logger_.reset();
  }

  // The test master hands out the link's credentials (token "token-1") valid for `validity`.
  void setLinkValidFor(std::chrono::seconds validity) {
    LinkAccessRecord record;
    record.bucket = kBucket;
    record.accessKeyId = "AKIDREADER";
    record.secretAccessKey = "reader-secret";
    record.sessionToken = "token-1";
    record.validity = validity;
    objects_->setLink(kLink, record);
  }

  // The log lines since the last call.
  std::string takeLog() { return log_->take(); }

  // A file of the master's `length` whose object holds `stored` bytes of the pattern.
  void makeFile(uint32_t inode, uint64_t length, uint64_t stored, const std::string& key) {
    moto_->putObject(kBucket, key, patternBytes(stored, inode));
    objects_->setObject(inode, {length, key, kLink});
  }

  std::shared_ptr<FileReaderS3> reader(uint32_t inode, uint8_t mode = 0) {
    FileReaderS3::Options options;
    options.prefetchMinRequestSize = kMinRequest;
    options.prefetchMinS3RequestSize = kMinS3Request;
    options.prefetchMaxRequestSize = kMaxRequest;
    return std::make_shared<FileReaderS3>("/s3/file" + std::to_string(inode), inode, mode, *client_, *access_,
                                          *factory_, options, clock_);
  }

  // A reader with the read-ahead options `options` of a new file of `length` bytes, all stored, with
  // the shim's records cleared.
  std::shared_ptr<FileReaderS3> aheadReaderOfNewFile(uint32_t inode, const std::string& key, uint64_t length,
                                                     const FileReaderS3::Options& options) {
    makeFile(inode, length, length, key);
    auto r = std::make_shared<FileReaderS3>("/s3/file" + std::to_string(inode), inode, 0, *client_, *access_,
                                            *factory_, options, clock_);
    shim_->clearRecords();
    return r;
  }

  // A reader of a new file of kLength bytes, all stored, with the shim's records cleared.
  std::shared_ptr<FileReaderS3> readerOfNewFile(uint32_t inode, const std::string& key) {
    makeFile(inode, kLength, kLength, key);
    auto r = reader(inode);
    shim_->clearRecords();
    return r;
  }

  // The Range headers of the GetObject requests since the last call.
  std::vector<std::string> ranges() {
    std::vector<std::string> result;
    for (const RecordedS3Request& request : shim_->requests()) {
      auto it = request.headers.find("range");
      result.push_back(it == request.headers.end() ? "none" : it->second);
    }
    shim_->clearRecords();
    return result;
  }

  std::string read(FileReaderS3& r, uint64_t offset, uint64_t size, uint64_t readAhead,
                   FileReader::ReadResult* result = nullptr) {
    std::vector<uint8_t> buffer(size, 0xEE);
    // Far longer than any transfer here: the tests of time-outs make their own reads.
    const FileReader::ReadResult got = r.readData(offset, size, readAhead, buffer.data(), Timeout(60s, clock_));
    if (result != nullptr) *result = got;
    return std::string(buffer.begin(), buffer.begin() + got.first);
  }

  CapturingLogger* log_ = nullptr;
  std::unique_ptr<ScopedLogger> logger_;
  std::optional<MotoS3> moto_;
  // The pauses of slow answers of a shim made on it; declared before it, so that it outlives the shim.
  ManualClock shimClock_;
  std::unique_ptr<S3FaultShim> shim_;
  ManualClock clock_;
  ManualClock retryClock_;
  ObjectStorageAccess::WallClock wallClock_;
  std::shared_ptr<ObjectStorageHandlers> objects_;
  std::unique_ptr<LazyAwsSdkClientFactory> factory_;
  std::unique_ptr<ObjectStorageAccess> access_;
};

// The expected bytes of [offset, offset + size) of a file whose object holds `stored` bytes.
std::string expectedBytes(uint32_t inode, uint64_t stored, uint64_t offset, uint64_t size) {
  const std::string pattern = patternBytes(stored, inode);
  std::string out;
  for (uint64_t i = offset; i < offset + size; ++i) out += i < stored ? pattern[i] : '\0';
  return out;
}

TEST_F(FileReaderS3Test, EdgeCases) {
  struct Read {
    uint64_t offset;
    uint64_t size;
    uint64_t readAhead;
    uint64_t bytes;
    bool eof;
  };
  const struct {
    std::string name;
    uint8_t mode;
    uint64_t stored;
    std::vector<Read> reads;
    std::vector<std::string> ranges;
    uint32_t readObjectRequests;
  } cases[] = {
      {"a read at the length asks the master again and ends the file", 0, kLength, {{0, 100, 0, 100, false}, {kLength, 1, 0, 0, true}}, {"bytes=0-99"}, 2},
      {"a read beyond the length returns nothing, not the end", 0, kLength, {{0, 100, 0, 100, false}, {kLength + 5, 10, 0, 0, false}}, {"bytes=0-99"}, 2},
      {"a read whose end lies past 2^64 is beyond the length and asks the master again", 0, kLength, {{0, 100, 0, 100, false}, {UINT64_MAX - 10, 100, 0, 0, false}}, {"bytes=0-99"}, 2},
      {"a read past the length is cut, ends the file and asks the master every time", 0, kLength, {{kLength - 10, 100, 0, 10, true}, {kLength - 10, 100, 0, 10, true}}, {"bytes=9990-9999"}, 2},
      {"no read-ahead mode fetches exactly the missing bytes", 0x08, kLength, {{0, 100, 5000, 100, false}, {100, 50, 5000, 50, false}}, {"bytes=0-99", "bytes=100-149"}, 1},
      {"read-ahead 0 fetches exactly the missing bytes", 0, kLength, {{0, 100, 0, 100, false}}, {"bytes=0-99"}, 1},
      {"read-ahead 1 still adds the larger minimum", 0, kLength, {{0, 100, 1, 100, false}, {500, 100, 1, 100, false}}, {"bytes=0-2099"}, 1},
      {"the read-ahead is cut at the file's end", 0, kLength, {{kLength - 500, 100, 1, 100, false}}, {"bytes=9500-9999"}, 1},
      {"the read-ahead is at most the maximum", 0, kLength, {{0, 100, 1000000, 100, false}}, {"bytes=0-8099"}, 1},
      {"a read-ahead between the bounds is kept", 0, kLength, {{0, 100, 3000, 100, false}}, {"bytes=0-3099"}, 1},
      {"no caching mode fetches every read", 0x10, kLength, {{0, 100, 4000, 100, false}, {0, 100, 4000, 100, false}}, {"bytes=0-99", "bytes=0-99"}, 1},
      {"a read running out of the cached range fetches only from the first missing byte", 0, kLength, {{0, 100, 0, 100, false}, {50, 100, 0, 100, false}}, {"bytes=0-99", "bytes=100-149"}, 1},
  };
  uint32_t inode = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    makeFile(inode, kLength, c.stored, "edge/" + std::to_string(inode));
    auto r = reader(inode, c.mode);
    shim_->clearRecords();
    for (const Read& step : c.reads) {
      FileReader::ReadResult result;
      const std::string bytes = read(*r, step.offset, step.size, step.readAhead, &result);
      EXPECT_EQ(result.first, step.bytes) << step.offset;
      EXPECT_EQ(result.second, step.eof) << step.offset;
      EXPECT_TRUE(bytes == expectedBytes(inode, c.stored, step.offset, step.bytes)) << step.offset;
    }
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(objects_->readObjectRequests(inode), c.readObjectRequests);
  }
}

TEST_F(FileReaderS3Test, ReadPastTheKnownLengthPicksUpAGrownFile) {
  makeFile(14, 5000, kLength, "growing");
  auto r = reader(14);
  FileReader::ReadResult result;
  EXPECT_TRUE(read(*r, 4990, 100, 0, &result) == expectedBytes(14, kLength, 4990, 10));
  EXPECT_EQ(result, FileReader::ReadResult(10, true));
  objects_->setObjectLength(14, kLength);
  EXPECT_TRUE(read(*r, 4990, 100, 0, &result) == expectedBytes(14, kLength, 4990, 100));
  EXPECT_EQ(result, FileReader::ReadResult(100, false));
  EXPECT_EQ(r->getInfo().fileLength, kLength);
  EXPECT_EQ(objects_->readObjectRequests(14), 2u);
}

// The object replaced in the store while a reader holds bytes of it: a read never gets some bytes
// of the old object and some of the new. One whose held bytes are old and whose fetched ones are new
// fails (its caller tries again), the next read gets the new object's bytes alone, and held bytes of
// the old one serve no read after that.
TEST_F(FileReaderS3Test, AnObjectReplacedDuringTheReadsIsNeverMixedIntoOneRead) {
  constexpr uint32_t kOld = 15;
  constexpr uint32_t kNew = 16;  // the pattern of the replacing object
  makeFile(kOld, kLength, kLength, "replaced");
  auto r = reader(kOld);
  shim_->clearRecords();
  ASSERT_TRUE(read(*r, 0, 1000, 0) == expectedBytes(kOld, kLength, 0, 1000));
  const std::vector<std::string> first = ranges();
  ASSERT_EQ(first.size(), 1u);
  unsigned long long heldEnd = 0;
  ASSERT_EQ(std::sscanf(first[0].c_str(), "bytes=0-%llu", &heldEnd), 1) << first[0];
  ++heldEnd;
  ASSERT_LT(heldEnd + 600, kLength);

  moto_->putObject(kBucket, "replaced", patternBytes(kLength, kNew));
  const uint64_t straddling = heldEnd - 100;  // 100 held bytes, then 600 from the store
  try {
    const std::string got = read(*r, straddling, 700, 0);
    ADD_FAILURE() << "a read of held old and fetched new bytes was served: "
                  << (got == expectedBytes(kOld, kLength, straddling, 700)   ? "old"
                      : got == expectedBytes(kNew, kLength, straddling, 700) ? "new"
                                                                             : "mixed");
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("was replaced in the store during the read"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(read(*r, straddling, 700, 0) == expectedBytes(kNew, kLength, straddling, 700));
  EXPECT_TRUE(read(*r, 0, 1000, 0) == expectedBytes(kNew, kLength, 0, 1000)) << "an old held range served";
}

TEST_F(FileReaderS3Test, HitsAndMissesAreCountedSeparately) {
  makeFile(7, kLength, kLength, "counted");
  auto r = reader(7);
  const uint64_t hitCount = counter("FileReaderS3.prefetch-hit.count");
  const uint64_t hitBytes = counter("FileReaderS3.prefetch-hit.bytes");
  const uint64_t missCount = counter("FileReaderS3.prefetch-miss.count");
  const uint64_t missBytes = counter("FileReaderS3.prefetch-miss.bytes");
  const uint64_t requested = counter("FileReaderS3.requests-s3.bytes-requested");
  const uint64_t downloaded = counter("FileReaderS3.requests-s3.bytes-downloaded");
  const uint64_t reads = counter("FileReaderS3.requests.count");
  read(*r, 0, 100, 0);
  read(*r, 50, 100, 0);
  EXPECT_EQ(counter("FileReaderS3.prefetch-hit.count") - hitCount, 1u);
  EXPECT_EQ(counter("FileReaderS3.prefetch-hit.bytes") - hitBytes, 50u);
  EXPECT_EQ(counter("FileReaderS3.prefetch-miss.count") - missCount, 2u);
  EXPECT_EQ(counter("FileReaderS3.prefetch-miss.bytes") - missBytes, 150u);
  EXPECT_EQ(counter("FileReaderS3.requests-s3.bytes-requested") - requested, 150u);
  EXPECT_EQ(counter("FileReaderS3.requests-s3.bytes-downloaded") - downloaded, 150u);
  EXPECT_EQ(counter("FileReaderS3.requests.count") - reads, 2u);
}

TEST_F(FileReaderS3Test, CachedRangeIsDroppedTwoSecondsAfterItsLastUse) {
  makeFile(8, kLength, kLength, "expiring");
  auto r = reader(8);
  read(*r, 0, 100, 2000);
  clock_.advance(1500ms);
  read(*r, 100, 10, 0);  // a use restarts the two seconds
  clock_.advance(2s);
  r->releaseExpiredResources();
  read(*r, 200, 10, 0);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-2099"});
  clock_.advance(2s + 1ns);
  r->releaseExpiredResources();
  read(*r, 300, 10, 0);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=300-309"});
}

TEST_F(FileReaderS3Test, InvalidationDropsWhatAWriteMadeStale) {
  makeFile(9, kLength, kLength, "invalidated");
  auto r = reader(9);
  read(*r, 0, 100, 2000);  // holds [0, 2100)
  r->invalidateRange(5000, 100);
  read(*r, 10, 10, 0);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-2099"});
  r->invalidateRange(2099, 1);
  read(*r, 10, 10, 0);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=10-19"});
  EXPECT_EQ(objects_->readObjectRequests(9), 1u);
  r->invalidateAll();
  EXPECT_EQ(r->getInfo().fileLength, 0u);
  read(*r, 10, 10, 0);
  EXPECT_EQ(objects_->readObjectRequests(9), 2u);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=10-19"});
}

TEST_F(FileReaderS3Test, InfoDescribesAnObjectStoreReader) {
  makeFile(10, 300000, 300000, "info");
  auto r = reader(10, 0x08);
  FileReaderInfo info = r->getInfo();
  EXPECT_EQ(info.kind, FileReaderInfo::kObjectStoreReader);
  EXPECT_EQ(info.fileLength, 0u);
  EXPECT_TRUE(info.caching);
  EXPECT_FALSE(info.readAhead);
  read(*r, 0, 200000, 0);
  info = r->getInfo();
  EXPECT_EQ(info.fileLength, 300000u);
  EXPECT_EQ(info.readyBlocks, 3u);
  EXPECT_EQ(info.readWindow, 0u);
}

TEST_F(FileReaderS3Test, MissingObjectThrowsTheErrorTextCountsTheFailureAndLogsIt) {
  objects_->setObject(11, {kLength, "no/such/key", kLink});
  auto r = reader(11);
  const uint64_t failures = counter("FileReaderS3.requests-s3.failure");
  std::string text;
  takeLog();
  try {
    read(*r, 0, 100, 0);
  } catch (const Exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text.rfind("HTTP response code: 404\nResolved remote host IP address: 127.0.0.1\nRequest ID: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nException name: NoSuchKey\nError message: The specified key does not exist.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" response headers:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ncontent-type : application/xml"), std::string::npos) << text;
  EXPECT_EQ(counter("FileReaderS3.requests-s3.failure") - failures, 1u);
  EXPECT_EQ(shim_->requestCount(), 1u);  // a 404 is never retried
  const std::string lines = takeLog();
  EXPECT_NE(lines.find("[DEBUG] AWS API call begins:  GetObject(Bucket=reader-bucket, Key=no/such/key, "
                       "Range=bytes=0-99)\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[WARNING] AWS API call failure: GetObject(Bucket=reader-bucket, Key=no/such/key, "
                       "Range=bytes=0-99) -> HTTP 404, NoSuchKey <"),
            std::string::npos)
      << lines;
}

TEST_F(FileReaderS3Test, SuccessIsLoggedWithTheLength) {
  makeFile(12, kLength, kLength, "logged key");
  auto r = reader(12);
  takeLog();
  read(*r, 20, 30, 0);
  const std::string lines = takeLog();
  EXPECT_NE(lines.find("[DEBUG] AWS API call success: GetObject(Bucket=reader-bucket, Key=logged key, "
                       "Range=bytes=20-49) -> Length=30 <"),
            std::string::npos)
      << lines;
}

TEST_F(FileReaderS3Test, RetriesAtOnceThen50Then100MillisecondsOnlyForRetryableFailures) {
  using std::chrono::nanoseconds;
  const struct {
    std::string name;
    std::function<void(S3FaultShim&)> fault;
    size_t requests;
    bool succeeds;
    std::string text;
  } cases[] = {
      {"503 twice", [](S3FaultShim& s) { s.answerStatusNext(2, 503); }, 3, true, ""},
      {"503 four times", [](S3FaultShim& s) { s.answerStatusNext(4, 503); }, 4, false,
       "HTTP response code: 503\n"},
      {"500 once", [](S3FaultShim& s) { s.answerStatusNext(1, 500); }, 2, true, ""},
      {"429 three times", [](S3FaultShim& s) { s.answerStatusNext(3, 429); }, 4, true, ""},
      {"403 is not retried", [](S3FaultShim& s) { s.answerStatusNext(1, 403); }, 1, false,
       "Exception name: AccessDenied\n"},
      {"body cut short once", [](S3FaultShim& s) { s.cutBodyNext(1, 17); }, 2, true, ""},
      {"body cut short four times", [](S3FaultShim& s) { s.cutBodyNext(4, 17); }, 4, false, "curlCode: 18, "},
      {"connection closed once", [](S3FaultShim& s) { s.closeNext(1); }, 2, true, ""},
      {"no answer within the time-out once", [](S3FaultShim& s) { s.stallNext(1); }, 2, true, ""},
  };
  uint32_t inode = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    makeFile(inode, kLength, kLength, "retry/" + std::to_string(inode));
    // A read too short for the reader's own next try after a failed fetch: it then waits out its
    // time-out, which moves this clock on.
    ManualClock readerClock;
    readerClock.setAutoAdvance(true);
    FileReaderS3 r("/s3/retry", inode, 0, *client_, *access_, *factory_, FileReaderS3::Options(), readerClock);
    shim_->clearRecords();
    const size_t sleepsBefore = retryClock_.sleeps().size();
    c.fault(*shim_);
    std::string text;
    std::string bytes(100, '\0');
    try {
      r.readData(1000, bytes.size(), 0, reinterpret_cast<uint8_t*>(bytes.data()), Timeout(300ms, readerClock));
    } catch (const Exception& e) {
      text = e.what();
    }
    EXPECT_EQ(shim_->requestCount(), c.requests);
    if (c.succeeds) {
      EXPECT_EQ(text, "");
      EXPECT_TRUE(bytes == expectedBytes(inode, kLength, 1000, 100));
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    const std::vector<nanoseconds> all = retryClock_.sleeps();
    const std::vector<nanoseconds> sleeps(all.begin() + static_cast<long>(sleepsBefore), all.end());
    const std::vector<nanoseconds> expected = {0ms, 50ms, 100ms};
    EXPECT_EQ(sleeps, std::vector<nanoseconds>(expected.begin(), expected.begin() + (c.requests - 1)));
  }
}

TEST_F(FileReaderS3Test, ProcessFactoryReadsTheEnvironmentAtTheFirstFetchNotAtConstruction) {
  // A client's factory as the product makes it: on the process environment, made at the first fetch.
  LazyAwsSdkClientFactory clientFactory;
  makeFile(17, kLength, kLength, "process-factory");
  FileReaderS3::Options options;
  options.prefetchMinRequestSize = kMinRequest;
  options.prefetchMinS3RequestSize = kMinS3Request;
  options.prefetchMaxRequestSize = kMaxRequest;
  auto r = std::make_shared<FileReaderS3>("/s3/file17", 17, 0, *client_, *access_, clientFactory, options, clock_);
  ::setenv("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", ("localhost:" + std::to_string(shim_->port())).c_str(), 1);
  ::setenv("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http", 1);
  ::setenv("QAR_AWS_USE_PATH_STYLE_S3", "true", 1);
  const std::string bytes = read(*r, 0, 100, 0);
  EXPECT_TRUE(bytes == expectedBytes(17, kLength, 0, 100));
  ASSERT_EQ(shim_->requestCount(), 1u);
  EXPECT_EQ(shim_->requests()[0].target, "/reader-bucket/process-factory");
}

TEST_F(FileReaderS3Test, TimeOutLimitsAPauseBetweenBytesNotAWholeTransfer) {
  // libcurl measures progress once per second, so the limit here is two seconds: a piece every
  // 400 ms then always lands within it, while the whole body takes 2.4 s.
  factory_ = lazyFactoryFor(shim_->port(), true, retryClock_, 2s);
  makeFile(16, kLength, kLength, "slow");
  auto r = reader(16);
  shim_->slowBodyNext(1, 7, 400ms);
  EXPECT_TRUE(read(*r, 1000, 700, 0) == expectedBytes(16, kLength, 1000, 700));
  EXPECT_EQ(shim_->requestCount(), 1u);
  EXPECT_TRUE(retryClock_.sleeps().empty());
}

TEST_F(FileReaderS3Test, DebugLoggingForwardsEachAttemptWithoutTheCredentials) {
  makeFile(15, kLength, kLength, "forwarded");
  auto r = reader(15);
  takeLog();
  AwsLogging::setAwsDebugLogging(true);
  shim_->answerStatusNext(1, 503);
  std::string text;
  try {
    read(*r, 0, 100, 0);
  } catch (const Exception& e) {
    text = e.what();
  }
  AwsLogging::setAwsDebugLogging(false);
  EXPECT_EQ(text, "");
  const std::string lines = takeLog();
  const std::string url = "GET http://localhost:" + std::to_string(shim_->port()) + "/reader-bucket/forwarded";
  const std::vector<std::string> expected = {
      "[INFO] [AWS] [DEBUG] ", url + " Range=bytes=0-99 attempt 1\n",
      "[INFO] [AWS] [WARN] ", "HTTP 503, SlowDown: injected by the test shim; retrying in 0 ms\n",
      "[INFO] [AWS] [DEBUG] ", url + " Range=bytes=0-99 attempt 2\n",
      "[INFO] [AWS] [DEBUG] ", "HTTP 206, 100 bytes\n"};
  size_t at = 0;
  for (const std::string& part : expected) {
    at = lines.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " in\n"
                                     << lines;
    at += part.size();
  }
  // Neither the secret nor the session token (nor the signature made from them) reaches the log.
  EXPECT_EQ(lines.find("reader-secret"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("token-1"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Signature="), std::string::npos) << lines;
  // Off again: nothing more is forwarded.
  read(*r, 5000, 10, 0);
  EXPECT_EQ(takeLog().find("[AWS]"), std::string::npos);
}

TEST_F(FileReaderS3Test, AnswersWithOtherBytesThanAskedForAreRefused) {
  const struct {
    std::string name;
    uint64_t stored;
    std::string upstreamRange;  // what the shim asks moto for instead; empty: the whole object
    std::string text;
  } cases[] = {
      {"the whole object, longer than the range", kLength, "",
       "returned HTTP 200 with 100 bytes (Content-Range: ) that do not start at the byte asked for"},
      {"the whole object, as long as the range but from byte 0", 100, "",
       "returned HTTP 200 with 100 bytes (Content-Range: ) that do not start at the byte asked for"},
      {"another range of the same length", kLength, "bytes=900-999",
       "returned HTTP 206 with 100 bytes (Content-Range: bytes 900-999/10000) that do not start at the byte "
       "asked for"},
  };
  uint32_t inode = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    makeFile(inode, kLength, c.stored, "other/" + std::to_string(inode));
    auto r = reader(inode);
    read(*r, 0, 10, 0);  // a cached range that the refused answer must not replace
    shim_->clearRecords();
    const uint64_t failures = counter("FileReaderS3.requests-s3.failure");
    shim_->replaceRangeNext(1, c.upstreamRange);
    std::string text;
    try {
      read(*r, 1000, 100, 0);
    } catch (const Exception& e) {
      text = e.what();
    }
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(shim_->requestCount(), 1u);  // the same answer would come again: not retried
    EXPECT_EQ(counter("FileReaderS3.requests-s3.failure") - failures, 1u);
    shim_->clearRecords();
    EXPECT_TRUE(read(*r, 5, 5, 0) == expectedBytes(inode, c.stored, 5, 5));
    EXPECT_EQ(shim_->requestCount(), 0u);  // still served from the range held before
    if (c.stored == kLength) {
      EXPECT_TRUE(read(*r, 1000, 100, 0) == expectedBytes(inode, c.stored, 1000, 100));
    } else {
      EXPECT_THROW(read(*r, 1000, 100, 0), Exception);  // the object lacks these bytes of the file
    }
  }
}

// A store that ignores Range sends the whole object with a 200: for a range from 0 its first bytes
// are the ones asked for, and the rest is not waited for.
TEST_F(FileReaderS3Test, TheWholeObjectForARangeFromZeroServesTheRange) {
  const struct {
    std::string name;
    uint64_t size;
  } cases[] = {
      {"one byte", 1},
      {"a hundred bytes", 100},
      {"all but the last byte", kLength - 1},
  };
  uint32_t inode = 350;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    makeFile(inode, kLength, kLength, "whole/" + std::to_string(inode));
    auto r = reader(inode);
    shim_->clearRecords();
    const uint64_t successes = counter("FileReaderS3.requests-s3.success");
    const uint64_t failures = counter("FileReaderS3.requests-s3.failure");
    shim_->replaceRangeNext(1, "");
    FileReader::ReadResult result;
    std::string bytes;
    try {
      bytes = read(*r, 0, c.size, 0, &result);
    } catch (const Exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_TRUE(bytes == expectedBytes(inode, kLength, 0, c.size));
    EXPECT_FALSE(result.second);  // the file goes on past the range
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-" + std::to_string(c.size - 1)});
    EXPECT_EQ(counter("FileReaderS3.requests-s3.success") - successes, 1u);
    EXPECT_EQ(counter("FileReaderS3.requests-s3.failure") - failures, 0u);
    // Nothing past the range was kept as the file's bytes: the next bytes are asked for.
    EXPECT_TRUE(read(*r, c.size, 1, 0) == expectedBytes(inode, kLength, c.size, 1));
    EXPECT_EQ(shim_->requestCount(), 1u);
  }
}

TEST_F(FileReaderS3Test, AnswersMissingBytesOfTheFileAreErrorsAndNeverKept) {
  const struct {
    std::string name;
    uint64_t stored;
    std::function<void(S3FaultShim&)> fault;
    uint64_t offset;
    std::string warning;  // the request logger's WARNING names the store's answer
    std::string text;     // in the exception
  } cases[] = {
      {"a range after the object's end (416)", 6000, [](S3FaultShim&) {}, 7000, "-> HTTP 416, InvalidRange <",
       "HTTP response code: 416\n"},
      {"416 for a range the object holds", kLength, [](S3FaultShim& s) { s.answerStatusNext(1, 416); }, 1000,
       "-> HTTP 416, InvalidRange <", "HTTP response code: 416\n"},
      {"a 206 whose object ends before the file's length", 6000, [](S3FaultShim&) {}, 5950,
       "-> HTTP 206, ShortResponse <",
       "returned HTTP 206 with 50 bytes (Content-Range: bytes 5950-5999/6000) where 100 were asked for, within the "
       "file's length of 10000"},
      {"a 200 with a body shorter than the range from 0", 60, [](S3FaultShim& s) { s.replaceRangeNext(1, ""); }, 0,
       "-> HTTP 200, ShortResponse <", "returned HTTP 200 with 60 bytes (Content-Range: ) where 100 were asked for"},
  };
  uint32_t inode = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    makeFile(inode, kLength, c.stored, "missing/" + std::to_string(inode));
    auto r = reader(inode);
    read(*r, 10, 10, 0);  // the range held before, which the refused answer must not replace
    shim_->clearRecords();
    takeLog();
    c.fault(*shim_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The second read asks again: nothing of the refused answer was kept.
      std::string text;
      try {
        const std::string bytes = read(*r, c.offset, 100, 0);
        ADD_FAILURE() << "served " << bytes.size() << " bytes";
      } catch (const TimeoutException& e) {
        ADD_FAILURE() << e.what();
      } catch (const Exception& e) {
        text = e.what();
      }
      if (attempt == 0) {
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
      }
      EXPECT_NE(text, "");
      EXPECT_EQ(shim_->requestCount(), static_cast<size_t>(attempt + 1));
      if (c.stored == kLength) break;  // the one-off fault is gone: the next read succeeds
    }
    const std::string lines = takeLog();
    EXPECT_NE(lines.find("[WARNING] AWS API call failure: GetObject(Bucket=reader-bucket, Key=missing/" +
                         std::to_string(inode)),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
    shim_->clearRecords();
    EXPECT_TRUE(read(*r, 10, 10, 0) == expectedBytes(inode, c.stored, 10, 10));
    EXPECT_EQ(shim_->requestCount(), 0u);  // still served from the range held before
    if (c.stored == kLength) {
      EXPECT_TRUE(read(*r, c.offset, 100, 0) == expectedBytes(inode, kLength, c.offset, 100));
    }
  }
}

// A read of [1000, 1100) started on another thread with a time-out of `timeout` on the test clock.
std::future<std::string> readInBackground(FileReaderS3& r, uint64_t offset, std::chrono::seconds timeout,
                                          Clock& clock) {
  return std::async(std::launch::async, [&r, offset, timeout, &clock] {
    std::vector<uint8_t> buffer(100);
    const FileReader::ReadResult got = r.readData(offset, 100, 0, buffer.data(), Timeout(timeout, clock));
    return std::string(buffer.begin(), buffer.begin() + got.first);
  });
}

// What the read ended with: its bytes, "timed out: <text>" or "failed: <text>".
std::string outcomeOf(std::future<std::string>& read) {
  try {
    return read.get();
  } catch (const TimeoutException& e) {
    return std::string("timed out: ") + e.what();
  } catch (const Exception& e) {
    return std::string("failed: ") + e.what();
  }
}

TEST_F(FileReaderS3Test, ASlowOrSilentStoreEndsTheReadAtItsTimeOut) {
  // A no-progress window longer than a drip's pause, so that only the read's deadline can end it.
  factory_ = lazyFactoryFor(shim_->port(), true, retryClock_, 3s);
  const struct {
    std::string name;
    std::function<void(S3FaultShim&)> fault;
  } cases[] = {
      {"a drip of one byte every 0.9 s", [](S3FaultShim& s) { s.slowBodyNext(8, 100, 900ms); }},
      {"no answer at all", [](S3FaultShim& s) { s.stallNext(8); }},
      {"a Content-Length longer than the body", [](S3FaultShim& s) { s.longContentLengthNext(8, 50); }},
  };
  uint32_t inode = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    auto r = readerOfNewFile(inode, "slow/" + std::to_string(inode));
    c.fault(*shim_);
    std::future<std::string> pending = readInBackground(*r, 1000, 5s, clock_);
    ASSERT_TRUE(shim_->waitForRequests(1));
    clock_.advance(5s);
    // libcurl reports progress at least once a second, so the read ends within a few seconds of
    // real time, where the faulty answers would last half a minute or more.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    const std::string outcome = outcomeOf(pending);
    EXPECT_EQ(outcome.rfind("timed out: ", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("the request's time-out ended"), std::string::npos) << outcome;
    EXPECT_EQ(shim_->requestCount(), 1u);  // no retry past the deadline
    // Nothing of the cut answer was kept: the next read asks the store and gets the file's bytes.
    r.reset();
    shim_->stop();
    shim_ = std::make_unique<S3FaultShim>(moto_->port());
    factory_ = lazyFactoryFor(shim_->port(), true, retryClock_, 3s);
    auto again = reader(inode);
    EXPECT_TRUE(read(*again, 1000, 100, 0) == expectedBytes(inode, kLength, 1000, 100));
    EXPECT_EQ(shim_->requestCount(), 1u);
  }
}

TEST_F(FileReaderS3Test, AReadWaitingForAnotherReadOfTheDescriptorEndsAtItsTimeOut) {
  makeFile(510, kLength, kLength, "waiting");
  auto r = reader(510);
  shim_->stallNext(1);
  std::future<std::string> first = readInBackground(*r, 1000, 60s, clock_);
  ASSERT_TRUE(shim_->waitForRequests(1));
  const size_t blocked = clock_.blocked();
  std::future<std::string> second = readInBackground(*r, 1000, 5s, clock_);
  ASSERT_TRUE(clock_.waitForBlocked(blocked + 1));  // the second read waits for the first one
  clock_.advance(5s);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  const std::string outcome = outcomeOf(second);
  EXPECT_EQ(outcome, "timed out: another read of /s3/file510 held the object-store reader past the read's time-out");
  EXPECT_EQ(shim_->requestCount(), 1u);
  clock_.advance(60s);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcomeOf(first).rfind("timed out: ", 0), 0u);
}

// A read of bytes the reader holds is served while another read of the descriptor waits for the
// store, within its own time-out and without a request.
TEST_F(FileReaderS3Test, AReadOfHeldBytesDoesNotWaitForAReadAtTheStore) {
  // No cut for want of progress: only the read's own time-out ends the stalled request.
  factory_ = lazyFactoryFor(shim_->port(), true, retryClock_, 120s);
  makeFile(520, kLength, kLength, "held");
  auto r = reader(520);
  ASSERT_TRUE(read(*r, 0, 100, 1) == expectedBytes(520, kLength, 0, 100));  // holds [0, 2100)
  shim_->clearRecords();
  shim_->stallNext(1);
  std::future<std::string> atTheStore = readInBackground(*r, 9000, 60s, clock_);
  ASSERT_TRUE(shim_->waitForRequests(1));
  std::future<std::string> held = readInBackground(*r, 1000, 5s, clock_);
  const bool servedAtOnce = held.wait_for(20s) == std::future_status::ready;
  clock_.advance(60s);  // ends the read at the store, and a read still waiting for it
  EXPECT_TRUE(servedAtOnce);
  EXPECT_EQ(outcomeOf(held), expectedBytes(520, kLength, 1000, 100));
  ASSERT_EQ(atTheStore.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcomeOf(atTheStore).rfind("timed out: ", 0), 0u);
  EXPECT_EQ(shim_->requestCount(), 1u);
}

// Two reads of one descriptor that the store fails in passing share one pause: the second read's
// first try goes at once, then each waits for the pause after the latest failure, so the store gets
// one fetch per pause, not one from each read; neither holds the reader's lock while it waits. Once
// the store answers, the next fetch serves both.
TEST_F(FileReaderS3Test, ReadsOfADescriptorThatTheStoreFailedShareThePauseBeforeTheNextTry) {
  constexpr uint32_t kInode = 530;
  auto r = readerOfNewFile(kInode, "throttled");
  shim_->answerStatusNext(100000, 503);
  const Clock::TimePoint start = clock_.now();
  // The S3 client's four tries of a fetch wait on its own clock: this one stands still meanwhile.
  std::future<std::string> first = readInBackground(*r, 1000, 60s, clock_);
  ASSERT_TRUE(shim_->waitForRequests(4));
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 200ms, 1));
  std::future<std::string> second = readInBackground(*r, 1000, 60s, clock_);
  ASSERT_TRUE(shim_->waitForRequests(8)) << "the second read's first try goes at once";
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 400ms, 1));
  std::future<FileReaderInfo> info = std::async(std::launch::async, [&r] { return r->getInfo(); });
  ASSERT_EQ(info.wait_for(20s), std::future_status::ready) << "a pause holds the reader's lock";
  EXPECT_EQ(info.get().fileLength, kLength);

  clock_.advance(200ms);  // the first read's pause is over, but the second failure set a longer one
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 400ms, 2));
  EXPECT_EQ(shim_->requestCount(), 8u);
  clock_.advance(200ms);  // one of them tries; the other waits for the pause its failure set
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + 1200ms, 2));
  EXPECT_EQ(shim_->requestCount(), 12u);

  shim_->clearFaults();
  clock_.advance(800ms);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcomeOf(first), expectedBytes(kInode, kLength, 1000, 100));
  EXPECT_EQ(outcomeOf(second), expectedBytes(kInode, kLength, 1000, 100));
  EXPECT_EQ(shim_->requestCount(), 13u);
}

// Reader options for the read-ahead tests: requests from 2,000 bytes doubling up to 16,000.
FileReaderS3::Options aheadOptions(uint32_t inFlight) {
  FileReaderS3::Options options;
  options.prefetchMinRequestSize = kMinRequest;
  options.prefetchMinS3RequestSize = kMinS3Request;
  options.prefetchMaxRequestSize = 64000;
  options.largestS3RequestSize = 16000;
  options.s3RequestsAhead = inFlight;
  return options;
}

TEST_F(FileReaderS3Test, SequentialReadsGrowTheirRequestsAndGetExactBytes) {
  constexpr uint64_t kLong = 150000;
  const struct {
    std::string name;
    bool swapped;
  } cases[] = {
      {"in order", false},
      // After the first reads, each pair of reads comes the wrong way round, as the kernel's reads of
      // one sequential reader may on its several threads.
      {"pairs swapped", true},
  };
  uint32_t inode = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    auto r = aheadReaderOfNewFile(inode, "sequential/" + std::to_string(inode), kLong, aheadOptions(3));
    std::vector<uint64_t> offsets;
    for (uint64_t offset = 0; offset < kLong; offset += 1000) offsets.push_back(offset);
    if (c.swapped) {
      for (size_t i = 4; i + 1 < offsets.size(); i += 2) std::swap(offsets[i], offsets[i + 1]);
    }
    for (uint64_t offset : offsets) {
      ASSERT_TRUE(read(*r, offset, 1000, 1) == expectedBytes(inode, kLong, offset, 1000)) << offset;
    }
    r.reset();  // waits for whatever was still in flight
    // The first request covers the read and the minimum; then each doubles up to the largest size,
    // back to back, to the file's end.
    std::vector<uint64_t> sizes;
    uint64_t next = 0;
    for (const auto& [first, last] : rangesByStart(shim_->requests())) {
      EXPECT_EQ(first, next);
      sizes.push_back(last - first + 1);
      next = last + 1;
    }
    EXPECT_EQ(next, kLong);
    std::vector<uint64_t> expected = {3000, 4000, 8000};
    for (uint64_t at = 15000; at < kLong; at += 16000) expected.push_back(std::min<uint64_t>(16000, kLong - at));
    EXPECT_EQ(sizes, expected);
  }
}

// The kernel reads ahead for a sequential reader on several threads at once: reads that take the
// next piece as soon as one is free, on four threads, get the exact bytes of every piece, whether
// held, arrived ahead, waited for or fetched.
TEST_F(FileReaderS3Test, ConcurrentReadsOfASequentialReaderGetExactBytes) {
  constexpr uint64_t kLong = 150000;
  constexpr uint64_t kPiece = 1000;
  auto r = aheadReaderOfNewFile(25, "concurrent", kLong, aheadOptions(3));
  std::atomic<uint64_t> next{0};
  std::vector<std::future<std::vector<uint64_t>>> readers;
  for (int t = 0; t < 4; ++t) {
    readers.push_back(std::async(std::launch::async, [&] {
      std::vector<uint64_t> wrong;
      std::vector<uint8_t> buffer(kPiece);
      for (uint64_t offset; (offset = next.fetch_add(kPiece)) < kLong;) {
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        try {
          const FileReader::ReadResult got = r->readData(offset, kPiece, 1, buffer.data(), Timeout(60s, clock_));
          if (got.first != kPiece ||
              std::string(buffer.begin(), buffer.end()) != expectedBytes(25, kLong, offset, kPiece)) {
            wrong.push_back(offset);
          }
        } catch (const Exception&) {
          wrong.push_back(offset);
        }
      }
      return wrong;
    }));
  }
  for (auto& reader : readers) {
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::vector<uint64_t>{});
  }
  r.reset();
  // Every byte of the file was asked of the store, none past its end.
  uint64_t reached = 0;
  for (const auto& [first, last] : rangesByStart(shim_->requests())) {
    EXPECT_LE(first, reached);
    EXPECT_LT(last, kLong);
    reached = std::max(reached, last + 1);
  }
  EXPECT_EQ(reached, kLong);
}

// Six sequential readers at once share the client's budget: the buffers handed out never pass it
// by more than the six reads' own bytes (each reader alone would hold its two ranges and three
// ahead, 80,000 bytes), the fetches run on the client's few workers, and every buffer is back when
// the readers are gone.
TEST_F(FileReaderS3Test, SixSequentialReadersStayWithinTheSharedBudget) {
  constexpr uint64_t kLong = 150000;
  constexpr uint64_t kPiece = 1000;
  constexpr uint64_t kBudget = 60000;
  constexpr int kReaders = 6;
  S3BufferPool& buffers = factory_->buffers();
  buffers.setLimits(kBudget, kBudget);
  std::vector<std::shared_ptr<FileReaderS3>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(aheadReaderOfNewFile(640 + i, "shared/" + std::to_string(i), kLong, aheadOptions(3)));
  }
  std::vector<std::future<std::vector<uint64_t>>> reading;
  for (int i = 0; i < kReaders; ++i) {
    reading.push_back(std::async(std::launch::async, [&, i] {
      std::vector<uint64_t> wrong;
      for (uint64_t offset = 0; offset < kLong; offset += kPiece) {
        try {
          if (read(*readers[i], offset, kPiece, 1) != expectedBytes(640 + i, kLong, offset, kPiece)) {
            wrong.push_back(offset);
          }
        } catch (const Exception&) {
          wrong.push_back(offset);
        }
      }
      return wrong;
    }));
  }
  for (auto& r : reading) {
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(r.get(), std::vector<uint64_t>{});
  }
  EXPECT_LE(buffers.peakBytes(), kBudget + kReaders * kPiece);
  EXPECT_GT(buffers.peakBytes(), kBudget / 2) << "the readers did read ahead";
  EXPECT_LE(factory_->fetchWorkers().threads(), S3FetchWorkers::Options().maxThreads);
  readers.clear();
  EXPECT_EQ(buffers.bytesInUse(), 0u);
}

TEST_F(FileReaderS3Test, RandomReadsKeepSmallRequestsAndSendNothingAhead) {
  constexpr uint64_t kLong = 150000;
  auto r = aheadReaderOfNewFile(21, "random", kLong, aheadOptions(3));
  const uint64_t offsets[] = {90000, 7000, 120000, 40000, 3000, 140000, 60000};
  for (uint64_t offset : offsets) {
    ASSERT_TRUE(read(*r, offset, 1000, 1) == expectedBytes(21, kLong, offset, 1000)) << offset;
  }
  r.reset();
  const auto recorded = rangesByStart(shim_->requests());
  ASSERT_EQ(recorded.size(), std::size(offsets));
  for (const auto& [first, last] : recorded) EXPECT_EQ(last - first + 1, 3000u) << first;
}

TEST_F(FileReaderS3Test, ReadAheadOutlivesAWaitingReadsTimeOutAndAStalledOneIsRetried) {
  // The slow answer's pieces go out as the test moves the shim's clock, so that the range ahead is
  // still arriving for exactly as long as the test wants, and its no-progress limit is far beyond
  // anything the test holds back. A stall, no byte at all, is cut by libcurl's limit, which runs in
  // real time only: long enough there that the retry's answer comes within it also on a loaded machine.
  shim_->stop();
  shim_ = std::make_unique<S3FaultShim>(moto_->port(), shimClock_);
  constexpr uint32_t kPieces = 8;
  constexpr auto kPause = 400ms;
  const struct {
    std::string name;
    std::function<void(S3FaultShim&)> fault;  // for the request ahead
    std::chrono::milliseconds noProgress;
    bool readerTimesOut;
    size_t requestsOfTheRangeAhead;
  } cases[] = {
      {"a slow store delivers within the size-scaled time-out",
       [&](S3FaultShim& s) { s.slowBodyNext(1, kPieces, kPause); }, 60s, true, 1},
      {"a stalled transfer is cut and retried", [](S3FaultShim& s) { s.stallNext(1); }, 2s, false, 2},
  };
  uint32_t inode = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    factory_ = lazyFactoryFor(shim_->port(), true, retryClock_, c.noProgress);
    auto r = aheadReaderOfNewFile(inode, "ahead/" + std::to_string(inode), kLength, aheadOptions(1));
    shim_->replaceRangeNext(1, "bytes=0-2999");  // the first request passes unchanged
    c.fault(*shim_);
    const size_t piecesBefore = shim_->progress().pieces;
    ASSERT_TRUE(read(*r, 0, 1000, 1) == expectedBytes(inode, kLength, 0, 1000));
    ASSERT_TRUE(read(*r, 1000, 2000, 1) == expectedBytes(inode, kLength, 1000, 2000));  // sends [3000, 7000) ahead
    if (c.readerTimesOut) {
      const size_t pending = clock_.pending();
      std::future<std::string> waiting = readInBackground(*r, 3000, 5s, clock_);
      ASSERT_TRUE(shim_->waitForRequests(2));
      // The answer ahead has begun and is held after its first piece.
      ASSERT_TRUE(shim_->waitForProgress([&](const S3FaultShim::Progress& p) { return p.pieces > piecesBefore; }));
      ASSERT_TRUE(clock_.waitForPending(pending + 1));  // the read waits for the range ahead
      clock_.advance(5s);
      ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
      const std::string outcome = outcomeOf(waiting);
      EXPECT_EQ(outcome, "timed out: the bytes of /s3/file" + std::to_string(inode) +
                             " from 3000 did not arrive from the object store within the read's time-out");
      // Only now does the rest of the answer go out, a piece per pause.
      EXPECT_EQ(shim_->progress().pieces, piecesBefore + 1);
      for (uint32_t piece = 1; piece < kPieces; ++piece) {
        ASSERT_TRUE(shimClock_.waitForPending(1)) << "piece " << piece;
        shimClock_.advance(kPause);
      }
      ASSERT_TRUE(shim_->waitForProgress(
          [&](const S3FaultShim::Progress& p) { return p.pieces == piecesBefore + kPieces; }));
    }
    // The range ahead, slow or retried, serves the next read.
    EXPECT_TRUE(read(*r, 3000, 100, 1) == expectedBytes(inode, kLength, 3000, 100));
    r.reset();
    // Asked for by the range ahead and by nobody else, however often that was sent.
    size_t requestsOfTheRangeAhead = 0;
    for (const auto& [first, last] : rangesByStart(shim_->requests())) {
      if (first <= 3000 && 3000 <= last) {
        ++requestsOfTheRangeAhead;
        EXPECT_EQ(std::make_pair(first, last), std::make_pair(uint64_t{3000}, uint64_t{6999}));
      }
    }
    EXPECT_EQ(requestsOfTheRangeAhead, c.requestsOfTheRangeAhead);
  }
}

// A range ahead whose fetch failed serves no read and fails none: the read that needs those bytes
// asks the store itself, so that an answer to an earlier request (perhaps from a fault that has
// passed since) is never handed to it, and nothing of a refused answer is kept. A refusal that
// still holds fails the read at once, after one more request; a transfer cut short is retried and
// serves the read.
TEST_F(FileReaderS3Test, AFailedRangeAheadIsAskedForAgainByTheReadThatNeedsIt) {
  const struct {
    std::string name;
    std::function<void(S3FaultShim&)> fault;  // from the request ahead on
    std::string text;                         // in the exception; empty: the read gets the bytes
  } cases[] = {
      {"416 for a range the object holds, once", [](S3FaultShim& s) { s.answerStatusNext(1, 416); }, ""},
      {"other bytes than asked for, once", [](S3FaultShim& s) { s.replaceRangeNext(1, "bytes=3100-7099"); }, ""},
      {"a body cut short", [](S3FaultShim& s) { s.cutBodyNext(1, 100); }, ""},
      {"416 that holds", [](S3FaultShim& s) { s.answerStatusNext(2, 416); }, "HTTP response code: 416\n"},
      {"403 that holds", [](S3FaultShim& s) { s.answerStatusNext(2, 403); }, "HTTP response code: 403\n"},
  };
  uint32_t inode = 630;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++inode;
    auto r = aheadReaderOfNewFile(inode, "failed-ahead/" + std::to_string(inode), kLength, aheadOptions(1));
    shim_->passNext(1);
    c.fault(*shim_);
    ASSERT_TRUE(read(*r, 0, 1000, 1) == expectedBytes(inode, kLength, 0, 1000));  // holds [0, 3000)
    ASSERT_TRUE(read(*r, 1000, 2000, 1) == expectedBytes(inode, kLength, 1000, 2000));  // sends [3000, 7000) ahead
    try {
      const std::string bytes = read(*r, 3000, 100, 1);
      EXPECT_TRUE(c.text.empty()) << "served " << bytes.size() << " bytes";
      EXPECT_TRUE(bytes == expectedBytes(inode, kLength, 3000, 100));
    } catch (const TimeoutException& e) {
      ADD_FAILURE() << e.what();
    } catch (const Exception& e) {
      EXPECT_FALSE(c.text.empty()) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // The range ahead and, where its fetch failed for good, the read's own request: no more.
    size_t requestsOfByte3000 = 0;
    for (const auto& [first, last] : rangesByStart(shim_->requests())) {
      if (first <= 3000 && 3000 <= last) ++requestsOfByte3000;
    }
    EXPECT_EQ(requestsOfByte3000, 2u);
    EXPECT_TRUE(read(*r, 3000, 100, 1) == expectedBytes(inode, kLength, 3000, 100));
    r.reset();
  }
}

// A read waiting for a slow range ahead is busy, not idle: the expiry of the held ranges two
// seconds after their last use leaves the range it waits for in flight, and that range serves it,
// instead of being cancelled under it and asked for again with what is left of the read's time.
TEST_F(FileReaderS3Test, TheRangeAheadThatAReadWaitsForOutlivesTheHeldRangesExpiry) {
  shim_->stop();
  shim_ = std::make_unique<S3FaultShim>(moto_->port(), shimClock_);
  factory_ = lazyFactoryFor(shim_->port(), true, retryClock_, 60s);
  constexpr uint32_t kInode = 640;
  constexpr auto kPause = 400ms;
  auto r = aheadReaderOfNewFile(kInode, "waited-ahead", kLength, aheadOptions(1));
  shim_->passNext(1);
  shim_->slowBodyNext(1, 2, kPause);
  ASSERT_TRUE(read(*r, 0, 1000, 1) == expectedBytes(kInode, kLength, 0, 1000));        // holds [0, 3000)
  ASSERT_TRUE(read(*r, 1000, 2000, 1) == expectedBytes(kInode, kLength, 1000, 2000));  // sends [3000, 7000) ahead
  const size_t pending = clock_.pending();
  std::future<std::string> waiting = readInBackground(*r, 3000, 60s, clock_);
  ASSERT_TRUE(shim_->waitForRequests(2));
  ASSERT_TRUE(clock_.waitForPending(pending + 1));  // the read waits for the range ahead
  clock_.advance(FileReaderS3::kCachedRangeLifetime + 1s);
  r->releaseExpiredResources();
  ASSERT_TRUE(shimClock_.waitForPending(1));  // the answer ahead holds its second piece
  shimClock_.advance(kPause);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(outcomeOf(waiting) == expectedBytes(kInode, kLength, 3000, 100));
  size_t requestsOfByte3000 = 0;
  for (const auto& [first, last] : rangesByStart(shim_->requests())) {
    if (first <= 3000 && 3000 <= last) ++requestsOfByte3000;
  }
  EXPECT_EQ(requestsOfByte3000, 1u);
}

// A read that takes its first bytes from a held range and the rest from a range ahead that arrives
// while it waits is one read that the cache served: one hit, all its bytes.
TEST_F(FileReaderS3Test, AReadServedByAHeldAndAnArrivingRangeCountsOneHit) {
  constexpr uint32_t kInode = 620;
  auto r = aheadReaderOfNewFile(kInode, "hit-once", kLength, aheadOptions(1));
  shim_->passNext(1);
  shim_->slowBodyNext(1, 4, 300ms);  // the range ahead is still arriving when the read comes
  ASSERT_TRUE(read(*r, 0, 1000, 1) == expectedBytes(kInode, kLength, 0, 1000));  // holds [0, 3000)
  ASSERT_TRUE(read(*r, 1000, 2000, 1) == expectedBytes(kInode, kLength, 1000, 2000));  // sends [3000, 7000) ahead
  const uint64_t hitCount = counter("FileReaderS3.prefetch-hit.count");
  const uint64_t hitBytes = counter("FileReaderS3.prefetch-hit.bytes");
  const uint64_t missCount = counter("FileReaderS3.prefetch-miss.count");
  EXPECT_TRUE(read(*r, 2500, 1000, 1) == expectedBytes(kInode, kLength, 2500, 1000));
  EXPECT_EQ(counter("FileReaderS3.prefetch-hit.count") - hitCount, 1u);
  EXPECT_EQ(counter("FileReaderS3.prefetch-hit.bytes") - hitBytes, 1000u);
  EXPECT_EQ(counter("FileReaderS3.prefetch-miss.count") - missCount, 0u);
}

// A read that held bytes serve asks for no credentials: while the master refuses them, it is served,
// and so is one whose read-ahead would need them (nothing is sent ahead then); a read that needs the
// store meets the refusal.
TEST_F(FileReaderS3Test, AReadServedFromMemoryIsServedWhileTheCredentialsCannotBeHad) {
  makeFile(14, kLength, kLength, "refused-credentials");
  setLinkValidFor(10s);
  auto r = reader(14);
  EXPECT_EQ(read(*r, 0, 4000, 0), expectedBytes(14, kLength, 0, 4000));
  ASSERT_EQ(ranges(), (std::vector<std::string>{"bytes=0-3999"}));
  objects_->failNext(kLink, 1000);
  clock_.advance(20s);  // the record held has expired: the next one is asked of the master
  EXPECT_EQ(read(*r, 100, 100, 0), expectedBytes(14, kLength, 100, 100)) << "no read-ahead";
  EXPECT_EQ(read(*r, 200, 100, kMinS3Request), expectedBytes(14, kLength, 200, 100)) << "its read-ahead";
  std::vector<uint8_t> buffer(100);
  std::string error;
  try {
    r->readData(5000, buffer.size(), 0, buffer.data(), Timeout(60s, clock_));
  } catch (const Exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("could not retrieve AWS access credentials"), std::string::npos) << error;
  EXPECT_EQ(ranges(), std::vector<std::string>{});
}

TEST_F(FileReaderS3Test, RotatedTokenIsUsedByTheNextRequest) {
  makeFile(13, kLength, kLength, "rotated");
  setLinkValidFor(90s);
  auto r = reader(13);
  read(*r, 0, 10, 0);
  objects_->rotateToken(kLink, "token-2");
  objects_->hold(kLink, 1);
  clock_.advance(31s);  // 59 s left: due for early refresh, still fresh
  read(*r, 100, 10, 0);
  ASSERT_TRUE(objects_->waitForHeld(kLink, 1));
  objects_->release(kLink);
  ASSERT_TRUE(clock_.waitForBlocked(1));  // the refresh is done
  read(*r, 200, 10, 0);
  std::vector<std::string> tokens;
  for (const RecordedS3Request& request : shim_->requests()) tokens.push_back(request.headers.at("x-amz-security-token"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"token-1", "token-1", "token-2"}));
}

}  // namespace

}  // namespace qar
