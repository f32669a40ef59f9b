// The test master's iolimit answers by policy, straight through its operation table.
#include "testbed/master/qos_handlers.h"

#include <gtest/gtest.h>

#include "qar_common/core/manual_clock.h"
#include "testbed/master/master_packets.h"

namespace qar::testbed {

namespace {

// Asks `table` for `amount` bytes of `group` and returns the grant of the 1530 reply.
QosGrant ask(OperationTable& table, const std::string& group, uint64_t amount, uint32_t messageId = 0x51) {
  WireWriter body;
  // The fields follow the order of IolimitRequest: uid 0x1234, gid 0x5678, the zero word, the
  // group, the amount. The connection id is not in the bytes; it comes from the 7 in the
  // OperationRequest below.
  body.u32(messageId).u32(0x1234).u32(0x5678).u64(0).string(group).u64(amount);
  const TestbedPacket request = TestbedPacket::make(op::kIolimit, 1, body);
  std::vector<TestbedPacket> replies;
  EXPECT_TRUE(table.answer(OperationRequest{7, 3, messageId, request}, replies));
  EXPECT_EQ(replies.size(), 1u);
  // The EXPECT above does not stop the function, so this return keeps replies[0] from being read
  // when no reply came.
  if (replies.empty()) return {};
  EXPECT_EQ(replies[0].type, op::kIolimit + 1);
  EXPECT_EQ(replies[0].packetVersion(), 1u);
  WireReader in = replies[0].fields();
  EXPECT_EQ(in.u32(), messageId);
  QosGrant grant;
  grant.reserved = in.u64();
  grant.granted = in.u64();
  grant.validity = in.u64();
  grant.window = in.u64();
  grant.retryAfter = in.u64();
  in.expectEnd("iolimit reply");
  return grant;
}

// The manual clock moves only by advance(), so the bucket's grants are exact numbers. The order of
// the asks matters, as each one drains the bucket and adds to the record.
TEST(QosHandlersTest, EachGroupIsAnsweredByItsPolicyAndEveryRequestIsRecorded) {
  ManualClock clock;
  OperationTable table;
  std::shared_ptr<QosHandlers> qos = installQosHandlers(table, clock);
  const QosGrant timing{0, 0, 11, 22, 33};
  qos->grantFixed("fixed", QosGrant{5, 100, 200, 300, 400});
  qos->grantFull("full", timing);
  qos->grantByTokenBucket("bucket", 1000, timing);

  // No policy was set for this group, so it gets the whole amount with the default durations.
  EXPECT_EQ(ask(table, "default", 777), (QosGrant{0, 777, 1000000, 1000000, 1000000}));
  EXPECT_EQ(ask(table, "fixed", 777), (QosGrant{5, 100, 200, 300, 400}));
  EXPECT_EQ(ask(table, "full", 777), (QosGrant{0, 777, 11, 22, 33}));
  // The bucket starts with one second's worth and refills at its rate.
  EXPECT_EQ(ask(table, "bucket", 1500), (QosGrant{0, 1000, 11, 22, 33}));
  // The ask before took all 1000 and the clock has not moved, so nothing is left; an empty bucket
  // still answers, with a grant of 0.
  EXPECT_EQ(ask(table, "bucket", 1500), (QosGrant{0, 0, 11, 22, 33}));
  clock.advance(std::chrono::milliseconds(250));
  // A quarter of a second at 1000 bytes per second makes 250.
  EXPECT_EQ(ask(table, "bucket", 1500), (QosGrant{0, 250, 11, 22, 33}));
  clock.advance(std::chrono::seconds(5));
  // By now the bucket holds more than the 100 asked for, so the amount limits the grant.
  EXPECT_EQ(ask(table, "bucket", 100), (QosGrant{0, 100, 11, 22, 33}));

  const std::vector<IolimitRequest> requests = qos->requests();
  // This must be an ASSERT, because the lines below index up to requests[6].
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0], (IolimitRequest{7, 0x1234, 0x5678, 0, "default", 777}));
  EXPECT_EQ(requests[6].group, "bucket");
  EXPECT_EQ(requests[6].amount, 100u);
  // All seven requests are already recorded, so a timeout of zero is enough.
  EXPECT_TRUE(qos->waitForRequests(7, std::chrono::milliseconds(0)));
}

TEST(QosHandlersTest, AMalformedRequestIsRefused) {
  OperationTable table;
  std::shared_ptr<QosHandlers> qos = installQosHandlers(table);
  WireWriter body;
  body.u32(1).u32(2).u32(3).u64(0).string("g").u64(10).u8(0);  // a byte too many
  const TestbedPacket request = TestbedPacket::make(op::kIolimit, 1, body);
  std::vector<TestbedPacket> replies;
  EXPECT_THROW(table.answer(OperationRequest{1, 1, 1, request}, replies), WireFormatError);
  // A request that fails to parse leaves no trace in the record.
  EXPECT_TRUE(qos->requests().empty());
}

TEST(QosHandlersTest, ConfigurationsCarryFlagsAndGroupsOrAnyRawBody) {
  WireWriter expected;
  // The body is the version, the flags, the number of groups and then each name.
  expected.u32(1).u64(0x0102030405060708).u32(2).string("fast").string("slow");
  const TestbedPacket packet = QosHandlers::configPacket(0x0102030405060708, {"fast", "slow"});
  EXPECT_EQ(packet.type, testbed_type::kIolimitsConfig);
  EXPECT_EQ(packet.data, expected.bytes());
  const TestbedPacket raw = QosHandlers::rawConfigPacket(2, {9, 8});
  // The version 2 goes ahead of the raw body as a big-endian u32, giving 0, 0, 0, 2.
  EXPECT_EQ(raw.data, (std::vector<uint8_t>{0, 0, 0, 2, 9, 8}));
}

}  // namespace

}  // namespace qar::testbed
