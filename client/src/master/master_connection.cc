/*
 * Keeps a client's session with the master and gives other code one place to send requests, queue
 * one-way packets and wait for a session. The work is split among helpers for exchanges, topology,
 * connecting and dispatching, which all work on one `state_` guarded by its mutex; handlers,
 * routines and periodic packets sit in `registry_`. initialize() registers the heartbeat, normally
 * sets up the first session and then starts the dispatcher; shutdown() must run before a
 * connection with a session is destroyed. A request's time is fixed once by startCall(), so a wait
 * for a session and the exchange after it can count against the same deadline.
 */
#include "master/master_connection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "master/master_connector.h"
#include "master/master_dispatcher.h"
#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "master/master_topology_follower.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/random.h"

namespace qar {

namespace {

uint32_t packetType(const NetworkPacket& packet) {
  PacketHeader header;
  deserialize(packet.bytes(), header);
  return header.type;
}

// A bare header of zero bytes, and so a packet of type 0, the type for which initialize()
// registers a handler that does nothing.
NetworkPacket heartbeatPacket() { return NetworkPacket(std::vector<uint8_t>(PacketHeader::kSize, 0)); }

}  // namespace

MasterConnection::Options MasterConnection::defaultOptions() { return Options(); }

// options_.clock is dereferenced here and must not be null. The lambdas reach connector_ and
// topology_ only when they are called, which lets `state_` receive a route to a connector that is
// built from it later. Members are constructed in the order the class declares them, not in the
// order of this list, so take care when moving a declaration.
MasterConnection::MasterConnection(std::function<void()> unmountCallback, Options options)
    : options_(std::move(options)),
      clock_(*options_.clock),
      exchange_(std::make_unique<MasterRequestExchange>(state_, options_)),
      state_(
          clock_,
          [this](ConnectionRecord& record, bool reconnect) { connector_->connectAndRegister(record, reconnect); },
          options_.timing.heartbeatReceiveMaxInterval),
      topology_(std::make_unique<MasterTopologyFollower>(state_, options_, registry_)),
      connector_(std::make_unique<MasterConnector>(state_, options_, registry_, *topology_, std::move(unmountCallback),
                                                   [this] { followTopologyNotices(); })),
      dispatcher_(std::make_unique<MasterDispatcher>(state_, options_, registry_, *connector_)) {}

MasterConnection::~MasterConnection() {
  {
    MutexLock lock(state_.mutex);
    // Session id 0 stands for no session. Once there is one, shutdown() must have been called, as
    // that is where the master is told that the client is leaving.
    massert(state_.currentSession.sessionId == 0 || state_.shutdownRequested);
  }
  massert(!dispatcher_->running());
}

void MasterConnection::initialize() {
  massert(!dispatcher_->running());
  const auto heartbeatPeriod =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.timing.heartbeatSendInterval);
  // addPeriodicPacket() returns an eraser guard; without keepForever() the temporary would take
  // the heartbeat out again at the end of this statement.
  addPeriodicPacket(PeriodicPacket([](QarVersion) { return heartbeatPacket(); }, PeriodicPacket::kToAllServers,
                                   heartbeatPeriod.count(), QarVersion(), clock_))
      .keepForever();
  registerSpecialPacket(0, [](const NetworkPacket&, const std::string&) {});

  if (options_.delayedInit) {
    MutexLock lock(state_.mutex);
    // No session is attempted here. Restarting the timer makes waitForSession() measure the
    // master's absence from now, so that time spent before this call does not make it give up
    // early.
    state_.masterLostTimer.reset();
  } else {
    const auto initialDelay =
        std::chrono::duration_cast<std::chrono::microseconds>(options_.timing.firstSessionBackoffDelay);
    retryWithExponentialBackoff(
        Timeout(options_.login.masterConnectTimeout, clock_), initialDelay.count(),
        [this] {
          // Only a temporary issue is turned into the exception that the backoff loop retries. Any
          // other error leaves initialize() at once, with the dispatcher not started.
          try {
            connector_->tryToEstablishFirstSession();
          } catch (const MasterConnectionTemporaryIssue& e) {
            QAR_LOG_WARNING << "Could not establish metadata session but a retry will be attempted: " << e.what();
            throw RetryWithBackoffException("Could not establish metadata session", e);
          }
        },
        clock_, options_.random);
  }
  // Started last, when the heartbeat and the type 0 handler are registered and, unless init is
  // delayed, the first session exists.
  dispatcher_->start();
}

