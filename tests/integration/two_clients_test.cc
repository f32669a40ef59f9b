// Two clients in one process, as two mounts of one volume would be: each keeps its own write-buffer
// pool, with its own limit and its own wake-up, through the other's life and end.
#include <fcntl.h>

#include <future>
#include <memory>
#include <vector>

#include "integration/qar_client_fixture.h"
#include "qar_common/core/deadline_test_util.h"

namespace qar {
namespace qar_client_test {
namespace {

class TwoClientsTest : public QarClientFixture {
 protected:
  void TearDown() override {
    second_.reset();
    QarClientFixture::TearDown();
  }

  // A client whose write buffers hold `blocks` blocks. Its record is handed to it and not published:
  // the fixture's session already reads the published one on its own threads.
  std::unique_ptr<QarClient> clientWithWriteBuffers(uint64_t blocks) {
    if (!record_) record_ = makeUnixConfiguration(master_->port());
    configuration_ = record_.get();
    QarServices::Options o = servicesOptions();
    o.data.writeCache.writeBuffersMaxSize = blocks * kBlock;
    return std::make_unique<QarClient>([] {}, o);
  }

  static BlockBufferPool& writeBuffers(QarClient& client) {
    return client.services().dataEnvironment().writeBuffers();
  }
  // Waits until exactly `count` writers of the inode wait for room in the client's write cache.
  static bool writersWaitingBecome(QarClient& client, uint32_t inode, int32_t count) {
    return client.dataService().implementationForTesting().writeCacheForTesting().waitForWritersWaitingForTesting(
        inode, count, test_deadline::kPatience);
  }

  std::unique_ptr<UnixConfiguration> record_;
  std::unique_ptr<QarClient> second_;
};

TEST_F(TwoClientsTest, EachKeepsItsOwnWriteBufferLimitAndWakeUp) {
  const uint32_t inode = createFile("f");
  qarClient_ = clientWithWriteBuffers(16);
  second_ = clientWithWriteBuffers(48);
  BlockBufferPool& first = writeBuffers(*qarClient_);
  BlockBufferPool& second = writeBuffers(*second_);
  ASSERT_NE(&first, &second);
  EXPECT_EQ(first.limit(), 16u) << "the second client's start left the first one's limit alone";
  EXPECT_EQ(second.limit(), 48u);

  // The first client's room all taken: the second's is untouched, and it writes at once.
  std::vector<BlockBuffer> taken;
  while (first.hasFreeSpace()) taken.push_back(first.acquireBlockBuffer());
  EXPECT_EQ(taken.size(), 16u);
  EXPECT_TRUE(second.hasFreeSpace());
  const uint64_t d = second_->open("/f", O_RDWR).descriptor;
  const std::vector<uint8_t> data = pattern(inode, 0, 1000);
  const char* bytes = reinterpret_cast<const char*>(data.data());
  EXPECT_EQ(second_->write("/f", d, bytes, data.size(), 0), data.size());
  for (BlockBuffer& buffer : taken) first.releaseBlockBuffer(std::move(buffer));
  taken.clear();

  // The first client ends. The second keeps its limit and its wake-up: a write that waits for room
  // goes in as soon as one of its buffers comes back, long before its time-out.
  qarClient_.reset();
  EXPECT_EQ(second.limit(), 48u);
  second_->fsync(d);
  while (second.hasFreeSpace()) taken.push_back(second.acquireBlockBuffer());
  auto waiting = std::async(std::launch::async, [&] { return second_->write("/f", d, bytes, data.size(), 1000); });
  ASSERT_TRUE(writersWaitingBecome(*second_, inode, 1));
  second.releaseBlockBuffer(std::move(taken.back()));
  taken.pop_back();
  ASSERT_TRUE(test_deadline::isReadyInTime(waiting));
  EXPECT_EQ(waiting.get(), data.size());
  for (BlockBuffer& buffer : taken) second.releaseBlockBuffer(std::move(buffer));
  taken.clear();
  second_->fsync(d);
  EXPECT_EQ(lengthAtMaster(inode), 2000u);
  second_->release(d);
}

}  // namespace
}  // namespace qar_client_test
}  // namespace qar
