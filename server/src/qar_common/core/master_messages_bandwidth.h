#pragma once

// Master messages of bandwidth limits (QoS): the configuration the master pushes (which storage
// node groups are limited) and the request for a bandwidth grant with its reply.
//
// Declarations only (see message.h): stateless, any thread. Readers throw
// IncorrectDeserializationException.

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/network_packet.h"

namespace qar {

// Which storage node groups are under QoS control; a group not listed is not limited. The empty
// configuration limits nothing.
struct QosClientConfiguration {
  // Limits apply per user: one limiter per user id of a group instead of one per group.
  static constexpr uint64_t kPerUserFlag = 0x1;

  uint64_t flags = 0;
  std::vector<std::string> storageNodeGroups;

  QAR_SERIALIZABLE_FIELDS(flags, storageNodeGroups)
  bool operator==(const QosClientConfiguration&) const = default;
};

// A grant of bandwidth, 40 bytes on the wire. Durations are in microseconds.
struct QosBandwidthGrant {
  uint64_t reserved = 0;
  uint64_t grantedBytes = 0;   // added to what the limiter may spend
  uint64_t validity = 0;       // what is left of the grant is dropped at now + validity
  uint64_t requestWindow = 0;  // how far back the limiter counts requests when sizing its next one
  uint64_t retryAfter = 0;     // after a short grant, no new request before now + retryAfter

  QAR_SERIALIZABLE_FIELDS(reserved, grantedBytes, validity, requestWindow, retryAfter)
  bool operator==(const QosBandwidthGrant&) const = default;
};

namespace cltoma {

// For one storage node group on behalf of the current request's user; the u64 after gid is 0.
using iolimit = MessageVersion<"cltoma", "iolimit", 1529, 1, uint32_t /*messageId*/, uint32_t /*uid*/,
                               uint32_t /*gid*/, uint64_t /*zero*/, std::string /*group*/,
                               uint64_t /*bytesWanted*/>;

}  // namespace cltoma

namespace matocl {

// Pushed. Only version 1 carries a configuration.
struct iolimitsConfig : MessageVersion<"matocl", "iolimitsConfig", 1528, 1, QosClientConfiguration> {
  // The configuration a push stands for: version 1 is read whole and strictly; any other version
  // means the empty configuration, whatever follows the version word. A packet too short for its
  // version word, or of another type, is refused.
  static QosClientConfiguration deserializeAnyVersion(const NetworkPacket& packet);
};

// No status form: a reply of any version but 1 fails the version check.
using iolimit = MessageVersion<"matocl", "iolimit", 1530, 1, uint32_t /*messageId*/, QosBandwidthGrant>;

}  // namespace matocl

}  // namespace qar
