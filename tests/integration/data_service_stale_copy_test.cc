// A read after the client's own write of a chunk, while a chunkserver that missed the write's new
// version still holds the old one (it was down when the master moved the chunk on, and is back
// before the master had its old part dropped, as a real cluster allows): the read must ask for the
// chunk's new version, never for the one the write left behind.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "qar_common/core/deadline_test_util.h"
#include "qar_common/core/manual_clock.h"
#include "read/file_reader.h"
#include "testbed/chunkserver/chunk_messages.h"
#include "testbed/engine/fault_script.h"
#include "testbed/master/operation_table.h"

namespace qar {
namespace data_service_test {
namespace {

using testbed::FaultScript;
using testbed::RequestView;
using testbed::ScriptAction;

class DataServiceStaleCopyTest : public DataServiceFixture {
 protected:
  // A file of one chunk of `chunkSize` bytes, version 1, a standard copy on each of servers 0 and 1.
  uint32_t makeFileOnTwoServers(uint64_t chunkSize) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, "f", 'f', 0644, master_client_test::kUid, master_client_test::kGid, inode),
              testbed::ns_status::kOk);
    chunkId_ = nextChunkId_++;
    for (size_t i = 0; i < 2; ++i) server(i).store().put(chunkId_, 1, pattern(inode, 0, chunkSize), {ChunkPart()});
    EXPECT_EQ(ns().placeChunk(inode, 0, NodeChunk{chunkId_, 1, 0}, {at(0, ChunkPart()), at(1, ChunkPart())}),
              testbed::ns_status::kOk);
    EXPECT_EQ(ns().setLength(inode, chunkSize), testbed::ns_status::kOk);
    return inode;
  }

  uint32_t chunkVersion(uint32_t inode) {
    uint64_t length = 0;
    NodeChunk current;
    EXPECT_EQ(ns().readChunk(inode, 0, length, current), testbed::ns_status::kOk);
    return current.version;
  }

  // Server 0 is down (from before the write: its write-back may start at once) when the write-back
  // locks the chunk: the lock moves it to the next version on server 1 alone.
  void server0Down() { ns().setChunkserverAvailable(TestChunkserver::kIp, server(0).port(), false); }
  void writeBack(DataService& service, uint64_t descriptor, uint32_t inode, uint32_t version) {
    service.fdatasync(kCaller, descriptor, WriteCache::SyncMode::kSync);
    ASSERT_EQ(chunkVersion(inode), version);
  }

  // Server 0 is back with its `stale` version, which the master does not list; server 1, which holds
  // the next one only, refuses the stale one as a chunkserver does.
  void bringBackTheStaleCopy(uint32_t stale) {
    ns().setChunkserverAvailable(TestChunkserver::kIp, server(0).port(), true);
    const auto asksForStale = [chunkId = chunkId_, stale](const RequestView& request) {
      return request.chunkId == chunkId && testbed::parseChunkRead(request.packet).version == stale;
    };
    server(1).requestScript().addWhen(testbed::chunk_message::kRead, asksForStale, ScriptAction::withStatus(19),
                                      FaultScript::kForever);
  }

  uint64_t chunkId_ = 0;
};

TEST_F(DataServiceStaleCopyTest, AReadAfterTheClientsOwnWriteNeverGetsTheVersionTheWriteLeftBehind) {
  DataService& service = makeService();
  const uint32_t inode = makeFileOnTwoServers(kChunkSize);
  const std::vector<uint8_t> before = pattern(inode, 0, kChunkSize);

  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  std::vector<uint8_t> read(kChunkSize);
  ASSERT_EQ(service.pread(kCaller, d, 0, read.size(), read.data()), kChunkSize);
  ASSERT_TRUE(read == before);

  std::vector<uint8_t> after(kChunkSize);
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<uint8_t>(~before[i]);
  server0Down();
  service.pwrite(kCaller, d, 0, after.size(), after.data());
  writeBack(service, d, inode, 2);

  bringBackTheStaleCopy(1);
  const size_t staleReadsBefore = server(0).reads().size();
  std::fill(read.begin(), read.end(), 0);
  ASSERT_EQ(service.pread(kCaller, d, 0, read.size(), read.data()), kChunkSize);
  EXPECT_TRUE(read == after) << "the read got the bytes of the version the write left behind";
  EXPECT_EQ(server(0).reads().size(), staleReadsBefore) << "the stale copy was read";
  service.release(kCaller, d);
}

