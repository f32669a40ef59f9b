// The cluster topology as the master session follows it: the synchronous check while connecting,
// the reconciliation of the records, and the handlers of topology changes and demotion notices.

#include <unordered_set>

#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"

namespace qar {

using ConnectionRecord = MasterConnection::ConnectionRecord;
using ConnectionState = MasterConnection::ConnectionState;
using ClusterState = MasterConnection::ClusterState;

// The role shown follows masterUuid_ at the moment of the call, so the same record may be logged
// as master before a change and as shadow after it. It reads shared state; call it with mutex_
// held.
std::string MasterConnection::describe(const ConnectionRecord& record) const {
  return record.toString(record.uuid == masterUuid_ ? HaNodeRole::kMaster : HaNodeRole::kShadow);
}

// Joins the map's keys for log lines, in the map's own order; with no records the text is empty.
std::string MasterConnection::knownUuids() const {
  std::string text;
  for (const auto& entry : metadataConnections_) {
    if (!text.empty()) {
      text += ", ";
    }
    text += entry.first;
  }
  return text;
}

// Returns copies of the keys, so a caller can go through them while records are added to or
// removed from the map.
std::vector<std::string> MasterConnection::recordUuids() const {
  std::vector<std::string> uuids;
  uuids.reserve(metadataConnections_.size());
  for (const auto& entry : metadataConnections_) {
    uuids.push_back(entry.first);
  }
  return uuids;
}

// Asks over the bare socket and blocks the calling thread for the reply, within the connect
// time-out. It takes no lock, so checkTopology can do the network wait before it locks mutex_.
std::pair<uint64_t, std::vector<HaClusterNode>> MasterConnection::getClusterTopologySync(AprSocket& socket) {
  NetworkPacket reply = sendAndReceiveResponseSync(socket, cltoma::haClusterTopology::build(),
                                                   matoan::haClusterTopology::kType,
                                                   options_.login.masterConnectTimeout);
  std::pair<uint64_t, std::vector<HaClusterNode>> topology;
  matoan::haClusterTopology::deserialize(reply, topology.first, topology.second);
  return topology;
}

// Returns normally only if the server still has the record's UUID and does not contradict the
// expected role; every other result is an exception. The server's answer is fetched first and
// mutex_ taken afterwards, so other threads are not held up by a slow peer.
void MasterConnection::checkTopology(AprSocket& socket, ConnectionRecord& record, HaNodeRole expectedRole) {
  auto [epoch, nodes] = getClusterTopologySync(socket);
  QAR_LOG_DEBUG << "Received topology by sync request to " << record.toString(expectedRole) << ": "
                << clusterTopologyToString(epoch, nodes);
  MutexLock lock(mutex_);
  const std::string address = record.address.toString(':');
  // Must come before nodes.front() below, which is undefined on an empty list.
  if (nodes.empty()) {
    throw MasterConnectionException("the server at " + address + " has reported an empty cluster topology");
  }
  // Only a smaller epoch is refused: with epoch_ at 7, an answer of 6 throws, while 7 and 8 go on.
  if (epoch < epoch_) {
    throw MasterConnectionException("Received topology with epoch " + std::to_string(epoch) +
                                    ", which is less than the current epoch " + std::to_string(epoch_) + ", from " +
                                    socket.getRemoteAddress().toString(':'));
  }
  // Stored before the identity and role checks, so the epoch stays raised even when one of them
  // throws. The first node is taken as the answering server itself.
  epoch_ = epoch;
  const HaClusterNode& self = nodes.front();
  if (self.uuid != record.uuid) {
    updateClusterTopology(epoch, nodes, record);
    // Set explicitly because updateClusterTopology can return early, for instance before there is
    // a session. A superseded record does not keep connecting, which ends the attempts for the old
    // UUID.
    record.clusterState = ClusterState::kSuperseded;
    noteStateChange();
    throw MasterConnectionException("the server at " + address + " has reported a changed UUID (from " + record.uuid +
                                    " to " + self.uuid + "); giving up connecting");
  }
  if (self.role == HaNodeRole::kMaster && expectedRole == HaNodeRole::kShadow) {
    // Applied before the throw, so that the new master is already recorded when connecting is
    // tried again; the case below does the same for a master that became a shadow.
    updateClusterTopology(epoch, nodes, record);
    throw MasterConnectionException("client wants to register to " + address +
                                    " as a shadow, but the server reports that it is the master now");
  }
  if (self.role == HaNodeRole::kShadow && expectedRole == HaNodeRole::kMaster) {
    updateClusterTopology(epoch, nodes, record);
    throw MasterConnectionException("client wants to register to " + address +
                                    " as the master, but the server reports that it is a shadow now");
  }
}

// Brings the master choice and the records in line with a node list. Callers hold mutex_ and have
// already compared and stored the epoch. The steps run in a fixed order: sort the nodes into known
// and new, decide on the master, update existing records, then add new ones. `sender` serves only
// the log.
void MasterConnection::updateClusterTopology(uint64_t epoch, const std::vector<HaClusterNode>& nodes,
                                             ConnectionRecord& sender) {
  if (shutdownRequested_ || currentSession_.sessionId == 0) {
    return;
  }
  bool headerLogged = false;
  // Logs the list once, ahead of the first line about a change. headerLogged also decides whether
  // the end of this method announces a state change, so a new branch that alters something must
  // call this too.
  auto header = [&] {
    mutex_.assertHeld();
    if (!headerLogged) {
      QAR_LOG_INFO << "Received new HA topology from " << describe(sender) << ": "
                   << clusterTopologyToString(epoch, nodes);
      headerLogged = true;
    }
  };

  std::unordered_set<std::string> listed;
  std::unordered_set<std::string> present;
  std::vector<const HaClusterNode*> newNodes;
  for (const HaClusterNode& node : nodes) {
    // insert() reports false for a UUID seen before, so the first entry wins.
    if (!listed.insert(node.uuid).second) {
      QAR_LOG_WARNING << "Got topology listing UUID " << node.uuid << " more than once; skipping the later entry.";
      continue;
    }
    auto it = metadataConnections_.find(node.uuid);
    if (it == metadataConnections_.end()) {
      newNodes.push_back(&node);
    } else if (it->second->address != node.address1) {
      QAR_LOG_WARNING << "Got topology with changed address for UUID " << node.uuid
                      << "; old address: " << it->second->address.toString(':')
                      << ", new address: " << node.address1.toString(':') << "; ignoring.";
      // Gives up the whole list, not just this node. The loop has only collected so far, so
      // neither the master nor a record has been touched.
      return;
    } else {
      present.insert(node.uuid);
    }
  }

  const QarError notMaster(kNotMaster);
  if (!nodes.empty()) {
    // Only the first entry decides on the master; one listed further down as master changes
    // nothing here.
    const HaClusterNode& first = nodes.front();
    if (first.role == HaNodeRole::kMaster && first.uuid != masterUuid_) {
      header();
      QAR_LOG_INFO << "  * master UUID changed from " << masterUuid_ << " to " << first.uuid;
      if (masterUuid_ != kMissingMasterUuid) {
        massert(metadataConnections_.count(masterUuid_) > 0);
        // Runs while masterUuid_ still names the old master, as it is the key to that record. Its
        // waiting requests fail with kNotMaster instead of waiting for a server that lost the
        // role.
        metadataConnections_.at(masterUuid_)->discardRequests(std::make_exception_ptr(notMaster));
      }
      // The new master may have no record yet; the last loop adds it before mutex_ is released.
      // The assertions here depend on that: a masterUuid_ other than the missing one has to be in
      // the map.
      masterUuid_ = first.uuid;
      masterVersion_.store(first.version.toUint32());
      condition_.notify_all();
    } else if (first.role == HaNodeRole::kShadow && first.uuid == masterUuid_) {
      header();
      QAR_LOG_INFO << "  * the server with UUID " << masterUuid_ << " is no longer the master.";
      massert(metadataConnections_.count(masterUuid_) > 0);
      metadataConnections_.at(masterUuid_)->discardRequests(std::make_exception_ptr(notMaster));
      // The sender gave up the role without naming a successor, so no master is known and
      // masterLostTimer_ starts measuring from now.
      masterUuid_ = kMissingMasterUuid;
      masterLostTimer_.reset();
      condition_.notify_all();
    }
  }

  // Has to run before the new nodes are inserted: they are not in `present` and start as
  // in-cluster, so this loop would mark them out of cluster at once. Superseded is final here;
  // records are kept, not erased.
  for (auto& entry : metadataConnections_) {
    ConnectionRecord& record = *entry.second;
    const bool isPresent = present.count(entry.first) > 0;
    if (isPresent && record.clusterState == ClusterState::kSuperseded) {
      header();
      QAR_LOG_WARNING << describe(record)
                      << " has been superseded by another server, but it is now back to the cluster. This is "
                         "probably a bug; ignoring.";
    } else if (isPresent && record.clusterState == ClusterState::kOutOfCluster) {
      header();
      QAR_LOG_INFO << "  * " << describe(record) << " is back to the cluster.";
      record.clusterState = ClusterState::kInCluster;
    } else if (!isPresent && record.clusterState == ClusterState::kInCluster) {
      header();
      QAR_LOG_INFO << "  * " << describe(record) << " is not in cluster anymore.";
      record.clusterState = ClusterState::kOutOfCluster;
    }
  }

  for (const HaClusterNode* node : newNodes) {
    header();
    auto created = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node->uuid, node->address1,
                                                      node->version, options_.timing.connectionRetentionTime, clock_);
    QAR_LOG_INFO << "  * adding a new connection to " << describe(*created);
    // The record lives on the heap, so `inserted` stays valid however the map grows, and the
    // connecting thread can use it too.
    ConnectionRecord& inserted = *(metadataConnections_[node->uuid] = std::move(created));
    inserted.startConnecting(*this, false);
    for (auto& entry : metadataConnections_) {
      if (entry.first != node->uuid && entry.second->address == inserted.address) {
        QAR_LOG_INFO << "  * the new connection replaces the one for UUID " << entry.first;
        entry.second->clusterState = ClusterState::kSuperseded;
      }
    }
  }

