// Reads of one file through several descriptors at once, on test chunkservers: a read waiting for a
// chunkserver holds up no read of another descriptor, reads wait for the inode lock only while a writer
// bars them, and writes and truncates racing reads never let
// a read see bytes older than a write that returned before it started, nor a mix of two versions.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "integration/data_service_test_peer.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace data_service_test {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint8_t kReadOnly = 1;
constexpr uint8_t kReadWrite = 3;

class DataServiceReadConcurrencyTest : public DataServiceFixture {
 protected:
  // Writes `bytes` at `offset` through `d` in one write (a reader sees all of it or none) and waits
  // until they are on the chunkservers.
  void writeThrough(DataService& service, uint64_t d, uint64_t offset, const std::vector<uint8_t>& bytes) {
    service.pwrite(kCaller, d, offset, bytes.size(), bytes.data());
    service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync);
  }

  // A data service whose client time-outs lie far beyond the test, over server 0, which holds the
  // blocks a fault delays on serverClock_.
  DataService& makeHeldService() {
    testbed::TestChunkserverOptions serverOptions;
    serverOptions.clock = &serverClock_;
    servers_.push_back(std::make_unique<TestChunkserver>(serverOptions));
    servers_.back()->start();
    DataService::Options o = serviceOptions();
    o.requestTimeout = 10min;
    o.qarReader.requestTimeout = 10min;
    o.qarReader.stripeReader.readTimeout = 10min;
    o.qarReader.stripeReader.hardReadTimeout = 10min;
    o.chunkPrefetch.qarReader = o.qarReader;
    return makeService(o);
  }
  // A file of two chunks that server 0 serves from its store, where read faults apply; its bytes
  // in contents_, its chunks' ids in chunkIds_.
  uint32_t createStoredFile() {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, "f", 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
    for (uint32_t index = 0; index < 2; ++index) {
      const NodeChunk chunk{nextChunkId_++, 1, 0};
      chunkIds_.push_back(chunk.chunkId);
      const auto stored =
          server(0).store().putGenerated(chunk.chunkId, chunk.version, kChunkSize, 7 + index, {ChunkPart()});
      contents_.insert(contents_.end(), stored->bytes(), stored->bytes() + kChunkSize);
      EXPECT_EQ(ns().placeChunk(inode, index, chunk, layout(Geometry{})), testbed::ns_status::kOk);
    }
    EXPECT_EQ(ns().setLength(inode, 2 * kChunkSize), testbed::ns_status::kOk);
    return inode;
  }

  // The inode's lock, held as an open, a release or a writer holds it.
  struct HeldInodeLock {
    HeldInodeLock(MutexPool& pool, uint32_t key) : pool(pool), key(key) { pool.lock(key); }
    ~HeldInodeLock() { pool.unlock(key); }
    HeldInodeLock(const HeldInodeLock&) = delete;
    HeldInodeLock& operator=(const HeldInodeLock&) = delete;
    MutexPool& pool;
    const uint32_t key;
  };

  static constexpr std::chrono::hours kHeld{1};
  ManualClock serverClock_;  // outlives the servers, which TearDown stops
  std::vector<uint8_t> contents_;
  std::vector<uint64_t> chunkIds_;
};

