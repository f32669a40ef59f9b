#include "master/master_request_exchange.h"

#include <utility>
#include <vector>

#include "master/master_exceptions.h"
#include "master/master_session_messages.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/usage_stats.h"
#include "master/master_request_count.h"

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

std::string allAttemptsText(const std::string& typeText) {
  return "failed to handle message (type " + typeText + ") after " +
         std::to_string(MasterRequestExchange::kResendAttemptCount) + " attempts";
}

}  // namespace

MasterRequestExchange::MasterRequestExchange(MasterSessionState& state, const MasterConnectionOptions& options)
    : state_(state),
      options_(options),
      clock_(*options.clock),
      callersRead_(dynamic_cast<SteadyClock*>(options.clock) != nullptr),
      retryWarnings_(options.timing.retryWarningInterval, clock_) {}

MasterConnectionException MasterRequestExchange::allAttemptsFailed(const std::string& typeText,
                                                                   const Exception& cause) {
  return MasterConnectionException(allAttemptsText(typeText), cause);
}

MasterConnectionException MasterRequestExchange::allAttemptsFailed(const std::string& typeText, QarStatus status) {
  return MasterConnectionException(allAttemptsText(typeText), status);
}

std::pair<NetworkPacket, std::string> MasterRequestExchange::sendAndReceiveResponse(NetworkPacket request,
                                                                                    uint32_t expectedType,
                                                                                    const CallTime& call) {
  countMasterRequestOfThisThread();
  const std::string typeText = std::to_string(packetType(request));
  uint32_t expectedId = kMessageIdPlaceholder;
  int attempts = 0;
  while (true) {
    Attempt attempt;
    try {
      queueAttempt(request, expectedId, call, typeText, attempt);
      expectedId = attempt.messageId;
      NetworkPacket packet = awaitReply(attempt, call.deadline, typeText);
      checkReply(packet, attempt.messageId, expectedType, typeText);
      return {std::move(packet), std::move(attempt.uuid)};
    } catch (const QarError& e) {
      if (!shouldRetryAfterStatus(e, attempt.uuid, call.deadline)) {
        throw;
      }
      if (++attempts >= kResendAttemptCount) {
        throw allAttemptsFailed(typeText, e.status());
      }
    } catch (const Exception& e) {
      if (!attempt.queued) {
        throw;
      }
      if (failureCondemnsLink(attempt, call)) {
        MutexLock guard(state_.mutex);
        markLinkFaulty(attempt.uuid, attempt.link);
      }
      if (outOfTime(call.deadline)) {
        throw;
      }
      if (++attempts >= kResendAttemptCount) {
        throw allAttemptsFailed(typeText, e);
      }
      retryWarnings_.warn("Failed to handle message (type " + typeText + "), will retry\n  caused by: " + e.what());
      reachLinkStep(options_, LinkStep::kAttemptFailed);
    }
  }
}

bool MasterRequestExchange::failureCondemnsLink(const Attempt& attempt, const CallTime& call) const {
  return !attempt.replyTimedOut || call.deadline - call.start >= options_.login.requestTimeout;
}

bool MasterRequestExchange::outOfTime(Clock::TimePoint deadline) const {
  return clock_.now() >= deadline || state_.shutdownRequested;
}

void MasterRequestExchange::waitForMaster(UniqueMutexLock& lock, const CallTime& call, const std::string& typeText) {
  const std::chrono::microseconds requestTimeout = options_.login.requestTimeout;
  // Says how long this call waited, which a deadline shared with a wait for the session makes longer
  // than this attempt's own wait.
  auto timedOut = [&] {
    return TimeoutException("timeout waiting for master connection while handling message (type " + typeText +
                            "): " + durationToString(clock_.now() - call.start, DurationFormat::kLong) + " elapsed");
  };
  while (!state_.isConnectedToMaster()) {
    if (state_.masterLostTimer.elapsedTime() > requestTimeout) {
      throw MasterConnectionException("no connection to master server");
    }
    if (clock_.now() >= call.deadline) {
      throw timedOut();
    }
    clock_.waitUntil(state_.condition, lock.native(), call.deadline, [&] {
      state_.mutex.assertHeld();
      return state_.isConnectedToMaster() || state_.shutdownRequested ||
             state_.masterLostTimer.elapsedTime() > requestTimeout;
    });
    if (clock_.now() >= call.deadline) {
      throw timedOut();
    }
    if (state_.shutdownRequested) {
      throw MasterConnectionException("shutdown requested while waiting to connect");
    }
  }
  if (state_.shutdownRequested) {
    throw MasterConnectionException("shutdown requested while waiting to connect");
  }
}

void MasterRequestExchange::queueAttempt(NetworkPacket& request, uint32_t expectedId, const CallTime& call,
                                         const std::string& typeText, Attempt& attempt) {
  // Made before the lock is taken, so that the callers and the dispatcher do not wait on an
  // allocation.
  attempt.reply = std::make_shared<PendingReply>(callersRead_, replyWakes_, ReplyWakeGroup::slotOfThisThread());
  UniqueMutexLock lock(state_.mutex);
  attempt.messageId = messageIdCounter_++;
  request.checkAndSetMsgId(expectedId, attempt.messageId);
  if (state_.shutdownRequested) {
    throw MasterConnectionException("shutdown requested before request could be sent");
  }
  waitForMaster(lock, call, typeText);
  // Still under the lock that saw the master connected, so its record and link exist.
  auto it = state_.metadataConnections.find(state_.masterUuid);
  massert(it != state_.metadataConnections.end());
  ConnectionRecord& record = *it->second;
  attempt.uuid = state_.masterUuid;
  record.pendingRequests[attempt.messageId] = attempt.reply;
  attempt.connection = record.connection;
  attempt.link = record.connectionCount;
  attempt.queued = true;
  const bool linkActive = record.connectionState == MasterConnectionState::kActive;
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
    MutexLock guard(state_.mutex);
    markLinkFaulty(attempt.uuid, attempt.link);
  }
  if (wake) {
    state_.wakeDispatcher();
  }
  reachLinkStep(options_, LinkStep::kRequestSent);
}

