// Truncation with the rewrite of the stripe tail, retries at the master, and exchange of data.
#include <atomic>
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
  const uint64_t d = service.open(inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 300'000);
  service.pwrite(d, 0, data.size(), data.data());
  ASSERT_FALSE(service.fdatasync(d, WriteCache::SyncMode::kSync));
  ASSERT_EQ(lengthAtMaster(inode), data.size());
  service.ftruncate(d, 299'900);
  EXPECT_EQ(count(1497), 1u);
  EXPECT_EQ(lengthAtMaster(inode), 299'900u);
  std::vector<uint8_t> expected(data.begin(), data.begin() + 299'900);
  expected.resize(data.size(), 0);
  EXPECT_EQ(stored(inode, data.size()), expected);
  service.release(d);
}

TEST_F(DataServiceTruncateTest, RepliesWithoutALockFinishAtTheMasterCall) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 300'000);
  service.pwrite(d, 0, data.size(), data.data());
  service.ftruncate(d, 3 * kChunkSize + 5);  // growing: the master answers with attributes
  EXPECT_EQ(lengthAtMaster(inode), 3 * kChunkSize + 5);
  answerTruncateWith({lockReply(kChunkSize, 0)});
  service.ftruncate(d, 1000);
  EXPECT_EQ(count(1464), 2u);
  EXPECT_EQ(count(1497), 0u);
  service.release(d);
}

TEST_F(DataServiceTruncateTest, RecoverableStatusesAreRetriedWithAPauseBeforeTheThirdAttempt) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(inode, "/f", 3, SharingInfo()).descriptor;
  answerTruncateWith({status(49), status(49), lockReply(5000, 0)});
  service.ftruncate(d, 10);
  EXPECT_EQ(count(1464), 3u);
  EXPECT_EQ(log_->count("[WARNING] Failed to truncate file, will retry (attempt 1): Operation temporarily not possible"),
            1u);
  EXPECT_EQ(log_->count("[WARNING] Failed to truncate file, will retry (attempt 2): Operation temporarily not possible"),
            1u);
  service.release(d);
}

TEST_F(DataServiceTruncateTest, ALockedReplyForALengthNotBelowTheOldOneIsAnInternalError) {
  DataService& service = makeService();
  const uint32_t inode = createFile("f");
  const uint64_t d = service.open(inode, "/f", 3, SharingInfo()).descriptor;
  answerTruncateWith({lockReply(4096, 7)});
  EXPECT_EQ(errorOf([&] { service.ftruncate(d, 4096); }),
            "DataService::ftruncate(1, 4096) failed\n  caused by: internal error in the truncate operation, "
            "expected currentFileLength >= 4096, but got currentFileLength == 4096");
  EXPECT_EQ(count(1497), 0u);
  EXPECT_EQ(statusThrownBy([&] { service.ftruncate(d, uint64_t{1} << 60); }), QarStatus::kFileTooLarge);
  service.release(d);
}

TEST_F(DataServiceTruncateTest, ExchangeFlushesBothFilesFirstAndNothingForOneFile) {
  DataService& service = makeService();
  const uint32_t a = createFile("a");
  const uint32_t b = createFile("b");
  const uint64_t da = service.open(a, "/a", 3, SharingInfo()).descriptor;
  const uint64_t db = service.open(b, "/b", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> bytesA = pattern(a, 0, 70'000);
  const std::vector<uint8_t> bytesB = pattern(b, 0, 90'000);
  service.pwrite(da, 0, bytesA.size(), bytesA.data());
  service.pwrite(db, 0, bytesB.size(), bytesB.data());
  service.exchangeData("/a", "/a");
  EXPECT_EQ(count(4484), 0u);
  service.exchangeData("/a", "/b");
  EXPECT_EQ(count(4484), 1u);
  WriteCache& cache = service.implementationForTesting().writeCacheForTesting();
  EXPECT_FALSE(cache.hasDataForInode(a) && cache.flush(a, WriteCache::SyncMode::kAsync));
  service.release(da);
  service.release(db);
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
  const uint64_t d = service.open(inode, "/f", 3, SharingInfo()).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 2 * kBlock);
  service.pwrite(d, 0, data.size(), data.data());
  // Two failed passes, the second of which starts a 1 s pause; past it the next failure loses.
  ASSERT_TRUE(log_->waitForLinesStartingWith("[WARNING] Attempt to write file /f failed and will be retried: ", 2));
  service.implementationForTesting().writeCacheForTesting().hasDataForInode(inode);
  clock.advance(1s);
  ASSERT_TRUE(log_->waitForLine("[ERROR] Data was permanently lost when writing file /f: IO error"));

  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(errorOf([&] { service.pread(d, 0, 10, buffer.data()); }),
            "DataService::pread(1, 0, 10) failed\n  caused by: some data was lost for /f (IO error)");
  EXPECT_EQ(errorOf([&] { service.exchangeData("/f", "/g"); }),
            "DataService::exchangeData(/f, /g) failed\n  caused by: some data was lost for /f (IO error)");
  EXPECT_EQ(errorOf([&] { service.fdatasync(d, WriteCache::SyncMode::kSync); }),
            "DataService::fdatasync(1) failed\n  caused by: some data was lost for /f (IO error)");
  EXPECT_FALSE(service.fdatasync(d, WriteCache::SyncMode::kSync));
  server(0).writes().clearFaults();
  service.release(d);
}

}  // namespace
}  // namespace data_service_test
}  // namespace qar
