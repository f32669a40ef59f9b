// The protected ways to log in: the TLS stretch around a password login, a reclaim or a shadow
// registration, and the Kerberos login.

#include "config/configuration.h"
#include "master/gss_client.h"
#include "master/master_connection.h"
#include "master/master_session_messages.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"
#include "transport/tls_socket.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/packet_header.h"

namespace qar {

std::unique_ptr<EncryptedSocket> MasterConnection::startTlsIfNeeded(AprSocket& socket) {
  const Configuration& config = *gConfiguration;
  if (!config.useTls) {
    return nullptr;
  }
  {
    PacketWriter writer(socket);
    writer.sendPacketNow(cltoma::startTls::build(), config.requestTimeout);
  }
  const bool useDirectory = !config.tlsCaDir.empty();
  // Every single wait is bounded by the connect time-out, the whole handshake by the request
  // time-out, so that a peer trickling bytes cannot hold this connecting thread for ever.
  return std::make_unique<EncryptedSocket>(socket, useDirectory ? config.tlsCaDir : config.tlsCaFile,
                                           useDirectory, config.masterConnectTimeout,
                                           config.requestTimeout);
}

void MasterConnection::endTlsIfNeeded(std::unique_ptr<EncryptedSocket> tls) {
  if (!tls) {
    return;
  }
  {
    PacketWriter writer(*tls);
    writer.sendPacketNow(cltoma::endTls::build(), gConfiguration->requestTimeout);
  }
  // The master speaks plain from the next byte on; a close notice would be read as garbage.
  tls->dontCloseSocketAtDestruction();
}

void MasterConnection::receiveBandwidthConfiguration(Socket& tls) {
  NetworkPacket iolimits;
  {
    PacketReader reader(tls, PacketReaderMode::kUntilPacketEnd);
    iolimits = reader.receivePacketNow(gConfiguration->requestTimeout);
  }
  PacketHeader header;
  deserialize(iolimits.bytes(), header);
  if (header.type != matocl::iolimitsConfig::kType) {
    throw MasterConnectionException("received unexpected packet " + std::to_string(header.type));
  }
  // The data service registers this handler before any login; a login without it is a bug.
  if (!processSpecialPacket(iolimits, "")) {
    qarAssertionFailed(__FILE__, __LINE__, "processSpecialPacket(iolimits)");
  }
}

MasterConnection::SessionInfo MasterConnection::registerConnectGSSAPI(AprSocket& socket,
                                                                      QarVersion masterVersion) {
  const Configuration& config = *gConfiguration;
  try {
    std::unique_ptr<GssClient> gss = GssClient::build(config.masterNetbiosName);
    std::vector<uint8_t> clientToken = gss->start();

    SessionInfo session;
    session.version = masterVersion;
    NetworkPacket request;
    if (masterVersion < kFirstVersionWithRegistrationFlags) {
      request = cltoma::registerClientKerberos4::build(kImplementedProtocolVersion, config.mountPoint,
                                                       config.subfolder, clientToken);
    } else if (masterVersion < kFirstVersionWithQosPoolsPerLabel) {
      session.flags = config.registrationFlags.load();
      request = cltoma::registerClientKerberos6::build(kImplementedProtocolVersion, config.mountPoint,
                                                       config.subfolder, session.flags, clientToken);
    } else {
      session.flags = config.registrationFlags.load();
      request = cltoma::registerClientKerberos9::build(kImplementedProtocolVersion, config.mountPoint,
                                                       config.subfolder, session.flags,
                                                       config.localHostname, clientToken);
    }
    NetworkPacket reply = sendAndReceiveResponseSync(socket, std::move(request),
                                                     matocl::registerClient::kType,
                                                     config.masterConnectTimeout);
    uint32_t replyVersion = 0;
    deserialize(reply.data() + PacketHeader::kSize, reply.size() - PacketHeader::kSize, replyVersion);
    if (replyVersion == 0) {
      QarStatus status = kIoError;
      std::string message;
      matocl::registerClient::deserialize(reply, status, message);
      throw QarError(status, message);
    }
    QarVersion unusedVersion;
    uint8_t unusedByte = 0;
    std::vector<uint8_t> masterToken;
    matocl::registerClient::deserialize(reply, unusedVersion, session.sessionId, unusedByte,
                                        session.token, masterToken);

    try {
      gss->finish(masterToken);
    } catch (const GssClientException&) {
      // The master created the session but could not prove who it is: drop the session again.
      PacketWriter writer(socket);
      writer.sendPacketNow(cltoma::registerClientClose::build(session.sessionId),
                           config.requestTimeout);
      throw QarError(kExternalAuthenticationError);
    }
    QAR_LOG_INFO << "Registered new GSSAPI session(#" << session.sessionId << ")";
    return session;
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot register a new metadata session", e);
  }
}

}  // namespace qar
