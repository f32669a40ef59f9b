/*
 * Makes and registers the client's links to the metadata servers, for the first session and for
 * links that must be made again. tryToEstablishFirstSession() drops old records, asks the
 * configured server for its version and topology, registers a session with the master, and only
 * then lets the shadows' records start connecting. connectAndRegister() later serves one record on
 * its own thread: it copies what it needs under the main mutex, does the network work without it,
 * and takes it again to store the result. A refusal by the master can cost the old session, while
 * any other failure only costs time.
 */
#include "master/master_connector.h"

#include <unordered_set>
#include <utility>

#include "master/master_exceptions.h"
#include "transport/packet_writer.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"

namespace qar {

using ConnectionRecord = MasterConnectionRecord;
using ConnectionRole = MasterConnectionRole;
using ConnectionState = MasterConnectionState;

namespace {

// Adds one step without passing the maximum, since the cap is applied before the addition. With a
// step of 1 s and a maximum of 10 s, 0 gives 1 s, 9.5 s gives 9 + 1 = 10 s, and 10 s stays 10 s.
std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay, const MasterConnectionTiming& timing) {
  return std::min(delay, timing.reconnectMaxInterval - timing.reconnectIntervalStep) + timing.reconnectIntervalStep;
}

// These answers mean that the server cannot serve the request now or in its present role, not that
// the session is gone, so afterRefusal() keeps the old session for another try.
bool isRetriableStatus(QarStatus status) {
  return status == kOperationTemporarilyNotPossible || status == kNotMaster || status == kNotShadowMaster;
}

}  // namespace

// options.clock is dereferenced here, so it must be set before construction. Both callbacks may be
// empty, as they are tested before each call.
MasterConnector::MasterConnector(MasterSessionState& state, const MasterConnectionOptions& options,
                                 MasterSessionRegistry& registry, MasterTopologyFollower& topology,
                                 std::function<void()> unmount, std::function<void()> firstSessionMade)
    : state_(state),
      options_(options),
      clock_(*options.clock),
      registry_(registry),
      topology_(topology),
      unmount_(std::move(unmount)),
      firstSessionMade_(std::move(firstSessionMade)) {}

MasterLogin MasterConnector::loginOn(AprSocket& socket) {
  return MasterLogin(socket, options_.login,
                     registry_.unsolicitedHandler());
}

// Each pass decides anew whether the record is the master's, so a change of master between two
// attempts changes how the link is registered. The mutex is held at the start of a pass and after
// the loop, and is released only for the pause and the network work.
void MasterConnector::connectAndRegister(ConnectionRecord& record, bool reconnect) {
  UniqueMutexLock lock(state_.mutex);
  massert(record.connectionState == ConnectionState::kConnecting);
  massert(!record.hasConnection());
  const std::string re = reconnect ? "re" : "";
  ConnectAttempts attempts;
  attempts.delay = firstConnectDelay(record);
  QAR_LOG_INFO << "Attempting to " << re << "connect to " << state_.describe(record) << "...";

  while (!state_.shutdownRequested && record.shouldKeepConnecting()) {
    const bool isMaster = record.role == ConnectionRole::kMetadata && record.uuid == state_.masterUuid;
    // A copy, because the session is used below without the mutex while another thread may replace
    // the current one.
    const SessionInfo session = state_.currentSession;
    ++attempts.count;
    if (!pauseBeforeConnecting(lock, record, attempts.delay)) {
      break;
    }
    lock.unlock();

    AprSocket socket(options_.socket);
    try {
      const QarVersion version = connectAndCheckTopology(socket, record, isMaster);
      const bool reclaim = isMaster && attempts.reclaimFirst;
      std::optional<SessionInfo> registered = registerOnLink(socket, record, reclaim, isMaster, session, re);
      lock.lock();
      adoptLink(record, std::move(socket), version, isMaster, std::move(registered), reclaim);
      return;
    } catch (const QarError& e) {
      socket = AprSocket(options_.socket);
      // adoptLink() throws with the mutex held, the network steps without it, so only the latter
      // case has to lock again.
      if (!lock.owns_lock()) {
        lock.lock();
      }
      afterRefusal(e.status(), isMaster, attempts);
    } catch (...) {
      // Whatever else failed the attempt, a library's exception included, is retried: this thread
      // must outlive any server it talks to.
      socket = AprSocket(options_.socket);
      if (!lock.owns_lock()) {
        lock.lock();
      }
      afterFailure(exceptionMessage(std::current_exception()), attempts);
    }
  }
  // Reached on shutdown or when the record is no longer to be connected; a successful attempt has
  // returned already. The mutex is held on either way out, as the state change needs.
  QAR_LOG_INFO << "Giving up " << re << "connecting to " << state_.describe(record) << ".";
  record.connectionState = ConnectionState::kGivenUp;
  state_.noteStateChange();
}

