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

std::chrono::milliseconds nextDelay(std::chrono::milliseconds delay, const MasterConnection::Timing& timing) {
  return std::min(delay, timing.reconnectMaxInterval - timing.reconnectIntervalStep) + timing.reconnectIntervalStep;
}

bool isRetriableStatus(QarStatus status) {
  return status == kOperationTemporarilyNotPossible || status == kNotMaster || status == kNotShadowMaster;
}

}  // namespace

void MasterConnection::connectAndRegisterToServer(ConnectionRecord& record, bool reconnect) {
  UniqueMutexLock lock(mutex_);
  massert(record.connectionState == ConnectionState::kConnecting);
  massert(!record.hasConnection());
  const std::string re = reconnect ? "re" : "";
  std::chrono::milliseconds delay{0};
  if (record.connectionCount > 0 && record.connectionTimer.elapsedTime() < options_.timing.healthyConnectionLifespan) {
    delay = options_.timing.reconnectMaxInterval;
  }
  QAR_LOG_INFO << "Attempting to " << re << "connect to " << describe(record) << "...";
  bool reclaimFirst = true;
  int attempt = 0;
  std::string lastError;

  while (!shutdownRequested_ && record.shouldKeepConnecting()) {
    const bool isMaster = record.role == ConnectionRole::kMetadata && record.uuid == masterUuid_;
    const SessionInfo session = currentSession_;
    ++attempt;
    if (delay > std::chrono::milliseconds::zero()) {
      clock_.waitFor(condition_, lock.native(), delay,
                     [&] { return shutdownRequested_ || !record.shouldKeepConnecting(); });
    }
    if (shutdownRequested_ || !record.shouldKeepConnecting()) {
      break;
    }
    lock.unlock();

    AprSocket socket(options_.socket);
    try {
      socket.connect(record.address, options_.login.masterConnectTimeout);
      const QarVersion version = loginOn(socket).retrieveMasterVersion();
      lock.lock();
      record.version = version;
      lock.unlock();
      if (version >= kFirstVersionWithQarHa && record.role == ConnectionRole::kMetadata) {
        checkTopology(socket, record, isMaster ? HaNodeRole::kMaster : HaNodeRole::kShadow);
        lock.lock();
        if (topologyAdvertiser_ == nullptr) {
          topologyAdvertiser_ =
              std::make_unique<ConnectionRecord>(ConnectionRole::kTopology, "", socket.getRemoteAddress(), version,
                                                 options_.timing.connectionRetentionTime, clock_);
          topologyAdvertiser_->startConnecting(*this, false);
          noteStateChange();
        }
        lock.unlock();
      }
      if (isMaster && reclaimFirst) {
        tryToReclaimSession(socket, session, record);
        lock.lock();
        // A master that lost its role meanwhile must not set the version the session runs on.
        if (record.uuid == masterUuid_) {
          masterVersion_.store(version.toUint32());
        }
      } else if (isMaster) {
        SessionInfo newSession = tryToRegisterNewSession(socket, record);
        lock.lock();
        if (record.uuid != masterUuid_) {
          throw MasterConnectionException("registered a new session with server " + record.address.toString(':') +
                                          " but it is no longer the master");
        }
        currentSession_ = std::move(newSession);
        masterVersion_.store(version.toUint32());
      } else if (record.role == ConnectionRole::kMetadata) {
        tryToRegisterToShadow(socket, session, record);
        lock.lock();
      } else {
        QAR_LOG_INFO << "Successfully " << re << "connected to " << record.toString(HaNodeRole::kShadow) << ".";
        lock.lock();
      }
      record.connected(std::move(socket), currentSession_.sessionId);
      noteStateChange();
      if (masterUuid_ != kNonHaMasterUuid) {
        enqueueTopologyRequest(record);
      }
      multiplexer_.interrupt();
      return;
    } catch (const QarError& e) {
      socket = AprSocket(options_.socket);
      if (!lock.owns_lock()) {
        lock.lock();
      }
      delay = nextDelay(delay, options_.timing);
      if (isRetriableStatus(e.status()) || !isMaster) {
        continue;
      }
      if (reclaimFirst) {
        delay = std::chrono::milliseconds(0);
        reclaimFirst = false;
      } else if (options_.keepRetryingAuth) {
        delay = options_.timing.reconnectProlongedInterval;
      } else {
        QAR_LOG_ERROR << "Could not reclaim the old session or acquire a new one. Unmounting.";
        if (unmountCallback_) {
          unmountCallback_();
        }
        shutdownRequested_ = true;
        condition_.notify_all();
        multiplexer_.interrupt();
      }
    } catch (...) {
      // Whatever else failed the attempt, a library's exception included, is retried: this thread
      // must outlive any server it talks to.
      socket = AprSocket(options_.socket);
      if (!lock.owns_lock()) {
        lock.lock();
      }
      const std::string message = exceptionMessage(std::current_exception());
      if (message != lastError) {
        QAR_LOG_WARNING << message << " (attempt " << attempt << ")";
        lastError = message;
        delay = std::chrono::milliseconds(0);
      } else {
        delay = nextDelay(delay, options_.timing);
        if (attempt % 30 == 0) {
          QAR_LOG_WARNING << message << " (attempt " << attempt << ")";
        }
      }
    }
  }
  QAR_LOG_INFO << "Giving up " << re << "connecting to " << describe(record) << ".";
  record.connectionState = ConnectionState::kGivenUp;
  noteStateChange();
}

