// The packet log: what it keeps of each packet, how many it keeps, and counts that cover them all.
#include "testbed/engine/packet_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qar::testbed {

namespace {

// The bytes count up from the seed and wrap at 256 (seed 9 gives 9, 10, 11...), so a head taken
// from the wrong offset would usually differ.
TestbedPacket packetOf(uint32_t type, size_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i);
  return TestbedPacket(type, std::move(data));
}

TEST(PacketLogTest, KeepsTheHeadOfEachPacketAndItsLength) {
  struct Case {
    const char* name;
    size_t dataBytes;
    size_t length;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"everything by default", PacketLog::kAllData, 70000, 70000},
      {"a long packet cut to its head", 42, 70000, 42},
      {"a short packet whole", 42, 17, 17},
      {"an empty packet", 42, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketLog log;
    // Set before the add, because the data is cut when a packet is logged, not when it is read.
    log.setDataBytes(c.dataBytes);
    const TestbedPacket sent = packetOf(1212, c.length, 9);
    log.add(77, sent);
    const std::vector<LoggedPacket> all = log.all();
    // Ends the test on a mismatch, since the checks below index the first entry.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].connectionId, 77u);
    EXPECT_EQ(all[0].packet.type, 1212u);
    EXPECT_EQ(all[0].dataLength, c.length);
    EXPECT_EQ(all[0].packet.data, std::vector<uint8_t>(sent.data.begin(), sent.data.begin() + c.kept));
  }
}

TEST(PacketLogTest, KeepsTheMostRecentEntriesAndCountsEveryPacket) {
  PacketLog log;
  log.setMaxEntries(100);
  for (uint32_t i = 0; i < 1000; ++i) log.add(1, packetOf(i % 2 == 0 ? 1200 : 1214, 4, static_cast<uint8_t>(i)));
  // The log is first cut at the 126th add, then every 26 adds, the last time at the 984th; 16 more
  // leave 116 entries, numbered 885 to 1000.
  EXPECT_GE(log.size(), 100u);
  EXPECT_LE(log.size(), 125u);
  const std::vector<LoggedPacket> all = log.all();
  EXPECT_EQ(all.back().sequence, 1000u);
  EXPECT_EQ(all.front().sequence, 1000u - all.size() + 1);
  EXPECT_EQ(log.count(1200), 500u);
  EXPECT_EQ(log.count(1214), 500u);
  // A zero time-out only checks the present count, as no other thread adds here.
  EXPECT_TRUE(log.waitForCount(1214, 500, std::chrono::milliseconds(0)));
  EXPECT_FALSE(log.waitForCount(1214, 501, std::chrono::milliseconds(0)));

  // Fewer entries drop the oldest at once; a clear forgets the counts too.
  log.setMaxEntries(10);
  EXPECT_EQ(log.size(), 10u);
  // The ten newest of 1000 are 991 to 1000.
  EXPECT_EQ(log.all().front().sequence, 991u);
  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.count(1200), 0u);
}

}  // namespace

}  // namespace qar::testbed
