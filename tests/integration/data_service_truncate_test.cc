// Truncation with the rewrite of the stripe tail, retries at the master, and exchange of data.
#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"
#include "qar_common/core/manual_clock.h"

namespace qar {
namespace data_service_test {
namespace {

class DataServiceTruncateTest : public DataServiceFixture {
 protected:
  // Answers truncate requests with `replies` in turn, the last one from then on.
  void answerTruncateWith(std::vector<TestbedPacket> replies) {
    auto served = std::make_shared<std::atomic<size_t>>(0);
    master_->operations().set(1464, [replies, served](const testbed::OperationRequest& request) {
      TestbedPacket reply = replies.at(std::min(served->fetch_add(1), replies.size() - 1));
      reply.setMessageId(request.messageId);
      return std::vector<TestbedPacket>{reply};
    });
  }
  // Outlives the service, which the fixture destroys in TearDown.
  ManualClock manualClock_;

  static TestbedPacket status(uint8_t s) { return newStyleReply(1465, 0, WireWriter().u8(s)); }
  static TestbedPacket lockReply(uint64_t oldLength, uint32_t lockId) {
    return newStyleReply(1465, 2, WireWriter().u64(oldLength).u32(lockId));
  }
};

TEST_F(DataServiceTruncateTest, ShrinkInsideAChunkRewritesTheTailWithZerosThenFinishes) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 300'000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  ASSERT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
  ASSERT_EQ(lengthAtMaster(inode), data.size());
  service.ftruncate(kCaller, d, 299'900);
  EXPECT_EQ(count(1497), 1u);
  EXPECT_EQ(lengthAtMaster(inode), 299'900u);
  std::vector<uint8_t> expected(data.begin(), data.begin() + 299'900);
  expected.resize(data.size(), 0);
  EXPECT_EQ(stored(inode, data.size()), expected);
  service.release(kCaller, d);
}

// The zeros rewritten past a new end: what readers may hold beyond it (21 blocks of 64 KiB) at most,
// never more than the shrink, never past the end of the chunk.
TEST_F(DataServiceTruncateTest, TheRewrittenTailIsBoundedByTheShrinkTheMarginAndTheChunkEnd) {
  constexpr uint8_t kBits = 21;  // 2 MiB chunks: the whole margin fits in one
  constexpr uint64_t kChunk = uint64_t{1} << kBits;
  constexpr uint64_t kFiveMiB = uint64_t{5} << 20;
  struct Case {
    uint64_t oldLength;
    uint64_t newLength;
    uint64_t written;
  };
  const std::vector<Case> cases = {
      {300'000, 299'900, 100},
      {kChunk + 100 + kFiveMiB, kChunk + 100, 1'376'256},
      {kChunk + 1'000'000 + kFiveMiB, kChunk + 1'000'000, kChunk - 1'000'000},
  };
  stopAll();
  startMaster();
  master_->updateOptions([](testbed::TestMasterOptions& o) { o.chunkSizeBits = kBits; });
  ns().setChunkSizeBits(kBits);
  client_ = &connect();
  ASSERT_EQ(client_->chunkSize(), kChunk);
  DataService& service = makeService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newLength);
    const uint32_t inode = createFile("f" + std::to_string(c.newLength));
    ASSERT_EQ(ns().setLength(inode, c.oldLength), testbed::ns_status::kOk);
    const uint64_t d = service.open(kCaller, inode, "/f" + std::to_string(c.newLength), 3, SharingInfo()).descriptor;
    server(0).writes().clear();
    const size_t endsBefore = count(1497);
    service.ftruncate(kCaller, d, c.newLength);
    EXPECT_EQ(count(1497), endsBefore + 1);
    EXPECT_EQ(lengthAtMaster(inode), c.newLength);
    const uint64_t chunkId = chunkIdOf(inode, static_cast<uint32_t>(c.newLength / kChunk));
    uint64_t written = 0;
    uint64_t first = ~uint64_t{0};
    for (const testbed::WriteDataRecord& w : server(0).writes().writes()) {
      EXPECT_EQ(w.head.chunkId, chunkId);
      written += w.head.size;
      first = std::min<uint64_t>(first, uint64_t{w.head.blockInPart} * kBlock + w.head.offset);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(first, c.newLength % kChunk);
    const uint64_t lastBlock = (c.newLength % kChunk + c.written - 1) / kBlock;
    const std::vector<uint8_t> zeros(kBlock, 0);
    EXPECT_EQ(server(0).writes().block(chunkId, ChunkPart(), static_cast<uint32_t>(lastBlock)), zeros);
    service.release(kCaller, d);
  }
}

TEST_F(DataServiceTruncateTest, AFlushThatTakesTheWholeTimeoutEndsTheTruncation) {
  DataService::Options o = serviceOptions();
  o.requestTimeout = 300ms;
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 5000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  // The write-back cannot be stored before twice the request time-out has passed.
  server(0).writes().addFault(WriteFault::delayed(600ms));
  EXPECT_EQ(errorOf([&] { service.ftruncate(kCaller, d, 10); }),
            "DataService::ftruncate(1, 10) failed\n  caused by: timeout while trying to truncate file: "
            "flush took longer than expected");
  EXPECT_EQ(count(1464), 0u);
  EXPECT_EQ(stored(inode, data.size()), data);
  service.release(kCaller, d);
}

TEST_F(DataServiceTruncateTest, RepliesWithoutALockFinishAtTheMasterCall) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 300'000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  service.ftruncate(kCaller, d, 3 * kChunkSize + 5);  // growing: the master answers with attributes
  EXPECT_EQ(lengthAtMaster(inode), 3 * kChunkSize + 5);
  answerTruncateWith({lockReply(kChunkSize, 0)});
  service.ftruncate(kCaller, d, 1000);
  EXPECT_EQ(count(1464), 2u);
  EXPECT_EQ(count(1497), 0u);
  service.release(kCaller, d);
}

TEST_F(DataServiceTruncateTest, RecoverableStatusesAreRetriedWithAPauseBeforeTheThirdAttempt) {
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.masterRetryPause = 1234ms;  // a length nothing else sleeps
  manualClock_.setAutoAdvance(true);
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  answerTruncateWith({status(49), status(49), lockReply(5000, 0)});
  service.ftruncate(kCaller, d, 10);
  EXPECT_EQ(count(1464), 3u);
  EXPECT_EQ(log_->count("[WARNING] Failed to truncate file, will retry (attempt 1): Operation temporarily not possible"),
            1u);
  EXPECT_EQ(log_->count("[WARNING] Failed to truncate file, will retry (attempt 2): Operation temporarily not possible"),
            1u);
  const std::vector<std::chrono::nanoseconds> sleeps = manualClock_.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(1234ms)), 1);
  service.release(kCaller, d);
}

// Truncate calls that keep failing end at the time-out with the last failure as the cause: a
// recoverable status as "error while trying to truncate file" with it, anything else exactly as it
// was thrown (its WARNING names the file).
TEST_F(DataServiceTruncateTest, FailuresUntilTheTimeoutEndWithTheLastOneAsCause) {
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  o.masterRetryPause = 1234ms;
  manualClock_.setAutoAdvance(true);
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  // What the master client throws for a reply of a version nobody knows.
  const TestbedPacket unreadableReply = newStyleReply(1465, 7, WireWriter().u32(1));
  answerTruncateWith({unreadableReply});
  std::string unreadable;
  try {
    client_->truncate(kCaller, inode, true, 10);
    ADD_FAILURE() << "the reply was read";
  } catch (const Exception& e) {
    unreadable = e.message();
  }
  struct Case {
    TestbedPacket reply;
    std::string cause;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {status(49), "error while trying to truncate file (Operation temporarily not possible)",
       "[WARNING] Failed to truncate file, will retry (attempt 2): Operation temporarily not possible"},
      {unreadableReply, unreadable, "[WARNING] Failed to truncate file /f, will retry (attempt 2): " + unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    answerTruncateWith({c.reply});
    EXPECT_EQ(
        errorOf([&] { service.ftruncate(kCaller, d, 10); }),
        "DataService::ftruncate(1, 10) failed\n  caused by: timeout while trying to truncate file\n  caused by: " +
            c.cause);
    EXPECT_EQ(log_->count(c.warning), 1u);
  }
  service.release(kCaller, d);
}

TEST_F(DataServiceTruncateTest, ALockedReplyForALengthNotBelowTheOldOneIsAnInternalError) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  answerTruncateWith({lockReply(4096, 7)});
  EXPECT_EQ(errorOf([&] { service.ftruncate(kCaller, d, 4096); }),
            "DataService::ftruncate(1, 4096) failed\n  caused by: internal error in the truncate operation, "
            "expected currentFileLength >= 4096, but got currentFileLength == 4096");
  EXPECT_EQ(count(1497), 0u);
  EXPECT_EQ(statusThrownBy([&] { service.ftruncate(kCaller, d, uint64_t{1} << 60); }), QarStatus::kFileTooLarge);
  service.release(kCaller, d);
}

// Written data waits in the write cache (the clock stands still, so no write-back starts by
// itself): exchanging a file with itself stores nothing and asks nothing; exchanging two files
// stores both files' data before the master swaps them.
TEST_F(DataServiceTruncateTest, ExchangeFlushesBothFilesFirstAndNothingForOneFile) {
  DataService::Options o = serviceOptions();
  o.clock = &manualClock_;
  DataService& service = makeService(o);
  const uint32_t a = createFile("a");
  const uint32_t b = createFile("b");
  const uint64_t da = service.open(kCaller, a, "/a", 3, SharingInfo()).descriptor;
  const uint64_t db = service.open(kCaller, b, "/b", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> bytesA = pattern(a, 0, 70'000);
  const std::vector<uint8_t> bytesB = pattern(b, 0, 90'000);
  service.pwrite(kCaller, da, 0, bytesA.size(), bytesA.data());
  service.pwrite(kCaller, db, 0, bytesB.size(), bytesB.data());
  // The length each inode's data reached at the master by the first exchange, from the chunk
  // unlocks logged before it (all of them when there is none).
  auto storedBeforeExchange = [&] {
    std::map<uint32_t, uint64_t> lengths;
    for (const testbed::LoggedPacket& logged : master_->log().all()) {
      if (logged.packet.type == 4484) break;
      if (logged.packet.type != 1436) continue;
      const std::vector<uint8_t> bytes = fieldsAfterId(logged.packet);
      WireReader fields(bytes);
      fields.u64();  // chunk id
      fields.u32();  // lock id
      const uint32_t inode = fields.u32();
      lengths[inode] = std::max(lengths[inode], fields.u64());
    }
    return lengths;
  };
  service.exchangeData(kCaller, "/a", "/a");
  EXPECT_EQ(count(4484), 0u);
  EXPECT_TRUE(storedBeforeExchange().empty());
  service.exchangeData(kCaller, "/a", "/b");
  ASSERT_EQ(count(4484), 1u);
  const std::vector<uint8_t> exchanged = fieldsAfterId(master_->log().ofType(4484).back().packet);
  ASSERT_GE(exchanged.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(exchanged.begin(), exchanged.begin() + 8), WireWriter().u32(a).u32(b).bytes());
  EXPECT_EQ(storedBeforeExchange(), (std::map<uint32_t, uint64_t>{{a, bytesA.size()}, {b, bytesB.size()}}));
  service.release(kCaller, da);
  service.release(kCaller, db);
}

// fdatasync answers whether a write-back is still pending after it: never after a waiting flush,
// and only while data is buffered after a starting one.
TEST_F(DataServiceTruncateTest, FdatasyncTellsWhetherAWritebackIsPending) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  for (WriteCache::SyncMode mode : {WriteCache::SyncMode::kSync, WriteCache::SyncMode::kAsync}) {
    EXPECT_FALSE(service.fdatasync(kCaller, d, mode)) << "nothing written, mode " << static_cast<int>(mode);
  }
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  EXPECT_TRUE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kAsync)) << "the chunkserver refuses the data";
  server(0).writes().clearFaults();
  EXPECT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
  EXPECT_EQ(stored(inode, data.size()), data);
  EXPECT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kAsync)) << "everything stored";
  service.release(kCaller, d);
}

