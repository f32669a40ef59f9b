#pragma once

// The messages of the master session layer: version query, registration (password, reclaim, close,
// refresh), shadow registration, the error reply and the demotion notice. Topology messages are in
// cluster_topology.h. None of them carries a message id except matoan::error.

#include <cstdint>
#include <string>
#include <vector>

#include "qar_common/core/message.h"
#include "qar_common/core/qar_status.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/serialization.h"

namespace qar {

// Body of matocl::info: the version, then thirteen numbers the client reads for their
// width only.
struct MasterInfo {
  QarVersion version;
  uint64_t unused1 = 0;
  uint64_t unused2 = 0;
  uint64_t unused3 = 0;
  uint64_t unused4 = 0;
  uint32_t unused5 = 0;
  uint64_t unused6 = 0;
  uint32_t unused7 = 0;
  uint32_t unused8 = 0;
  uint32_t unused9 = 0;
  uint32_t unused10 = 0;
  uint32_t unused11 = 0;
  uint32_t unused12 = 0;
  uint32_t unused13 = 0;
  QAR_SERIALIZABLE_FIELDS(version, unused1, unused2, unused3, unused4, unused5, unused6, unused7, unused8,
                          unused9, unused10, unused11, unused12, unused13)
};

namespace cltoma {
using info = MessageVersion<"cltoma", "info", 510, 0>;

// Forms of registerClient; the form number is the packet version.
using registerClientPassword0 =
    MessageVersion<"cltoma", "registerClient", 4400, 0, QarVersion, std::string, std::string, std::string,
                   std::string>;
using registerClientPassword5 =
    MessageVersion<"cltoma", "registerClient", 4400, 5, QarVersion, std::string, std::string, std::string,
                   std::string, uint64_t>;
using registerClientPassword8 =
    MessageVersion<"cltoma", "registerClient", 4400, 8, QarVersion, std::string, std::string, std::string,
                   std::string, uint64_t, std::string>;
using registerClientKerberos4 =
    MessageVersion<"cltoma", "registerClient", 4400, 4, QarVersion, std::string, std::string,
                   std::vector<uint8_t>>;
using registerClientKerberos6 =
    MessageVersion<"cltoma", "registerClient", 4400, 6, QarVersion, std::string, std::string, uint64_t,
                   std::vector<uint8_t>>;
using registerClientKerberos9 =
    MessageVersion<"cltoma", "registerClient", 4400, 9, QarVersion, std::string, std::string, uint64_t,
                   std::string, std::vector<uint8_t>>;
using registerClientReclaim =
    MessageVersion<"cltoma", "registerClient", 4400, 3, QarVersion, uint32_t, std::string, std::string>;
using registerClientClose = MessageVersion<"cltoma", "registerClient", 4400, 2, uint32_t>;
using registerClientRefresh = MessageVersion<"cltoma", "registerClient", 4400, 7, uint32_t, uint64_t>;

using registerClientToShadow =
    MessageVersion<"cltoma", "registerClientToShadow", 4438, 0, QarVersion, uint32_t, std::string, std::string>;

// Start of the TLS stretch around a login (sent in plain) and its end (the last TLS data).
using startTls = MessageVersion<"cltoma", "startTls", 4402, 0>;
using endTls = MessageVersion<"cltoma", "endTls", 4403, 0>;

// Acknowledges matoan::markNotMaster.
using markNotMaster = MessageVersion<"cltoma", "markNotMaster", 4014, 0>;
}  // namespace cltoma

namespace matocl {
using info = MessageVersion<"matocl", "info", 511, 0, MasterInfo>;

// Reply forms of registerClient: 0 refusal, 1 without token, 2 with token, 3 with a GSSAPI token.
struct registerClient
    : Message<MessageVersion<"matocl", "registerClient", 4401, 0, QarStatus, std::string>,
              MessageVersion<"matocl", "registerClient", 4401, 1, QarVersion, uint32_t, uint8_t>,
              MessageVersion<"matocl", "registerClient", 4401, 2, QarVersion, uint32_t, uint8_t, std::string>,
              MessageVersion<"matocl", "registerClient", 4401, 3, QarVersion, uint32_t, uint8_t, std::string,
                             std::vector<uint8_t>>> {};

using registerClientToShadow = MessageVersion<"matocl", "registerClientToShadow", 4439, 0, QarStatus>;
}  // namespace matocl

namespace matoan {
// Sent by a master instead of the expected reply: message id, status, message.
using error = MessageVersion<"matoan", "error", 4012, 1, uint32_t, QarStatus, std::string>;
// Demotion notice; its contents are not read.
struct markNotMaster {
  static constexpr uint32_t kType = 4013;
};
}  // namespace matoan

}  // namespace qar
