#include "master/master_connection.h"

#include <optional>
#include <utility>

#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/random.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/operation_info.h"

namespace qar {

namespace {

// Counted once per request attempt queued on a link, and raised while an attempt waits.
struct MasterConnectionStatistics {
  UsageStats::Counter& requestsTotal = UsageStats::getInstance().registerCounter("MasterConn.requests.total");
  WatchStats::Watch& requestsPending = WatchStats::getInstance().registerWatch("MasterConn.requests.pending");
};

MasterConnectionStatistics& statistics() {
  static MasterConnectionStatistics gStatistics;
  return gStatistics;
}

// Registers the counters before main so that they are listed from the start.
[[maybe_unused]] const MasterConnectionStatistics& gStatisticsAtStartup = statistics();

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
      callersRead_(dynamic_cast<SteadyClock*>(options_.clock) != nullptr),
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
  const Clock::TimePoint deadline = call.deadline;
  ++gOperationInfo.masterRequestCount;
  const std::string typeText = std::to_string(packetType(request));
  uint32_t expectedId = kMessageIdPlaceholder;
  int attempts = 0;
  while (true) {
    Attempt attempt;
    try {
      attempt.messageId = queueAttempt(request, expectedId, call, typeText, attempt);
      expectedId = attempt.messageId;
      NetworkPacket packet = awaitReply(attempt, deadline, typeText);
      checkReply(packet, attempt.messageId, expectedType, typeText);
      return {std::move(packet), std::move(attempt.uuid)};
    } catch (const QarError& e) {
      if (!shouldRetryAfterStatus(e, attempt.uuid, deadline)) {
        throw;
      }
      if (++attempts >= kResendAttemptCount) {
        throw MasterConnectionException("failed to handle message (type " + typeText + ") after " +
                                            std::to_string(kResendAttemptCount) + " attempts",
                                        e.status());
      }
    } catch (const Exception& e) {
      if (!attempt.queued) {
        throw;
      }
      {
        MutexLock guard(mutex_);
        markLinkFaulty(attempt.uuid, attempt.link);
      }
      if (clock_.now() >= deadline || shutdownRequested_) {
        throw;
      }
      if (++attempts >= kResendAttemptCount) {
        throw MasterConnectionException("failed to handle message (type " + typeText + ") after " +
                                            std::to_string(kResendAttemptCount) + " attempts",
                                        e);
      }
      QAR_LOG_WARNING << "Failed to handle message (type " << typeText << "), will retry\n  caused by: "
                      << e.what();
      linkStep(LinkStep::kAttemptFailed);
    }
  }
}

void MasterConnection::waitForMaster(UniqueMutexLock& lock, const CallTime& call,
                                     const std::string& typeText) {
  const Clock::TimePoint deadline = call.deadline;
  const std::chrono::microseconds requestTimeout = options_.login.requestTimeout;
  // Says how long this call waited, which a deadline shared with a wait for the session makes longer
  // than this attempt's own wait.
  auto timedOut = [&] {
    return TimeoutException("timeout waiting for master connection while handling message (type " + typeText +
                            "): " + durationToString(clock_.now() - call.start, DurationFormat::kLong) + " elapsed");
  };
  while (!isConnectedToMaster()) {
    if (masterLostTimer_.elapsedTime() > requestTimeout) {
      throw MasterConnectionException("no connection to master server");
    }
    if (clock_.now() >= deadline) {
      throw timedOut();
    }
    clock_.waitUntil(condition_, lock.native(), deadline, [&] {
      mutex_.assertHeld();
      return isConnectedToMaster() || shutdownRequested_ || masterLostTimer_.elapsedTime() > requestTimeout;
    });
    if (clock_.now() >= deadline) {
      throw timedOut();
    }
    if (shutdownRequested_) {
      throw MasterConnectionException("shutdown requested while waiting to connect");
    }
  }
  if (shutdownRequested_) {
    throw MasterConnectionException("shutdown requested while waiting to connect");
  }
}

uint32_t MasterConnection::queueAttempt(NetworkPacket& request, uint32_t expectedId, const CallTime& call,
                                        const std::string& typeText, Attempt& attempt) {
  // Made before the lock is taken, so that the callers and the dispatcher do not wait on an
  // allocation.
  attempt.reply = std::make_shared<PendingReply>(callersRead_, replyWakes_, ReplyWakeGroup::slotOfThisThread());
  UniqueMutexLock lock(mutex_);
  const uint32_t messageId = messageIdCounter_++;
  request.checkAndSetMsgId(expectedId, messageId);
  if (shutdownRequested_) {
    throw MasterConnectionException("shutdown requested before request could be sent");
  }
  waitForMaster(lock, call, typeText);
  // Still under the lock that saw the master connected, so its record and link exist.
  auto it = metadataConnections_.find(masterUuid_);
  massert(it != metadataConnections_.end());
  ConnectionRecord& record = *it->second;
  attempt.uuid = masterUuid_;
  record.pendingRequests[messageId] = attempt.reply;
  attempt.connection = record.connection;
  attempt.link = record.connectionCount;
  attempt.queued = true;
  const bool linkActive = record.connectionState == ConnectionState::kActive;
  ++statistics().requestsTotal;
  attempt.pending.emplace(statistics().requestsPending);
  lock.unlock();
  // Taken before the request leaves, so that its reply cannot reach the dispatcher first. A link
  // dropped meanwhile fails this caller's wait, and the reply wait looks at the record again first.
  attempt.callerReads = callersRead_ && linkActive && attempt.connection->beginCallerReceive();
  // Outside the main mutex: written here when the link is idle, otherwise queued for the
  // dispatcher, whose wake-up is a system call that other callers need not wait for.
  bool wake = true;
  try {
    wake = attempt.connection->sendPacketFromCaller(request);
  } catch (const Exception& e) {
    QAR_LOG_DEBUG << "Sending a request on the master link failed: " << e.what();
    MutexLock guard(mutex_);
    markLinkFaulty(attempt.uuid, attempt.link);
  }
  if (wake) {
    wakeDispatcher();
  }
  linkStep(LinkStep::kRequestSent);
  return messageId;
}

NetworkPacket MasterConnection::awaitReply(Attempt& attempt, Clock::TimePoint deadline, const std::string& typeText) {
  // The caller reads the link while it holds reading: from the start, or once a reader that was
  // done with the link handed reading on to it.
  bool callerReads = attempt.callerReads;
  while (true) {
    if (callerReads) {
      receiveAsCaller(*attempt.connection, attempt.uuid, attempt.link, *attempt.reply, deadline);
    }
    const PendingReply::Wake wake = attempt.reply->waitOrRead(clock_, deadline);
    if (wake == PendingReply::Wake::kTimedOut) {
      throw MasterConnectionException("timeout when waiting for response while handling message (type " + typeText +
                                      ")");
    }
    if (wake == PendingReply::Wake::kFilled) {
      break;
    }
    callerReads = true;
  }
  attempt.connection.reset();
  return attempt.reply->take();
}

void MasterConnection::checkReply(const NetworkPacket& packet, uint32_t messageId, uint32_t expectedType,
                                  const std::string& typeText) {
  const uint32_t replyType = packetType(packet);
  if (replyType == matoan::error::kType) {
    uint32_t errorId = 0;
    QarStatus status = kIoError;
    std::string message;
    matoan::error::deserialize(packet, errorId, status, message);
    massert(errorId == messageId);
    throw QarError(status);
  }
  if (expectedType != 0 && replyType != expectedType) {
    throw MasterConnectionException("unexpected response type #" + std::to_string(replyType) +
                                    " while waiting for a packet of type #" + std::to_string(expectedType) +
                                    " in response to request of type #" + typeText);
  }
}

bool MasterConnection::shouldRetryAfterStatus(const QarError& e, const std::string& uuid,
                                              Clock::TimePoint deadline) {
  if (e.status() != kNotMaster && e.status() != kNotShadowMaster) {
    return false;
  }
  if (clock_.now() >= deadline || shutdownRequested_) {
    return false;
  }
  if (e.status() == kNotMaster) {
    MutexLock lock(mutex_);
    if (uuid == masterUuid_) {
      QAR_LOG_INFO << "The current master server (UUID " << masterUuid_
                   << ") responded with a 'not-master' error and will no longer be considered to be the "
                      "master server.";
      masterUuid_ = kMissingMasterUuid;
      // The remaining attempts wait for the next master instead of failing at once.
      masterLostTimer_.reset();
      noteStateChange();
    }
  }
  return true;
}

void MasterConnection::markLinkFaulty(const std::string& uuid, int32_t linkNumber) {
  auto it = metadataConnections_.find(uuid);
  if (it != metadataConnections_.end() && it->second->connectionState == ConnectionState::kActive &&
      it->second->connectionCount == linkNumber) {
    it->second->connectionState = ConnectionState::kError;
    noteStateChange();
    multiplexer_.interrupt();
  }
}

void MasterConnection::receiveAsCaller(QarAsyncConnection& link, const std::string& uuid, int32_t linkNumber,
                                       PendingReply& reply, Clock::TimePoint deadline) {
  // Replies of other callers read on the way, handed over with no lock held.
  std::vector<std::pair<std::shared_ptr<PendingReply>, NetworkPacket>> others;
  std::vector<NetworkPacket> taken;
  ReplyWakeBatch wakes;
  bool leftForDispatcher = false;
  // While this caller hands replies out, the callers it wakes send their next requests: held, they
  // queue them, and the queue leaves in one write when this caller lets go, before it waits or
  // leaves the link. The master then takes them in one receive, and answers them in one send.
  // Let go on every way out, an unexpected exception's too: held writes would otherwise wait for
  // the dispatcher's next write of its own.
  struct CallerWritesHold {
    MasterConnection& owner;
    QarAsyncConnection& link;
    bool held = false;
    void hold() {
      link.holdCallerWrites();
      held = true;
    }
    void release() {
      if (std::exchange(held, false) && link.releaseCallerWrites()) owner.wakeDispatcher();
    }
    ~CallerWritesHold() {
      try {
        release();
      } catch (...) {
        owner.wakeDispatcher();
      }
    }
  } writes{*this, link};
  try {
    while (true) {
      writes.hold();
      // Packets the dispatcher read before this caller took the link are looked at first.
      {
        MutexLock guard(mutex_);
        auto it = metadataConnections_.find(uuid);
        if (it == metadataConnections_.end() || it->second->connection.get() != &link ||
            it->second->connectionState != ConnectionState::kActive) {
          // Dropped or condemned meanwhile: its requests are the dispatcher's to fail.
          break;
        }
        ConnectionRecord& record = *it->second;
        leftForDispatcher = link.takeReceivedPackets(
            [&](const NetworkPacket& packet) {
              // Called under `guard`.
              mutex_.assertHeld();
              PacketHeader header;
              deserialize(packet.bytes(), header);
              uint32_t messageId = 0;
              if (specialPacketTypes_.count(header.type) > 0 || header.length < sizeof(messageId)) {
                return false;
              }
              packet.deserializeData(messageId);
              auto pendingEntry = record.pendingRequests.find(messageId);
              if (pendingEntry == record.pendingRequests.end()) {
                return false;
              }
              others.emplace_back(std::move(pendingEntry->second), NetworkPacket());
              record.pendingRequests.erase(pendingEntry);
              return true;
            },
            taken);
      }
      // One wake-up call for them all: waking them one by one would keep this caller from reading
      // on (it is often preempted by the first it wakes), and cost a system call each.
      bool othersWoken = false;
      for (size_t i = 0; i < taken.size(); ++i) {
        othersWoken = othersWoken || others[i].first.get() != &reply;
        others[i].first->setValue(std::move(taken[i]), wakes);
      }
      wakes.wake();
      others.clear();
      taken.clear();
      if (othersWoken) {
        linkStep(LinkStep::kRepliesHandedOut);
      }
      if (leftForDispatcher || reply.ready()) {
        break;
      }
      writes.release();
      linkStep(LinkStep::kCallerWaitsForData);
      const auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - clock_.now());
      if (remaining.count() <= 0 || !link.waitForDataAsCaller(remaining)) {
        break;
      }
      link.readAsCaller();
    }
  } catch (const Exception& e) {
    QAR_LOG_DEBUG << "Reading a reply on the master link failed: " << e.what();
    MutexLock guard(mutex_);
    markLinkFaulty(uuid, linkNumber);
  }
  writes.release();
  finishReading(link, uuid, &reply, leftForDispatcher);
}

