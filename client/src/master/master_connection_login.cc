// The synchronous exchanges on a socket not yet under the dispatcher: the version query and the
// registrations (new session by password, reclaim, shadow registration).

#include "config/configuration.h"
#include "master/master_connection.h"
#include "master/master_session_messages.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"
#include "transport/tls_socket.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/operation_info.h"

namespace qar {

namespace {

std::chrono::microseconds remaining(const Timeout& timeout) {
  return std::chrono::duration_cast<std::chrono::microseconds>(timeout.remainingTime());
}

}  // namespace

NetworkPacket MasterConnection::sendAndReceiveResponseSync(Socket& socket, NetworkPacket request,
                                                           uint32_t expectedType, std::chrono::microseconds timeout) {
  ++gOperationInfo.masterRequestCount;
  PacketHeader requestHeader;
  deserialize(request.bytes(), requestHeader);
  const std::string requestType = std::to_string(requestHeader.type);
  const Timeout deadline(timeout);
  try {
    {
      PacketWriter writer(socket);
      writer.sendPacketNow(std::move(request), remaining(deadline));
    }
    while (true) {
      NetworkPacket packet;
      {
        PacketReader reader(socket, PacketReaderMode::kUntilPacketEnd);
        packet = reader.receivePacketNow(remaining(deadline));
      }
      PacketHeader header;
      deserialize(packet.bytes(), header);
      if (header.type == expectedType) {
        return packet;
      }
      if (header.type == matoan::error::kType) {
        uint32_t messageId = 0;
        QarStatus status = kIoError;
        std::string message;
        matoan::error::deserialize(packet, messageId, status, message);
        throw MasterConnectionException("master signaled an error while processing request type " + requestType +
                                        ": " + QarError(status, message).description());
      }
      if (!processSpecialPacket(packet, "")) {
        throw MasterConnectionException("unexpected response type " + std::to_string(header.type) +
                                        " while waiting for " + std::to_string(expectedType));
      }
    }
  } catch (const Exception& e) {
    throw MasterConnectionException("failed to handle message (type " + requestType + ") synchronously", e);
  }
}

QarVersion MasterConnection::retrieveMasterVersion(AprSocket& socket) {
  NetworkPacket reply = sendAndReceiveResponseSync(socket, cltoma::info::build(), matocl::info::kType,
                                                   gConfiguration->masterConnectTimeout);
  MasterInfo info;
  matocl::info::deserialize(reply, info);
  return info.version;
}

MasterConnection::SessionInfo MasterConnection::registerConnect(AprSocket& socket, QarVersion masterVersion) {
  const Configuration& config = *gConfiguration;
  if (config.useKerberos) {
    return registerConnectGSSAPI(socket, masterVersion);
  }
  try {
    std::unique_ptr<EncryptedSocket> tls = startTlsIfNeeded(socket);
    SessionInfo session;
    session.version = masterVersion;
    NetworkPacket request;
    if (masterVersion < kFirstVersionWithRegistrationFlags) {
      request = cltoma::registerClientPassword0::build(kImplementedProtocolVersion, config.user, config.password,
                                                       config.mountPoint, config.subfolder);
    } else if (masterVersion < kFirstVersionWithQosPoolsPerLabel) {
      session.flags = config.registrationFlags.load();
      request = cltoma::registerClientPassword5::build(kImplementedProtocolVersion, config.user, config.password,
                                                       config.mountPoint, config.subfolder, session.flags);
    } else {
      session.flags = config.registrationFlags.load();
      request = cltoma::registerClientPassword8::build(kImplementedProtocolVersion, config.user, config.password,
                                                       config.mountPoint, config.subfolder, session.flags,
                                                       config.localHostname);
    }
    NetworkPacket reply = sendAndReceiveResponseSync(tls ? *tls : static_cast<Socket&>(socket), std::move(request),
                                                     matocl::registerClient::kType, config.masterConnectTimeout);
    uint32_t replyVersion = 0;
    deserialize(reply.data() + PacketHeader::kSize, reply.size() - PacketHeader::kSize, replyVersion);
    QarVersion unusedVersion;
    uint8_t unusedByte = 0;
    if (replyVersion == 2) {
      matocl::registerClient::deserialize(reply, unusedVersion, session.sessionId, unusedByte, session.token);
    } else if (replyVersion == 1) {
      matocl::registerClient::deserialize(reply, unusedVersion, session.sessionId, unusedByte);
    } else {
      QarStatus status = kIoError;
      std::string message;
      matocl::registerClient::deserialize(reply, status, message);
      throw QarError(status, message);
    }
    if (tls) {
      receiveBandwidthConfiguration(*tls);
    }
    endTlsIfNeeded(std::move(tls));
    return session;
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot register a new metadata session", e);
  }
}

void MasterConnection::registerReconnect(AprSocket& socket, const SessionInfo& session) {
  const Configuration& config = *gConfiguration;
  try {
    std::unique_ptr<EncryptedSocket> tls = startTlsIfNeeded(socket);
    NetworkPacket reply = sendAndReceiveResponseSync(
        tls ? *tls : static_cast<Socket&>(socket),
        cltoma::registerClientReclaim::build(kImplementedProtocolVersion, session.sessionId, config.user,
                                             session.token),
        matocl::registerClient::kType, config.masterConnectTimeout);
    QarStatus status = kIoError;
    std::string message;
    matocl::registerClient::deserialize(reply, status, message);
    if (status != kOk) {
      throw QarError(status, message);
    }
    if (tls) {
      receiveBandwidthConfiguration(*tls);
    }
    endTlsIfNeeded(std::move(tls));
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot reconnect to master server", e);
  }
}

void MasterConnection::registerToShadow(AprSocket& socket, const SessionInfo& session) {
  const Configuration& config = *gConfiguration;
  try {
    if (session.token.empty()) {
      throw Exception("cannot register to shadow without a session token");
    }
    std::unique_ptr<EncryptedSocket> tls = startTlsIfNeeded(socket);
    NetworkPacket reply = sendAndReceiveResponseSync(
        tls ? *tls : static_cast<Socket&>(socket),
        cltoma::registerClientToShadow::build(kImplementedProtocolVersion, session.sessionId, config.user,
                                              session.token),
        matocl::registerClientToShadow::kType, config.masterConnectTimeout);
    QarStatus status = kIoError;
    matocl::registerClientToShadow::deserialize(reply, status);
    if (status != kOk) {
      throw QarError(status);
    }
    endTlsIfNeeded(std::move(tls));
  } catch (const Exception& e) {
    throw MasterConnectionException("cannot register with shadow metadata server", e);
  }
}

}  // namespace qar