void MasterConnection::shutdown() {
  {
    MutexLock lock(state_.mutex);
    // Set under the mutex and then announced, so that threads blocked in waitForSession() wake,
    // see the flag and throw.
    state_.shutdownRequested = true;
    state_.condition.notify_all();
    state_.multiplexer.interrupt();
  }
  // Called with the mutex released, so that a dispatcher that needs it can still finish.
  dispatcher_->stop();
  UniqueMutexLock lock(state_.mutex);
  // The loop goes by uuid and looks each record up again, because the mutex is released inside the
  // body and the map may change meanwhile.
  for (const std::string& uuid : state_.recordUuids()) {
    auto it = state_.metadataConnections.find(uuid);
    if (it == state_.metadataConnections.end()) {
      continue;
    }
    ConnectionRecord& record = *it->second;
    // Joining with the mutex held could deadlock with a connecting thread that is waiting for it.
    // `record` is used again afterwards, so nothing may erase it during the join.
    lock.unlock();
    record.joinConnectingThreadIfNeeded();
    lock.lock();
    // Every record has its connecting thread joined, but only the current master is sent the
    // unregister request.
    if (!record.hasConnection() || uuid != state_.masterUuid) {
      continue;
    }
    try {
      massert(state_.shutdownRequested);
      try {
        // Sent directly because the dispatcher, which is what sendPacket() wakes for queued
        // packets, has already stopped.
        record.connection->sendPacketNow(cltoma::registerClientClose::build(state_.currentSession.sessionId),
                                         options_.login.requestTimeout);
      } catch (const Exception& e) {
        throw MasterConnectionException("cannot send the request to unregister client", e);
      }
      QAR_LOG_INFO << "Metadata session closed gracefully";
    } catch (const Exception& e) {
      // A failed goodbye is only logged, so the remaining joins and the final cleanup still take
      // place.
      QAR_LOG_WARNING << "Failed to close session with " << record.toString(HaNodeRole::kMaster) << ": "
                      << e.what();
    }
  }
  if (state_.topologyAdvertiser) {
    ConnectionRecord& advertiser = *state_.topologyAdvertiser;
    lock.unlock();
    advertiser.joinConnectingThreadIfNeeded();
    lock.lock();
  }
  // Comes after the joins, when the connecting threads dealt with above have ended.
  state_.multiplexer.clearConnections();
}

ElementEraserGuard<MasterConnection::RoutineList> MasterConnection::addRoutine(RoutineRole role, Routine routine) {
  return registry_.addRoutine(role, std::move(routine));
}

ElementEraserGuard<MasterConnection::MasterChangeRoutineList> MasterConnection::addMasterChangeRoutine(
    MasterChangeRoutine routine) {
  return registry_.addMasterChangeRoutine(std::move(routine));
}

ElementEraserGuard<MasterConnection::PeriodicPacketList> MasterConnection::addPeriodicPacket(PeriodicPacket packet) {
  return registry_.addPeriodicPacket(std::move(packet));
}

void MasterConnection::registerSpecialPacket(uint32_t type, SpecialPacketHandler handler) {
  // The handler is stored before the type is listed as special, so a type found in
  // specialPacketTypes already has its handler.
  registry_.setHandler(type, std::move(handler));
  MutexLock lock(state_.mutex);
  state_.specialPacketTypes.insert(type);
}

void MasterConnection::followTopologyNotices() {
  registerSpecialPacket(matoan::haClusterTopology::kType,
                        [this](const NetworkPacket& packet, const std::string& source) {
                          topology_->handleTopologyPacket(packet, source);
                        });
  registerSpecialPacket(4013, [this](const NetworkPacket& packet, const std::string& source) {
    topology_->handleDemotionPacket(packet, source);
  });
}

