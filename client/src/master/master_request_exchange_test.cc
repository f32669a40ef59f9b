/*
 * Tests the two static helpers of the request path, so no session, link or clock is needed.
 * Hand-built reply packets and built error packets go through a wrapper that turns checkReply's
 * exceptions into a comparable value, which a table of cases checks. The failure texts are
 * compared literally, so rewording a message or changing kResendAttemptCount means updating the
 * strings here.
 */
#include "master/master_request_exchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "master/master_exceptions.h"
#include "master/master_session_messages.h"

namespace qar {

namespace {

constexpr uint32_t kMessageId = 0x0A0B0C0D;

// A reply of `type` to message kMessageId, with one more field after the id.
NetworkPacket reply(uint32_t type) {
  // Bytes 4 to 7 hold the length 8, which covers the id and the last field; that field stays 413
  // whatever the type.
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0x01, 0x9D};
  // Writes the type big-endian over the first four bytes: 413 becomes 0, 0, 1, 0x9D.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(type >> (24 - 8 * i));
  return NetworkPacket(std::move(bytes));
}

// How checkReply ended: "" when it let the reply through.
struct Outcome {
  std::optional<QarStatus> status;
  std::string failure;
};

Outcome check(const NetworkPacket& packet, uint32_t expectedType) {
  try {
    MasterRequestExchange::checkReply(packet, kMessageId, expectedType, "412");
    return {};
  } catch (const QarError& e) {
    // The error's text is dropped, so the cases pin only its status.
    return {e.status(), ""};
  } catch (const MasterConnectionException& e) {
    return {std::nullopt, e.what()};
  }
}

TEST(MasterRequestExchangeTest, ReplyCheckTellsAnAnswerFromAStatusAndAWrongType) {
  const std::string wrongType =
      "unexpected response type #415 while waiting for a packet of type #413 in response to request of type #412";
  struct Case {
    const char* name;
    NetworkPacket packet;
    uint32_t expectedType;
    std::optional<QarStatus> status;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the expected type", reply(413), 413, std::nullopt, ""},
      {"any type when none is expected", reply(415), 0, std::nullopt, ""},
      {"another type", reply(415), 413, std::nullopt, wrongType},
      {"a status", matoan::error::build(kMessageId, kPermissionDenied, "denied"), 413, kPermissionDenied, ""},
      {"a status when no type is expected", matoan::error::build(kMessageId, kNotMaster, ""), 0, kNotMaster, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = check(c.packet, c.expectedType);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.failure, c.failure);
  }
}

TEST(MasterRequestExchangeTest, AllAttemptsFailedNamesTheLastFailure) {
  const MasterConnectionException byStatus = MasterRequestExchange::allAttemptsFailed("412", kNotShadowMaster);
  EXPECT_EQ(byStatus.status(), kNotShadowMaster);
  // rfind from position 0 matches only a prefix, leaving the text after the attempt count
  // unchecked.
  EXPECT_EQ(std::string(byStatus.what()).rfind("failed to handle message (type 412) after 10 attempts", 0), 0u);
  const MasterConnectionException byCause =
      MasterRequestExchange::allAttemptsFailed("412", Exception("error signaled by user thread"));
  EXPECT_STREQ(byCause.what(),
               "failed to handle message (type 412) after 10 attempts\n  caused by: error signaled by user thread");
}

}  // namespace

}  // namespace qar