MasterConnection::SessionInfo MasterConnection::tryToRegisterNewSession(AprSocket& socket, ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kMaster);
  std::string stage = "executing pre-register routines";
  try {
    {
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

void MasterConnection::tryToReclaimSession(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record) {
  const std::string shown = record.toString(HaNodeRole::kMaster);
  try {
    loginOn(socket).registerReconnect(session);
    MutexLock routinesLock(registry_.routinesMutex());
    try {
      registry_.runRoutines(kPostReconnect, socket, record.version);
    } catch (...) {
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
      periodic.period().reset();
      PacketHeader header;
      deserialize(packet->bytes(), header);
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

void MasterConnection::tryToEstablishFirstSession() {
  {
    MutexLock lock(mutex_);
    // Links leave the poll set before their records and sockets go.
    multiplexer_.clearConnections();
    metadataConnections_.clear();
    masterUuid_.clear();
    topologyAdvertiser_.reset();
    noteStateChange();
  }
  const std::chrono::microseconds connectTimeout = options_.login.masterConnectTimeout;
  std::string stage = "connecting to the topology advertiser";
  try {
    AprSocket firstSocket(options_.socket);
    firstSocket.connect(options_.host, options_.port, connectTimeout);
    const QarVersion firstVersion = loginOn(firstSocket).retrieveMasterVersion();
    std::unique_ptr<ConnectionRecord> masterRecord;
    AprSocket masterSocket(options_.socket);
    if (firstVersion < kFirstVersionWithQarHa) {
      stage = "connecting to the non-HA master server";
      masterRecord = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, kNonHaMasterUuid,
                                                        firstSocket.getRemoteAddress(), firstVersion,
                                                        options_.timing.connectionRetentionTime, clock_);
      masterSocket = std::move(firstSocket);
    } else {
      stage = "fetching cluster topology";
      auto [epoch, nodes] = getClusterTopologySync(firstSocket);
      QAR_LOG_INFO << "Received current QAR cluster topology: " << clusterTopologyToString(epoch, nodes);
      {
        MutexLock lock(mutex_);
        epoch_ = epoch;
      }
      std::unordered_set<std::string> listed;
      for (const HaClusterNode& node : nodes) {
        if (!listed.insert(node.uuid).second) {
          QAR_LOG_WARNING << "Got topology listing UUID " << node.uuid
                          << " more than once; skipping the later entry.";
          continue;
        }
        if (node.role == HaNodeRole::kShadow) {
          MutexLock lock(mutex_);
          metadataConnections_.try_emplace(
              node.uuid, std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node.uuid, node.address1,
                                                            node.version, options_.timing.connectionRetentionTime, clock_));
          noteStateChange();
          continue;
        }
        stage = "connecting to the master server";
        QAR_LOG_INFO << "Connecting to master at " << node.address1.toString(':') << " UUID " << node.uuid << "...";
        masterSocket = AprSocket(options_.socket);
        masterSocket.connect(node.address1, connectTimeout);
        masterRecord = std::make_unique<ConnectionRecord>(ConnectionRole::kMetadata, node.uuid, node.address1,
                                                          node.version, options_.timing.connectionRetentionTime, clock_);
        checkTopology(masterSocket, *masterRecord, HaNodeRole::kMaster);
      }
      {
        MutexLock lock(mutex_);
        topologyAdvertiser_ = std::make_unique<ConnectionRecord>(ConnectionRole::kTopology, "", QarVersion(),
                                                                 std::move(firstSocket), 0,
                                                                 options_.timing.connectionRetentionTime, clock_);
        topologyAdvertiser_->activate(multiplexer_);
        noteStateChange();
      }
      if (masterRecord == nullptr) {
        throw MasterConnectionTemporaryIssue("no master server is present in the cluster");
      }
    }
    masterVersion_.store(firstVersion.toUint32());

    stage = "establishing session with the master server";
    SessionInfo session = tryToRegisterNewSession(masterSocket, *masterRecord);

    MutexLock lock(mutex_);
    currentSession_ = std::move(session);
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
      if (entry.first != masterUuid_ && entry.second->connectionState == ConnectionState::kIdle) {
        entry.second->startConnecting(*this, false);
      }
    }
    noteStateChange();
  } catch (const QarError& e) {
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
  registerSpecialPacket(matoan::haClusterTopology::kType,
                        [this](const NetworkPacket& packet, const std::string& source) {
                          handleTopologyPacket(packet, source);
                        });
  registerSpecialPacket(4013, [this](const NetworkPacket& packet, const std::string& source) {
    handleDemotionPacket(packet, source);
  });
}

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
      condition_.notify_all();
      return;
    } catch (const Exception& e) {
      if (e.what() != lastMessage) {
        QAR_LOG_ERROR << "Failed to establish QAR metadata session: " << e.what();
        lastMessage = e.what();
      }
      lock.lock();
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
