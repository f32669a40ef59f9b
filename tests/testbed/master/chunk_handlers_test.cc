// The chunk data-control requests as the test master decodes them, from a raw socket.
#include <gtest/gtest.h>

#include "testbed/engine/raw_client.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

class ChunkHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMasterOptions options;
    options.heartbeatPeriod = milliseconds(0);
    master_ = std::make_unique<TestMaster>(options);
    handlers_ = installMetadataHandlers(master_->operations());
    master_->start();
  }

  TestNamespace& ns() { return handlers_->model(); }

  uint32_t createFile(const std::string& name) {
    uint32_t inode = 0;
    EXPECT_EQ(ns().create(1, name, 'f', 0644, 0, 0, inode), ns_status::kOk);
    return inode;
  }

  std::unique_ptr<TestMaster> master_;
  std::shared_ptr<MetadataHandlers> handlers_;
};

TEST_F(ChunkHandlersTest, WriteChunkEndCarriesTheLockIdBeforeTheInode) {
  // Inode, chunk id, lock id, length and message id all differ, so a swap shows.
  const uint32_t spare = createFile("a");
  createFile("b");
  const uint32_t file = createFile("c");
  for (int i = 0; i < 6; ++i) {  // raises the lock ids while the chunk ids stay
    uint64_t length = 0;
    NodeChunk chunk;
    ASSERT_EQ(ns().writeChunk(spare, 0, 0, length, chunk), ns_status::kOk);
    ASSERT_EQ(ns().writeChunkEnd(chunk.chunkId, spare, chunk.lockId, 0), ns_status::kOk);
  }
  uint64_t length = 0;
  NodeChunk chunk;
  ASSERT_EQ(ns().writeChunk(file, 0, 0, length, chunk), ns_status::kOk);
  ASSERT_EQ(file, 4u);
  ASSERT_EQ(chunk.chunkId, 2u);
  ASSERT_EQ(chunk.lockId, 7u);

  constexpr uint64_t kLength = 0x0000000102030405ULL;
  auto writeChunkEnd = [&](uint32_t messageId, uint32_t second, uint32_t third) {
    WireWriter body;
    body.u32(messageId).u64(chunk.chunkId).u32(second).u32(third).u64(kLength);
    return TestbedPacket::make(1436, 0, body);
  };
  RawClient client(master_->port());
  // In the order of the inode-first requests: the lock id is read as the inode, which is missing.
  std::optional<TestbedPacket> refused = client.exchange(writeChunkEnd(0x0A0B0C0D, file, chunk.lockId), kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->bytes(), TestbedPacket::statusReply(1436, 0x0A0B0C0D, ns_status::kNoSuchFile).bytes());

  std::optional<TestbedPacket> reply = client.exchange(writeChunkEnd(0x0A0B0C0E, chunk.lockId, file), kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes(), TestbedPacket::statusReply(1436, 0x0A0B0C0E, ns_status::kOk).bytes());
  NodeAttributes attributes;
  ASSERT_EQ(ns().attributes(file, attributes), ns_status::kOk);
  EXPECT_EQ(attributes.length, kLength);
  EXPECT_TRUE(master_->protocolErrors().empty());
}

TEST_F(ChunkHandlersTest, FaultRulesMatchOnTheDecodedInodeAndChunk) {
  const uint32_t first = createFile("first");
  const uint32_t second = createFile("second");
  master_->script().addWhen(1432, onInode(second), ScriptAction::withStatus(ns_status::kChunkLocked),
                            FaultScript::kForever);
  master_->script().addWhen(1436, onChunk(0x1122334455667788ULL), ScriptAction::drop());
  auto readChunk = [](uint32_t messageId, uint32_t inode) {
    WireWriter body;
    body.u32(messageId).u32(inode).u32(0);
    return TestbedPacket::make(1432, 0, body);
  };
  RawClient client(master_->port());
  std::optional<TestbedPacket> normal = client.exchange(readChunk(21, first), kWait);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->packetVersion(), 1u);
  std::optional<TestbedPacket> faulted = client.exchange(readChunk(22, second), kWait);
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->bytes(), TestbedPacket::statusReply(1432, 22, ns_status::kChunkLocked).bytes());

  // The dropped request gets nothing; the next one, on another chunk, is answered.
  WireWriter dropped;
  dropped.u32(31).u64(0x1122334455667788ULL).u32(1).u32(first).u64(0);
  client.send(TestbedPacket::make(1436, 0, dropped));
  WireWriter answered;
  answered.u32(32).u64(0x99).u32(1).u32(first).u64(0);
  std::optional<TestbedPacket> next = client.exchange(TestbedPacket::make(1436, 0, answered), kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->messageId(), 32u);
  EXPECT_EQ(master_->log().count(1436), 2u);
}

}  // namespace

}  // namespace qar::testbed
