#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "master/cluster_topology.h"
#include "master/master_connection_options.h"
#include "master/master_session_registry.h"
#include "master/master_session_state.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/thread_annotations.h"
#include "transport/apr_socket.h"

namespace qar {

// How a master session follows the cluster's topology: the synchronous check of a server's place
// while a link is made, the reconciliation of the records with a topology (new servers get a record
// and a connecting thread, missing ones leave the cluster, a new master takes over the requests'
// path), and the handlers of the topology and demotion notices the servers send unasked.
//
// Owns nothing but the rules; works on the session's shared state under its main mutex. Any
// thread: a connecting thread checks its server, the dispatcher (or a synchronous exchange) runs
// the handlers. Throws MasterConnectionException for a server whose topology contradicts its
// record, and what the exchange on the socket throws.
class MasterTopologyFollower {
 public:
  using ConnectionRecord = MasterConnectionRecord;

  // All three must outlive the object.
  MasterTopologyFollower(MasterSessionState& state, const MasterConnectionOptions& options,
                         MasterSessionRegistry& registry);
  MasterTopologyFollower(const MasterTopologyFollower&) = delete;
  MasterTopologyFollower& operator=(const MasterTopologyFollower&) = delete;

  // The topology `socket`'s server reports, asked synchronously; notices that come meanwhile go to
  // the registry's handlers.
  std::pair<uint64_t, std::vector<HaClusterNode>> fetch(AprSocket& socket) EXCLUDES(state_.mutex);
  // Asks the server of `record` for its topology and checks it names the record's UUID in
  // `expectedRole`; a contradiction is applied and thrown.
  void check(AprSocket& socket, ConnectionRecord& record, HaNodeRole expectedRole) EXCLUDES(state_.mutex);
  // Makes the records follow `nodes`, sent by `sender`.
  void update(uint64_t epoch, const std::vector<HaClusterNode>& nodes, ConnectionRecord& sender)
      REQUIRES(state_.mutex);
  // Queues a topology request on the record's link, whose reply comes as a notice.
  static void requestTopology(ConnectionRecord& record);
  // The handlers of unsolicited packets: a new topology, and a master's notice that it stepped down.
  void handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid) EXCLUDES(state_.mutex);
  void handleDemotionPacket(const NetworkPacket& packet, const std::string& sourceUuid) EXCLUDES(state_.mutex);

 private:
  MasterSessionState& state_;
  const MasterConnectionOptions& options_;
  MasterSessionRegistry& registry_;
};

}  // namespace qar