  // Every change above was logged under the header.
  if (headerLogged) {
    noteStateChange();
    multiplexer_.interrupt();
  }
}

// Handles a topology packet from a metadata server or the advertiser. The thread's
// tHandlingAdvertiserPacket flag tells them apart, and sourceUuid matters only for a server. Both
// paths end in updateClusterTopology once the epoch has passed.
void MasterConnection::handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid) {
  uint64_t epoch = 0;
  std::vector<HaClusterNode> nodes;
  matoan::haClusterTopology::deserialize(packet, epoch, nodes);
  const bool fromAdvertiser = tHandlingAdvertiserPacket;
  QAR_LOG_DEBUG << "Received topology from '" << (fromAdvertiser ? "the topology advertiser" : sourceUuid)
                << "': " << clusterTopologyToString(epoch, nodes);
  // An empty list is applied like any other: it names no master, so it makes no master decision,
  // and the link it came on stays up.
  MutexLock lock(mutex_);
  if (fromAdvertiser) {
    // The advertiser is the only way back to a cluster whose servers all changed, or to a master
    // that was upgraded in place: use what it says when nothing else tells where the master is.
    bool anyLink = false;
    for (const auto& entry : metadataConnections_) {
      anyLink = anyLink || entry.second->hasConnection();
    }
    // The advertiser is ignored only while a link exists and the master is known. With one shadow
    // linked and no master, its list is used.
    if ((anyLink && masterUuid_ != kMissingMasterUuid) || topologyAdvertiser_ == nullptr) {
      return;
    }
    if (epoch < epoch_) {
      QAR_LOG_INFO << "Received outdated topology from the topology advertiser: epoch " << epoch << " < " << epoch_;
      return;
    }
    epoch_ = epoch;
    updateClusterTopology(epoch, nodes, *topologyAdvertiser_);
    return;
  }
  // The record may have gone since the packet was sent; without one there is no sender to apply
  // the list for.
  auto it = metadataConnections_.find(sourceUuid);
  if (it == metadataConnections_.end()) {
    QAR_LOG_DEBUG << "Ignoring the topology from '" << sourceUuid << "'; known UUIDs: " << knownUuids();
    return;
  }
  // An older list is merely dropped here and the link stays, whereas checkTopology throws; an
  // equal epoch is applied again.
  if (epoch < epoch_) {
    QAR_LOG_INFO << "Received outdated topology from " << describe(*it->second) << ": epoch " << epoch << " < "
                 << epoch_;
    return;
  }
  epoch_ = epoch;
  updateClusterTopology(epoch, nodes, *it->second);
}