// Chunks wide enough that a read elsewhere in the chunk is far enough from the buffered write not to
// make it written back first.
class DataServiceStaleCopyWideChunkTest : public DataServiceStaleCopyTest {
 protected:
  static constexpr uint8_t kWideChunkSizeBits = 23;
  static constexpr uint64_t kWideChunkSize = uint64_t{1} << kWideChunkSizeBits;

  void SetUp() override {
    DataServiceStaleCopyTest::SetUp();
    master_->updateOptions([](testbed::TestMasterOptions& o) { o.chunkSizeBits = kWideChunkSizeBits; });
    client_ = &connect();
    ASSERT_EQ(client_->chunkSize(), kWideChunkSize);
  }
};

// The read between the write and its write-back asks the master before the write-back's lock moves
// the version: what it learns must not outlive the lock.
TEST_F(DataServiceStaleCopyWideChunkTest, AReadBetweenTheWriteAndItsWriteBackLeavesNoOldVersionBehind) {
  DataService::Options options = serviceOptions();
  // A write waits in the cache for the fdatasync: no write-back of its own before the read.
  options.writeCache.maxChunkLockTime = std::chrono::hours(1);
  options.writeCache.chunkWriter.maxChunkLockTime = options.writeCache.maxChunkLockTime;
  DataService& service = makeService(options);
  const uint32_t inode = makeFileOnTwoServers(kWideChunkSize);
  std::vector<uint8_t> expected = pattern(inode, 0, kBlock);

  // Without read-ahead: a read's own range decides whether buffered writes near it go first. A
  // first write-back (version 2 on both servers) tells the cache the file's length, so that a read
  // far from buffered data within that length does not make it written back first.
  const uint64_t d = service.open(kCaller, inode, "/f", 3 | FileReader::kNoReadAheadMode, SharingInfo()).descriptor;
  const std::vector<uint8_t> first = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  service.pwrite(kCaller, d, 0, first.size(), first.data());
  writeBack(service, d, inode, 2);
  const std::vector<uint8_t> second = {0x88, 0x99, 0xAA, 0xBB, 0xCC};
  service.pwrite(kCaller, d, 100, second.size(), second.data());
  const uint64_t farOffset = kWideChunkSize / 2;
  std::vector<uint8_t> read(kBlock);
  ASSERT_EQ(service.pread(kCaller, d, farOffset, read.size(), read.data()), kBlock);
  ASSERT_TRUE(read == pattern(inode, farOffset, kBlock));
  ASSERT_EQ(chunkVersion(inode), 2u) << "written back before the read";
  server0Down();
  writeBack(service, d, inode, 3);

  bringBackTheStaleCopy(2);
  const size_t staleReadsBefore = server(0).reads().size();
  std::copy(first.begin(), first.end(), expected.begin());
  std::copy(second.begin(), second.end(), expected.begin() + 100);
  std::fill(read.begin(), read.end(), 0);
  ASSERT_EQ(service.pread(kCaller, d, 0, read.size(), read.data()), kBlock);
  EXPECT_TRUE(read == expected) << "the read got the bytes of the version the write left behind";
  EXPECT_EQ(server(0).reads().size(), staleReadsBefore) << "the stale copy was read";
  service.release(kCaller, d);
}

// Another client's write moves the chunk on while server 1 is away; server 1 comes back with the old
// version, and the master pauses. The service's reader kept the old version and both locations.
class DataServiceMovedElsewhereTest : public DataServiceStaleCopyTest {
 protected:
  static constexpr std::chrono::seconds kTimeout{7};