// The first descriptor's read waits for a block its chunkserver holds back (on the server's manual
// clock, with client time-outs far beyond the test); meanwhile a read of another chunk of the same file
// through a second descriptor gets its bytes. Then the held block goes out and the first read ends
// with its own bytes.
TEST_F(DataServiceReadConcurrencyTest, AReadWaitingForItsChunkserverHoldsUpNoReadOfAnotherDescriptor) {
  DataService& service = makeHeldService();
  const uint32_t inode = createStoredFile();
  // No read-ahead: nothing but the two reads asks the server for blocks.
  const uint8_t mode = kReadOnly | FileReader::kNoReadAheadMode;
  const uint64_t first = service.open(kCaller, inode, "/f", mode, SharingInfo()).descriptor;
  const uint64_t second = service.open(kCaller, inode, "/f", mode, SharingInfo()).descriptor;
  server(0).addFault(testbed::ChunkFault::slow(kHeld), testbed::onChunk(chunkIds_[0]));
  std::future<uint64_t> held;
  std::future<uint64_t> other;
  // Whatever an assertion cuts short, the held read ends before its future is waited for.
  struct ReleaseTheServer {
    ManualClock& clock;
    ~ReleaseTheServer() { clock.advance(24h); }
  } const cleanUp{serverClock_};

  constexpr uint64_t kFirstOffset = 3 * kKiB;
  constexpr uint64_t kSecondOffset = kChunkSize + 70 * kKiB;
  std::vector<uint8_t> firstBytes(8 * kKiB);
  std::vector<uint8_t> secondBytes(100 * kKiB);
  held = std::async(std::launch::async,
                    [&] { return service.pread(kCaller, first, kFirstOffset, firstBytes.size(), firstBytes.data()); });
  ASSERT_TRUE(serverClock_.waitForBlockedUntil(serverClock_.now() + kHeld, 1));
  other = std::async(std::launch::async, [&] {
    return service.pread(kCaller, second, kSecondOffset, secondBytes.size(), secondBytes.data());
  });
  ASSERT_TRUE(test_deadline::isReadyInTime(other)) << "a read waited for another descriptor's read";
  EXPECT_EQ(other.get(), secondBytes.size());
  EXPECT_TRUE(std::equal(secondBytes.begin(), secondBytes.end(), contents_.begin() + kSecondOffset));
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the held block went out";

  serverClock_.advance(kHeld);
  ASSERT_TRUE(test_deadline::isReadyInTime(held));
  EXPECT_EQ(held.get(), firstBytes.size());
  EXPECT_TRUE(std::equal(firstBytes.begin(), firstBytes.end(), contents_.begin() + kFirstOffset));
  for (uint64_t d : {first, second}) service.release(kCaller, d);
}

// Through one descriptor: a read waits for a block its chunkserver holds back, while another read of
// a block the reader already holds gets its bytes at once; then the held block goes out.
TEST_F(DataServiceReadConcurrencyTest, AReadWaitingForItsChunkserverHoldsUpNoReadOfHeldBlocksOfItsDescriptor) {
  DataService& service = makeHeldService();
  const uint32_t inode = createStoredFile();
  const uint64_t d =
      service.open(kCaller, inode, "/f", kReadOnly | FileReader::kNoReadAheadMode, SharingInfo()).descriptor;
  // Part of block 5: the whole block stays with the reader.
  constexpr uint64_t kHeldBlockOffset = 5 * kBlock;
  std::vector<uint8_t> bytes(4 * kKiB);
  ASSERT_EQ(service.pread(kCaller, d, kHeldBlockOffset + 100, bytes.size(), bytes.data()), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), contents_.begin() + kHeldBlockOffset + 100));
  server(0).addFault(testbed::ChunkFault::slow(kHeld), testbed::onChunk(chunkIds_[1]));
  std::future<uint64_t> held;
  struct ReleaseTheServer {
    ManualClock& clock;
    ~ReleaseTheServer() { clock.advance(24h); }
  } const cleanUp{serverClock_};

  constexpr uint64_t kWaitingOffset = kChunkSize + 3 * kBlock + 17;
  std::vector<uint8_t> waiting(2 * kBlock);
  held = std::async(std::launch::async,
                    [&] { return service.pread(kCaller, d, kWaitingOffset, waiting.size(), waiting.data()); });
  ASSERT_TRUE(serverClock_.waitForBlockedUntil(serverClock_.now() + kHeld, 1));
  std::vector<uint8_t> ready(20 * kKiB);
  EXPECT_TRUE(test_deadline::finishesInTime([&] {
    EXPECT_EQ(service.pread(kCaller, d, kHeldBlockOffset + 30 * kKiB, ready.size(), ready.data()), ready.size());
  })) << "a read of a held block waited for the read at the chunkserver";
  EXPECT_TRUE(std::equal(ready.begin(), ready.end(), contents_.begin() + kHeldBlockOffset + 30 * kKiB));
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the held block went out";

  serverClock_.advance(kHeld);
  ASSERT_TRUE(test_deadline::isReadyInTime(held));
  EXPECT_EQ(held.get(), waiting.size());
  EXPECT_TRUE(std::equal(waiting.begin(), waiting.end(), contents_.begin() + kWaitingOffset));
  service.release(kCaller, d);
}

