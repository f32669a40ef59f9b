// Making links: the connecting thread of each record, its three ways of registering, and the
// first session, which finds the master before any record exists.

#include <unordered_set>

#include "master/master_connection.h"
#include "master/master_exceptions.h"
#include "transport/packet_writer.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/packet_header.h"

namespace qar {

using ConnectionRecord = MasterConnection::ConnectionRecord;
using ConnectionState = MasterConnection::ConnectionState;
using ClusterState = MasterConnection::ClusterState;

namespace {

// Grows the delay by one step and stops at the maximum. With a step of 100 ms and a maximum of
// 1000 ms, 0 becomes 100, 300 becomes 400, and 950 is first cut to 900 and so becomes 1000.
std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay, const MasterConnection::Timing& timing) {
  return std::min(delay, timing.reconnectMaxInterval - timing.reconnectIntervalStep) + timing.reconnectIntervalStep;
}

// Statuses that say nothing about the session itself. afterRefusal() answers them with a longer
// delay and neither gives up the old session nor unmounts.
bool isRetriableStatus(QarStatus status) {
  return status == kOperationTemporarilyNotPossible || status == kNotMaster || status == kNotShadowMaster;
}

}  // namespace

// Holds the main mutex except during the pause and the network steps of an attempt. It ends in one
// of two ways: adoptLink() has put the link into the record, or the record is left as kGivenUp
// because of shutdown or because it is no longer to be kept connected.
void MasterConnection::connectAndRegisterToServer(ConnectionRecord& record, bool reconnect) {
  UniqueMutexLock lock(mutex_);
  // The caller must have moved the record to kConnecting already, and the record must not hold a
  // link.
  massert(record.connectionState == ConnectionState::kConnecting);
  massert(!record.hasConnection());
  const std::string re = reconnect ? "re" : "";
  ConnectAttempts attempts;
  attempts.delay = firstConnectDelay(record);
  QAR_LOG_INFO << "Attempting to " << re << "connect to " << describe(record) << "...";

  while (!shutdownRequested_ && record.shouldKeepConnecting()) {
    // Role and session are copied under the lock and taken anew for each attempt. The master may
    // change while the lock is released, so adoptLink() compares the UUID again before it touches
    // the session.
    const bool isMaster = record.role == ConnectionRole::kMetadata && record.uuid == masterUuid_;
    const SessionInfo session = currentSession_;
    ++attempts.count;
    if (!pauseBeforeConnecting(lock, record, attempts.delay)) {
      break;
    }
    // Connecting and registering block on the network, and connectAndCheckTopology() takes this
    // mutex itself for short moments, so it cannot stay held here.
    lock.unlock();

    AprSocket socket(options_.socket);
    try {
      const QarVersion version = connectAndCheckTopology(socket, record, isMaster);
      // Reclaiming is tried on the master alone, and only until the old session is refused;
      // afterRefusal() then clears reclaimFirst and the next attempt registers a new session.
      std::optional<SessionInfo> registered =
          registerOnLink(socket, record, isMaster && attempts.reclaimFirst, isMaster, session, re);
      lock.lock();
      adoptLink(record, std::move(socket), version, isMaster, std::move(registered));
      return;
    } catch (const QarError& e) {
      socket = AprSocket(options_.socket);
      // adoptLink() throws with the lock held, the network steps throw without it. Both handlers
      // must leave it held, because the loop condition and the next pause rely on it.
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
  // Success returns from inside the loop, so this point means shutdown or a record that is no
  // longer wanted. The lock is held here on each path, as the state change requires.
  QAR_LOG_INFO << "Giving up " << re << "connecting to " << describe(record) << ".";
  record.connectionState = ConnectionState::kGivenUp;
  noteStateChange();
}

std::chrono::milliseconds MasterConnection::firstConnectDelay(const ConnectionRecord& record) const {
  // A link that died young is not made again at once: the server may be failing as it accepts.
  if (record.connectionCount > 0 && record.connectionTimer.elapsedTime() < options_.timing.healthyConnectionLifespan) {
    return options_.timing.reconnectMaxInterval;
  }
  // A record that never had a connection, or whose timer has passed the healthy lifespan, is tried
  // without delay.
  return std::chrono::milliseconds{0};
}

// Returns false when the attempt must not be made. A delay of zero skips the wait but still makes
// that check.
bool MasterConnection::pauseBeforeConnecting(UniqueMutexLock& lock, ConnectionRecord& record,
                                             std::chrono::milliseconds delay) {
  if (delay > std::chrono::milliseconds::zero()) {
    // The wait releases the lock, so the record and the shutdown flag may change meanwhile. The
    // predicate ends the pause early in both cases instead of sitting out the delay.
    clock_.waitFor(condition_, lock.native(), delay, [&] { return shutdownRequested_ || !record.shouldKeepConnecting(); });
  }
  return !shutdownRequested_ && record.shouldKeepConnecting();
}

// Called without the main mutex, which it takes only to write shared state, never across the
// connect or the login.
QarVersion MasterConnection::connectAndCheckTopology(AprSocket& socket, ConnectionRecord& record, bool isMaster) {
  socket.connect(record.address, options_.login.masterConnectTimeout);
  const QarVersion version = loginOn(socket).retrieveMasterVersion();
  {
    // The version must be in the record before registration starts, since the session routines and
    // the login read it from there.
    MutexLock lock(mutex_);
    record.version = version;
  }
  // Links of the topology role skip this block, so connecting the advertiser does not lead to
  // another advertiser.
  if (version >= kFirstVersionWithQarHa && record.role == ConnectionRole::kMetadata) {
    checkTopology(socket, record, isMaster ? HaNodeRole::kMaster : HaNodeRole::kShadow);
    MutexLock lock(mutex_);
    // The test and the creation share one lock, so two records connecting at the same time cannot
    // both make an advertiser. The new one is pointed at the server just reached.
    if (topologyAdvertiser_ == nullptr) {
      topologyAdvertiser_ = std::make_unique<ConnectionRecord>(ConnectionRole::kTopology, "", socket.getRemoteAddress(),
                                                               version, options_.timing.connectionRetentionTime, clock_);
      topologyAdvertiser_->startConnecting(*this, false);
      noteStateChange();
    }
  }
  return version;
}

// Returns a session only when a new one was registered. An empty result tells adoptLink() to keep
// the current session, which holds for a reclaimed session, a shadow and a topology link alike.
std::optional<MasterConnection::SessionInfo> MasterConnection::registerOnLink(AprSocket& socket,
                                                                              ConnectionRecord& record, bool reclaim,
                                                                              bool isMaster, const SessionInfo& session,
                                                                              const std::string& re) {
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

// Called with the main mutex held. Throwing leaves the record without a link, and the connecting
// loop treats it as a failed attempt.
void MasterConnection::adoptLink(ConnectionRecord& record, AprSocket socket, QarVersion version, bool isMaster,
                                 std::optional<SessionInfo> registered) {
  if (registered) {
    // The registration ran without the lock, so another server may have become master by now. The
    // check comes before currentSession_ is written, so a session made with the former master does
    // not replace the current one.
    if (record.uuid != masterUuid_) {
      throw MasterConnectionException("registered a new session with server " + record.address.toString(':') +
                                      " but it is no longer the master");
    }
    currentSession_ = std::move(*registered);
    masterVersion_.store(version.toUint32());
  } else if (isMaster && record.uuid == masterUuid_) {
    // A master that lost its role meanwhile must not set the version the session runs on.
    masterVersion_.store(version.toUint32());
  }
  // Must follow the update of currentSession_, because the record takes the session id from it.
  record.connected(std::move(socket), currentSession_.sessionId);
  noteStateChange();
  if (masterUuid_ != kNonHaMasterUuid) {
    enqueueTopologyRequest(record);
  }
  // Interrupts the multiplexer's wait so that the new link can be taken up without waiting for the
  // poll to end.
  multiplexer_.interrupt();
}

// Chooses the next step after a status from the server. Called with the main mutex held; isMaster
// is the value the attempt began with.
void MasterConnection::afterRefusal(QarStatus status, bool isMaster, ConnectAttempts& attempts) {
  // The default for each refusal; the branches below replace it where a different pace is wanted.
  attempts.delay = nextDelay(attempts.delay, options_.timing);
  // A refusal by a shadow or a topology server leads to a longer delay and nothing more; only the
  // master's word can end the session.
  if (isRetriableStatus(status) || !isMaster) {
    return;
  }
  if (attempts.reclaimFirst) {
    // The old session is gone: a new one is registered at once.
    attempts.delay = std::chrono::milliseconds(0);
    attempts.reclaimFirst = false;
  } else if (options_.keepRetryingAuth) {
    // A refused new session is tried again at the prolonged interval rather than ending the mount.
    attempts.delay = options_.timing.reconnectProlongedInterval;
  } else {
    QAR_LOG_ERROR << "Could not reclaim the old session or acquire a new one. Unmounting.";
    if (unmountCallback_) {
      unmountCallback_();
    }
    // Set while the main mutex is held, so a thread that has just tested its predicate is already
    // waiting when the notification comes. The connecting loop sees the flag and leaves.
    shutdownRequested_ = true;
    condition_.notify_all();
    multiplexer_.interrupt();
  }
}

void MasterConnection::afterFailure(const std::string& message, ConnectAttempts& attempts) {
  // A new failure is told and tried again at once; the same one again backs off and is told only
  // every 30th time.
  if (message != attempts.lastError) {
    QAR_LOG_WARNING << message << " (attempt " << attempts.count << ")";
    attempts.lastError = message;
    attempts.delay = std::chrono::milliseconds(0);
  } else {
    // Starting from zero, repeats of one message wait one step, then two, then three, up to the
    // maximum.
    attempts.delay = nextDelay(attempts.delay, options_.timing);
    // The count covers all attempts of this call, not the repeats of one message: a repeat is
    // logged at attempts 30, 60 and so on, whenever that message first appeared.
    if (attempts.count % 30 == 0) {
      QAR_LOG_WARNING << message << " (attempt " << attempts.count << ")";
    }
  }
}

// Does not touch currentSession_: the session is returned, and the caller installs it under the
// main mutex. Post-register routines therefore run before the new session is visible through the
// accessors.
MasterConnection::SessionInfo MasterConnection::tryToRegisterNewSession(AprSocket& socket, ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kMaster);
  std::string stage = "executing pre-register routines";
  try {
    {
      // The routines lock comes before the main mutex in the lock order, so this must be entered
      // without the main mutex. It is released during the login, which waits for the server.
      MutexLock routinesLock(registry_.routinesMutex());
      registry_.runRoutines(kPreRegister, socket, record.version);
    }
    stage = "registering session";
    SessionInfo session = loginOn(socket).registerConnect(record.version);
    MutexLock routinesLock(registry_.routinesMutex());
    stage = "executing post-register routines";
    registry_.runRoutines(kPostRegister, socket, record.version);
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

// Presents the copied session to the master and then restores what the link needs before it is
// adopted. A QarError from the login reaches afterRefusal(), which may turn to a new session.
void MasterConnection::tryToReclaimSession(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kMaster);
  try {
    loginOn(socket).registerReconnect(session);
    MutexLock routinesLock(registry_.routinesMutex());
    try {
      registry_.runRoutines(kPostReconnect, socket, record.version);
    } catch (...) {
      // Wrapping keeps a routine's QarError from looking like the master's refusal of the session.
      // The attempt then counts as an ordinary failure, and reclaiming is tried again.
      throw Exception("Exception while running post-reconnect routines", std::current_exception());
    }
    for (PeriodicPacket& periodic : registry_.periodicPackets()) {
      if (!periodic.isTargeted(true, false) || record.version < periodic.minimumVersion()) {
        continue;
      }
      std::unique_ptr<NetworkPacket> packet = periodic.build(record.version);
      // Nothing to send this time; the period is left running.
      if (packet == nullptr) {
        continue;
      }
      // The packet goes out now, so its period is counted from here.
      periodic.period().reset();
      PacketHeader header;
      deserialize(packet->bytes(), header);
      // A packet of type 0 restarts its period but is not sent.
      if (header.type != 0) {
        PacketWriter writer(socket);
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

// Announces the existing session to a shadow; no session is created. Errors are logged and passed
// on for the connecting loop to handle.
void MasterConnection::tryToRegisterToShadow(AprSocket& socket, const SessionInfo& session,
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

// One attempt at the first session, from cleared records to installed handlers. Takes the main
// mutex in its helpers, so it must be called without it. `stage` names the current step and goes
// into the text of the wrapped exceptions.
void MasterConnection::tryToEstablishFirstSession() {
  // An earlier attempt may have left shadow records or an advertiser behind.
  forgetRecords();
  std::string stage = "connecting to the topology advertiser";
  try {
    FirstLinks links = connectFirstLinks(stage);
    masterVersion_.store(links.version.toUint32());
    stage = "establishing session with the master server";
    SessionInfo session = tryToRegisterNewSession(links.masterSocket, *links.master);
    adoptFirstSession(std::move(session), std::move(links.master), std::move(links.masterSocket));
  } catch (const QarError& e) {
    // These two statuses may pass by themselves, so they become the temporary kind of exception;
    // other statuses become the plain one.
    if (e.status() == kOperationTemporarilyNotPossible || e.status() == kNotMaster) {
      throw MasterConnectionTemporaryIssue("temporary issue while " + stage + ": " + e.description());
    }
    throw MasterConnectionException("error while " + stage + ": " + e.description());
  } catch (const MasterConnectionTemporaryIssue& e) {
    throw MasterConnectionTemporaryIssue("temporary issue while " + stage, e);
  } catch (const MasterNoAnswerException&) {
    // Names the server, the message and the time waited already.
    throw;
  } catch (...) {
    throw MasterConnectionException("exception while " + stage, std::current_exception());
  }
  // Reached only after the session was adopted, so a failed attempt registers no handlers.
  registerSpecialPacket(matoan::haClusterTopology::kType,
                        [this](const NetworkPacket& packet, const std::string& source) {
                          handleTopologyPacket(packet, source);
                        });
  registerSpecialPacket(4013, [this](const NetworkPacket& packet, const std::string& source) {
    handleDemotionPacket(packet, source);
  });
}

void MasterConnection::forgetRecords() {
  MutexLock lock(mutex_);
  // Links leave the poll set before their records and sockets go.
  multiplexer_.clearConnections();
  metadataConnections_.clear();
  masterUuid_.clear();
  topologyAdvertiser_.reset();
  noteStateChange();
}

// Returns a connected but unregistered master link. `stage` belongs to the caller and is updated
// here, so that an exception is reported with the step it came from.
MasterConnection::FirstLinks MasterConnection::connectFirstLinks(std::string& stage) {
  AprSocket firstSocket(options_.socket);
  firstSocket.connect(options_.host, options_.port, options_.login.masterConnectTimeout);
  FirstLinks links{loginOn(firstSocket).retrieveMasterVersion(), nullptr, AprSocket(options_.socket)};
  // Without HA there is no topology to ask for: the server first reached is the master, and the
  // same socket becomes its link, with no advertiser.
  if (links.version < kFirstVersionWithQarHa) {
    stage = "connecting to the non-HA master server";
    links.master = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, kNonHaMasterUuid,
                                                      firstSocket.getRemoteAddress(), links.version,
                                                      options_.timing.connectionRetentionTime, clock_);
    links.masterSocket = std::move(firstSocket);
    return links;
  }
  stage = "fetching cluster topology";
  // Asked directly on the socket, since the link does not belong to a record yet.
  auto [epoch, nodes] = getClusterTopologySync(firstSocket);
  QAR_LOG_INFO << "Received current QAR cluster topology: " << clusterTopologyToString(epoch, nodes);
  {
    MutexLock lock(mutex_);
    epoch_ = epoch;
  }
  connectListedMaster(nodes, stage, links);
  {
    MutexLock lock(mutex_);
    // The socket that delivered the topology is reused as the advertiser's link, and is moved away
    // here, so all direct use of it must come before.
    topologyAdvertiser_ = std::make_unique<ConnectionRecord>(ConnectionRole::kTopology, "", QarVersion(),
                                                             std::move(firstSocket), 0,
                                                             options_.timing.connectionRetentionTime, clock_);
    topologyAdvertiser_->activate(multiplexer_);
    noteStateChange();
  }
  // A listing without a master may be a passing state of the cluster, hence the temporary kind.
  // The next attempt clears the records made here.
  if (links.master == nullptr) {
    throw MasterConnectionTemporaryIssue("no master server is present in the cluster");
  }
  return links;
}

// Shadows only get a record and are connected later, while a node of another role is connected at
// once. If the list holds shadows alone, links.master stays null, which connectFirstLinks()
// checks.
void MasterConnection::connectListedMaster(const std::vector<HaClusterNode>& nodes, std::string& stage,
                                           FirstLinks& links) {
  std::unordered_set<std::string> listed;
  for (const HaClusterNode& node : nodes) {
    if (!listed.insert(node.uuid).second) {
      QAR_LOG_WARNING << "Got topology listing UUID " << node.uuid << " more than once; skipping the later entry.";
      continue;
    }
    if (node.role == HaNodeRole::kShadow) {
      MutexLock lock(mutex_);
      // The lock is taken per entry, because connecting to the master in the same loop blocks and
      // must not hold it.
      metadataConnections_.try_emplace(
          node.uuid, std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node.uuid, node.address1,
                                                        node.version, options_.timing.connectionRetentionTime, clock_));
      noteStateChange();
      continue;
    }
    stage = "connecting to the master server";
    QAR_LOG_INFO << "Connecting to master at " << node.address1.toString(':') << " UUID " << node.uuid << "...";
    links.masterSocket = AprSocket(options_.socket);
    links.masterSocket.connect(node.address1, options_.login.masterConnectTimeout);
    links.master = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node.uuid, node.address1,
                                                      node.version, options_.timing.connectionRetentionTime, clock_);
    checkTopology(links.masterSocket, *links.master, HaNodeRole::kMaster);
  }
}

// Session, master UUID and records change under one lock, so no other thread sees the session
// without its master record.
void MasterConnection::adoptFirstSession(SessionInfo session, std::unique_ptr<ConnectionRecord> masterRecord,
                                         AprSocket masterSocket) {
  MutexLock lock(mutex_);
  currentSession_ = std::move(session);
  // Reads the id from currentSession_, which therefore has to be set first.
  masterRecord->connected(std::move(masterSocket), currentSession_.sessionId);
  masterUuid_ = masterRecord->uuid;
  auto existing = metadataConnections_.find(masterUuid_);
  if (existing == metadataConnections_.end()) {
    metadataConnections_.emplace(masterUuid_, std::move(masterRecord));
  } else if (existing->second->connectionState == ConnectionState::kIdle) {
    // Listed also as a shadow: the connected record takes the idle one's place.
    existing->second = std::move(masterRecord);
  }
  ConnectionRecord& master = *metadataConnections_.at(masterUuid_);
  if (masterUuid_ != kNonHaMasterUuid && master.hasConnection()) {
    enqueueTopologyRequest(master);
  }
  if (master.connectionState == ConnectionState::kConnected) {
    master.activate(multiplexer_);
  }
  for (auto& entry : metadataConnections_) {
    // Shadows are started only now because registering with one needs the session. The master
    // already has its link, and records that are not idle are left alone.
    if (entry.first != masterUuid_ && entry.second->connectionState == ConnectionState::kIdle) {
      entry.second->startConnecting(*this, false);
    }
  }
  noteStateChange();
}

// Repeats until a session is made or shutdown is requested; in the latter case it returns without
// one.
void MasterConnection::establishFirstSession() {
  UniqueMutexLock lock(mutex_);
  int failures = 0;
  std::chrono::milliseconds delay{0};
  std::string lastMessage;
  while (!shutdownRequested_) {
    lock.unlock();
    try {
      tryToEstablishFirstSession();
      lock.lock();
      // Wakes threads waiting on the condition, now that the session is in place.
      condition_.notify_all();
      return;
    } catch (const Exception& e) {
      // The same message in a row is logged once.
      if (e.what() != lastMessage) {
        QAR_LOG_ERROR << "Failed to establish QAR metadata session: " << e.what();
        lastMessage = e.what();
      }
      lock.lock();
      // The first three failures are followed by an immediate retry: two are not delayed at all,
      // and the third finds a delay of zero and raises it to one step. The fourth then waits one
      // step, the fifth two, up to the maximum.
      if (failures >= 2) {
        if (delay.count() > 0) {
          clock_.waitFor(condition_, lock.native(), delay, [this] { return shutdownRequested_.load(); });
        }
        delay = nextDelay(delay, options_.timing);
      }
      ++failures;
    }
  }
}

}  // namespace qar
