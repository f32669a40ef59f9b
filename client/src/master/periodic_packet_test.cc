/*
 * Checks which kinds of server each target value reaches, what build() returns for an empty and a
 * filled packet, and when the period expires, on a manual clock so that no test sleeps.
 */
#include "master/periodic_packet.h"

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"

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
    // Neither flag set stands for a shadow.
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
  // 4.9.9 is above the packet's minimum of 2.0.0, yet the result is null: the factory's empty
  // packet decides it, not the minimum version.
  EXPECT_EQ(packet.build(QarVersion(4, 9, 9)), nullptr);
  std::unique_ptr<NetworkPacket> built = packet.build(QarVersion(5, 3, 0));
  ASSERT_NE(built, nullptr);
  // Minor version 3 gives 8 + 3 = 11 bytes, which shows that the factory got the version passed to
  // build().
  EXPECT_EQ(built->size(), 11u);
  EXPECT_EQ(packet.minimumVersion(), QarVersion(2, 0, 0));
}

TEST(PeriodicPacketTest, PeriodRunsFromConstructionAndRestartsOnReset) {
  using std::chrono::microseconds;
  ManualClock clock;
  PeriodicPacket packet([](QarVersion) { return NetworkPacket(); }, PeriodicPacket::kToMaster, 2'000'000,
                        QarVersion(), clock);
  // One nanosecond short of the period, then exactly on it: the deadline itself already counts as
  // expired.
  clock.advance(microseconds(2'000'000) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(packet.period().expired());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(packet.period().expired());
  // Runs past the deadline so that the checks below tell where reset() counts from: from the old
  // deadline, 1,999,500 microseconds would remain instead of the full 2,000,000.
  clock.advance(microseconds(500));
  packet.period().reset();  // as after a send
  EXPECT_FALSE(packet.period().expired());
  EXPECT_EQ(packet.period().remainingTime(), microseconds(2'000'000));
  EXPECT_EQ(packet.period().deadline(), clock.now() + microseconds(2'000'000));
}

}  // namespace

}  // namespace qar