std::chrono::milliseconds MasterConnector::firstConnectDelay(const ConnectionRecord& record) const {
  // A link that died young is not made again at once: the server may be failing as it accepts.
  if (record.connectionCount > 0 && record.connectionTimer.elapsedTime() < options_.timing.healthyConnectionLifespan) {
    // Starting at the maximum, the delay stays there after a retriable refusal, while a failure
    // with a new message sets it to zero.
    return options_.timing.reconnectMaxInterval;
  }
  return std::chrono::milliseconds{0};
}

bool MasterConnector::pauseBeforeConnecting(UniqueMutexLock& lock, ConnectionRecord& record,
                                            std::chrono::milliseconds delay) {
  if (delay > std::chrono::milliseconds::zero()) {
    // The wait releases the mutex, so the record and the shutdown flag may change meanwhile. Both
    // are tested again for the return value, which also covers a zero delay.
    clock_.waitFor(state_.condition, lock.native(), delay,
                   [&] { return state_.shutdownRequested || !record.shouldKeepConnecting(); });
  }
  return !state_.shutdownRequested && record.shouldKeepConnecting();
}

QarVersion MasterConnector::connectAndCheckTopology(AprSocket& socket, ConnectionRecord& record, bool isMaster) {
  socket.connect(record.address, options_.login.masterConnectTimeout);
  const QarVersion version = loginOn(socket).retrieveMasterVersion();
  {
    // Locked for this write alone: connecting and asking for the version may take long, and other
    // threads need the mutex meanwhile.
    MutexLock lock(state_.mutex);
    record.version = version;
  }
  // An older server has no topology to check. The advertiser's own record skips this block too, so
  // its thread never makes another advertiser.
  if (version >= kFirstVersionWithQarHa && record.role == ConnectionRole::kMetadata) {
    topology_.check(socket, record, isMaster ? HaNodeRole::kMaster : HaNodeRole::kShadow);
    MutexLock lock(state_.mutex);
    // Tested and filled under one lock, so that of several threads connecting at once only one
    // makes the advertiser's record. That record takes over this link's remote address, not its
    // socket, and so has to connect by itself.
    if (state_.topologyAdvertiser == nullptr) {
      state_.topologyAdvertiser =
          std::make_unique<ConnectionRecord>(ConnectionRole::kTopology, "", socket.getRemoteAddress(), version,
                                             options_.timing.connectionRetentionTime, clock_);
      state_.startConnecting(*state_.topologyAdvertiser, false);
      state_.noteStateChange();
    }
  }
  return version;
}

std::optional<MasterConnector::SessionInfo> MasterConnector::registerOnLink(AprSocket& socket,
                                                                            ConnectionRecord& record, bool reclaim,
                                                                            bool isMaster, const SessionInfo& session,
                                                                            const std::string& re) {
  // Only a new session is returned; the other outcomes give nullopt, which tells adoptLink() to
  // leave the current session alone. `reclaim` implies isMaster, so it has to be tested first, and
  // a master whose old session was refused falls through to the second case.
  if (reclaim) {
    tryToReclaimSession(socket, session, record);
  } else if (isMaster) {
    return tryToRegisterNewSession(socket, record);
  } else if (record.role == ConnectionRole::kMetadata) {
    tryToRegisterToShadow(socket, session, record);
  } else {
    QAR_LOG_INFO << "Successfully " << re << "connected to " << record.toString(HaNodeRole::kShadow) << ".";
  }
  return std::nullopt;
}

