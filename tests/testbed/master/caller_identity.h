// Who a master request says it acts for: the uid and the gids it carries, read from a logged
// request, so that tests can assert which identity reached the master.
#ifndef QAR_TESTS_TESTBED_MASTER_CALLER_IDENTITY_H_
#define QAR_TESTS_TESTBED_MASTER_CALLER_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "testbed/engine/packet_log.h"
#include "testbed/engine/testbed_packet.h"

namespace qar::testbed {

struct CallerIdentity {
  uint32_t uid = 0;
  std::vector<uint32_t> gids;  // one gid, or setPermissions' whole group list
  bool operator==(const CallerIdentity&) const = default;
};

// The identity of a request that carries one: the subtree, object-storage link, exchangeData and
// setPermissions requests. Empty for other types and for requests too short to hold it.
std::optional<CallerIdentity> callerOf(const TestbedPacket& request);

// The identities of every logged request that carries one, in arrival order.
std::vector<CallerIdentity> callersIn(const PacketLog& log);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_CALLER_IDENTITY_H_
