// Truncation with the rewrite of the stripe tail, retries at the master, and exchange of data.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "integration/data_service_fixture.h"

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

}  // namespace
}  // namespace data_service_test
}  // namespace qar
