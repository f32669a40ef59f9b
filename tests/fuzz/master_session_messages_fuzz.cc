// Feeds arbitrary replies to the readers of the master session messages, read the way the login
// reads them: the first input byte picks the login step (and whether the master answers with its
// error message instead), the second the packet version of a new-style reply, the rest is the
// reply's data. A step reads what its request expects: the info reply, a registration reply told
// apart by its version, the reclaim and shadow replies, or the master's error message.
//
// The readers may refuse a reply only with IncorrectDeserializationException; a refusal the
// master sends is a QarError. A reply that reads must go through its writer back to the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "master/master_session_messages.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/packet_header.h"

using namespace qar;
using fuzz::require;
using fuzz::RoundTrip;

namespace {

using RegisterRefused = MessageVersion<"matocl", "registerClient", 4401, 0, QarStatus, std::string>;
using RegisterAccepted = MessageVersion<"matocl", "registerClient", 4401, 1, QarVersion, uint32_t, uint8_t>;
using RegisterWithToken =
    MessageVersion<"matocl", "registerClient", 4401, 2, QarVersion, uint32_t, uint8_t, std::string>;
using RegisterWithGssToken = MessageVersion<"matocl", "registerClient", 4401, 3, QarVersion, uint32_t, uint8_t,
                                            std::string, std::vector<uint8_t>>;

uint32_t replyVersion(const NetworkPacket& reply) {
  uint32_t version = 0;
  deserialize(reply.data() + PacketHeader::kSize, reply.size() - PacketHeader::kSize, version);
  return version;
}

void readInfo(const NetworkPacket& reply) {
  MasterInfo info;
  matocl::info::deserialize(reply, info);
  RoundTrip<matocl::info>::ofPacket(reply.bytes());
}

// A password registration: 2 carries the session token, 1 none, anything else is a refusal.
void readPasswordRegistration(const NetworkPacket& reply) {
  const uint32_t version = replyVersion(reply);
  QarVersion masterVersion;
  uint32_t sessionId = 0;
  uint8_t unusedByte = 0;
  if (version == 2) {
    std::string token;
    matocl::registerClient::deserialize(reply, masterVersion, sessionId, unusedByte, token);
    RoundTrip<RegisterWithToken>::ofPacket(reply.bytes());
  } else if (version == 1) {
    matocl::registerClient::deserialize(reply, masterVersion, sessionId, unusedByte);
    RoundTrip<RegisterAccepted>::ofPacket(reply.bytes());
  } else {
    QarStatus status = kIoError;
    std::string message;
    matocl::registerClient::deserialize(reply, status, message);
    RoundTrip<RegisterRefused>::ofPacket(reply.bytes());
    throw QarError(status, message);
  }
}

// A Kerberos registration: 0 is a refusal, anything else must be the form with the master's token.
void readKerberosRegistration(const NetworkPacket& reply) {
  if (replyVersion(reply) == 0) {
    QarStatus status = kIoError;
    std::string message;
    matocl::registerClient::deserialize(reply, status, message);
    RoundTrip<RegisterRefused>::ofPacket(reply.bytes());
    throw QarError(status, message);
  }
  QarVersion masterVersion;
  uint32_t sessionId = 0;
  uint8_t unusedByte = 0;
  std::string token;
  std::vector<uint8_t> masterToken;
  matocl::registerClient::deserialize(reply, masterVersion, sessionId, unusedByte, token, masterToken);
  RoundTrip<RegisterWithGssToken>::ofPacket(reply.bytes());
}

void readReclaim(const NetworkPacket& reply) {
  QarStatus status = kIoError;
  std::string message;
  matocl::registerClient::deserialize(reply, status, message);
  RoundTrip<RegisterRefused>::ofPacket(reply.bytes());
}

void readShadowRegistration(const NetworkPacket& reply) {
  QarStatus status = kIoError;
  matocl::registerClientToShadow::deserialize(reply, status);
  RoundTrip<matocl::registerClientToShadow>::ofPacket(reply.bytes());
}

struct Step {
  uint32_t expectedType;
  void (*read)(const NetworkPacket& reply);
};

const Step kSteps[] = {
    {matocl::info::kType, readInfo},
    {matocl::registerClient::kType, readPasswordRegistration},
    {matocl::registerClient::kType, readKerberosRegistration},
    {matocl::registerClient::kType, readReclaim},
    {matocl::registerClientToShadow::kType, readShadowRegistration},
};

// The master's error message, which may stand in for any expected reply.
void readError(const NetworkPacket& reply) {
  uint32_t messageId = 0;
  QarStatus status = kIoError;
  std::string message;
  matoan::error::deserialize(reply, messageId, status, message);
  RoundTrip<matoan::error>::ofPacket(reply.bytes());
}

// The data of a reply (after its header and version) as an input for `step`.
std::vector<uint8_t> seed(uint8_t step, bool error, const NetworkPacket& reply) {
  const std::vector<uint8_t>& bytes = reply.bytes();
  PacketHeader header;
  deserialize(bytes, header);
  const bool legacy = header.type <= PacketHeader::kMaxOldPacketType;
  std::vector<uint8_t> input{static_cast<uint8_t>(step << 1 | (error ? 1 : 0)),
                             static_cast<uint8_t>(legacy ? 0 : bytes[PacketHeader::kSize + 3])};
  input.insert(input.end(), bytes.begin() + PacketHeader::kSize + (legacy ? 0 : 4), bytes.end());
  return input;
}

}  // namespace

// Seeds: one well-formed reply of each form every step reads.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const QarVersion version(4, 2, 7);
  MasterInfo info;
  info.version = version;
  info.unused1 = 11;
  info.unused13 = 13;
  fuzz::writeSeeds({
      seed(0, false, matocl::info::build(info)),
      seed(1, false, RegisterWithToken::build(version, 1234u, uint8_t{5}, std::string("token-abc"))),
      seed(1, false, RegisterAccepted::build(version, 1234u, uint8_t{5})),
      seed(1, false, RegisterRefused::build(kPermissionDenied, std::string("refused"))),
      seed(2, false, RegisterWithGssToken::build(version, 99u, uint8_t{1}, std::string("t"), std::vector<uint8_t>{1, 2, 3})),
      seed(3, false, RegisterRefused::build(kOk, std::string())),
      seed(4, false, matocl::registerClientToShadow::build(kOk)),
      seed(0, true, matoan::error::build(7u, kNoSuchFileOrDirectory, std::string("no session"))),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);
  const Step& step = kSteps[(data[0] >> 1) % kStepCount];
  const bool error = (data[0] & 1) != 0;
  const uint32_t type = error ? matoan::error::kType : step.expectedType;
  const NetworkPacket reply(fuzz::frame(type, data[1], data + 2, size - 2));
  try {
    if (error) {
      readError(reply);
    } else {
      step.read(reply);
    }
  } catch (const IncorrectDeserializationException&) {
    // A malformed reply: the login gives up on this master.
  } catch (const QarError&) {
    // A refusal the master sent.
  }
  return 0;
}