// Reads of one file no longer stand in line for its inode lock: one that an open, a release or a flush
// holds (here the test) lets reads through every descriptor pass, and they get their bytes.
TEST_F(DataServiceReadConcurrencyTest, ReadsPassBesideAnInodeLockThatBarsNoReads) {
  DataService& service = makeService();
  const uint32_t inode = createStoredFile();
  const uint64_t first = service.open(kCaller, inode, "/f", kReadOnly, SharingInfo()).descriptor;
  const uint64_t second = service.open(kCaller, inode, "/f", kReadOnly, SharingInfo()).descriptor;
  MutexPool& inodes = DataServiceImplementationTestPeer(service).inodeMutexes();
  struct Case {
    uint64_t descriptor;
    uint64_t offset;
    uint64_t size;
  };
  const Case cases[] = {{first, 5, 3 * kKiB}, {second, kChunkSize - 10 * kKiB, 40 * kKiB}, {first, kChunkSize + 7, 200 * kKiB}};
  {
    const HeldInodeLock held(inodes, inode);
    for (const Case& c : cases) {
      std::vector<uint8_t> bytes(c.size);
      std::future<uint64_t> read = std::async(std::launch::async, [&] {
        return service.pread(kCaller, c.descriptor, c.offset, bytes.size(), bytes.data());
      });
      ASSERT_TRUE(test_deadline::isReadyInTime(read)) << "a read waited for the inode lock at " << c.offset;
      EXPECT_EQ(read.get(), c.size);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), contents_.begin() + c.offset)) << c.offset;
    }
  }
  for (uint64_t d : {first, second}) service.release(kCaller, d);
}

// While a writer bars reads (after taking the inode lock, before waiting for the reads in flight), a
// read that starts waits in line for the inode lock and reads nothing; once the writer lets go it gets
// its bytes.
TEST_F(DataServiceReadConcurrencyTest, AReadStartingWhileReadsAreBarredWaitsInLineForTheInodeLock) {
  DataService& service = makeService();
  DataService::Implementation& impl = DataServiceImplementationTestPeer::implementation(service);
  const uint32_t inode = createStoredFile();
  const uint64_t d = service.open(kCaller, inode, "/f", kReadOnly, SharingInfo()).descriptor;
  MutexPool& inodes = DataServiceImplementationTestPeer(impl).inodeMutexes();
  constexpr uint64_t kOffset = kChunkSize - 3 * kKiB;
  std::vector<uint8_t> bytes(9 * kKiB);
  std::future<uint64_t> read;
  {
    const HeldInodeLock held(inodes, inode);
    const DataService::Implementation::ReadsBar bar(impl, inode);
    read = std::async(std::launch::async,
                      [&] { return service.pread(kCaller, d, kOffset, bytes.size(), bytes.data()); });
    ASSERT_TRUE(inodes.waitForWaiters(inode, 1, std::chrono::seconds(30))) << "the read did not wait in line";
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  ASSERT_TRUE(test_deadline::isReadyInTime(read));
  EXPECT_EQ(read.get(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), contents_.begin() + kOffset));
  service.release(kCaller, d);
}