void MasterConnector::adoptLink(ConnectionRecord& record, AprSocket socket, QarVersion version, bool isMaster,
                                std::optional<SessionInfo> registered, bool reclaimed) {
  if (registered) {
    // The role may have moved during the registration. Throwing before the assignment leaves the
    // current session untouched, and the next attempt works out the record's role again.
    if (record.uuid != state_.masterUuid) {
      throw MasterConnectionException("registered a new session with server " + record.address.toString(':') +
                                      " but it is no longer the master");
    }
    state_.currentSession = std::move(*registered);
    state_.masterVersion.store(version.toUint32());
    // The master forgot the old session with its waiting lock requests and its subscriptions: what
    // they would have brought never comes, as after a change of master. The dispatcher runs the
    // routines once the link is active, where lock waiters that ask again reach the new session.
    state_.masterChangeUnseen = true;
  } else if (isMaster && record.uuid == state_.masterUuid) {
    // A master that lost its role meanwhile must not set the version the session runs on.
    state_.masterVersion.store(version.toUint32());
  }
  if (reclaimed) {
    // Whatever the master pushed while the link was down, or left unpushed if it is another master
    // now, never comes. Run once the link is active, as for a new session: a lock waiter that asks
    // again before then finds no session, and nothing would wake it a second time.
    state_.masterChangeUnseen = true;
  }
  // Must follow the assignment of a new session, because the link is given the current session's
  // id.
  record.connected(std::move(socket), state_.currentSession.sessionId);
  state_.noteStateChange();
  if (state_.masterUuid != kNonHaMasterUuid) {
    MasterTopologyFollower::requestTopology(record);
  }
  // Interrupts the poll so that the new link is noticed now and not when other traffic ends the
  // wait.
  state_.multiplexer.interrupt();
}

// For the master, a final refusal of the reclaim sets the delay to 0 and clears reclaimFirst, so
// the next attempt registers a new session. A final refusal of that one waits the prolonged
// interval or unmounts. A retriable refusal, or one by a shadow, changes only the delay and so
// cannot end the session.
void MasterConnector::afterRefusal(QarStatus status, bool isMaster, ConnectAttempts& attempts) {
  attempts.delay = nextDelay(attempts.delay, options_.timing);
  if (isRetriableStatus(status) || !isMaster) {
    return;
  }
  if (attempts.reclaimFirst) {
    // The old session is gone: a new one is registered at once.
    attempts.delay = std::chrono::milliseconds(0);
    attempts.reclaimFirst = false;
  } else if (options_.keepRetryingAuth) {
    attempts.delay = options_.timing.reconnectProlongedInterval;
  } else {
    QAR_LOG_ERROR << "Could not reclaim the old session or acquire a new one. Unmounting.";
    // Called with the main mutex held, so the callback must not wait for that mutex.
    if (unmount_) {
      unmount_();
    }
    // The flag ends the loop in connectAndRegister(), which then gives the record up. The two
    // calls after it wake threads that are waiting out a pause or polling, which would otherwise
    // see the flag late.
    state_.shutdownRequested = true;
    state_.condition.notify_all();
    state_.multiplexer.interrupt();
  }
}

// With a step of 1 s and the same message each time, attempt 1 is followed at once, attempt 2 by a
// pause of 1 s, attempt 3 by 2 s, up to the maximum. The count includes refused attempts, so a
// repeat is told when the total is 30, 60 and so on.
void MasterConnector::afterFailure(const std::string& message, ConnectAttempts& attempts) {
  // A new failure is told and tried again at once; the same one again backs off and is told only
  // every 30th time.
  if (message != attempts.lastError) {
    QAR_LOG_WARNING << message << " (attempt " << attempts.count << ")";
    attempts.lastError = message;
    attempts.delay = std::chrono::milliseconds(0);
  } else {
    attempts.delay = nextDelay(attempts.delay, options_.timing);
    if (attempts.count % 30 == 0) {
      QAR_LOG_WARNING << message << " (attempt " << attempts.count << ")";
    }
  }
}

