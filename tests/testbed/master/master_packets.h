// The packet types and statuses of the master's session layer that the test master speaks, and
// the requests of it that tests send by hand.
#ifndef QAR_TESTS_TESTBED_MASTER_MASTER_PACKETS_H_
#define QAR_TESTS_TESTBED_MASTER_MASTER_PACKETS_H_

#include <cstdint>
#include <string>

#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

// Packet types of the session layer.
namespace testbed_type {
constexpr uint32_t kHeartbeat = 0;
constexpr uint32_t kInfo = 510;
constexpr uint32_t kInfoReply = 511;
constexpr uint32_t kChunkSizeBits = 4005;
constexpr uint32_t kChunkSizeBitsReply = 4006;
constexpr uint32_t kTopologyRequest = 4008;
constexpr uint32_t kTopology = 4009;
constexpr uint32_t kError = 4012;
constexpr uint32_t kMarkNotMaster = 4013;
constexpr uint32_t kMarkNotMasterAck = 4014;
constexpr uint32_t kRegisterClient = 4400;
constexpr uint32_t kRegisterClientReply = 4401;
constexpr uint32_t kStartTls = 4402;
constexpr uint32_t kEndTls = 4403;
constexpr uint32_t kRegisterToShadow = 4438;
constexpr uint32_t kRegisterToShadowReply = 4439;
constexpr uint32_t kIolimitsConfig = 1528;
constexpr uint32_t kListChunkservers = 1549;
constexpr uint32_t kListChunkserversReply = 1550;
}  // namespace testbed_type

// Statuses the test master answers with.
namespace testbed_status {
constexpr uint8_t kOk = 0;
constexpr uint8_t kInvalidArgument = 6;
constexpr uint8_t kBadSessionId = 35;
constexpr uint8_t kIncorrectPassword = 37;
constexpr uint8_t kExternalAuthenticationError = 50;
constexpr uint8_t kNotMaster = 56;
constexpr uint8_t kNotShadowMaster = 57;
}  // namespace testbed_status

// A password registration for "/mnt" from "/" in `form` 0 (those fields alone), 5 (then `flags`) or
// 8 (then `flags` and the host name "h").
TestbedPacket passwordLoginRequest(uint32_t form, const std::string& user = "u",
                                   const std::string& password = "p", uint64_t flags = 0);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_MASTER_PACKETS_H_
