/*
 * Drives a master session's links on one thread. Each turn polls without holding a mutex, then
 * takes the routines mutex and the main mutex, in that order, for round(), which visits the
 * records. Replies matched on the way gather in repliesToDeliver_ and are handed over after the
 * round, with the mutexes released. Failures travel as exceptions: a MultiplexableException names
 * its link and costs that link alone, while another Exception costs the active metadata links
 * together. Steps that join a thread or run a handler release the main mutex, so whatever was read
 * before them must be looked up or tested again.
 */
#include "master/master_dispatcher.h"

#include <algorithm>

#include "master/master_connection_internal.h"
#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"

namespace qar {

using ConnectionRole = MasterConnectionRole;
using ConnectionState = MasterConnectionState;
using ClusterState = MasterClusterState;

// True while runHandler() works on a packet from the topology link. Being thread-local, it tells
// code called by that handler where the packet came from without affecting other threads.
thread_local bool tHandlingAdvertiserPacket = false;

MasterDispatcher::MasterDispatcher(MasterSessionState& state, const MasterConnectionOptions& options,
                                   MasterSessionRegistry& registry, MasterConnector& connector)
    : state_(state),
      options_(options),
      registry_(registry),
      connector_(connector),
      topologyRequestTimer_(*options.clock),
      thread_(*options.clock) {}

void MasterDispatcher::stop() { thread_.stop(); }

void MasterDispatcher::start() {
  // threadFunc() returns normally only on shutdown, so a rerun follows an exception that escaped
  // it, for example from establishing the first session or from a failure handler.
  thread_.start(
      "dispatcher thread",
      [this] {
        if (state_.shutdownRequested.load()) {
          return false;
        }
        threadFunc();
        return !state_.shutdownRequested.load();
      },
      options_.timing.dispatcherErrorPause,
      [this](const std::exception_ptr& failure) {
        QAR_LOG_ERROR << "Unexpected exception in dispatcher thread: " << exceptionMessage(failure);
        // The locks of threadFunc() were released as the exception left it, so the mutex is taken
        // afresh. Replies matched before the failure go out now, and their callers need not wait
        // for the next run.
        std::unique_lock<std::mutex> lock(state_.mutex.native());
        state_.mutex.assertHeld();
        deliverReplies(lock);
      });
}

void MasterDispatcher::threadFunc() {
  {
    UniqueMutexLock lock(state_.mutex);
    // Session ID 0 means that no session exists yet. The connector is called with the mutex free,
    // and shutdown is tested afterwards because it may have been requested meanwhile.
    if (state_.currentSession.sessionId == 0) {
      lock.unlock();
      connector_.establishFirstSession();
      lock.lock();
    }
    if (state_.shutdownRequested) {
      return;
    }
  }
  while (true) {
    // Taken and released in turns that the analysis does not follow: each step that needs them
    // asserts them first.
    std::unique_lock<std::mutex> routinesLock(registry_.routinesMutex().native(), std::defer_lock);
    // Both locks start out deferred so that the poll below blocks without them and other threads
    // can queue packets meanwhile.
    std::unique_lock<std::mutex> lock(state_.mutex.native(), std::defer_lock);
    // Failure handlers and the end of a round run with the main mutex only.
    auto holdMainMutexOnly = [&]() ASSERT_CAPABILITY(state_.mutex) {
      if (routinesLock.owns_lock()) {
        routinesLock.unlock();
      }
      // If the poll itself threw, neither mutex had been taken yet.
      if (!lock.owns_lock()) {
        lock.lock();
      }
    };
    try {
      // Sends what was queued before it polls, and again at once after a wake-up (the multiplexer
      // writes before polling).
      state_.multiplexer.waitAndHandleEvents(watchReviewDue_ ? std::min(options_.timing.socketPollTimeout,
                                                                        options_.timing.linkWatchReviewInterval)
                                                             : options_.timing.socketPollTimeout);
      // Cleared once the wait has used it; the reviews of this round set it again for links that
      // still need one.
      watchReviewDue_ = false;
      routinesLock.lock();
      lock.lock();
      // Leaving here loses no reply: the batch of the previous turn was delivered before this
      // poll, and the locks release themselves.
      if (state_.shutdownRequested) {
        return;
      }
      registry_.routinesMutex().assertHeld();
      state_.mutex.assertHeld();
      round(routinesLock, lock);
    } catch (const MultiplexableException& e) {
      // The round may have ended before it reviewed every link's watch.
      watchReviewDue_ = true;
      holdMainMutexOnly();
      handleLinkFailure(e);
    } catch (const Exception& e) {
      watchReviewDue_ = true;
      holdMainMutexOnly();
      handlePollFailure(e);
    }
    // Reached after a failed round too. Replies matched before the failure have already left
    // pendingRequests, so this hand-over is what completes them. deliverReplies() returns
    // unlocked, hence the atomic load after it.
    holdMainMutexOnly();
    deliverReplies(lock);
    if (state_.shutdownRequested.load()) {
      return;
    }
  }
}

void MasterDispatcher::round(std::unique_lock<std::mutex>& routinesLock, std::unique_lock<std::mutex>& lock) {
  bool anyMetadataLink = false;
  // Handlers and joins release the mutex, and a topology may add records meanwhile: walk a snapshot
  // of the keys and look each one up again.
  // Copied into the dispatcher's own vector, whose strings keep their storage from round to round.
  roundUuids_.resize(state_.metadataConnections.size());
  size_t index = 0;
  for (const auto& entry : state_.metadataConnections) {
    roundUuids_[index++].assign(entry.first);
  }
  for (const std::string& uuid : roundUuids_) {
    auto it = state_.metadataConnections.find(uuid);
    if (it == state_.metadataConnections.end()) {
      continue;
    }
    ConnectionRecord* record = it->second.get();
    if (record->connectionState == ConnectionState::kGivenUp) {
      // The join can block, so both mutexes are released, main first, and retaken in the fixed
      // order: routines, then main. The record pointer is used again afterwards, so nothing else
      // may erase the record meanwhile.
      lock.unlock();
      routinesLock.unlock();
      record->joinConnectingThreadIfNeeded();
      routinesLock.lock();
      lock.lock();
      // Tested only after the join, because shutdown or a new topology may have come while the
      // mutexes were free. A record still in the cluster starts connecting again; otherwise it is
      // erased.
      if (!state_.shutdownRequested && record->clusterState == ClusterState::kInCluster) {
        state_.startConnecting(*record, true);
      } else {
        // masterUuid must not go on naming an erased record. The missing value also lets this same
        // round ask the advertiser for the topology.
        if (uuid == state_.masterUuid) {
          state_.masterUuid = kMissingMasterUuid;
        }
        // uuid is the round's own copy and not the map's key, so it stays valid through the erase.
        state_.metadataConnections.erase(uuid);
      }
      state_.noteStateChange();
    } else if (record->connectionState == ConnectionState::kDiscarded) {
      if (uuid == state_.masterUuid) {
        state_.masterUuid = kMissingMasterUuid;
      }
      state_.metadataConnections.erase(uuid);
      state_.noteStateChange();
    } else if (record->hasConnection()) {
      anyMetadataLink = true;
      handleRecordEvents(*record, lock);
    }
  }

  const bool advertiserLinked = state_.topologyAdvertiser != nullptr && state_.topologyAdvertiser->hasConnection();
  if (advertiserLinked) {
    handleRecordEvents(*state_.topologyAdvertiser, lock);
  }
  runMasterChangeRoutinesIfDue(lock);
  // The advertiser's link is tested anew, since handling its events and running the routines
  // released the mutex. The timer restarts only when a request goes out: with an interval of 5 s,
  // an advertiser that links 8 s after the last request is asked in that very round.
  if ((!anyMetadataLink || state_.masterUuid == kMissingMasterUuid || state_.masterUuid == kNonHaMasterUuid) &&
      topologyRequestTimer_.elapsedTime() > options_.timing.topologyRequestInterval &&
      state_.topologyAdvertiser != nullptr &&
      state_.topologyAdvertiser->hasConnection()) {
    QAR_LOG_INFO << "There is no connection to the master metadata server. Trying to fetch cluster topology again...";
    MasterTopologyFollower::requestTopology(*state_.topologyAdvertiser);
    topologyRequestTimer_.reset();
  }
  // The epoch survives as long as either kind of link remains. The message appears once per loss,
  // as later rounds find the epoch already 0.
  if (!anyMetadataLink && !(state_.topologyAdvertiser != nullptr && state_.topologyAdvertiser->hasConnection())) {
    if (state_.epoch != 0) {
      QAR_LOG_INFO << "There are no connections to metadata servers. Resetting epoch.";
    }
    state_.epoch = 0;
  }
  // Both steps come after the handlers and routines, so they act on the master and versions as
  // this round left them.
  refreshSessionIfNeeded();
  sendPeriodicPackets();
}

void MasterDispatcher::handleRecordEvents(ConnectionRecord& record, std::unique_lock<std::mutex>& lock) {
  auto checkSession = [&] {
    state_.mutex.assertHeld();
    // Only metadata links belong to a session. Throwing with the link's own connection makes
    // handleLinkFailure() drop this link and, if needed, connect it anew.
    if (record.role == ConnectionRole::kMetadata && record.sessionId != state_.currentSession.sessionId) {
      throw MultiplexableException("the connection's session (ID " + std::to_string(record.sessionId) +
                                       ") has become obsolete; current session ID is " +
                                       std::to_string(state_.currentSession.sessionId) + ".",
                                   record.connection.get());
    }
  };
  switch (record.connectionState) {
    case ConnectionState::kConnected:
      // Only the main mutex is released for this join; the routines mutex stays held. The session
      // may change meanwhile, so checkSession() runs after the lock is back. Packets are picked
      // from a later round on.
      lock.unlock();
      record.joinConnectingThreadIfNeeded();
      lock.lock();
      record.activate(state_.multiplexer);
      state_.noteStateChange();
      state_.condition.notify_all();
      checkSession();
      break;
    case ConnectionState::kActive:
      checkSession();
      if (options_.linkStepHook && !record.connection->receiveWatchShown()) {
        lock.unlock();
        reachLinkStep(options_, MasterLinkStep::kWatchFoundOff);
        lock.lock();
      }
      // A watch off its socket while no caller reads is reviewed again a little later; one that a
      // reading holds off is put back by the reading's end, which needs no review meanwhile.
      if (record.connection->reviewReceiveWatch() == QarAsyncConnection::WatchReview::kOffReviewDue) {
        // Limits the next poll to linkWatchReviewInterval at most, so the review does not wait for
        // the full poll time-out.
        watchReviewDue_ = true;
      }
      // A caller reading the link keeps the packets meanwhile and wakes the dispatcher for what it
      // leaves.
      while (record.connectionState == ConnectionState::kActive && record.connection->pickReceivedPacket(packet_)) {
        NetworkPacket packet = std::move(packet_);
        PacketHeader header;
        deserialize(packet.bytes(), header);
        // Packets of the special types go to a registered handler; all others must answer a
        // request and are matched by message ID.
        if (state_.specialPacketTypes.count(header.type) > 0) {
          const std::string uuid = record.uuid;
          const bool fromAdvertiser = record.role == ConnectionRole::kTopology;
          // The handler runs without the main mutex but under the routines mutex. The UUID and
          // role were copied beforehand for that reason.
          lock.unlock();
          bool malformed = false;
          bool handled = false;
          tHandlingAdvertiserPacket = fromAdvertiser;
          try {
            handled = registry_.runHandler(packet, uuid, malformed);
          } catch (const Exception& e) {
            tHandlingAdvertiserPacket = false;
            lock.lock();
            if (malformed) {
              // A malformed packet says something about its sender only.
              throw MultiplexableException("malformed packet of type #" + std::to_string(header.type), e,
                                           record.connection.get());
            }
            // Without the malformed mark the failure is not pinned on this link; unless the
            // handler itself named a link, it reaches handlePollFailure().
            throw;
          }
          tHandlingAdvertiserPacket = false;
          lock.lock();
          // Each type in specialPacketTypes must therefore have a handler in the registry.
          massert(handled);
        } else {
          uint32_t messageId = 0;
          try {
            packet.deserializeData(messageId);
          } catch (const IncorrectDeserializationException& e) {
            throw MultiplexableException("malformed packet of type #" + std::to_string(header.type), e,
                                         record.connection.get());
          }
          auto pending = record.pendingRequests.find(messageId);
          // The ID must belong to a request still waiting on this same record. If two replies
          // carry ID 7, the first takes the entry away and the second ends the link.
          if (pending == record.pendingRequests.end()) {
            throw MultiplexableException("wrong message ID (" + std::to_string(messageId) +
                                             ") received in packet type #" + std::to_string(header.type) +
                                             " (packet length is " + std::to_string(header.length) + ")",
                                         record.connection.get());
          }
          repliesToDeliver_.emplace_back(std::move(pending->second), std::move(packet));
          record.pendingRequests.erase(pending);
        }
      }
      // Another thread can mark the record while a handler runs with the mutex released; the loop
      // above then stops early and the link is failed here.
      if (record.connectionState == ConnectionState::kError) {
        throw MultiplexableException("error signaled by user thread", record.connection.get());
      }
      break;
    case ConnectionState::kError:
      throw MultiplexableException("error signaled by user thread", record.connection.get());
    default:
      qarAssertionFailed(__FILE__, __LINE__, "Impossible connection state in handleConnectionEvents()");
  }
  // Tested last, so packets that a superseded server had already sent are still handled before its
  // link is dropped.
  if (record.clusterState == ClusterState::kSuperseded) {
    throw MultiplexableException("server was superseded by another server and will be replaced",
                                 record.connection.get());
  }
  massert(lock.owns_lock());
}

void MasterDispatcher::runMasterChangeRoutinesIfDue(std::unique_lock<std::mutex>& lock) {
  if (!state_.masterChangeUnseen) {
    return;
  }
  // Cleared before the mutex is released: a master change during the routines sets it again and
  // gets its own run in the next round. Several changes within one round share a single run.
  state_.masterChangeUnseen = false;
  lock.unlock();
  registry_.runMasterChangeRoutines();
  lock.lock();
}

void MasterDispatcher::refreshSessionIfNeeded() {
  const uint64_t flags = options_.login.flags();
  const QarVersion currentMasterVersion = state_.masterVersionNow();
  // Only a rise counts. With equal flags, a session at 4.1 is refreshed for a master at 4.2 but
  // not for one at 4.0.
  const bool versionRose = state_.currentSession.version < currentMasterVersion;
  if (currentMasterVersion < kFirstVersionWithSessionRefresh) {
    return;
  }
  if (flags == state_.currentSession.flags && !versionRose) {
    return;
  }
  // Must hold before the lookup by masterUuid below, as at() throws for an absent key.
  if (!state_.isConnectedToMaster()) {
    return;
  }
  if (versionRose) {
    QAR_LOG_INFO << "qar-master version changed from " << state_.currentSession.version.toString() << " to "
                 << currentMasterVersion.toString() << " - refreshing session #" << state_.currentSession.sessionId;
  } else {
    QAR_LOG_INFO << "registration flags changed via .-params from " << state_.currentSession.flags << " to " << flags
                 << " - refreshing session #" << state_.currentSession.sessionId;
  }
  state_.metadataConnections.at(state_.masterUuid)
      ->connection->enqueuePacket(cltoma::registerClientRefresh::build(state_.currentSession.sessionId, flags));
  // Recorded as soon as the packet is queued, without waiting for an answer; otherwise the next
  // round would send the refresh again.
  state_.currentSession.flags = flags;
  state_.currentSession.version = currentMasterVersion;
  state_.noteStateChange();
}

void MasterDispatcher::sendPeriodicPackets() {
  for (PeriodicPacket& periodic : registry_.periodicPackets()) {
    // Expiry is tested once per packet, so each targeted link gets its copy although the first one
    // resets the period. With no suitable link nothing resets it, and the packet stays due for a
    // later round.
    if (!periodic.period().expired()) {
      continue;
    }
    auto sendTo = [&](ConnectionRecord& record) {
      std::unique_ptr<NetworkPacket> packet = periodic.build(record.version);
      periodic.period().reset();
      // A null packet means there is nothing to send to this link; the period has restarted all
      // the same.
      if (packet != nullptr) {
        record.connection->enqueuePacket(std::move(*packet));
      }
    };
    for (auto& entry : state_.metadataConnections) {
      ConnectionRecord& record = *entry.second;
      if (record.connectionState != ConnectionState::kActive || record.version < periodic.minimumVersion()) {
        continue;
      }
      massert(record.hasConnection());
      // The arguments say whether the link is the master's and whether it is the advertiser's.
      if (periodic.isTargeted(entry.first == state_.masterUuid, false)) {
        sendTo(record);
      }
    }
    if (state_.topologyAdvertiser != nullptr &&
        state_.topologyAdvertiser->connectionState == ConnectionState::kActive &&
        periodic.isTargeted(false, true) && !(state_.topologyAdvertiser->version < periodic.minimumVersion())) {
      sendTo(*state_.topologyAdvertiser);
    }
  }
}

void MasterDispatcher::handleLinkFailure(const MultiplexableException& e) {
  const std::exception_ptr cause = std::make_exception_ptr(e);
  if (state_.topologyAdvertiser != nullptr && state_.topologyAdvertiser->hasConnection() &&
      state_.topologyAdvertiser->connection.get() == e.multiplexable()) {
    QAR_LOG_WARNING << "Connection to topology advertiser lost: " << e.what();
    state_.topologyAdvertiser->deactivate(state_.multiplexer, cause);
    state_.startConnectingIfNeeded(*state_.topologyAdvertiser);
    state_.noteStateChange();
    return;
  }
  for (auto& entry : state_.metadataConnections) {
    ConnectionRecord& record = *entry.second;
    // The failed link is recognised by its connection pointer, so this must precede deactivate().
    // If no record holds that connection any more, nothing is changed.
    if (!record.hasConnection() || record.connection.get() != e.multiplexable()) {
      continue;
    }
    const bool isMaster = entry.first == state_.masterUuid;
    QAR_LOG_WARNING << "Exception: connection to " << state_.describe(record) << " lost: " << e.what();
    record.deactivate(state_.multiplexer, cause);
    state_.startConnectingIfNeeded(record);
    state_.noteStateChange();
    // Only losing the master's own link restarts the measure of how long the master has been gone.
    if (isMaster) {
      state_.masterLostTimer.reset();
    }
  }
}

void MasterDispatcher::handlePollFailure(const Exception& e) {
  QAR_LOG_WARNING << "Exception: failed to poll metadata servers: " << e.what();
  const std::exception_ptr cause = std::make_exception_ptr(e);
  for (auto& entry : state_.metadataConnections) {
    ConnectionRecord& record = *entry.second;
    // The failure names no link, so all links in use are dropped. Records in kConnected are left
    // for the next round to activate, and the advertiser's link is kept.
    if (record.connectionState == ConnectionState::kActive || record.connectionState == ConnectionState::kError) {
      record.deactivate(state_.multiplexer, cause);
      state_.startConnectingIfNeeded(record);
    }
  }
  state_.noteStateChange();
  state_.masterLostTimer.reset();
}

void MasterDispatcher::deliverReplies(std::unique_lock<std::mutex>& lock) {
  // Both vectors keep their capacity, so that a round allocates nothing for the hand-over.
  repliesInDelivery_.swap(repliesToDeliver_);
  // Stays released on return; threadFunc() makes a new lock for its next turn.
  lock.unlock();
  for (auto& [reply, packet] : repliesInDelivery_) {
    reply->setValue(std::move(packet), deliveryWakes_);
  }
  // Callers are woken only once the whole batch has its values. The batch is then emptied, so the
  // next swap gives the round an empty vector.
  deliveryWakes_.wake();
  repliesInDelivery_.clear();
}

}  // namespace qar