NetworkPacket MasterConnection::sendAndReceiveResponseSync(Socket& socket, NetworkPacket request,
                                                           uint32_t expectedType, std::chrono::microseconds timeout) {
  // The registry's handler goes along for packets that are not the awaited reply.
  return MasterLogin::sendAndReceiveResponseSync(
      socket, std::move(request), expectedType, timeout,
      registry_.unsolicitedHandler());
}

std::pair<uint64_t, std::vector<HaClusterNode>> MasterConnection::getClusterTopologySync(AprSocket& socket) {
  return topology_->fetch(socket);
}

bool MasterConnection::processSpecialPacket(const NetworkPacket& packet, const std::string& sourceUuid) {
  return registry_.runHandler(packet, sourceUuid);
}

std::string MasterConnection::masterUuid() const {
  MutexLock lock(state_.mutex);
  return state_.masterUuid;
}

uint32_t MasterConnection::currentSessionId() const {
  MutexLock lock(state_.mutex);
  return state_.currentSession.sessionId;
}

std::optional<uint64_t> MasterConnection::markWithoutSession() const {
  MutexLock lock(state_.mutex);
  // The check and the count are read under one hold of the mutex, so a returned count belongs to a
  // moment without a session. An empty result means there was one.
  if (state_.isConnectedToMaster()) return std::nullopt;
  return state_.changesWithSession.load(std::memory_order_acquire);
}

MasterConnection::StateView MasterConnection::state() const { return state_.view(); }

uint64_t MasterConnection::stateChangeCount() const { return state_.stateChangeCount(); }

bool MasterConnection::waitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  return state_.waitForStateChange(seen, deadline);
}

bool MasterConnection::waitForState(const std::function<bool()>& condition,
                                    std::chrono::steady_clock::time_point deadline) const {
  return state_.waitForState(condition, deadline);
}

std::pair<NetworkPacket, std::string> MasterConnection::sendAndReceiveResponse(NetworkPacket request,
                                                                               uint32_t expectedType) {
  return sendAndReceiveResponse(std::move(request), expectedType, startCall());
}

MasterConnection::CallTime MasterConnection::startCall() const { return startCall(options_.login.requestTimeout); }

MasterConnection::CallTime MasterConnection::startCall(std::chrono::nanoseconds allowed) const {
  const Clock::TimePoint start = clock_.now();
  // Limits the budget to between zero and the request timeout: with a timeout of 30 s, -5 s
  // becomes 0, 10 s stays and 60 s becomes 30 s.
  const auto budget = std::min<std::chrono::nanoseconds>(std::max(allowed, std::chrono::nanoseconds::zero()),
                                                         options_.login.requestTimeout);
  return CallTime{start, start + std::chrono::duration_cast<Clock::TimePoint::duration>(budget)};
}

std::pair<NetworkPacket, std::string> MasterConnection::sendAndReceiveResponse(NetworkPacket request,
                                                                               uint32_t expectedType,
                                                                               const CallTime& call) {
  return exchange_->sendAndReceiveResponse(std::move(request), expectedType, call);
}

void MasterConnection::sendPacket(NetworkPacket packet) {
  // Read before the packet is moved away, because the error text below needs it.
  const uint32_t type = packetType(packet);
  try {
    MutexLock lock(state_.mutex);
    // Unlike a lookup by absolute path, this does not wait for a session: with no master or no
    // connection it fails at once.
    if (state_.masterUuid == kMissingMasterUuid) {
      throw Exception("no master present in cluster");
    }
    auto it = state_.metadataConnections.find(state_.masterUuid);
    if (it == state_.metadataConnections.end() || !it->second->hasConnection()) {
      throw Exception("no connection to master");
    }
    // Only queued here; the dispatcher is then woken to deal with it.
    it->second->connection->enqueuePacket(std::move(packet));
    state_.wakeDispatcher();
  } catch (const Exception& e) {
    throw MasterConnectionException("failed to send message (type " + std::to_string(type) + ")", e);
  }
}