void MasterConnection::finishReading(QarAsyncConnection& link, const std::string& uuid, const PendingReply* own,
                                     bool leftForDispatcher) {
  std::shared_ptr<PendingReply> next;
  QarAsyncConnection::CallerReceiveEnd end = QarAsyncConnection::CallerReceiveEnd::kNothing;
  do {
    // Whether a reply may still come on the link that no caller reads once reading goes back: the
    // dispatcher's watch, which may be off the socket while callers read, must then see it.
    bool repliesOwed = true;
    {
      // A caller that registers its request after this look finds reading still taken; the link
      // tells of it when reading is given back below (kCallerTurnedAway), and it is looked for again.
      MutexLock guard(mutex_);
      auto it = metadataConnections_.find(uuid);
      if (it != metadataConnections_.end() && it->second->connection.get() == &link &&
          it->second->connectionState == ConnectionState::kActive && !shutdownRequested_) {
        const auto& pending = it->second->pendingRequests;
        repliesOwed = !pending.empty();
        if (!leftForDispatcher) {
          // Another caller that still waits for a reply on the link reads next: it would be woken
          // for its reply anyway, and the dispatcher need not be woken to read and then wake it.
          // Nothing of the dispatcher's waits meanwhile: a packet for it ends the reading
          // (leftForDispatcher).
          for (const auto& entry : pending) {
            if (entry.second.get() != own && entry.second->offerReading()) {
              next = entry.second;
              break;
            }
          }
        }
      }
    }
    if (next != nullptr) {
      next->wakeForReading();
      return;
    }
    linkStep(LinkStep::kReaderFoundNoneToHandOn);
    // Outside the main mutex, which every caller takes: giving reading back may make a system call.
    end = link.endCallerReceive(repliesOwed);
  } while (end == QarAsyncConnection::CallerReceiveEnd::kCallerTurnedAway);
  linkStep(LinkStep::kReadingGivenBack);
  switch (end) {
    case QarAsyncConnection::CallerReceiveEnd::kNothing:
    case QarAsyncConnection::CallerReceiveEnd::kCallerTurnedAway:
      break;
    case QarAsyncConnection::CallerReceiveEnd::kWakeItsPoll:
      wakeDispatcher();
      break;
    case QarAsyncConnection::CallerReceiveEnd::kPacketsLeft:
      multiplexer_.interrupt();
      break;
  }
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
