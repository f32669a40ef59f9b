/*
 * Keeps a session's server records, its master and its topology epoch in step with what the
 * servers report. Topologies come in two ways: check() asks one server while a link to it is being
 * made, and handleTopologyPacket() takes those sent unasked. Both compare the epoch with the
 * stored one first, and a topology that is accepted for the records goes through update(), which
 * settles the master, then the cluster state of known records, then the records of new servers.
 * handleDemotionPacket() can take the master away without any topology. The shared state is
 * touched under state_.mutex, which must not be held during the socket exchange.
 */
#include "master/master_topology_follower.h"

#include <unordered_set>

#include "master/master_connection_internal.h"
#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"

namespace qar {

using ConnectionRecord = MasterConnectionRecord;
using ConnectionRole = MasterConnectionRole;
using ClusterState = MasterClusterState;

MasterTopologyFollower::MasterTopologyFollower(MasterSessionState& state, const MasterConnectionOptions& options,
                                               MasterSessionRegistry& registry)
    : state_(state), options_(options), registry_(registry) {}

// The record's connection must be set, as the pointer is used without a test.
void MasterTopologyFollower::requestTopology(ConnectionRecord& record) {
  record.connection->enqueuePacket(cltoma::haClusterTopology::build());
}

// Call it with the session mutex free: the exchange blocks on the network, and packets handled
// meanwhile may lead to handlers such as handleTopologyPacket(), which lock that mutex.
std::pair<uint64_t, std::vector<HaClusterNode>> MasterTopologyFollower::fetch(AprSocket& socket) {
  NetworkPacket reply = MasterLogin::sendAndReceiveResponseSync(
      socket, cltoma::haClusterTopology::build(), matoan::haClusterTopology::kType, options_.login.masterConnectTimeout,
      registry_.unsolicitedHandler());
  std::pair<uint64_t, std::vector<HaClusterNode>> topology;
  matoan::haClusterTopology::deserialize(reply, topology.first, topology.second);
  return topology;
}

void MasterTopologyFollower::check(AprSocket& socket, ConnectionRecord& record, HaNodeRole expectedRole) {
  auto [epoch, nodes] = fetch(socket);
  QAR_LOG_DEBUG << "Received topology by sync request to " << record.toString(expectedRole) << ": "
                << clusterTopologyToString(epoch, nodes);
  MutexLock lock(state_.mutex);
  const std::string address = record.address.toString(':');
  // Must come before nodes.front() below, which is undefined on an empty vector.
  if (nodes.empty()) {
    throw MasterConnectionException("the server at " + address + " has reported an empty cluster topology");
  }
  // An equal epoch passes, as several servers may report the same topology. With epoch 5 stored, a
  // reply of 4 throws while 5 and 6 go on.
  if (epoch < state_.epoch) {
    throw MasterConnectionException("Received topology with epoch " + std::to_string(epoch) +
                                    ", which is less than the current epoch " + std::to_string(state_.epoch) +
                                    ", from " +
                                    socket.getRemoteAddress().toString(':'));
  }
  // Stored before the tests below, so the epoch advances even when the server is then turned down.
  // When server and record agree, this is the one change made: the node list itself is not
  // applied.
  state_.epoch = epoch;
  // The reporting server is taken to be the first entry of its own topology.
  const HaClusterNode& self = nodes.front();
  if (self.uuid != record.uuid) {
    update(epoch, nodes, record);
    // Set here whatever update() did: it returns early without a session, and it marks this record
    // itself just when the new UUID gets a fresh record at the same address. The state change is
    // noted for the same reason.
    record.clusterState = ClusterState::kSuperseded;
    state_.noteStateChange();
    throw MasterConnectionException("the server at " + address + " has reported a changed UUID (from " + record.uuid +
                                    " to " + self.uuid + "); giving up connecting");
  }
  if (self.role == HaNodeRole::kMaster && expectedRole == HaNodeRole::kShadow) {
    update(epoch, nodes, record);
    throw MasterConnectionException("client wants to register to " + address +
                                    " as a shadow, but the server reports that it is the master now");
  }
  if (self.role == HaNodeRole::kShadow && expectedRole == HaNodeRole::kMaster) {
    update(epoch, nodes, record);
    throw MasterConnectionException("client wants to register to " + address +
                                    " as the master, but the server reports that it is a shadow now");
  }
}

// Runs in stages under the caller's lock. The first loop just sorts the nodes and changes nothing,
// so that a conflict found halfway can drop the whole topology without leaving it half applied.
void MasterTopologyFollower::update(uint64_t epoch, const std::vector<HaClusterNode>& nodes, ConnectionRecord& sender) {
  if (state_.shutdownRequested || state_.currentSession.sessionId == 0) {
    return;
  }
  bool headerLogged = false;
  // Logs the topology once, ahead of the first change. The flag also tells the end of the method
  // whether anything changed, so each new kind of change has to call this.
  auto header = [&] {
    state_.mutex.assertHeld();
    if (!headerLogged) {
      QAR_LOG_INFO << "Received new HA topology from " << state_.describe(sender) << ": "
                   << clusterTopologyToString(epoch, nodes);
      headerLogged = true;
    }
  };

  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> present;
  std::vector<const HaClusterNode*> newNodes;
  for (const HaClusterNode& node : nodes) {
    // The first entry of a UUID wins. A repeat is skipped before its address is compared, so a
    // differing address in it does not drop the topology.
    if (!listed.insert(node.uuid).second) {
      QAR_LOG_WARNING << "Got topology listing UUID " << node.uuid << " more than once; skipping the later entry.";
      continue;
    }
    auto it = state_.metadataConnections.find(node.uuid);
    if (it == state_.metadataConnections.end()) {
      // Points into `nodes`, which outlives the list. The records are made last: added now, they
      // would be missing from `present`, and the loop over the records would put them out of the
      // cluster.
      newNodes.push_back(&node);
    } else if (it->second->address != node.address1) {
      QAR_LOG_WARNING << "Got topology with changed address for UUID " << node.uuid
                      << "; old address: " << it->second->address.toString(':')
                      << ", new address: " << node.address1.toString(':') << "; ignoring.";
      return;
    } else {
      present.insert(node.uuid);
    }
  }

  const QarError notMaster(kNotMaster);
  if (!nodes.empty()) {
    const HaClusterNode& first = nodes.front();
    // The master is decided from the first entry alone; a later entry with the master role is not
    // considered.
    if (first.role == HaNodeRole::kMaster && first.uuid != state_.masterUuid) {
      header();
      QAR_LOG_INFO << "  * master UUID changed from " << state_.masterUuid << " to " << first.uuid;
      if (state_.masterUuid != kMissingMasterUuid) {
        // masterUuid is either kMissingMasterUuid or the key of a record. A new master without a
        // record breaks this for a moment, until the last loop inserts it under the same lock.
        massert(state_.metadataConnections.count(state_.masterUuid) > 0);
        state_.metadataConnections.at(state_.masterUuid)->discardRequests(std::make_exception_ptr(notMaster));
      }
      state_.masterUuid = first.uuid;
      state_.masterVersion.store(first.version.toUint32());
      // Told over a link made to it as a shadow, the session goes on there with no routine of a new
      // link; what the old master did not push before it went must be made up for all the same.
      state_.masterChangeUnseen = true;
      state_.condition.notify_all();
    } else if (first.role == HaNodeRole::kShadow && first.uuid == state_.masterUuid) {
      header();
      QAR_LOG_INFO << "  * the server with UUID " << state_.masterUuid << " is no longer the master.";
      massert(state_.metadataConnections.count(state_.masterUuid) > 0);
      state_.metadataConnections.at(state_.masterUuid)->discardRequests(std::make_exception_ptr(notMaster));
      state_.masterUuid = kMissingMasterUuid;
      state_.masterLostTimer.reset();
      state_.condition.notify_all();
    }
  }

  // Example: with u-1 and u-2 in the cluster and a topology that lists u-1 alone, u-2 becomes
  // kOutOfCluster. Its record stays, so a later topology that lists it again turns it back to
  // kInCluster. A superseded record keeps its state in both cases.
  for (auto& entry : state_.metadataConnections) {
    ConnectionRecord& record = *entry.second;
    const bool isPresent = present.count(entry.first) > 0;
    if (isPresent && record.clusterState == ClusterState::kSuperseded) {
      header();
      QAR_LOG_WARNING << state_.describe(record)
                      << " has been superseded by another server, but it is now back to the cluster. This is "
                         "probably a bug; ignoring.";
    } else if (isPresent && record.clusterState == ClusterState::kOutOfCluster) {
      header();
      QAR_LOG_INFO << "  * " << state_.describe(record) << " is back to the cluster.";
      record.clusterState = ClusterState::kInCluster;
    } else if (!isPresent && record.clusterState == ClusterState::kInCluster) {
      header();
      QAR_LOG_INFO << "  * " << state_.describe(record) << " is not in cluster anymore.";
      record.clusterState = ClusterState::kOutOfCluster;
    }
  }

  for (const HaClusterNode* node : newNodes) {
    header();
    auto created =
        std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node->uuid, node->address1, node->version,
                                           options_.timing.connectionRetentionTime, *options_.clock);
    QAR_LOG_INFO << "  * adding a new connection to " << state_.describe(*created);
    ConnectionRecord& inserted = *(state_.metadataConnections[node->uuid] = std::move(created));
    // The false says that this is a first connection, not a reconnection.
    state_.startConnecting(inserted, false);
    // One address can belong to one server. If u-9 arrives at the address held by u-1, the record
    // of u-1 is marked superseded, which also overrides the kOutOfCluster it may have got just
    // above.
    for (auto& entry : state_.metadataConnections) {
      if (entry.first != node->uuid && entry.second->address == inserted.address) {
        QAR_LOG_INFO << "  * the new connection replaces the one for UUID " << entry.first;
        entry.second->clusterState = ClusterState::kSuperseded;
      }
    }
  }