// Returns the new session without touching the shared one. The caller stores it under the main
// mutex, which lets adoptLink() turn it down if the master has changed.
MasterConnector::SessionInfo MasterConnector::tryToRegisterNewSession(AprSocket& socket, ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kMaster);
  std::string stage = "executing pre-register routines";
  try {
    {
      // The routines' mutex is let go before the login, so that nobody who needs it waits for the
      // master's answer, and is taken again for the second set.
      MutexLock routinesLock(registry_.routinesMutex());
      registry_.runRoutines(MasterSessionRegistry::kPreRegister, socket, record.version);
    }
    stage = "registering session";
    SessionInfo session = loginOn(socket).registerConnect(record.version);
    MutexLock routinesLock(registry_.routinesMutex());
    stage = "executing post-register routines";
    registry_.runRoutines(MasterSessionRegistry::kPostRegister, socket, record.version);
    QAR_LOG_INFO << "Successfully registered new session (#" << session.sessionId << ") with " << shown;
    return session;
  } catch (const QarError& e) {
    QAR_LOG_WARNING << "Error registering to " << shown << " while " << stage << ": " << e.description();
    throw;
  } catch (const Exception& e) {
    QAR_LOG_WARNING << "Exception registering to " << shown << " while " << stage << ": " << e.what();
    throw;
  }
}

void MasterConnector::tryToReclaimSession(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kMaster);
  try {
    loginOn(socket).registerReconnect(session);
    MutexLock routinesLock(registry_.routinesMutex());
    try {
      registry_.runRoutines(MasterSessionRegistry::kPostReconnect, socket, record.version);
    } catch (...) {
      // Wrapped so that a routine's QarError counts as a failure and not as a refusal by the
      // master. Unwrapped, a final status from a routine would clear reclaimFirst and give up a
      // session that had just been reclaimed.
      throw Exception("Exception while running post-reconnect routines", std::current_exception());
    }
    for (PeriodicPacket& periodic : registry_.periodicPackets()) {
      if (!periodic.isTargeted(true, false) || record.version < periodic.minimumVersion()) {
        continue;
      }
      std::unique_ptr<NetworkPacket> packet = periodic.build(record.version);
      if (packet == nullptr) {
        continue;
      }
      // Restarted before the type is looked at, so a packet of type 0 begins a new period although
      // it is not sent.
      periodic.period().reset();
      PacketHeader header;
      deserialize(packet->bytes(), header);
      if (header.type != 0) {
        PacketWriter writer(socket);
        // Written straight to the socket, which no record holds yet. The limit of one second
        // matters because the routines' mutex is held throughout this loop.
        writer.sendPacketNow(std::move(*packet), std::chrono::seconds(1));
      }
    }
    QAR_LOG_INFO << "Successfully reclaimed old session (#" << session.sessionId << ") with " << shown;
  } catch (const QarError& e) {
    QAR_LOG_WARNING << "Error reclaiming session with " << shown << ": " << errorString(e.status());
    throw;
  } catch (const Exception& e) {
    QAR_LOG_WARNING << "Exception reclaiming session with " << shown << ": " << e.what();
    throw;
  }
}

// The shadow is given the existing session, so one must have been made before; adoptFirstSession()
// starts the shadows' records only after storing it.
void MasterConnector::tryToRegisterToShadow(AprSocket& socket, const SessionInfo& session,
                                            ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kShadow);
  try {
    loginOn(socket).registerToShadow(session);
    QAR_LOG_INFO << "Successfully registered with " << shown;
  } catch (const QarError& e) {
    QAR_LOG_WARNING << "Error registering with " << shown << ": " << errorString(e.status());
    throw;
  } catch (const Exception& e) {
    QAR_LOG_WARNING << "Exception registering with " << shown << ": " << e.what();
    throw;
  }
}

