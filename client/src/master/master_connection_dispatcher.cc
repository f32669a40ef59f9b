// The dispatcher thread of the master session: drives every link, matches replies, runs the
// handlers of unsolicited packets, sends periodic packets and reacts to failed links.

#include <algorithm>

#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"

namespace qar {

using ConnectionRecord = MasterConnection::ConnectionRecord;
using ConnectionState = MasterConnection::ConnectionState;
using ClusterState = MasterConnection::ClusterState;

// Each turn polls with no lock held, then takes the routines' mutex and after it the main mutex,
// and walks a snapshot of the links. A link's trouble travels as an exception out of the round:
// one that names a connection fails that link, and another Exception fails every active metadata
// link. Matched replies are only collected during the round and are handed to their waiters at its
// end, after both mutexes are released. Links that are dropped but not reconnected stay in the map
// until the next round erases them. Handlers and joins let go of the main mutex, so state read
// before them has to be read again.
thread_local bool tHandlingAdvertiserPacket = false;

// The body's return value tells the thread whether to go on, so shutdown is tested both before and
// after the loop. The failure callback hands over replies that the broken-off round had already
// matched: they have left their record's pending requests, so failing the link later would no
// longer reach their waiters.
void MasterConnection::startDispatcherThread() {
  dispatcherThread_.start(
      "dispatcher thread",
      [this] {
        if (shutdownRequested_.load()) {
          return false;
        }
        dispatcherThreadFunc();
        return !shutdownRequested_.load();
      },
      options_.timing.dispatcherErrorPause,
      [this](const std::exception_ptr& failure) {
        QAR_LOG_ERROR << "Unexpected exception in dispatcher thread: " << exceptionMessage(failure);
        std::unique_lock<std::mutex> lock(mutex_.native());
        mutex_.assertHeld();
        deliverReplies(lock);
      });
}

void MasterConnection::dispatcherThreadFunc() {
  {
    UniqueMutexLock lock(mutex_);
    // Session ID 0 stands for no session yet. The first session is established without the main
    // mutex, and an exception from it leaves this function for the thread's failure callback, as
    // no try block surrounds it.
    if (currentSession_.sessionId == 0) {
      lock.unlock();
      establishFirstSession();
      lock.lock();
    }
    if (shutdownRequested_) {
      return;
    }
  }
  while (true) {
    // Taken and released in turns that the analysis does not follow: each step that needs them
    // asserts them first.
    std::unique_lock<std::mutex> routinesLock(registry_.routinesMutex().native(), std::defer_lock);
    // Both locks are created unlocked on each turn, so a return or an exception at any point
    // releases just what is held.
    std::unique_lock<std::mutex> lock(mutex_.native(), std::defer_lock);
    // Failure handlers and the end of a round run with the main mutex only.
    auto holdMainMutexOnly = [&]() ASSERT_CAPABILITY(mutex_) {
      // Works from whatever state an exception left: neither lock held when the poll threw, both
      // in the middle of a round, or the routines' lock alone while a handler ran or a thread was
      // being joined.
      if (routinesLock.owns_lock()) {
        routinesLock.unlock();
      }
      if (!lock.owns_lock()) {
        lock.lock();
      }
    };
    try {
      // Sends what was queued before it polls, and again at once after a wake-up (the multiplexer
      // writes before polling).
      multiplexer_.waitAndHandleEvents(watchReviewDue_ ? std::min(options_.timing.socketPollTimeout,
                                                                  options_.timing.linkWatchReviewInterval)
                                                       : options_.timing.socketPollTimeout);
      // Cleared before the round, in which any link may set it again. With the default timing, one
      // link due for review shortens the next wait from 100 ms to 5 ms.
      watchReviewDue_ = false;
      routinesLock.lock();
      lock.lock();
      if (shutdownRequested_) {
        return;
      }
      registry_.routinesMutex().assertHeld();
      mutex_.assertHeld();
      dispatcherRound(routinesLock, lock);
    } catch (const MultiplexableException& e) {
      // The round may have ended before it reviewed every link's watch.
      watchReviewDue_ = true;
      // The more specific exception has to be caught first, because the handler for Exception
      // below would drop all active metadata links instead of the one named.
      holdMainMutexOnly();
      handleLinkFailure(e);
    } catch (const Exception& e) {
      watchReviewDue_ = true;
      holdMainMutexOnly();
      handlePollFailure(e);
    }
    holdMainMutexOnly();
    // Runs after failed rounds too, so replies matched before the failure still reach their
    // callers. It returns with the main mutex released, which is why shutdown is then read through
    // the atomic load.
    deliverReplies(lock);
    if (shutdownRequested_.load()) {
      return;
    }
  }
}

void MasterConnection::dispatcherRound(std::unique_lock<std::mutex>& routinesLock,
                                       std::unique_lock<std::mutex>& lock) {
  bool anyMetadataLink = false;
  // Handlers and joins release the mutex, and a topology may add records meanwhile: walk a snapshot
  // of the keys and look each one up again.
  // Copied into the dispatcher's own vector, whose strings keep their storage from round to round.
  roundUuids_.resize(metadataConnections_.size());
  size_t index = 0;
  for (const auto& entry : metadataConnections_) {
    roundUuids_[index++].assign(entry.first);
  }
  for (const std::string& uuid : roundUuids_) {
    // A record erased since the snapshot is skipped, and one added since waits for the next round.
    auto it = metadataConnections_.find(uuid);
    if (it == metadataConnections_.end()) {
      continue;
    }
    ConnectionRecord* record = it->second.get();
    if (record->connectionState == ConnectionState::kGivenUp) {
      // The connecting thread may need these mutexes to finish, so joining it while holding them
      // could deadlock. They are taken back in the loop's order, routines first and main second;
      // the reverse order could deadlock against a thread that follows it.
      lock.unlock();
      routinesLock.unlock();
      record->joinConnectingThreadIfNeeded();
      routinesLock.lock();
      lock.lock();
      // Looked at only after the join, since the topology may have changed the server's standing
      // while the mutexes were free.
      if (!shutdownRequested_ && record->clusterState == ClusterState::kInCluster) {
        record->startConnecting(*this, true);
      } else {
        // The master's UUID must not go on naming an erased record, because the session refresh
        // looks the master up with at(). The key used here is the snapshot's own copy, so it
        // outlives the erased entry.
        if (uuid == masterUuid_) {
          masterUuid_ = kMissingMasterUuid;
        }
        metadataConnections_.erase(uuid);
      }
      // The join above was needed before either outcome: startConnecting() asserts that no
      // connecting thread is left, and destroying a record with a joinable thread would terminate
      // the process.
      noteStateChange();
    } else if (record->connectionState == ConnectionState::kDiscarded) {
      // deactivate() leaves a record in this state, and a reconnect moves it on to connecting at
      // once. One still found here was not to be reconnected; erasing it is left to this walk
      // because the failure handlers are iterating over the map themselves.
      if (uuid == masterUuid_) {
        masterUuid_ = kMissingMasterUuid;
      }
      metadataConnections_.erase(uuid);
      noteStateChange();
    } else if (record->hasConnection()) {
      anyMetadataLink = true;
      handleRecordEvents(*record, lock);
    }
  }

  const bool advertiserLinked = topologyAdvertiser_ != nullptr && topologyAdvertiser_->hasConnection();
  if (advertiserLinked) {
    handleRecordEvents(*topologyAdvertiser_, lock);
  }
  // The timer restarts only when a request is queued. If the advertiser was away for 5 s with the
  // default interval of 2 s, the first round that sees it linked again asks immediately. Its
  // connection is tested afresh because handling its events may have released the mutex.
  if ((!anyMetadataLink || masterUuid_ == kMissingMasterUuid || masterUuid_ == kNonHaMasterUuid) &&
      topologyRequestTimer_.elapsedTime() > options_.timing.topologyRequestInterval && topologyAdvertiser_ != nullptr &&
      topologyAdvertiser_->hasConnection()) {
    QAR_LOG_INFO << "There is no connection to the master metadata server. Trying to fetch cluster topology again...";
    enqueueTopologyRequest(*topologyAdvertiser_);
    topologyRequestTimer_.reset();
  }
  if (!anyMetadataLink && !(topologyAdvertiser_ != nullptr && topologyAdvertiser_->hasConnection())) {
    // Logs only on the change to zero, otherwise each round without links would repeat the
    // message.
    if (epoch_ != 0) {
      QAR_LOG_INFO << "There are no connections to metadata servers. Resetting epoch.";
    }
    epoch_ = 0;
  }
  refreshSessionIfNeeded();
  sendPeriodicPackets();
}

void MasterConnection::handleRecordEvents(ConnectionRecord& record, std::unique_lock<std::mutex>& lock) {
  // Fails a metadata link that logged in under an earlier session. If the current session is 8 and
  // the link was made under 7, the exception gets it dropped, and reconnected if its server is
  // still wanted. The advertiser's link is exempt.
  auto checkSession = [&] {
    mutex_.assertHeld();
    if (record.role == ConnectionRole::kMetadata && record.sessionId != currentSession_.sessionId) {
      throw MultiplexableException("the connection's session (ID " + std::to_string(record.sessionId) +
                                       ") has become obsolete; current session ID is " +
                                       std::to_string(currentSession_.sessionId) + ".",
                                   record.connection.get());
    }
  };
  switch (record.connectionState) {
    case ConnectionState::kConnected:
      // The connecting thread has already stored the socket but may still need the main mutex to
      // end, so the mutex is released for the join.
      lock.unlock();
      record.joinConnectingThreadIfNeeded();
      lock.lock();
      // Activation has to precede the session check: a failed check leads to deactivate(), which
      // asserts an active or error state and removes the link from the multiplexer.
      record.activate(multiplexer_);
      noteStateChange();
      condition_.notify_all();
      checkSession();
      break;
    case ConnectionState::kActive:
      checkSession();
      if (options_.linkStepHook && !record.connection->receiveWatchShown()) {
        lock.unlock();
        linkStep(LinkStep::kWatchFoundOff);
        lock.lock();
      }
      // A watch off its socket while no caller reads is reviewed again a little later; one that a
      // reading holds off is put back by the reading's end, which needs no review meanwhile.
      if (record.connection->reviewReceiveWatch() == QarAsyncConnection::WatchReview::kOffReviewDue) {
        watchReviewDue_ = true;
      }
      // A caller reading the link keeps the packets meanwhile and wakes the dispatcher for what it
      // leaves.
      while (record.connectionState == ConnectionState::kActive && record.connection->pickReceivedPacket(packet_)) {
        NetworkPacket packet = std::move(packet_);
        PacketHeader header;
        deserialize(packet.bytes(), header);
        if (specialPacketTypes_.count(header.type) > 0) {
          // Copied while the mutex is held, as the handler uses it after the release.
          const std::string uuid = record.uuid;
          const bool fromAdvertiser = record.role == ConnectionRole::kTopology;
          lock.unlock();
          bool malformed = false;
          bool handled = false;
          // The flag is per thread, so handlers run by a connecting thread during its login do not
          // see it.
          tHandlingAdvertiserPacket = fromAdvertiser;
          try {
            handled = runSpecialPacketHandler(packet, uuid, malformed);
          } catch (const Exception& e) {
            tHandlingAdvertiserPacket = false;
            // The mutex is retaken before anything is thrown, since building the exception reads
            // the record's connection.
            lock.lock();
            if (malformed) {
              // A malformed packet says something about its sender only.
              throw MultiplexableException("malformed packet of type #" + std::to_string(header.type), e,
                                           record.connection.get());
            }
            // Goes on unchanged: unless the exception names a connection itself, the loop treats
            // it as a poll failure and drops every active metadata link, not just the sender's.
            throw;
          }
          tHandlingAdvertiserPacket = false;
          lock.lock();
          massert(handled);
        } else {
          uint32_t messageId = 0;
          try {
            packet.deserializeData(messageId);
          } catch (const IncorrectDeserializationException& e) {
            throw MultiplexableException("malformed packet of type #" + std::to_string(header.type), e,
                                         record.connection.get());
          }
          // Each ID is good for one reply. If request 12 is pending, the first packet with ID 12
          // takes its entry away; a second one finds nothing and fails the link, as replies can no
          // longer be matched reliably.
          auto pending = record.pendingRequests.find(messageId);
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
      if (record.connectionState == ConnectionState::kError) {
        throw MultiplexableException("error signaled by user thread", record.connection.get());
      }
      break;
    case ConnectionState::kError:
      throw MultiplexableException("error signaled by user thread", record.connection.get());
    default:
      qarAssertionFailed(__FILE__, __LINE__, "Impossible connection state in handleConnectionEvents()");
  }
  // Tested last, so packets already received are still processed. A superseded server is not
  // reconnected after the failure, and the next round erases its record.
  if (record.clusterState == ClusterState::kSuperseded) {
    throw MultiplexableException("server was superseded by another server and will be replaced",
                                 record.connection.get());
  }
  massert(lock.owns_lock());
}

// Entry point for the synchronous exchanges, which have no dispatcher link to fail: the malformed
// mark is dropped, and the handler's exception reaches the caller as it is.
bool MasterConnection::processSpecialPacket(const NetworkPacket& packet, const std::string& sourceUuid) {
  bool malformed = false;
  return runSpecialPacketHandler(packet, sourceUuid, malformed);
}

bool MasterConnection::runSpecialPacketHandler(const NetworkPacket& packet, const std::string& sourceUuid,
                                               bool& malformed) {
  return registry_.runHandler(packet, sourceUuid, malformed);
}

// Tells the master when the login flags changed or its version rose; a lower version alone
// triggers nothing. While the master is not connected the remembered values stay untouched, so the
// difference is found again in later rounds.
void MasterConnection::refreshSessionIfNeeded() {
  const uint64_t flags = options_.login.flags();
  const QarVersion currentMasterVersion = masterVersion();
  const bool versionRose = currentSession_.version < currentMasterVersion;
  if (currentMasterVersion < kFirstVersionWithSessionRefresh) {
    return;
  }
  if (flags == currentSession_.flags && !versionRose) {
    return;
  }
  if (!isConnectedToMaster()) {
    return;
  }
  if (versionRose) {
    QAR_LOG_INFO << "qar-master version changed from " << currentSession_.version.toString() << " to "
                 << currentMasterVersion.toString() << " - refreshing session #" << currentSession_.sessionId;
  } else {
    QAR_LOG_INFO << "registration flags changed via .-params from " << currentSession_.flags << " to " << flags
                 << " - refreshing session #" << currentSession_.sessionId;
  }
  metadataConnections_.at(masterUuid_)
      ->connection->enqueuePacket(cltoma::registerClientRefresh::build(currentSession_.sessionId, flags));
  // Remembered as soon as the packet is queued, without waiting for an answer. If flags go from 1
  // to 3, this round queues one refresh and the next finds 3 equal to 3.
  currentSession_.flags = flags;
  currentSession_.version = currentMasterVersion;
  noteStateChange();
}

void MasterConnection::sendPeriodicPackets() {
  // One period serves all targets of a packet. It is tested once before the links are walked, so
  // the reset made for the first target does not keep the others from getting theirs.
  for (PeriodicPacket& periodic : registry_.periodicPackets()) {
    if (!periodic.period().expired()) {
      continue;
    }
    auto sendTo = [&](ConnectionRecord& record) {
      std::unique_ptr<NetworkPacket> packet = periodic.build(record.version);
      // Reset even when nothing was built, so a packet that declines is asked again only after a
      // full period. With no eligible link the period stays expired, and the first one to become
      // active is served in that round.
      periodic.period().reset();
      if (packet != nullptr) {
        record.connection->enqueuePacket(std::move(*packet));
      }
    };
    for (auto& entry : metadataConnections_) {
      ConnectionRecord& record = *entry.second;
      if (record.connectionState != ConnectionState::kActive || record.version < periodic.minimumVersion()) {
        continue;
      }
      massert(record.hasConnection());
      if (periodic.isTargeted(entry.first == masterUuid_, false)) {
        sendTo(record);
      }
    }
    if (topologyAdvertiser_ != nullptr && topologyAdvertiser_->connectionState == ConnectionState::kActive &&
        periodic.isTargeted(false, true) && !(topologyAdvertiser_->version < periodic.minimumVersion())) {
      sendTo(*topologyAdvertiser_);
    }
  }
}

// Finds the link by comparing pointers, so an exception for a connection no record holds any more
// changes nothing. The caller holds the main mutex alone.
void MasterConnection::handleLinkFailure(const MultiplexableException& e) {
  const std::exception_ptr cause = std::make_exception_ptr(e);
  if (topologyAdvertiser_ != nullptr && topologyAdvertiser_->hasConnection() &&
      topologyAdvertiser_->connection.get() == e.multiplexable()) {
    QAR_LOG_WARNING << "Connection to topology advertiser lost: " << e.what();
    topologyAdvertiser_->deactivate(multiplexer_, cause);
    topologyAdvertiser_->startConnectingIfNeeded(*this);
    noteStateChange();
    return;
  }
  for (auto& entry : metadataConnections_) {
    ConnectionRecord& record = *entry.second;
    if (!record.hasConnection() || record.connection.get() != e.multiplexable()) {
      continue;
    }
    const bool isMaster = entry.first == masterUuid_;
    QAR_LOG_WARNING << "Exception: connection to " << describe(record) << " lost: " << e.what();
    // Deactivation must come first: it fails the waiting requests and clears the connection, which
    // startConnecting() asserts to be gone.
    record.deactivate(multiplexer_, cause);
    record.startConnectingIfNeeded(*this);
    noteStateChange();
    if (isMaster) {
      masterLostTimer_.reset();
    }
  }
}

void MasterConnection::handlePollFailure(const Exception& e) {
  QAR_LOG_WARNING << "Exception: failed to poll metadata servers: " << e.what();
  const std::exception_ptr cause = std::make_exception_ptr(e);
  for (auto& entry : metadataConnections_) {
    ConnectionRecord& record = *entry.second;
    // Freshly connected links are passed over, as they are not in the multiplexer yet and
    // deactivate() would assert. The advertiser's link is left alone as well.
    if (record.connectionState == ConnectionState::kActive || record.connectionState == ConnectionState::kError) {
      record.deactivate(multiplexer_, cause);
      record.startConnectingIfNeeded(*this);
    }
  }
  noteStateChange();
  masterLostTimer_.reset();
}

// Takes the main mutex locked and returns with it released, so woken callers do not run straight
// into it.
void MasterConnection::deliverReplies(std::unique_lock<std::mutex>& lock) {
  // Both vectors keep their capacity, so that a round allocates nothing for the hand-over.
  repliesInDelivery_.swap(repliesToDeliver_);
  lock.unlock();
  for (auto& [reply, packet] : repliesInDelivery_) {
    reply->setValue(std::move(packet), deliveryWakes_);
  }
  // The wake-ups are gathered while the values are set and issued together here. The clearing that
  // follows drops the references to the replies and leaves an empty vector for the next swap.
  deliveryWakes_.wake();
  repliesInDelivery_.clear();
}

// Only queues the packet, which goes out when the dispatcher next enters its wait. The record must
// hold a connection.
void MasterConnection::enqueueTopologyRequest(ConnectionRecord& record) {
  record.connection->enqueuePacket(cltoma::haClusterTopology::build());
}

}  // namespace qar
