// Reads of one file through several descriptors at once, on test chunkservers: a read waiting for a
// chunkserver holds up no read of another descriptor, and writes and truncates racing reads never let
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
    service.pwrite(d, offset, bytes.size(), bytes.data());
    service.fdatasync(d, WriteCache::SyncMode::kSync);
  }
};

// The first descriptor's read waits for a block its chunkserver holds back (on the server's manual
// clock, with client time-outs far beyond the test); meanwhile a read of another chunk of the same file
// through a second descriptor gets its bytes. Then the held block goes out and the first read ends
// with its own bytes.
TEST_F(DataServiceReadConcurrencyTest, AReadWaitingForItsChunkserverHoldsUpNoReadOfAnotherDescriptor) {
  ManualClock serverClock;
  testbed::TestChunkserverOptions serverOptions;
  serverOptions.clock = &serverClock;
  servers_.push_back(std::make_unique<TestChunkserver>(serverOptions));
  servers_.back()->start();
  DataService::Options o = serviceOptions();
  o.requestTimeout = 10min;
  o.qarReader.requestTimeout = 10min;
  o.qarReader.stripeReader.readTimeout = 10min;
  o.qarReader.stripeReader.hardReadTimeout = 10min;
  o.chunkPrefetch.qarReader = o.qarReader;
  DataService& service = makeService(o);
  // Two chunks the server serves from its store, where read faults apply.
  uint32_t inode = 0;
  ASSERT_EQ(ns().create(1, "f", 'f', 0644, 0, 0, inode), testbed::ns_status::kOk);
  std::vector<uint8_t> contents;
  std::vector<uint64_t> chunkIds;
  for (uint32_t index = 0; index < 2; ++index) {
    const NodeChunk chunk{nextChunkId_++, 1, 0};
    chunkIds.push_back(chunk.chunkId);
    const auto stored = server(0).store().putGenerated(chunk.chunkId, chunk.version, kChunkSize, 7 + index, {ChunkPart()});
    contents.insert(contents.end(), stored->bytes(), stored->bytes() + kChunkSize);
    ASSERT_EQ(ns().placeChunk(inode, index, chunk, layout(Geometry{})), testbed::ns_status::kOk);
  }
  ASSERT_EQ(ns().setLength(inode, 2 * kChunkSize), testbed::ns_status::kOk);
  // No read-ahead: nothing but the two reads asks the server for blocks.
  const uint8_t mode = kReadOnly | FileReader::kNoReadAheadMode;
  const uint64_t first = service.open(inode, "/f", mode, SharingInfo()).descriptor;
  const uint64_t second = service.open(inode, "/f", mode, SharingInfo()).descriptor;
  constexpr std::chrono::hours kHeld{1};
  server(0).addFault(testbed::ChunkFault::slow(kHeld), testbed::onChunk(chunkIds[0]));
  std::future<uint64_t> held;
  std::future<uint64_t> other;
  // Whatever an assertion cuts short, the held read ends before its future is waited for.
  struct ReleaseTheServer {
    ManualClock& clock;
    ~ReleaseTheServer() { clock.advance(24h); }
  } const cleanUp{serverClock};

  constexpr uint64_t kFirstOffset = 3 * kKiB;
  constexpr uint64_t kSecondOffset = kChunkSize + 70 * kKiB;
  std::vector<uint8_t> firstBytes(8 * kKiB);
  std::vector<uint8_t> secondBytes(100 * kKiB);
  held = std::async(std::launch::async, [&] {
    return service.pread(first, kFirstOffset, firstBytes.size(), firstBytes.data());
  });
  ASSERT_TRUE(serverClock.waitForBlockedUntil(serverClock.now() + kHeld, 1));
  other = std::async(std::launch::async, [&] {
    return service.pread(second, kSecondOffset, secondBytes.size(), secondBytes.data());
  });
  ASSERT_TRUE(test_deadline::isReadyInTime(other)) << "a read waited for another descriptor's read";
  EXPECT_EQ(other.get(), secondBytes.size());
  EXPECT_TRUE(std::equal(secondBytes.begin(), secondBytes.end(), contents.begin() + kSecondOffset));
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the held block went out";

  serverClock.advance(kHeld);
  ASSERT_TRUE(test_deadline::isReadyInTime(held));
  EXPECT_EQ(held.get(), firstBytes.size());
  EXPECT_TRUE(std::equal(firstBytes.begin(), firstBytes.end(), contents.begin() + kFirstOffset));
  for (uint64_t d : {first, second}) service.release(d);
}

// One descriptor rewrites the whole file again and again with the generation's number in every byte,
// some generations after truncating it to a third, while readers with read-ahead read random ranges
// of it (across the chunk boundary) through descriptors of their own. Every read returns bytes of one
// generation only, and never one older than the last whose write had returned when the read started.
TEST_F(DataServiceReadConcurrencyTest, WritesAndTruncatesRacingReadsNeverShowStaleOrMixedBytes) {
  struct Case {
    const char* name;
    bool truncateFirst;
  };
  const Case cases[] = {{"rewrites", false}, {"truncates then rewrites", true}};
  constexpr uint64_t kFileSize = kChunkSize + kChunkSize / 2;
  constexpr uint64_t kShortSize = kFileSize / 3;
  constexpr int kReaders = 3;
  constexpr uint8_t kGenerations = 12;
  DataService& service = makeService();
  // Chunks a truncate dropped come back on the same server.
  ns().setChunkLocations(layout(Geometry{}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t inode = createFile(std::string("f-") + (c.truncateFirst ? "t" : "w"));
    const std::string path = "/f";
    const uint64_t writing = service.open(inode, path, kReadWrite, SharingInfo()).descriptor;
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
    for (int r = 0; r < kReaders; ++r) descriptors.push_back(service.open(inode, path, kReadOnly, SharingInfo()).descriptor);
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
          const uint64_t n = service.pread(descriptors[r], offset, size, buffer.data());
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
      if (c.truncateFirst && generation % 2 == 0) service.ftruncate(writing, kShortSize);
      writeThrough(service, writing, 0, std::vector<uint8_t>(kFileSize, generation));
      completed = generation;
    }
    done = true;
    for (std::future<std::string>& reader : readers) {
      ASSERT_TRUE(test_deadline::isReadyInTime(reader));
      EXPECT_EQ(reader.get(), "");
    }
    std::vector<uint8_t> last(kFileSize);
    EXPECT_EQ(service.pread(descriptors[0], 0, kFileSize, last.data()), kFileSize);
    EXPECT_EQ(std::count(last.begin(), last.end(), kGenerations), static_cast<ptrdiff_t>(kFileSize));
    for (uint64_t d : descriptors) service.release(d);
    service.release(writing);
  }
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
