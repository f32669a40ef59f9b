/*
 * Joins the session with the master to the groups of operations that run over it.
 * initializeSession() hooks the set-up routines, a periodic request and a packet handler into the
 * connection and then starts it. The announced chunk size travels from chunkSizeRoutine() through
 * the atomic chunkSizeBits_ to the log routine and to the header's size accessors. Chunkserver
 * lists come in two ways, as the reply awaited in versionRoutine() and as packets passed to the
 * handler, and both end in updateChunkserverInfo().
 */
#include "master/master_client.h"

#include <utility>

#include "master/master_exceptions.h"
#include "transport/server_statistics.h"
#include "master/master_connections_file.h"
#include "qar_common/core/logging.h"

namespace qar {

// Members are initialized in the order of their declaration, whatever the order written here. The
// connection must stay declared before the channel, the channel before the groups that borrow it,
// and subfolder_ before lookups_, which is built from it.
MasterClient::MasterClient(std::function<void()> unmountCallback, Options options)
    : allowChangingPermissions_(options.allowChangingPermissions),
      metawatchEnabled_(options.metawatchEnabled),
      chunkserverStatistics_(options.chunkserverStatistics),
      subfolder_(options.connection.login.subfolder),
      useKerberos_(options.connection.login.useKerberos),
      connection_(std::make_unique<MasterConnection>(std::move(unmountCallback), options.connection)),
      channel_(*connection_, options.connection.login.requestTimeout),
      lookups_(channel_, subfolder_, options.clientSymlinks, options.caseInsensitiveLookup),
      nodes_(channel_),
      data_(channel_),
      locks_(channel_),
      subtrees_(channel_) {}

MasterClient::MasterClient(std::function<void()> unmountCallback)
    : MasterClient(std::move(unmountCallback), Options()) {}

// Members are destroyed in reverse order, so the groups and the channel go before the connection.
// The routines registered there capture this object and use those members, which is why
// closeSession() has to come first. The destructor does not call it.
MasterClient::~MasterClient() = default;

void MasterClient::closeSession() { connection_->shutdown(); }

QarVersion MasterClient::masterVersion() const { return connection_->masterVersion(); }

std::string MasterClient::masterUuid() const { return connection_->masterUuid(); }

std::unique_ptr<SpecialFile> MasterClient::getMasterConnectionsFile() const {
  return std::make_unique<MasterConnectionsFile>(*connection_);
}

bool MasterClient::waitForConnectionState(const std::function<bool()>& condition,
                                          std::chrono::steady_clock::time_point deadline) const {
  return connection_->waitForState(condition, deadline);
}

uint32_t MasterClient::currentSessionId() const { return connection_->currentSessionId(); }

std::optional<uint64_t> MasterClient::markWithoutSession() const { return connection_->markWithoutSession(); }

ElementEraserGuard<MasterConnection::RoutineList> MasterClient::addRoutine(MasterConnection::RoutineRole role,
                                                                           MasterConnection::Routine routine) {
  return connection_->addRoutine(role, std::move(routine));
}

ElementEraserGuard<MasterConnection::MasterChangeRoutineList> MasterClient::addMasterChangeRoutine(
    MasterConnection::MasterChangeRoutine routine) {
  return connection_->addMasterChangeRoutine(std::move(routine));
}

void MasterClient::registerSpecialPacket(uint32_t type, MasterConnection::SpecialPacketHandler handler) {
  connection_->registerSpecialPacket(type, std::move(handler));
}

ElementEraserGuard<MasterConnection::PeriodicPacketList> MasterClient::addPeriodicPacket(PeriodicPacket packet) {
  return connection_->addPeriodicPacket(std::move(packet));
}

NetworkPacket MasterClient::forwardPacketAndReceiveResponse(NetworkPacket request) {
  uint32_t messageId = 0;
  request.deserializeData(messageId);
  // The id is overwritten below and the reply goes back with id 0, so an id of the sender's own
  // would be lost; it is refused instead.
  if (messageId != 0) {
    throw MasterClientException("trying to forward a packet with a non-zero message ID");
  }
  request.setMsgId(kMessageIdPlaceholder);
  auto [reply, uuid] = connection_->sendAndReceiveResponse(std::move(request), 0);
  reply.setMsgId(0);
  // `reply` is a structured binding, which a return statement does not move from by itself;
  // without std::move the packet would be copied.
  return std::move(reply);
}

// Works as a list of exceptions: a status not named here, including one added later, counts as
// final.
bool MasterClient::isErrorRecoverable(QarStatus status) {
  switch (status) {
    case kChunkLost:
    case kChunkLocked:
    case kNotEnoughChunkServers:
    case kChunkBusy:
    case kOperationTemporarilyNotPossible:
      return true;
    default:
      return false;
  }
}

// ---- Session set-up. ----

void MasterClient::initializeSession() {
  try {
    // Everything is registered before initialize(), which may already establish the first session
    // and needs the routines in place. keepForever() lets a registration outlast the temporary
    // guard that addRoutine() returns.
    connection_->addRoutine(MasterConnection::kPreRegister,
                            [this](Socket& socket, QarVersion) { chunkSizeRoutine(socket); })
        .keepForever();
    connection_->addRoutine(MasterConnection::kPreRegister,
                            [this](Socket& socket, QarVersion version) { versionRoutine(socket, version); })
        .keepForever();
    // A mount of "/" has no subfolder to look up.
    if (subfolder_ != "/") {
      connection_->addRoutine(MasterConnection::kPostRegister,
                              [this](Socket& socket, QarVersion) { lookups_.findMountedRoot(socket); })
          .keepForever();
    }
    connection_->addRoutine(MasterConnection::kPostRegister, [this](Socket&, QarVersion) { chunkSizeLogRoutine(); })
        .keepForever();
    // The interval of 60,000,000 microseconds asks for a fresh list once a minute. No caller waits
    // for the answer, so it is left to the handler registered next.
    connection_
        ->addPeriodicPacket(
            PeriodicPacket([](QarVersion) { return cltoma::listChunkservers::build(/*zero=*/uint8_t{0}); },
                           PeriodicPacket::kToMaster, kListChunkserversSendInterval, QarVersion(0, 0, 0)))
        .keepForever();
    connection_->registerSpecialPacket(matocl::listChunkservers::kType,
                                       [this](const NetworkPacket& packet, const std::string&) {
                                         std::vector<ChunkserverInfo> chunkservers;
                                         matocl::listChunkservers::deserialize(packet, chunkservers);
                                         updateChunkserverInfo(chunkservers);
                                       });
    connection_->initialize();
  } catch (const QarError& e) {
    // The first matching handler wins, so QarError stands before the general Exception. This
    // branch passes the status on to the caller, the other one chains the cause.
    throw MasterClientException("MasterClient::initializeSession failed", e.status());
  } catch (const Exception& e) {
    throw MasterClientException("MasterClient::initializeSession failed", e);
  }
}

void MasterClient::chunkSizeRoutine(Socket& socket) {
  const NetworkPacket reply =
      channel_.exchangeSync(socket, cltoma::chunkSizeBits::build(), matocl::chunkSizeBits::kType);
  uint8_t bits = 0;
  // Read without the reader's range test, so that an unusable size fails as this routine's refusal
  // of the master rather than as a malformed reply.
  matocl::chunkSizeBits::Declaration::deserialize(reply, bits);
  // The value is an exponent: 26 stands for 2^26 bytes, or 64 MiB. The test comes before the
  // store, so a refused value is never seen by threads that call chunkSize(), and the size from an
  // earlier session stays in place.
  if (bits < kMinChunkSizeBits || bits > kMaxChunkSizeBits) {
    // std::to_string widens the uint8_t to an integer, so the message shows digits and not a
    // character.
    throw MasterClientException("master announced an unusable chunk size of 2^" + std::to_string(bits) +
                                " bytes; the supported sizes are 2^" + std::to_string(kMinChunkSizeBits) +
                                " to 2^" + std::to_string(kMaxChunkSizeBits) + " bytes");
  }
  chunkSizeBits_.exchange(bits, std::memory_order_seq_cst);
}

void MasterClient::versionRoutine(Socket& socket, QarVersion version) {
  const std::string versionText = version.toString();
  // Masters from major version 3 on skip this whole block. A new limit above 3.0.0 would have no
  // effect inside it: with a limit of 3.1, a 3.0 master would not be compared at all.
  if (version.majorVersion() <= 2) {
    if (version < kFirstSupportedMasterVersion) {
      throw MasterClientException("master server version " + versionText +
                                  " is not supported; the required version of the master server is >= " +
                                  kFirstSupportedMasterVersion.toString());
    }
    // This limit and the Kerberos one apply only when the matching option is on, so an older
    // master still serves a client that does without the feature.
    if (allowChangingPermissions_ && version < kFirstMasterVersionWithNewAclProtocol) {
      throw MasterClientException("master server version " + versionText +
                                  " doesn't support ACL requests required by this client; the version of the "
                                  "master server required for getting and setting ACLs is >= " +
                                  kFirstMasterVersionWithNewAclProtocol.toString());
    }
    if (useKerberos_ && version < kFirstVersionWithGSSAPI) {
      throw MasterClientException("master server version " + versionText +
                                  " doesn't support GSSAPI authentication required by this client; the version "
                                  "of the master server required for GSSAPI authentication is >= " +
                                  kFirstVersionWithGSSAPI.toString());
    }
    // Notifications are optional for the mount, so a master without them causes a warning and the
    // set-up goes on.
    if (metawatchEnabled_ && version < kFirstVersionWithMetadataChangeNotifications) {
      QAR_LOG_WARNING << "Notifications on metadata changes were requested for the mounted subtree, but the "
                         "master server (version "
                      << versionText << ") does not support them; notifications will not be provided.";
    }
  }
  // The first list is fetched within the set-up itself, so the versions are known without waiting
  // for the periodic request.
  const NetworkPacket reply =
      channel_.exchangeSync(socket, cltoma::listChunkservers::build(/*zero=*/uint8_t{0}),
                            matocl::listChunkservers::kType);
  std::vector<ChunkserverInfo> chunkservers;
  matocl::listChunkservers::deserialize(reply, chunkservers);
  updateChunkserverInfo(chunkservers);
}

void MasterClient::chunkSizeLogRoutine() {
  const int bits = chunkSizeBits_.load();
  // Sizes from 1 MiB up are logged in MiB: 26 bits give 1 << 6, or 64 MiB. Smaller ones need the
  // other branch, since bits - 20 would be a negative shift: 16 bits give 65536 / 1024, or 64 KiB.
  // The routine is registered for after registration, when chunkSizeRoutine() has stored the
  // value.
  if (bits >= 20) {
    QAR_LOG_INFO << "The chunk size is " << (uint64_t{1} << (bits - 20)) << " MiB";
  } else {
    QAR_LOG_INFO << "The chunk size is " << (uint64_t{1} << bits) / 1024 << " KiB";
  }
}

void MasterClient::updateChunkserverInfo(const std::vector<ChunkserverInfo>& chunkservers) {
  if (chunkserverStatistics_ == nullptr) return;
  for (const ChunkserverInfo& chunkserver : chunkservers) {
    // For a disconnected chunkserver the list carries a marker in place of a version; skipping it
    // keeps the marker from being recorded as a real one.
    if (chunkserver.version == kDisconnectedChunkserverVersion) {
      continue;
    }
    chunkserverStatistics_->setVersion(chunkserver.address, chunkserver.version);
  }
}

}  // namespace qar
