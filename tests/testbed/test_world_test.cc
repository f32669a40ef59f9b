#include "testbed/test_world.h"

#include <gtest/gtest.h>

#include "testbed/engine/raw_client.h"

namespace qar::testbed {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

struct WorldCase {
  const char* name;
  size_t masters;
  bool advertiser;
};

class TestWorldTest : public ::testing::TestWithParam<WorldCase> {};

// Whatever the shape of the world, the chunk locations a client gets are the chunkservers the
// world knows, in every master's list and in every chunk's locations.
TEST_P(TestWorldTest, ChunkLocationsNameTheWorldsChunkservers) {
  TestWorldOptions options;
  options.masters = GetParam().masters;
  options.advertiser = GetParam().advertiser;
  options.master.heartbeatPeriod = milliseconds(0);
  options.master.chunkservers = {ChunkserverEntry{kTestbedProtocolVersion, 0x7F000001, 20001, "a"},
                                 ChunkserverEntry{kTestbedProtocolVersion, 0x7F000002, 20002, "b"}};
  TestWorld world(options);
  world.start();
  ASSERT_EQ(world.masterServers().size(),
            options.masters + (options.masters > 1 && options.advertiser ? 1 : 0));
  TestMaster& master = world.master() ? *world.master() : world.cluster()->server(0);
  EXPECT_EQ(world.entryPort(), world.masterServers().front()->port());

  uint32_t inode = 0;
  ASSERT_EQ(world.files().create(1, "f", 'f', 0644, 0, 0, inode), ns_status::kOk);
  RawClient client(master.port());
  WireWriter request;
  request.u32(0x51).u32(inode).u32(0).u32(0);
  std::optional<TestbedPacket> reply = client.exchange(TestbedPacket::make(1434, 0, request), kWait);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->packetVersion(), 1u);
  WireReader in = reply->fields();
  in.u32();  // message id
  in.u64();  // file length
  in.u64();  // chunk id
  in.u32();  // chunk version
  in.u32();  // lock id
  ASSERT_EQ(in.u32(), 2u);
  EXPECT_EQ(in.u32(), 0x7F000001u);
  EXPECT_EQ(in.u16(), 20001);
  EXPECT_EQ(in.u8(), 0);
  EXPECT_EQ(in.u32(), 0x7F000002u);
  EXPECT_EQ(in.u16(), 20002);
  EXPECT_EQ(in.u8(), 0);

  for (TestMaster* server : world.masterServers()) {
    ASSERT_EQ(server->options().chunkservers.size(), 2u);
    EXPECT_EQ(server->options().chunkservers[1].port, 20002);
  }

  const uint16_t entry = world.entryPort();
  world.stop();
  EXPECT_THROW(RawClient{entry}, StreamClosedError);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TestWorldTest,
                         ::testing::Values(WorldCase{"single", 1, true},
                                           WorldCase{"cluster", 3, true},
                                           WorldCase{"clusterWithoutAdvertiser", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace qar::testbed
