// The lock family's lists as the test master encodes them, from a raw socket.
#include <gtest/gtest.h>

#include "testbed/engine/raw_client.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_master.h"

namespace qar::testbed {

namespace {

constexpr std::chrono::milliseconds kWait{5000};

TEST(LockHandlersTest, ListsNameTheHoldingSessions) {
  TestMasterOptions options;
  options.heartbeatPeriod = std::chrono::milliseconds(0);
  TestMaster master(options);
  std::shared_ptr<MetadataHandlers> handlers = installMetadataHandlers(master.operations());
  master.start();
  uint32_t inode = 0;
  ASSERT_EQ(handlers->model().create(1, "f", 'f', 0644, 0, 0, inode), ns_status::kOk);
  ASSERT_EQ(handlers->model().lockFile(0x0707, inode, true), ns_status::kOk);
  ASSERT_EQ(handlers->model().open(0x0909, inode), ns_status::kOk);

  RawClient client(master.port());
  auto ask = [&](uint32_t type, uint32_t messageId) {
    WireWriter body;
    body.u32(messageId).u32(inode);
    std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(type, 0, body), kWait);
    EXPECT_TRUE(reply);
    return reply.value_or(TestbedPacket());
  };
  const TestbedPacket locks = ask(4576, 0x41);
  WireWriter expectedLocks;
  expectedLocks.u32(0x41).u32(1).u32(inode).string("session 1799").u32(0x0707).u32(1).u64(0).u64(0);
  EXPECT_EQ(locks.bytes(), TestbedPacket::make(4577, 1, expectedLocks).bytes());

  const TestbedPacket openers = ask(4578, 0x42);
  WireWriter expectedOpeners;
  expectedOpeners.u32(0x42).u32(1).u32(0x0909).string("session 2313").u32(inode).u32(0).u32(0);
  EXPECT_EQ(openers.bytes(), TestbedPacket::make(4579, 1, expectedOpeners).bytes());
}

}  // namespace

}  // namespace qar::testbed