// `stage` names the step under way, and connectFirstLinks() moves it on through a reference, so a
// message can read "temporary issue while fetching cluster topology: ...".
void MasterConnector::tryToEstablishFirstSession() {
  forgetRecords();
  std::string stage = "connecting to the topology advertiser";
  try {
    FirstLinks links = connectFirstLinks(stage);
    state_.masterVersion.store(links.version.toUint32());
    stage = "establishing session with the master server";
    SessionInfo session = tryToRegisterNewSession(links.masterSocket, *links.master);
    adoptFirstSession(std::move(session), std::move(links.master), std::move(links.masterSocket));
  } catch (const QarError& e) {
    if (e.status() == kOperationTemporarilyNotPossible || e.status() == kNotMaster) {
      throw MasterConnectionTemporaryIssue("temporary issue while " + stage + ": " + e.description());
    }
    throw MasterConnectionException("error while " + stage + ": " + e.description());
  } catch (const MasterConnectionTemporaryIssue& e) {
    // Caught apart from the general case so that it keeps its type, by which a caller knows that a
    // retry may help.
    throw MasterConnectionTemporaryIssue("temporary issue while " + stage, e);
  } catch (const MasterNoAnswerException&) {
    // Names the server, the message and the time waited already.
    throw;
  } catch (...) {
    throw MasterConnectionException("exception while " + stage, std::current_exception());
  }
  // Called without the mutex and outside the try block, so an exception from the callback is not
  // reported as a connection error.
  if (firstSessionMade_) {
    firstSessionMade_();
  }
}

void MasterConnector::forgetRecords() {
  MutexLock lock(state_.mutex);
  // Links leave the poll set before their records and sockets go.
  state_.multiplexer.clearConnections();
  // connectListedMaster() adds records with try_emplace, which would keep a stale one left by an
  // earlier try.
  state_.metadataConnections.clear();
  state_.masterUuid.clear();
  state_.topologyAdvertiser.reset();
  state_.noteStateChange();
}

// The first socket ends in one of two ways: with an older server it becomes the master's link,
// with a newer one the advertiser's, and the master is then reached over a second socket even if
// it is the same server.
MasterConnector::FirstLinks MasterConnector::connectFirstLinks(std::string& stage) {
  AprSocket firstSocket(options_.socket);
  firstSocket.connect(options_.host, options_.port, options_.login.masterConnectTimeout);
  FirstLinks links{loginOn(firstSocket).retrieveMasterVersion(), nullptr, AprSocket(options_.socket)};
  if (links.version < kFirstVersionWithQarHa) {
    stage = "connecting to the non-HA master server";
    links.master = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, kNonHaMasterUuid,
                                                      firstSocket.getRemoteAddress(), links.version,
                                                      options_.timing.connectionRetentionTime, clock_);
    links.masterSocket = std::move(firstSocket);
    return links;
  }
  stage = "fetching cluster topology";
  auto [epoch, nodes] = topology_.fetch(firstSocket);
  QAR_LOG_INFO << "Received current QAR cluster topology: " << clusterTopologyToString(epoch, nodes);
  {
    MutexLock lock(state_.mutex);
    state_.epoch = epoch;
  }
  connectListedMaster(nodes, stage, links);
  {
    MutexLock lock(state_.mutex);
    state_.topologyAdvertiser = std::make_unique<ConnectionRecord>(ConnectionRole::kTopology, "", QarVersion(),
                                                                   std::move(firstSocket), 0,
                                                                   options_.timing.connectionRetentionTime, clock_);
    state_.topologyAdvertiser->activate(state_.multiplexer);
    state_.noteStateChange();
  }
  // The records made so far stay in the shared state after this throw, until the next try calls
  // forgetRecords().
  if (links.master == nullptr) {
    throw MasterConnectionTemporaryIssue("no master server is present in the cluster");
  }
  return links;
}

