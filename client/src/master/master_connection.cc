#include "master/master_connection.h"

#include <optional>
#include <utility>

#include "master/master_exceptions.h"
#include "master/master_request_exchange.h"
#include "master/master_session_messages.h"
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

NetworkPacket heartbeatPacket() { return NetworkPacket(std::vector<uint8_t>(PacketHeader::kSize, 0)); }

}  // namespace

MasterConnection::Options MasterConnection::defaultOptions() { return Options(); }

MasterConnection::MasterConnection(std::function<void()> unmountCallback, Options options)
    : options_(std::move(options)),
      clock_(*options_.clock),
      exchange_(std::make_unique<MasterRequestExchange>(*this)),
      topologyRequestTimer_(clock_),
      masterLostTimer_(clock_),
      // Each link takes two descriptors: its socket and its receive watch.
      multiplexer_(2 * kMaxHaClusterNodes),
      unmountCallback_(std::move(unmountCallback)) {
  multiplexer_.setReceiveTimeout(options_.timing.heartbeatReceiveMaxInterval);
  multiplexer_.setWriteBeforePoll(true);
}

MasterConnection::~MasterConnection() {
  massert(currentSession_.sessionId == 0 || shutdownRequested_);
  massert(!dispatcherThread_.joinable());
}

void MasterConnection::initialize() {
  massert(!dispatcherThread_.joinable());
  const auto heartbeatPeriod = std::chrono::duration_cast<std::chrono::microseconds>(options_.timing.heartbeatSendInterval);
  addPeriodicPacket(PeriodicPacket([](QarVersion) { return heartbeatPacket(); }, PeriodicPacket::kToAllServers,
                                   heartbeatPeriod.count(), QarVersion(), clock_))
      .keepForever();
  registerSpecialPacket(0, [](const NetworkPacket&, const std::string&) {});

  if (options_.delayedInit) {
    MutexLock lock(mutex_);
    masterLostTimer_.reset();
  } else {
    const auto initialDelay = std::chrono::duration_cast<std::chrono::microseconds>(options_.timing.firstSessionBackoffDelay);
    retryWithExponentialBackoff(
        Timeout(options_.login.masterConnectTimeout, clock_), initialDelay.count(),
        [this] {
          try {
            tryToEstablishFirstSession();
          } catch (const MasterConnectionTemporaryIssue& e) {
            QAR_LOG_WARNING << "Could not establish metadata session but a retry will be attempted: " << e.what();
            throw RetryWithBackoffException("Could not establish metadata session", e);
          }
        },
        clock_, options_.random);
  }
  startDispatcherThread();
}

void MasterConnection::shutdown() {
  {
    MutexLock lock(mutex_);
    shutdownRequested_ = true;
    condition_.notify_all();
    multiplexer_.interrupt();
  }
  dispatcherThread_.stop();
  UniqueMutexLock lock(mutex_);
  for (const std::string& uuid : recordUuids()) {
    auto it = metadataConnections_.find(uuid);
    if (it == metadataConnections_.end()) {
      continue;
    }
    ConnectionRecord& record = *it->second;
    lock.unlock();
    record.joinConnectingThreadIfNeeded();
    lock.lock();
    if (!record.hasConnection() || uuid != masterUuid_) {
      continue;
    }
    try {
      massert(shutdownRequested_);
      try {
        record.connection->sendPacketNow(cltoma::registerClientClose::build(currentSession_.sessionId),
                                         options_.login.requestTimeout);
      } catch (const Exception& e) {
        throw MasterConnectionException("cannot send the request to unregister client", e);
      }
      QAR_LOG_INFO << "Metadata session closed gracefully";
    } catch (const Exception& e) {
      QAR_LOG_WARNING << "Failed to close session with " << record.toString(HaNodeRole::kMaster) << ": "
                      << e.what();
    }
  }
  if (topologyAdvertiser_) {
    ConnectionRecord& advertiser = *topologyAdvertiser_;
    lock.unlock();
    advertiser.joinConnectingThreadIfNeeded();
    lock.lock();
  }
  multiplexer_.clearConnections();
}

ElementEraserGuard<MasterConnection::RoutineList> MasterConnection::addRoutine(RoutineRole role, Routine routine) {
  return registry_.addRoutine(role, std::move(routine));
}

ElementEraserGuard<MasterConnection::PeriodicPacketList> MasterConnection::addPeriodicPacket(PeriodicPacket packet) {
  return registry_.addPeriodicPacket(std::move(packet));
}

void MasterConnection::registerSpecialPacket(uint32_t type, SpecialPacketHandler handler) {
  registry_.setHandler(type, std::move(handler));
  MutexLock lock(mutex_);
  specialPacketTypes_.insert(type);
}

std::string MasterConnection::masterUuid() const {
  MutexLock lock(mutex_);
  return masterUuid_;
}

uint32_t MasterConnection::currentSessionId() const {
  MutexLock lock(mutex_);
  return currentSession_.sessionId;
}

namespace {

MasterConnection::RecordView viewOf(const MasterConnection::ConnectionRecord& record) {
  MasterConnection::RecordView view;
  view.role = record.role;
  view.uuid = record.uuid;
  view.address = record.address;
  view.hasConnection = record.hasConnection();
  view.sessionId = record.sessionId;
  view.connectionState = record.connectionState;
  view.clusterState = record.clusterState;
  return view;
}

}  // namespace

uint64_t MasterConnection::stateChangeCount() const {
  MutexLock lock(mutex_);
  return stateChanges_;
}

bool MasterConnection::waitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  UniqueMutexLock lock(mutex_);
  return stateChanged_.wait_until(lock.native(), deadline, [&] {
    mutex_.assertHeld();
    return stateChanges_ != seen;
  });
}