NetworkPacket MasterRequestExchange::awaitReply(Attempt& attempt, Clock::TimePoint deadline,
                                                const std::string& typeText) {
  // The caller reads the link while it holds reading: from the start, or once a reader that was
  // done with the link handed reading on to it.
  bool callerReads = attempt.callerReads;
  while (true) {
    if (callerReads) {
      receiveAsCaller(*attempt.connection, attempt.uuid, attempt.link, *attempt.reply, deadline);
    }
    const PendingReply::Wake wake = attempt.reply->waitOrRead(clock_, deadline);
    if (wake == PendingReply::Wake::kTimedOut) {
      attempt.replyTimedOut = true;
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

void MasterRequestExchange::checkReply(const NetworkPacket& packet, uint32_t messageId, uint32_t expectedType,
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

bool MasterRequestExchange::shouldRetryAfterStatus(const QarError& e, const std::string& uuid,
                                                   Clock::TimePoint deadline) {
  if (e.status() != kNotMaster && e.status() != kNotShadowMaster) {
    return false;
  }
  if (outOfTime(deadline)) {
    return false;
  }
  if (e.status() == kNotMaster) {
    MutexLock lock(state_.mutex);
    if (uuid == state_.masterUuid) {
      QAR_LOG_INFO << "The current master server (UUID " << state_.masterUuid
                   << ") responded with a 'not-master' error and will no longer be considered to be the "
                      "master server.";
      state_.masterUuid = kMissingMasterUuid;
      // The remaining attempts wait for the next master instead of failing at once.
      state_.masterLostTimer.reset();
      state_.noteStateChange();
    }
  }
  return true;
}

void MasterRequestExchange::markLinkFaulty(const std::string& uuid, int32_t linkNumber) {
  auto it = state_.metadataConnections.find(uuid);
  if (it != state_.metadataConnections.end() &&
      it->second->connectionState == MasterConnectionState::kActive &&
      it->second->connectionCount == linkNumber) {
    it->second->connectionState = MasterConnectionState::kError;
    state_.noteStateChange();
    state_.multiplexer.interrupt();
  }
}

void MasterRequestExchange::receiveAsCaller(QarAsyncConnection& link, const std::string& uuid, int32_t linkNumber,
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
    MasterSessionState& owner;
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
  } writes{state_, link};
  try {
    while (true) {
      writes.hold();
      // Packets the dispatcher read before this caller took the link are looked at first.
      {
        MutexLock guard(state_.mutex);
        auto it = state_.metadataConnections.find(uuid);
        if (it == state_.metadataConnections.end() || it->second->connection.get() != &link ||
            it->second->connectionState != MasterConnectionState::kActive) {
          // Dropped or condemned meanwhile: its requests are the dispatcher's to fail.
          break;
        }
        ConnectionRecord& record = *it->second;
        leftForDispatcher = link.takeReceivedPackets(
            [&](const NetworkPacket& packet) {
              // Called under `guard`.
              state_.mutex.assertHeld();
              PacketHeader header;
              deserialize(packet.bytes(), header);
              uint32_t messageId = 0;
              if (state_.specialPacketTypes.count(header.type) > 0 || header.length < sizeof(messageId)) {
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
        reachLinkStep(options_, LinkStep::kRepliesHandedOut);
      }
      if (leftForDispatcher || reply.ready()) {
        break;
      }
      writes.release();
      reachLinkStep(options_, LinkStep::kCallerWaitsForData);
      const auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - clock_.now());
      if (remaining.count() <= 0 || !link.waitForDataAsCaller(remaining)) {
        break;
      }
      link.readAsCaller();
    }
  } catch (const Exception& e) {
    QAR_LOG_DEBUG << "Reading a reply on the master link failed: " << e.what();
    MutexLock guard(state_.mutex);
    markLinkFaulty(uuid, linkNumber);
  }
  writes.release();
  finishReading(link, uuid, &reply, leftForDispatcher);
}

void MasterRequestExchange::finishReading(QarAsyncConnection& link, const std::string& uuid, const PendingReply* own,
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
      MutexLock guard(state_.mutex);
      auto it = state_.metadataConnections.find(uuid);
      if (it != state_.metadataConnections.end() && it->second->connection.get() == &link &&
          it->second->connectionState == MasterConnectionState::kActive && !state_.shutdownRequested) {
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
    reachLinkStep(options_, LinkStep::kReaderFoundNoneToHandOn);
    // Outside the main mutex, which every caller takes: giving reading back may make a system call.
    end = link.endCallerReceive(repliesOwed);
  } while (end == QarAsyncConnection::CallerReceiveEnd::kCallerTurnedAway);
  reachLinkStep(options_, LinkStep::kReadingGivenBack);
  switch (end) {
    case QarAsyncConnection::CallerReceiveEnd::kNothing:
    case QarAsyncConnection::CallerReceiveEnd::kCallerTurnedAway:
      break;
    case QarAsyncConnection::CallerReceiveEnd::kWakeItsPoll:
      state_.wakeDispatcher();
      break;
    case QarAsyncConnection::CallerReceiveEnd::kPacketsLeft:
      state_.multiplexer.interrupt();
      break;
  }
}

}  // namespace qar