TEST_F(DataServiceTruncateTest, OnlyFdatasyncTakesTheReportOfLostData) {
  ManualClock& clock = manualClock_;
  DataService::Options o = serviceOptions();
  o.clock = &clock;
  o.writeCache.writebackThreads = 1;
  o.writeCache.writeRetryTimeout = 100ms;
  o.writeCache.writeBuffersInodeSizeSoftLimit = kBlock;  // written back at once, without waiting on the clock
  DataService& service = makeService(o);
  const uint32_t inode = createFile("f");
  createFile("g");
  server(0).writes().addFault(WriteFault::error(5), nullptr, testbed::FaultScript::kForever);
  const uint64_t d = service.open(kCaller, inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 2 * kBlock);
  service.pwrite(kCaller, d, 0, data.size(), data.data());
  // Two failed passes, the second of which starts a 1 s pause; past it the next failure loses.
  ASSERT_TRUE(failedPassesLoseTheData(clock, o.writeCache,
                                      "[WARNING] Attempt to write file /f failed and will be retried: ",
                                      "[ERROR] Data was permanently lost when writing file /f: IO error"));

  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(errorOf([&] { service.pread(kCaller, d, 0, 10, buffer.data()); }),
            "DataService::pread(1, 0, 10) failed\n  caused by: some data was lost for /f (IO error)");
  EXPECT_EQ(errorOf([&] { service.exchangeData(kCaller, "/f", "/g"); }),
            "DataService::exchangeData(/f, /g) failed\n  caused by: some data was lost for /f (IO error)");
  EXPECT_EQ(errorOf([&] { service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync); }),
            "DataService::fdatasync(1) failed\n  caused by: some data was lost for /f (IO error)");
  EXPECT_FALSE(service.fdatasync(kCaller, d, WriteCache::SyncMode::kSync));
  server(0).writes().clearFaults();
  service.release(kCaller, d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