bool MasterConnection::waitForState(const std::function<bool()>& condition,
                                    std::chrono::steady_clock::time_point deadline) const {
  while (true) {
    // Taken before the look, so that a change between the look and the wait ends the wait at once.
    const uint64_t seen = stateChangeCount();
    if (condition()) {
      return true;
    }
    if (!waitForStateChange(seen, deadline)) {
      return condition();
    }
  }
}

void MasterConnection::noteStateChange() {
  ++stateChanges_;
  stateChanged_.notify_all();
}

MasterConnection::StateView MasterConnection::state() const {
  StateView view;
  MutexLock lock(mutex_);
  view.records.reserve(metadataConnections_.size());
  for (const auto& entry : metadataConnections_) {
    view.records.push_back(viewOf(*entry.second));
  }
  if (topologyAdvertiser_ != nullptr) {
    view.advertiser = viewOf(*topologyAdvertiser_);
  }
  view.masterUuid = masterUuid_;
  return view;
}

bool MasterConnection::isConnectedToMaster() const {
  if (currentSession_.sessionId == 0 || masterUuid_ == kMissingMasterUuid) {
    return false;
  }
  auto it = metadataConnections_.find(masterUuid_);
  return it != metadataConnections_.end() && it->second->hasConnection();
}

std::pair<NetworkPacket, std::string> MasterConnection::sendAndReceiveResponse(NetworkPacket request,
                                                                               uint32_t expectedType) {
  return sendAndReceiveResponse(std::move(request), expectedType, startCall());
}

MasterConnection::CallTime MasterConnection::startCall() const {
  const Clock::TimePoint start = clock_.now();
  return CallTime{start, start + options_.login.requestTimeout};
}

std::pair<NetworkPacket, std::string> MasterConnection::sendAndReceiveResponse(NetworkPacket request,
                                                                               uint32_t expectedType,
                                                                               const CallTime& call) {
  return exchange_->sendAndReceiveResponse(std::move(request), expectedType, call);
}

void MasterConnection::wakeDispatcher() {
  // A dispatcher that is busy with a round looks at every link before it polls again, so only one
  // that may be asleep in its poll needs the system call, and one wake-up serves every packet
  // queued until it polls again.
  multiplexer_.interruptIfPolling();
}

void MasterConnection::sendPacket(NetworkPacket packet) {
  const uint32_t type = packetType(packet);
  try {
    MutexLock lock(mutex_);
    if (masterUuid_ == kMissingMasterUuid) {
      throw Exception("no master present in cluster");
    }
    auto it = metadataConnections_.find(masterUuid_);
    if (it == metadataConnections_.end() || !it->second->hasConnection()) {
      throw Exception("no connection to master");
    }
    it->second->connection->enqueuePacket(std::move(packet));
    wakeDispatcher();
  } catch (const Exception& e) {
    throw MasterConnectionException("failed to send message (type " + std::to_string(type) + ")", e);
  }
}

void MasterConnection::waitForSession(std::chrono::microseconds duration) {
  const Clock::TimePoint start = clock_.now();
  waitForSession(CallTime{start, start + duration});
}

void MasterConnection::waitForSession(const CallTime& call) {
  UniqueMutexLock lock(mutex_);
  const std::chrono::microseconds requestTimeout = options_.login.requestTimeout;
  if (!isConnectedToMaster() && !shutdownRequested_ && masterLostTimer_.elapsedTime() > requestTimeout) {
    throw MasterConnectionException("no connection to master server");
  }
  const char* kShutdownText =
      "client was requested to shut down before establishing a session with the master server";
  while (true) {
    if (isConnectedToMaster()) {
      return;
    }
    if (shutdownRequested_) {
      throw MasterConnectionException(kShutdownText);
    }
    if (clock_.now() >= call.deadline) {
      break;
    }
    clock_.waitUntil(condition_, lock.native(), call.deadline, [this] {
      mutex_.assertHeld();
      return isConnectedToMaster() || shutdownRequested_;
    });
  }
  if (shutdownRequested_) {
    throw MasterConnectionException(kShutdownText);
  }
  if (isConnectedToMaster()) {
    return;
  }
  throw MasterConnectionException("timeout while waiting for a session with the master server to be established");
}

void MasterConnection::protocolError(const std::string& uuid) {
  MutexLock lock(mutex_);
  auto it = metadataConnections_.find(uuid);
  if (it == metadataConnections_.end() || it->second->connectionState != ConnectionState::kActive) {
    return;
  }
  QAR_LOG_INFO << "Closing connection with the metadata server due to a protocol error";
  it->second->connectionState = ConnectionState::kError;
  noteStateChange();
  multiplexer_.interrupt();
}

void MasterConnection::retryWithExponentialBackoff(Timeout timeout, int64_t initialDelayUs,
                                                   const std::function<void()>& function, Clock& clock,
                                                   const RandomRange& random) {
  int64_t delayUs = initialDelayUs;
  while (true) {
    const bool expiredBefore = timeout.expired();
    try {
      function();
      return;
    } catch (const RetryWithBackoffException& e) {
      if (expiredBefore) {
        throw AllRetriesFailedException(e.message());
      }
      const auto delay = std::min<std::chrono::nanoseconds>(std::chrono::microseconds(delayUs),
                                                            timeout.remainingTime());
      clock.sleepFor(delay);
      const int factor = random ? random(800, 1200) : rndRanged(800, 1200);
      delayUs += static_cast<int64_t>(static_cast<double>(delayUs) * factor / 1000.0);
    }
  }
}

}  // namespace qar
