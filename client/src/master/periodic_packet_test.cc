#include "master/periodic_packet.h"

#include <gtest/gtest.h>

#include <thread>

namespace qar {

namespace {

TEST(PeriodicPacketTest, TargetsSelectReceivers) {
  struct Case {
    PeriodicPacket::Targets targets;
    bool master;
    bool shadow;
    bool advertiser;
  };
  const Case cases[] = {
      {PeriodicPacket::kToMaster, true, false, false},
      {PeriodicPacket::kToShadows, false, true, false},
      {PeriodicPacket::kToMasterAndShadows, true, true, false},
      {PeriodicPacket::kToAllServers, true, true, true},
  };
  for (const Case& c : cases) {
    PeriodicPacket packet([](QarVersion) { return NetworkPacket(); }, c.targets, 1000, QarVersion());
    EXPECT_EQ(packet.isTargeted(true, false), c.master) << c.targets;
    EXPECT_EQ(packet.isTargeted(false, false), c.shadow) << c.targets;
    EXPECT_EQ(packet.isTargeted(false, true), c.advertiser) << c.targets;
  }
}

TEST(PeriodicPacketTest, FactorySeesTheVersionAndMayProduceNothing) {
  PeriodicPacket packet(
      [](QarVersion version) {
        if (version < QarVersion(5, 0, 0)) {
          return NetworkPacket();
        }
        return NetworkPacket(std::vector<uint8_t>(8 + version.minorVersion(), 0));
      },
      PeriodicPacket::kToMaster, 1000, QarVersion(2, 0, 0));
  EXPECT_EQ(packet.build(QarVersion(4, 9, 9)), nullptr);
  std::unique_ptr<NetworkPacket> built = packet.build(QarVersion(5, 3, 0));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->size(), 11u);
  EXPECT_EQ(packet.minimumVersion(), QarVersion(2, 0, 0));
}

TEST(PeriodicPacketTest, PeriodRunsFromConstruction) {
  PeriodicPacket slow([](QarVersion) { return NetworkPacket(); }, PeriodicPacket::kToMaster, 3600000000, QarVersion());
  EXPECT_FALSE(slow.period().expired());
  PeriodicPacket fast([](QarVersion) { return NetworkPacket(); }, PeriodicPacket::kToMaster, 1, QarVersion());
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fast.period().expired());
}

}  // namespace

}  // namespace qar