// Takes the role from the sender if it is the current master, then confirms with markNotMaster.
// The confirmation also goes out when the sender was no longer seen as master, for example because
// a topology had already said so.
void MasterConnection::handleDemotionPacket(const NetworkPacket&, const std::string& sourceUuid) {
  MutexLock lock(mutex_);
  auto it = metadataConnections_.find(sourceUuid);
  if (it == metadataConnections_.end()) {
    QAR_LOG_DEBUG << "Ignoring markNotMaster request from '" << sourceUuid << "'; known UUIDs: " << knownUuids();
    return;
  }
  ConnectionRecord& record = *it->second;
  if (sourceUuid == masterUuid_) {
    QAR_LOG_INFO << "Received demotion notification from " << record.toString(HaNodeRole::kMaster);
    // Requests waiting on this link fail before the master is cleared; masterLostTimer_ then
    // counts the time without one.
    record.discardRequests(std::make_exception_ptr(QarError(kNotMaster)));
    masterUuid_ = kMissingMasterUuid;
    masterLostTimer_.reset();
    noteStateChange();
  }
  // Guards the dereference below, since a record without a link may hold a null connection.
  if (record.hasConnection()) {
    record.connection->enqueuePacket(cltoma::markNotMaster::build());
  }
}

}  // namespace qar