void MasterConnection::waitForSession(std::chrono::microseconds duration) {
  const Clock::TimePoint start = clock_.now();
  // The duration is used as given, without the upper limit that startCall() applies.
  waitForSession(CallTime{start, start + duration});
}

void MasterConnection::waitForSession(const CallTime& call) {
  UniqueMutexLock lock(state_.mutex);
  const std::chrono::microseconds requestTimeout = options_.login.requestTimeout;
  // If the master has been gone for longer than a whole request timeout, the call fails straight
  // away. With a timeout of 30 s, a loss 31 s ago throws here, while one 5 s ago still waits.
  if (!state_.isConnectedToMaster() && !state_.shutdownRequested &&
      state_.masterLostTimer.elapsedTime() > requestTimeout) {
    throw MasterConnectionException("no connection to master server");
  }
  const char* kShutdownText =
      "client was requested to shut down before establishing a session with the master server";
  while (true) {
    // Tested before shutdown and deadline, so a call whose time has run out still succeeds if a
    // session exists.
    if (state_.isConnectedToMaster()) {
      return;
    }
    if (state_.shutdownRequested) {
      throw MasterConnectionException(kShutdownText);
    }
    if (clock_.now() >= call.deadline) {
      break;
    }
    // Waiting releases the mutex and takes it again before the predicate runs. The wait also ends
    // at the deadline, so the loop goes round once more to find out which case applies.
    clock_.waitUntil(state_.condition, lock.native(), call.deadline, [this] {
      state_.mutex.assertHeld();
      return state_.isConnectedToMaster() || state_.shutdownRequested;
    });
  }
  if (state_.shutdownRequested) {
    throw MasterConnectionException(kShutdownText);
  }
  if (state_.isConnectedToMaster()) {
    return;
  }
  throw MasterConnectionException("timeout while waiting for a session with the master server to be established");
}

void MasterConnection::protocolError(const std::string& uuid) {
  MutexLock lock(state_.mutex);
  auto it = state_.metadataConnections.find(uuid);
  // Only an active connection is marked, so a repeated report, or one for an unknown uuid, changes
  // nothing.
  if (it == state_.metadataConnections.end() || it->second->connectionState != ConnectionState::kActive) {
    return;
  }
  QAR_LOG_INFO << "Closing connection with the metadata server due to a protocol error";
  // The connection is not closed here: it is marked as failed, the change is made known and the
  // multiplexer is interrupted so that the new state gets noticed.
  it->second->connectionState = ConnectionState::kError;
  state_.noteStateChange();
  state_.multiplexer.interrupt();
}

void MasterConnection::retryWithExponentialBackoff(Timeout timeout, int64_t initialDelayUs,
                                                   const std::function<void()>& function, Clock& clock,
                                                   const RandomRange& random) {
  int64_t delayUs = initialDelayUs;
  while (true) {
    // Sampled before the attempt, so the function runs at least once, and an attempt that began in
    // time but failed too late is followed by one last try without a pause.
    const bool expiredBefore = timeout.expired();
    try {
      function();
      return;
    } catch (const RetryWithBackoffException& e) {
      if (expiredBefore) {
        throw AllRetriesFailedException(e.message());
      }
      // The pause never outlasts the remaining time, though `delayUs` itself has no upper limit.
      const auto delay = std::min<std::chrono::nanoseconds>(std::chrono::microseconds(delayUs),
                                                            timeout.remainingTime());
      clock.sleepFor(delay);
      const int factor = random ? random(800, 1200) : rndRanged(800, 1200);
      // Adds 80 to 120 percent of the current delay, so it roughly doubles: 1,000,000 us becomes
      // 1,800,000 with factor 800 and 2,200,000 with 1200. The random part keeps clients from
      // retrying in step.
      delayUs += static_cast<int64_t>(static_cast<double>(delayUs) * factor / 1000.0);
    }
  }
}

}  // namespace qar