void MasterConnector::connectListedMaster(const std::vector<HaClusterNode>& nodes, std::string& stage,
                                          FirstLinks& links) {
  std::unordered_set<std::string> listed;
  for (const HaClusterNode& node : nodes) {
    if (!listed.insert(node.uuid).second) {
      QAR_LOG_WARNING << "Got topology listing UUID " << node.uuid << " more than once; skipping the later entry.";
      continue;
    }
    if (node.role == HaNodeRole::kShadow) {
      MutexLock lock(state_.mutex);
      // Shadows get just an idle record here, as there is no session yet to register with them.
      state_.metadataConnections.try_emplace(
          node.uuid, std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node.uuid, node.address1,
                                                        node.version, options_.timing.connectionRetentionTime, clock_));
      state_.noteStateChange();
      continue;
    }
    stage = "connecting to the master server";
    QAR_LOG_INFO << "Connecting to master at " << node.address1.toString(':') << " UUID " << node.uuid << "...";
    links.masterSocket = AprSocket(options_.socket);
    links.masterSocket.connect(node.address1, options_.login.masterConnectTimeout);
    links.master = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node.uuid, node.address1,
                                                      node.version, options_.timing.connectionRetentionTime, clock_);
    topology_.check(links.masterSocket, *links.master, HaNodeRole::kMaster);
  }
}

void MasterConnector::adoptFirstSession(SessionInfo session, std::unique_ptr<ConnectionRecord> masterRecord,
                                        AprSocket masterSocket) {
  MutexLock lock(state_.mutex);
  state_.currentSession = std::move(session);
  masterRecord->connected(std::move(masterSocket), state_.currentSession.sessionId);
  state_.masterUuid = masterRecord->uuid;
  auto existing = state_.metadataConnections.find(state_.masterUuid);
  if (existing == state_.metadataConnections.end()) {
    state_.metadataConnections.emplace(state_.masterUuid, std::move(masterRecord));
  } else if (existing->second->connectionState == ConnectionState::kIdle) {
    // Listed also as a shadow: the connected record takes the idle one's place.
    existing->second = std::move(masterRecord);
  }
  ConnectionRecord& master = *state_.metadataConnections.at(state_.masterUuid);
  if (state_.masterUuid != kNonHaMasterUuid && master.hasConnection()) {
    MasterTopologyFollower::requestTopology(master);
  }
  if (master.connectionState == ConnectionState::kConnected) {
    master.activate(state_.multiplexer);
  }
  // Started last: their threads begin by taking the mutex held here, so they find the session and
  // the master's UUID already set.
  for (auto& entry : state_.metadataConnections) {
    if (entry.first != state_.masterUuid && entry.second->connectionState == ConnectionState::kIdle) {
      state_.startConnecting(*entry.second, false);
    }
  }
  state_.noteStateChange();
}

void MasterConnector::establishFirstSession() {
  UniqueMutexLock lock(state_.mutex);
  int failures = 0;
  std::chrono::milliseconds delay{0};
  std::string lastMessage;
  while (!state_.shutdownRequested) {
    // Released for each try, because tryToEstablishFirstSession() takes the mutex itself.
    lock.unlock();
    try {
      tryToEstablishFirstSession();
      lock.lock();
      state_.condition.notify_all();
      return;
    } catch (const Exception& e) {
      if (e.what() != lastMessage) {
        QAR_LOG_ERROR << "Failed to establish QAR metadata session: " << e.what();
        lastMessage = e.what();
      }
      lock.lock();
      // The first two failures are retried at once. The third finds the delay at zero, so it does
      // not wait but raises it to one step, and the fourth is the first to wait. With steps of 1 s
      // the pauses are then 1 s, 2 s, 3 s, up to the maximum.
      if (failures >= 2) {
        if (delay.count() > 0) {
          clock_.waitFor(state_.condition, lock.native(), delay, [this] { return state_.shutdownRequested.load(); });
        }
        delay = nextDelay(delay, options_.timing);
      }
      ++failures;
    }
  }
}

}  // namespace qar