  // Reads [offset, +kBlock) through `d` on a thread of its own: which bytes it got, or its error.
  std::future<std::string> startRead(DataService& service, uint64_t d, uint64_t offset,
                                     const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    return std::async(std::launch::async, [&service, d, offset, &before, &after] {
      std::vector<uint8_t> read(kBlock);
      try {
        service.pread(kCaller, d, offset, read.size(), read.data());
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      if (std::equal(read.begin(), read.end(), after.begin() + offset)) return std::string("new bytes");
      if (std::equal(read.begin(), read.end(), before.begin() + offset)) return std::string("old bytes");
      return std::string("other bytes");
    });
  }

  ManualClock clock_;  // outlives the service and the master session, which TearDown ends
};

// Server 0, which a stream reads first, refuses the kept version. The read must not turn to server 1,
// which holds exactly that version and would serve its old bytes: it asks the master, waits for it
// within its own time and fails at its deadline. Once the master answers, the new bytes are read.
TEST_F(DataServiceMovedElsewhereTest, ARefusedVersionIsNeverReadFromAStaleCopyWhileTheMasterIsPaused) {
  connectOnClock(clock_, std::chrono::seconds(30));
  DataService& service = makeService(clockedOptions(clock_, kTimeout));
  const uint32_t inode = makeFileOnTwoServers(kChunkSize);
  const std::vector<uint8_t> before = pattern(inode, 0, kChunkSize);
  std::vector<uint8_t> after(kChunkSize);
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<uint8_t>(~before[i] + 3);
  // Without read-ahead, so that no block past the first read is fetched before the move.
  const uint64_t d = service.open(kCaller, inode, "/f", 1 | FileReader::kNoReadAheadMode, SharingInfo()).descriptor;
  std::future<std::string> first = startRead(service, d, 0, before, after);
  ASSERT_TRUE(test_deadline::isReadyInTime(first));
  ASSERT_EQ(first.get(), "old bytes");

  server(0).store().put(chunkId_, 2, after, {ChunkPart()});
  ASSERT_EQ(ns().placeChunk(inode, 0, NodeChunk{chunkId_, 2, 0}, {at(0, ChunkPart())}), testbed::ns_status::kOk);
  master_->script().add(testbed::op::kReadChunk, ScriptAction::drop(), FaultScript::kForever);
  const size_t queries = master_->log().count(testbed::op::kReadChunk);
  const size_t staleReads = server(1).reads().size();
  const uint64_t offset = kChunkSize / 2;
  const Clock::TimePoint start = clock_.now();
  std::future<std::string> paused = startRead(service, d, offset, before, after);
  ASSERT_TRUE(master_->log().waitForCount(testbed::op::kReadChunk, queries + 1, test_deadline::kPatience)) << [&] {
    return test_deadline::isReadyInTime(paused) ? paused.get() : std::string("still reading");
  }();
  ASSERT_TRUE(clock_.waitForBlockedUntil(start + kTimeout, 1));
  clock_.advance(kTimeout);
  ASSERT_TRUE(test_deadline::isReadyInTime(paused));
  EXPECT_EQ(paused.get(), "DataService::pread(" + std::to_string(d) + ", " + std::to_string(offset) + ", " +
                              std::to_string(kBlock) + ") failed\n  caused by: /f couldn't be read within 7 s");
  EXPECT_EQ(server(1).reads().size(), staleReads) << "the stale copy was read";

  master_->script().clear(testbed::op::kReadChunk);
  std::future<std::string> answered = startRead(service, d, offset, before, after);
  ASSERT_TRUE(test_deadline::isReadyInTime(answered));
  EXPECT_EQ(answered.get(), "new bytes");
  EXPECT_EQ(server(1).reads().size(), staleReads) << "the stale copy was read";
  service.release(kCaller, d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
