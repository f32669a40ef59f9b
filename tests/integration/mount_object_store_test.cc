// Object-store files through a real mount: qar-client reads them from a fast S3 server of the test
// process behind the fault shim, so that a test counts every GET and sets the store's answers. The
// store's faults last for the whole read (the data service tries a failed read again until its
// request time-out), and reads go with O_DIRECT, so that one read() is one read of the client and
// the kernel keeps no page of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "integration/mount_harness.h"
#include "integration/object_store_test_util.h"
#include "testbed/master/test_namespace.h"
#include "testbed/objectstore/fast_s3_server.h"
#include "testbed/objectstore/s3_fault_shim.h"

namespace qar::mount_test {

namespace {

using Steady = std::chrono::steady_clock;
using object_store_test::patternBytes;
using object_store_test::rangesByStart;
using testbed::FastS3Server;
using testbed::FastS3ServerOptions;
using testbed::RecordedS3Request;
using testbed::S3FaultShim;

constexpr uint64_t kLength = 10000;
constexpr std::chrono::seconds kRequestTimeout{2};
// What a loaded machine may add to a read that ends at its time-out (libcurl notices a deadline at
// its next progress report, within a second); the faulty answers used to last 30 s to 2 min.
constexpr std::chrono::seconds kBound = kRequestTimeout + std::chrono::seconds(6);
// The client's smallest object-store request (its default).
constexpr uint64_t kMinS3Request = uint64_t{2} << 20;

// The object-store variables of the cluster's environment, aimed at `endpoint` instead.
ClusterEndpoint endpointWithStore(const testbed::LocalCluster& cluster, const std::string& endpoint) {
  ClusterEndpoint result = ClusterEndpoint::of(cluster);
  std::erase_if(result.environment, [](const auto& variable) { return variable.first.rfind("QAR_AWS_", 0) == 0; });
  result.environment.emplace_back("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", endpoint);
  result.environment.emplace_back("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http");
  result.environment.emplace_back("QAR_AWS_USE_PATH_STYLE_S3", "true");
  return result;
}

// What one pread ended with: its bytes, or "error: <errno text>".
std::string preadOutcome(int fd, uint64_t offset, size_t size) {
  std::string buffer(size, '\xEE');
  const ssize_t n = ::pread(fd, buffer.data(), size, static_cast<off_t>(offset));
  if (n < 0) return std::string("error: ") + std::strerror(errno);
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

class MountObjectStoreTest : public MountClusterTest {
 protected:
  static void SetUpTestSuite() {
    holder_ = new ClusterHolder();
    FastS3ServerOptions options;
    // The credentials the test master hands out for a link.
    options.derivedKeyPrefix = "key-";
    options.derivedSecretPrefix = "secret-";
    store_ = new FastS3Server(options);
    shim_ = new S3FaultShim(store_->port());
  }
  static void TearDownTestSuite() {
    delete shim_;
    shim_ = nullptr;
    delete store_;
    store_ = nullptr;
    MountClusterTest::TearDownTestSuite();
  }
  void TearDown() override {
    shim_->clearFaults();
    MountClusterTest::TearDown();
  }

  // A new /s3 file of the master's `length` whose object in `store` holds the first `stored` bytes
  // of its pattern; its path inside the mount.
  std::string makeFile(const std::string& name, uint64_t length, uint64_t stored, FastS3Server& store) {
    testbed::TestNamespace& files = cluster().world().files();
    uint32_t directory = 0;
    uint32_t inode = 0;
    uint64_t oldLength = 0;
    uint32_t lockId = 0;
    testbed::NodeObjectLink link;
    const bool made =
        files.lookup(testbed::TestNamespace::kRootInode, testbed::LocalCluster::kObjectStore, false, directory) ==
            ns_status::kOk &&
        files.create(directory, name, 'f', 0644, 0, 0, inode) == ns_status::kOk &&
        files.truncate(inode, length, oldLength, lockId) == ns_status::kOk &&
        files.createObjectLink(inode, 0, {}, link) == ns_status::kOk && files.makeStub(inode) == ns_status::kOk;
    EXPECT_TRUE(made) << name;
    keys_[name] = link.key;
    store.putObject(cluster().options().bucket, link.key, patternBytes(stored, seedOf(name)));
    return "/" + std::string(testbed::LocalCluster::kObjectStore) + "/" + name;
  }
  // Stores the whole object of a file made by makeFile.
  void storeWhole(const std::string& name, uint64_t length, FastS3Server& store) {
    store.putObject(cluster().options().bucket, keys_.at(name), patternBytes(length, seedOf(name)));
  }
  static unsigned seedOf(const std::string& name) { return static_cast<unsigned>(std::hash<std::string>{}(name) % 251); }
  static std::string expected(const std::string& name, uint64_t length, uint64_t offset, uint64_t size) {
    return patternBytes(length, seedOf(name)).substr(offset, size);
  }

  // A client whose object store is the shim, with a short request time-out.
  std::unique_ptr<ClientMount> mountedThroughShim() {
    return mountedAgainst(shim_->endpoint());
  }
  std::unique_ptr<ClientMount> mountedAgainst(const std::string& endpoint) {
    auto client = std::make_unique<ClientMount>(
        endpointWithStore(cluster(), endpoint),
        ClientMount::Options{.arguments = {"--request-timeout", std::to_string(kRequestTimeout.count()) + "s"}});
    EXPECT_TRUE(client->mount()) << client->log();
    return client;
  }

  static inline FastS3Server* store_ = nullptr;
  static inline S3FaultShim* shim_ = nullptr;
  std::map<std::string, std::string> keys_;
};

// How the tests open a file: each read() is one read of the client's.
constexpr int kDirectRead = O_RDONLY | O_DIRECT;

TEST_F(MountObjectStoreTest, AStoreAnswerWithoutTheFilesBytesIsEioWithinTheRequestTimeOutAndNothingOfItIsKept) {
  const struct {
    std::string name;
    uint64_t stored;  // bytes of the object while the fault lasts
    std::function<void(S3FaultShim&)> fault;
    uint64_t offset;
    std::string logged;  // in the client's log
  } cases[] = {
      {"416 for a range the object holds", kLength, [](S3FaultShim& s) { s.answerStatusNext(100000, 416); }, 1000,
       "-> HTTP 416, InvalidRange <"},
      {"a range after the object's end", 6000, [](S3FaultShim&) {}, 7000, "-> HTTP 416, InvalidRange <"},
      {"a 206 whose object ends before the file's length", 6000, [](S3FaultShim&) {}, 5950,
       "-> HTTP 206, ShortResponse <"},
      {"a 200 with a body shorter than the range from 0", 60,
       [](S3FaultShim& s) { s.answerAsWholeNext(100000); }, 0, "-> HTTP 200, ShortResponse <"},
      // 10,000 pieces of one byte each: a byte every 0.9 s.
      {"a drip just over 1 byte a second", kLength,
       [](S3FaultShim& s) { s.slowBodyNext(100000, static_cast<uint32_t>(kLength), std::chrono::milliseconds(900)); },
       1000, "couldn't be read within"},
      {"no answer at all", kLength, [](S3FaultShim& s) { s.stallNext(100000); }, 1000, "couldn't be read within"},
      {"a Content-Length longer than the body", kLength, [](S3FaultShim& s) { s.longContentLengthNext(100000, 50); },
       1000, "couldn't be read within"},
      {"a 503 for every attempt", kLength, [](S3FaultShim& s) { s.answerStatusNext(100000, 503); }, 1000,
       "-> HTTP 503, SlowDown <"},
      {"a 500 for every attempt", kLength, [](S3FaultShim& s) { s.answerStatusNext(100000, 500); }, 1000,
       "-> HTTP 500, InternalError <"},
      {"a body that never ends", kLength, [](S3FaultShim& s) { s.endlessBodyNext(100000); }, 1000,
       "(response body longer than the 100 bytes asked for)"},
      {"a 206 with more bytes than the range", kLength,
       [](S3FaultShim& s) { s.replaceRangeNext(100000, "bytes=1000-1999"); }, 1000,
       "(response body longer than the 100 bytes asked for)"},
      {"a body cut short of its Content-Length", kLength, [](S3FaultShim& s) { s.cutBodyNext(100000, 40); }, 1000,
       "Transferred a partial file"},
      {"a 200 for a range not from 0", kLength, [](S3FaultShim& s) { s.answerAsWholeNext(100000); }, 1000,
       "-> HTTP 200, UnexpectedRange <"},
  };
  const std::set<std::string> kRefusals = {"416 for a range the object holds",
                                           "a range after the object's end",
                                           "a 206 whose object ends before the file's length",
                                           "a 200 with a body shorter than the range from 0",
                                           "a body that never ends",
                                           "a 206 with more bytes than the range",
                                           "a 200 for a range not from 0"};
  std::unique_ptr<ClientMount> client = mountedThroughShim();
  struct Faulted {
    std::string name;
    std::string path;
    uint64_t offset;
    std::unique_ptr<HeldDescriptor> file;
  };
  std::vector<Faulted> faulted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "fault-" + std::to_string(faulted.size() + 1) + ".bin";
    const std::string path = makeFile(name, kLength, c.stored, *store_);
    auto file = std::make_unique<HeldDescriptor>(client->path(path), kDirectRead);
    ASSERT_GE(file->fd(), 0) << std::strerror(errno);
    // A range held before the fault, which the refused answer must not replace.
    EXPECT_TRUE(preadOutcome(file->fd(), 10, 10) == expected(name, c.stored, 10, 10));
    shim_->clearRecords();
    c.fault(*shim_);
    const Steady::time_point start = Steady::now();
    const std::string outcome = preadOutcome(file->fd(), c.offset, 100);
    const Steady::duration took = Steady::now() - start;
    EXPECT_EQ(outcome, "error: Input/output error");
    EXPECT_LT(took, kBound);
    EXPECT_GE(shim_->requestCount(), 1u);
    // An answer that would only come again is asked for once (twice if the kernel retries the read).
    if (kRefusals.count(c.name) != 0) {
      EXPECT_LE(shim_->requestCount(), 2u);
    }
    EXPECT_TRUE(client->waitForLog(c.logged, Steady::now() + kBound)) << client->log();
    shim_->clearFaults();
    storeWhole(name, kLength, *store_);
    faulted.push_back({name, path, c.offset, std::move(file)});
  }

  // For a moment after a read ran out of time the client fails the file's reads at once, without
  // asking the store (the kernel's retries of the same read). One more read of another file that
  // runs out of its whole time-out, longer than that moment, ends it for every file above.
  const std::string pacer = makeFile("fault-pacer.bin", kLength, kLength, *store_);
  HeldDescriptor pacerFile(client->path(pacer), kDirectRead);
  ASSERT_GE(pacerFile.fd(), 0) << std::strerror(errno);
  shim_->stallNext(100000);
  EXPECT_EQ(preadOutcome(pacerFile.fd(), 1000, 100), "error: Input/output error");
  shim_->clearFaults();

  // The faults lifted, the same descriptor and a new one both get the file's bytes from the store.
  for (const Faulted& f : faulted) {
    SCOPED_TRACE(f.name);
    shim_->clearRecords();
    EXPECT_TRUE(preadOutcome(f.file->fd(), f.offset, 100) == expected(f.name, kLength, f.offset, 100));
    EXPECT_EQ(shim_->requestCount(), 1u);
    HeldDescriptor again(client->path(f.path), kDirectRead);
    EXPECT_TRUE(preadOutcome(again.fd(), f.offset, 100) == expected(f.name, kLength, f.offset, 100));
    EXPECT_TRUE(preadOutcome(f.file->fd(), 10, 10) == expected(f.name, kLength, 10, 10));
  }
}

TEST_F(MountObjectStoreTest, ASequentialReadCrossesFromSmallToLargeRequestsWithExactBytes) {
  constexpr uint64_t kLong = uint64_t{48} << 20;
  std::unique_ptr<ClientMount> client = mountedThroughShim();
  const std::string path = makeFile("sequential.bin", kLong, kLong, *store_);
  shim_->clearRecords();
  // Through the page cache, as a program reads: the kernel's read-ahead makes the client's reads.
  EXPECT_TRUE(readWholeFile(client->path(path)) == patternBytes(kLong, seedOf("sequential.bin")));
  const auto ranges = rangesByStart(shim_->requests());
  ASSERT_FALSE(ranges.empty());
  uint64_t covered = 0;
  uint64_t largest = 0;
  for (const auto& [first, last] : ranges) {
    EXPECT_LE(first, covered) << "a gap before " << first;
    covered = std::max(covered, last + 1);
    largest = std::max(largest, last - first + 1);
  }
  EXPECT_EQ(covered, kLong);
  EXPECT_LE(ranges.front().second + 1, 2 * kMinS3Request);  // it starts small
  EXPECT_GE(largest, uint64_t{16} << 20);                   // and grows
  EXPECT_LE(ranges.size(), 10u) << "GETs for 48 MiB";
}

TEST_F(MountObjectStoreTest, ReadAheadOutlivingTheRequestTimeOutServesLaterReadsAndAStalledOneIsRetried) {
  constexpr uint64_t kLong = uint64_t{40} << 20;
  constexpr uint64_t kStep = 64 << 10;
  const struct {
    std::string name;
    // For the three requests sent ahead of the reader after its second read, in whatever order
    // they come.
    std::function<void(S3FaultShim&)> fault;
    // The requests of the three ranges ahead, their retries included.
    size_t requestsAhead;
  } cases[] = {
      // Eight pieces half a second apart: 3.5 s, longer than the 2 s request time-out, far within
      // the time-out a range of megabytes gets, and never a pause as long as libcurl's no-progress
      // limit.
      {"a slow store delivers within the size-scaled time-out",
       [](S3FaultShim& s) { s.slowBodyNext(3, 8, std::chrono::milliseconds(500)); }, 3},
      // No byte for the no-progress limit: libcurl cuts the two transfers and they are tried again,
      // while the third comes slowly for longer than that.
      {"a stalled transfer is cut and retried",
       [](S3FaultShim& s) {
         s.slowBodyNext(1, 16, std::chrono::milliseconds(500));
         s.stallNext(2);
       },
       5},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own: nothing the case before left in flight reaches the shim's faults.
    std::unique_ptr<ClientMount> client = mountedThroughShim();
    const std::string name = "ahead-" + std::to_string(++number) + ".bin";
    const std::string path = makeFile(name, kLong, kLong, *store_);
    HeldDescriptor file(client->path(path), kDirectRead);
    ASSERT_GE(file.fd(), 0) << std::strerror(errno);
    shim_->clearRecords();
    const size_t answeredBefore = shim_->answeredCount();
    shim_->passNext(2);  // the reader's own two requests
    c.fault(*shim_);
    uint64_t offset = 0;
    const std::string pattern = patternBytes(kLong, seedOf(name));
    const auto readStep = [&] {
      EXPECT_TRUE(preadOutcome(file.fd(), offset, kStep) == pattern.substr(offset, kStep)) << offset;
      offset += kStep;
    };
    // Two reads make a sequence: the second fetches its read-ahead and sends three ranges ahead.
    readStep();
    readStep();
    // The reader goes on within its read-ahead as the pieces come, as a reader at the store's pace
    // does (one that pauses for 2 s is taken to have stopped, and its ranges ahead are dropped).
    const size_t answers = answeredBefore + 2 + c.requestsAhead;
    S3FaultShim::Progress seen = shim_->progress();
    while (seen.answered < answers) {
      ASSERT_TRUE(shim_->waitForProgress([&](const S3FaultShim::Progress& now) {
        return now.pieces > seen.pieces || now.answered >= answers;
      })) << shim_->answeredCount() - answeredBefore;
      seen = shim_->progress();
      if (seen.answered < answers) readStep();
    }
    const auto sent = rangesByStart(shim_->requests());
    ASSERT_EQ(sent.size(), 2 + c.requestsAhead);
    const std::pair<uint64_t, uint64_t> firstAhead = sent[2];
    ASSERT_EQ(firstAhead.first, sent[1].second + 1) << "the first range ahead follows the read-ahead";
    ASSERT_LT(offset, firstAhead.first) << "the reader reached the ranges ahead while they were in flight";
    // Reading on through the first range ahead takes its bytes from it.
    while (offset <= firstAhead.second) readStep();
    const auto all = rangesByStart(shim_->requests());
    for (size_t i = 2; i < sent.size(); ++i) {
      EXPECT_EQ(std::count(all.begin(), all.end(), sent[i]), std::count(sent.begin(), sent.end(), sent[i]))
          << sent[i].first << " asked for again";
    }
    for (const auto& [first, last] : all) {
      if (first >= firstAhead.first && first <= sent.back().second) {
        EXPECT_NE(std::find(sent.begin() + 2, sent.end(), std::make_pair(first, last)), sent.end())
            << "a request from " << first << " inside the ranges ahead";
      }
    }
    size_t distinctAhead = 0;
    for (size_t i = 2; i < sent.size(); ++i) distinctAhead += i == 2 || sent[i] != sent[i - 1];
    EXPECT_EQ(distinctAhead, 3u);
  }
}

TEST_F(MountObjectStoreTest, RandomReadsStaySmall) {
  constexpr uint64_t kLong = uint64_t{48} << 20;
  constexpr uint64_t kRead = 4096;
  std::unique_ptr<ClientMount> client = mountedThroughShim();
  const std::string path = makeFile("random.bin", kLong, kLong, *store_);
  HeldDescriptor file(client->path(path), kDirectRead);
  ASSERT_GE(file.fd(), 0) << std::strerror(errno);
  shim_->clearRecords();
  // Each at least one request size away from those before it.
  const uint64_t offsets[] = {40 << 20, 3 << 20, 30 << 20, 12 << 20, 45 << 20, 20 << 20, 7 << 20, 25 << 20};
  for (uint64_t offset : offsets) {
    ASSERT_TRUE(preadOutcome(file.fd(), offset, kRead) == expected("random.bin", kLong, offset, kRead)) << offset;
  }
  const auto ranges = rangesByStart(shim_->requests());
  EXPECT_EQ(ranges.size(), std::size(offsets));
  for (const auto& [first, last] : ranges) EXPECT_LE(last - first + 1, kMinS3Request + kRead) << first;
}

TEST_F(MountObjectStoreTest, AWrongSecretFailsWithTheStoresRefusal) {
  FastS3ServerOptions options;
  options.derivedKeyPrefix = "key-";
  options.derivedSecretPrefix = "another-secret-";
  FastS3Server refusing(options);
  std::unique_ptr<ClientMount> client = mountedAgainst(refusing.endpoint());
  const std::string path = makeFile("signed.bin", kLength, kLength, refusing);
  HeldDescriptor file(client->path(path), kDirectRead);
  ASSERT_GE(file.fd(), 0) << std::strerror(errno);
  const Steady::time_point start = Steady::now();
  EXPECT_EQ(preadOutcome(file.fd(), 0, 100), "error: Input/output error");
  EXPECT_LT(Steady::now() - start, kBound);
  EXPECT_TRUE(client->waitForLog("-> HTTP 403, SignatureDoesNotMatch <", Steady::now() + kBound)) << client->log();
  // The store's error text spans lines; the log writes it as one, its breaks escaped.
  EXPECT_TRUE(client->waitForLog("Failed to read file " + path + " (attempt 1): HTTP response code: 403\\n",
                                 Steady::now() + kBound))
      << client->log();
  EXPECT_EQ(refusing.getRequests(), 0u);  // none was answered with data
  EXPECT_FALSE(client->waitForLog("(attempt 2)", Steady::now())) << "a refusal is not asked for again";
}

}  // namespace

}  // namespace qar::mount_test