// One descriptor rewrites the whole file again and again with the generation's number in every byte,
// some generations after truncating it to a third, while readers with read-ahead read random ranges
// of it (across the chunk boundary) through descriptors of their own, or all through one. Every read returns bytes of one
// generation only, and never one older than the last whose write had returned when the read started.
TEST_F(DataServiceReadConcurrencyTest, WritesAndTruncatesRacingReadsNeverShowStaleOrMixedBytes) {
  struct Case {
    const char* name;
    bool truncateFirst;
    bool oneDescriptor;
  };
  const Case cases[] = {{"rewrites", false, false},
                        {"truncates then rewrites", true, false},
                        {"truncates then rewrites, readers sharing a descriptor", true, true}};
  constexpr uint64_t kFileSize = kChunkSize + kChunkSize / 2;
  constexpr uint64_t kShortSize = kFileSize / 3;
  constexpr int kReaders = 3;
  constexpr uint8_t kGenerations = 12;
  DataService& service = makeService();
  // Chunks a truncate dropped come back on the same server.
  ns().setChunkLocations(layout(Geometry{}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t inode = createFile(std::string("f-") + c.name);
    const std::string path = "/f";
    const uint64_t writing = service.open(kCaller, inode, path, kReadWrite, SharingInfo()).descriptor;
    writeThrough(service, writing, 0, std::vector<uint8_t>(kFileSize, 1));
    std::atomic<uint8_t> completed{1};
    std::atomic<bool> done{false};
    std::vector<std::future<std::string>> readers;
    // Whatever an assertion cuts short, the readers stop before their futures are waited for.
    struct StopTheReaders {
      std::atomic<bool>& done;
      ~StopTheReaders() { done = true; }
    } const stop{done};
    std::vector<uint64_t> descriptors;
    for (int r = 0; r < (c.oneDescriptor ? 1 : kReaders); ++r) {
      descriptors.push_back(service.open(kCaller, inode, path, kReadOnly, SharingInfo()).descriptor);
    }
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(std::async(std::launch::async, [&, r]() -> std::string {
        std::mt19937_64 random(1000 + r);
        std::vector<uint8_t> buffer(200 * kKiB);
        uint64_t reads = 0;
        // At least a few reads after the last write, so that every reader meets the final generation.
        for (int after = 0; after < 5; after += done ? 1 : 0) {
          const uint64_t offset = random() % kFileSize;
          const uint64_t size = 1 + random() % buffer.size();
          const uint8_t before = completed.load();
          const uint64_t n = service.pread(kCaller, descriptors[c.oneDescriptor ? 0 : r], offset, size, buffer.data());
          ++reads;
          if (offset < kShortSize && n == 0) return "an empty read at " + std::to_string(offset);
          if (n > size) return "a read longer than asked";
          const uint8_t value = n == 0 ? before : buffer[0];
          if (value < before) {
            return "generation " + std::to_string(value) + " read after " + std::to_string(before) + " was written";
          }
          if (std::any_of(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n),
                          [&](uint8_t b) { return b != value; })) {
            return "a read mixing generations at " + std::to_string(offset);
          }
        }
        return reads > 0 ? "" : "no reads";
      }));
    }
    for (uint8_t generation = 2; generation <= kGenerations; ++generation) {
      if (c.truncateFirst && generation % 2 == 0) service.ftruncate(kCaller, writing, kShortSize);
      writeThrough(service, writing, 0, std::vector<uint8_t>(kFileSize, generation));
      completed = generation;
    }
    done = true;
    for (std::future<std::string>& reader : readers) {
      ASSERT_TRUE(test_deadline::isReadyInTime(reader));
      EXPECT_EQ(reader.get(), "");
    }
    std::vector<uint8_t> last(kFileSize);
    EXPECT_EQ(service.pread(kCaller, descriptors[0], 0, kFileSize, last.data()), kFileSize);
    EXPECT_EQ(std::count(last.begin(), last.end(), kGenerations), static_cast<ptrdiff_t>(kFileSize));
    for (uint64_t d : descriptors) service.release(kCaller, d);
    service.release(kCaller, writing);
  }
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