  // Every change above was logged under the header.
  if (headerLogged) {
    state_.noteStateChange();
    state_.multiplexer.interrupt();
  }
}

void MasterTopologyFollower::handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid) {
  uint64_t epoch = 0;
  std::vector<HaClusterNode> nodes;
  matoan::haClusterTopology::deserialize(packet, epoch, nodes);
  const bool fromAdvertiser = tHandlingAdvertiserPacket;
  QAR_LOG_DEBUG << "Received topology from '" << (fromAdvertiser ? "the topology advertiser" : sourceUuid)
                << "': " << clusterTopologyToString(epoch, nodes);
  // An empty list is applied like any other: it names no master, so it makes no master decision,
  // and the link it came on stays up.
  MutexLock lock(state_.mutex);
  if (fromAdvertiser) {
    // The advertiser is the only way back to a cluster whose servers all changed, or to a master
    // that was upgraded in place: use what it says when nothing else tells where the master is.
    bool anyLink = false;
    for (const auto& entry : state_.metadataConnections) {
      anyLink = anyLink || entry.second->hasConnection();
    }
    // A linked session that knows its master ignores the advertiser. With links but no master, or
    // a master but no links, its topology is used. The null test protects the dereference below.
    if ((anyLink && state_.masterUuid != kMissingMasterUuid) || state_.topologyAdvertiser == nullptr) {
      return;
    }
    if (epoch < state_.epoch) {
      QAR_LOG_INFO << "Received outdated topology from the topology advertiser: epoch " << epoch << " < "
                   << state_.epoch;
      return;
    }
    state_.epoch = epoch;
    update(epoch, nodes, *state_.topologyAdvertiser);
    return;
  }
  // The source is looked up before the epoch is touched, so a stranger with a high epoch cannot
  // make later topologies from known servers look outdated.
  auto it = state_.metadataConnections.find(sourceUuid);
  if (it == state_.metadataConnections.end()) {
    QAR_LOG_DEBUG << "Ignoring the topology from '" << sourceUuid << "'; known UUIDs: " << state_.knownUuids();
    return;
  }
  if (epoch < state_.epoch) {
    QAR_LOG_INFO << "Received outdated topology from " << state_.describe(*it->second) << ": epoch " << epoch << " < "
                 << state_.epoch;
    return;
  }
  state_.epoch = epoch;
  update(epoch, nodes, *it->second);
}

void MasterTopologyFollower::handleDemotionPacket(const NetworkPacket&, const std::string& sourceUuid) {
  MutexLock lock(state_.mutex);
  auto it = state_.metadataConnections.find(sourceUuid);
  if (it == state_.metadataConnections.end()) {
    QAR_LOG_DEBUG << "Ignoring markNotMaster request from '" << sourceUuid << "'; known UUIDs: " << state_.knownUuids();
    return;
  }
  ConnectionRecord& record = *it->second;
  // A notice from a server that is not the current master changes no state. No successor is chosen
  // here; one comes with a later topology.
  if (sourceUuid == state_.masterUuid) {
    QAR_LOG_INFO << "Received demotion notification from " << record.toString(HaNodeRole::kMaster);
    record.discardRequests(std::make_exception_ptr(QarError(kNotMaster)));
    state_.masterUuid = kMissingMasterUuid;
    state_.masterLostTimer.reset();
    state_.noteStateChange();
  }
  // The notice is answered whether or not the sender was the master, provided its link still
  // exists.
  if (record.hasConnection()) {
    record.connection->enqueuePacket(cltoma::markNotMaster::build());
  }
}

}  // namespace qar
