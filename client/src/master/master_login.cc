/*
 * Logs a client in to a metadata server over one socket, from the version query to a registration.
 * For a new session the version comes first, since it picks the request form. The password,
 * reclaim and shadow registrations share one path: a TLS socket or null is obtained, one exchange
 * runs on whichever socket applies, and the socket is then handed back to plain traffic; the
 * Kerberos login stays plain throughout. Beneath them all, one synchronous routine sends the
 * request, offers stray packets to the handler and returns the matching reply. A registration lets
 * a refusal out as a QarError and chains other failures under its own text.
 */
#include "master/master_login.h"

#include "master/gss_client.h"
#include "master/master_exceptions.h"
#include "master/master_request_count.h"
#include "master/master_session_messages.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"
#include "transport/tls_socket.h"
#include "qar_common/core/duration.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/logging.h"
#include "qar_common/core/massert.h"
#include "qar_common/core/master_messages_bandwidth.h"
#include "qar_common/core/packet_header.h"
#include "qar_common/core/timeout.h"

namespace qar {

namespace {

std::chrono::microseconds remaining(const Timeout& timeout) {
  // Callers ask again before each step, so the steps share one allowance: with 5 seconds in all
  // and 2 spent on sending, the first receive gets about 3.
  return std::chrono::duration_cast<std::chrono::microseconds>(timeout.remainingTime());
}

// Inside a catch block: a refusal by the server passes unchanged; anything else, of whatever type,
// becomes `what` chained with its text. The server has not been trusted with anything yet, so no
// exception of a library below may leave the login as it stands.
[[noreturn]] void rethrowLoginFailure(const std::string& what) {
  try {
    // Raises the exception being handled once more, so that the clauses below can sort it by type.
    // With none in flight a bare throw would end the process through std::terminate.
    throw;
  } catch (const QarError&) {
    throw;
  } catch (...) {
    // A MasterNoAnswerException that gets here also ends up as the cause of a plain
    // MasterConnectionException, so code that wants to tell silence from other failures must catch
    // it earlier, as exchange does.
    throw MasterConnectionException(what, std::current_exception());
  }
}

std::string noAnswerText(uint32_t requestType, std::chrono::microseconds timeout) {
  // For message 510 and 20 milliseconds this reads "no answer to message 510 within 20
  // milliseconds".
  return "no answer to message " + std::to_string(requestType) + " within " +
         durationToString(timeout, DurationFormat::kLong);
}

}  // namespace

MasterLogin::MasterLogin(AprSocket& socket, const Options& options,
                         UnsolicitedPacketHandler unsolicited)
    : socket_(socket), options_(options), unsolicited_(std::move(unsolicited)) {}

NetworkPacket MasterLogin::sendAndReceiveResponseSync(Socket& socket, NetworkPacket request,
                                                      uint32_t expectedType,
                                                      std::chrono::microseconds timeout,
                                                      const UnsolicitedPacketHandler& unsolicited) {
  // Counted before anything is sent, so a request that fails on the way counts too.
  countMasterRequestOfThisThread();
  PacketHeader requestHeader;
  // The type must be read now: the packet is moved into the writer below, while the error texts
  // still need it.
  deserialize(request.bytes(), requestHeader);
  const std::string requestType = std::to_string(requestHeader.type);
  const Timeout deadline(timeout);
  // Tells the two kinds of time-out apart in the handler below: one during the send, and one while
  // waiting for a reply to a request that went out whole.
  bool sent = false;
  try {
    {
      PacketWriter writer(socket);
      writer.sendPacketNow(std::move(request), remaining(deadline));
    }
    sent = true;
    while (true) {
      NetworkPacket packet;
      {
        PacketReader reader(socket, PacketReaderMode::kUntilPacketEnd);
        packet = reader.receivePacketNow(remaining(deadline));
      }
      PacketHeader header;
      deserialize(packet.bytes(), header);
      // The order of the tests matters: the awaited reply ends the loop, an error packet ends it
      // by a throw, and only what is left is offered to the handler, which thus never sees an
      // error packet.
      if (header.type == expectedType) {
        return packet;
      }
      if (header.type == matoan::error::kType) {
        uint32_t messageId = 0;
        QarStatus status = kIoError;
        std::string message;
        matoan::error::deserialize(packet, messageId, status, message);
        // The QarError serves only for its description. Thrown itself, it would pass
        // rethrowLoginFailure unchanged and look like a refusal in a registration's own reply.
        throw MasterConnectionException("master signaled an error while processing request type " + requestType +
                                        ": " + QarError(status, message).description());
      }
      // A packet that was taken does not restart the clock; the loop reads on under the same
      // deadline, so a stream of unsolicited packets cannot prolong the wait.
      if (!unsolicited(packet)) {
        throw MasterConnectionException("unexpected response type " + std::to_string(header.type) +
                                        " while waiting for " + std::to_string(expectedType));
      }
    }
  } catch (const TimeoutException&) {
    if (sent) {
      throw MasterNoAnswerException("failed to handle message (type " + requestType + ") synchronously",
                                    MasterNoAnswerException(noAnswerText(requestHeader.type, timeout)));
    }
    // Time ran out during the send, so the server may not have the whole request; this is reported
    // as a connection failure and not as a missing answer.
    rethrowLoginFailure("failed to handle message (type " + requestType + ") synchronously");
  } catch (...) {
    rethrowLoginFailure("failed to handle message (type " + requestType + ") synchronously");
  }
}

NetworkPacket MasterLogin::exchange(Socket& socket, NetworkPacket request, uint32_t expectedType) {
  PacketHeader requestHeader;
  deserialize(request.bytes(), requestHeader);
  try {
    return sendAndReceiveResponseSync(socket, std::move(request), expectedType, options_.masterConnectTimeout,
                                      unsolicited_);
  } catch (const MasterNoAnswerException&) {
    // The one failure a user cannot tell from the others without the server's name: the address
    // answers, the program behind it does not (a stopped process, a firewall's proxy, a wrong port).
    throw MasterNoAnswerException("master " + socket_.getRemoteAddress().toString(':') +
                                  " accepted the connection but sent " +
                                  noAnswerText(requestHeader.type, options_.masterConnectTimeout) +
                                  " (--master-connect-timeout)");
  }
}

QarVersion MasterLogin::retrieveMasterVersion() {
  // Goes out in plain even with the TLS option, because TLS is started only within a registration.
  NetworkPacket reply = exchange(socket_, cltoma::info::build(), matocl::info::kType);
  MasterInfo info;
  matocl::info::deserialize(reply, info);
  return info.version;
}

MasterLogin::SessionInfo MasterLogin::registerConnect(QarVersion masterVersion) {
  if (options_.useKerberos) {
    // Returns from outside the try block, since the Kerberos path already wraps its failures in
    // the same text and would otherwise be wrapped twice.
    return registerConnectGSSAPI(masterVersion);
  }
  try {
    std::unique_ptr<EncryptedSocket> tls = startTlsIfNeeded();
    SessionInfo session;
    session.version = masterVersion;
    NetworkPacket request;
    // The oldest request form carries no flags, so session.flags stays 0; the next adds them and
    // the newest adds the local host name as well. The flags are loaded once and kept, so that the
    // session records the very value that was sent even if the option changes meanwhile.
    if (masterVersion < kFirstVersionWithRegistrationFlags) {
      request = cltoma::registerClientPassword0::build(kImplementedProtocolVersion, options_.user, options_.password,
                                                       options_.mountPoint, options_.subfolder);
    } else if (masterVersion < kFirstVersionWithQosPoolsPerLabel) {
      session.flags = options_.flags();
      request = cltoma::registerClientPassword5::build(kImplementedProtocolVersion, options_.user, options_.password,
                                                       options_.mountPoint, options_.subfolder, session.flags);
    } else {
      session.flags = options_.flags();
      request = cltoma::registerClientPassword8::build(kImplementedProtocolVersion, options_.user, options_.password,
                                                       options_.mountPoint, options_.subfolder, session.flags,
                                                       options_.localHostname);
    }
    // The cast gives both arms of the conditional the common base Socket; EncryptedSocket and
    // AprSocket are different classes and would not match.
    NetworkPacket reply =
        exchange(tls ? *tls : static_cast<Socket&>(socket_), std::move(request), matocl::registerClient::kType);
    uint32_t replyVersion = 0;
    // The version follows the header directly and tells the layout of the rest. Version 2 brings a
    // session token; version 1 has none, which leaves session.token empty and makes
    // registerToShadow reject the session later.
    deserialize(reply.data() + PacketHeader::kSize, reply.size() - PacketHeader::kSize, replyVersion);
    QarVersion unusedVersion;
    uint8_t unusedByte = 0;
    if (replyVersion == 2) {
      matocl::registerClient::deserialize(reply, unusedVersion, session.sessionId, unusedByte, session.token);
    } else if (replyVersion == 1) {
      matocl::registerClient::deserialize(reply, unusedVersion, session.sessionId, unusedByte);
    } else {
      // Every other version goes to the status form, whose deserializer checks the version itself:
      // a reply of version 3 ends in "expected packet version 0, got 3" under this method's text.
      QarStatus status = kIoError;
      std::string message;
      matocl::registerClient::deserialize(reply, status, message);
      throw QarError(status, message);
    }
    // Must come before endTlsIfNeeded, as the configuration is read through the TLS socket.
    if (tls) {
      receiveBandwidthConfiguration(*tls);
    }
    endTlsIfNeeded(std::move(tls));
    return session;
  } catch (...) {
    rethrowLoginFailure("cannot register a new metadata session");
  }
}

void MasterLogin::registerReconnect(const SessionInfo& session) {
  try {
    std::unique_ptr<EncryptedSocket> tls = startTlsIfNeeded();
    NetworkPacket reply = exchange(
        tls ? *tls : static_cast<Socket&>(socket_),
        cltoma::registerClientReclaim::build(kImplementedProtocolVersion, session.sessionId, options_.user,
                                             session.token),
        matocl::registerClient::kType);
    QarStatus status = kIoError;
    std::string message;
    // The reply has the same type as that to a new session, but only its status form is accepted
    // here; a data form of version 2 fails in this call and is wrapped as a failed reconnect.
    matocl::registerClient::deserialize(reply, status, message);
    if (status != kOk) {
      throw QarError(status, message);
    }
    if (tls) {
      receiveBandwidthConfiguration(*tls);
    }
    endTlsIfNeeded(std::move(tls));
  } catch (...) {
    rethrowLoginFailure("cannot reconnect to master server");
  }
}

void MasterLogin::registerToShadow(const SessionInfo& session) {
  try {
    // Checked before TLS is started, so that without a token nothing at all is sent.
    if (session.token.empty()) {
      throw Exception("cannot register to shadow without a session token");
    }
    std::unique_ptr<EncryptedSocket> tls = startTlsIfNeeded();
    NetworkPacket reply = exchange(
        tls ? *tls : static_cast<Socket&>(socket_),
        cltoma::registerClientToShadow::build(kImplementedProtocolVersion, session.sessionId, options_.user,
                                              session.token),
        matocl::registerClientToShadow::kType);
    QarStatus status = kIoError;
    matocl::registerClientToShadow::deserialize(reply, status);
    if (status != kOk) {
      throw QarError(status);
    }
    // Unlike after a new or reclaimed session, no bandwidth configuration is read before TLS ends.
    endTlsIfNeeded(std::move(tls));
  } catch (...) {
    rethrowLoginFailure("cannot register with shadow metadata server");
  }
}

std::unique_ptr<EncryptedSocket> MasterLogin::startTlsIfNeeded() {
  if (!options_.useTls) {
    // Null tells the callers to use the plain socket, and endTlsIfNeeded accepts it as nothing to
    // do.
    return nullptr;
  }
  {
    PacketWriter writer(socket_);
    writer.sendPacketNow(cltoma::startTls::build(), options_.requestTimeout);
  }
  // The directory wins when both a directory and a file are set.
  const bool useDirectory = !options_.tlsCaDir.empty();
  // Every single wait is bounded by the connect time-out, the whole handshake by the request
  // time-out, so that a peer trickling bytes cannot hold the logging-in thread for ever.
  return std::make_unique<EncryptedSocket>(socket_, useDirectory ? options_.tlsCaDir : options_.tlsCaFile,
                                           useDirectory, options_.masterConnectTimeout, options_.requestTimeout);
}

void MasterLogin::endTlsIfNeeded(std::unique_ptr<EncryptedSocket> tls) {
  if (!tls) {
    return;
  }
  {
    // The message that ends TLS still travels inside it. If sending fails, the release below is
    // not reached and the login fails.
    PacketWriter writer(*tls);
    writer.sendPacketNow(cltoma::endTls::build(), options_.requestTimeout);
  }
  // The master speaks plain from the next byte on; a close notice would be read as garbage.
  tls->dontCloseSocketAtDestruction();
}

void MasterLogin::receiveBandwidthConfiguration(Socket& tls) {
  NetworkPacket iolimits;
  {
    PacketReader reader(tls, PacketReaderMode::kUntilPacketEnd);
    // Exactly one packet is read. An exchange would offer a packet of another type to the handler;
    // here it fails the login.
    iolimits = reader.receivePacketNow(options_.requestTimeout);
  }
  PacketHeader header;
  deserialize(iolimits.bytes(), header);
  if (header.type != matocl::iolimitsConfig::kType) {
    throw MasterConnectionException("received unexpected packet " + std::to_string(header.type));
  }
  // The data service registers this handler before any login; a login without it is a bug.
  if (!unsolicited_(iolimits)) {
    qarAssertionFailed(__FILE__, __LINE__, "processSpecialPacket(iolimits)");
  }
}

MasterLogin::SessionInfo MasterLogin::registerConnectGSSAPI(QarVersion masterVersion) {
  try {
    std::unique_ptr<GssClient> gss = GssClient::build(options_.masterNetbiosName);
    // The client's token travels in the registration and the master's comes back in the reply, so
    // one round trip both registers the session and lets each side prove itself. The same gss
    // object must live until finish.
    std::vector<uint8_t> clientToken = gss->start();

    SessionInfo session;
    session.version = masterVersion;
    NetworkPacket request;
    if (masterVersion < kFirstVersionWithRegistrationFlags) {
      request = cltoma::registerClientKerberos4::build(kImplementedProtocolVersion, options_.mountPoint,
                                                       options_.subfolder, clientToken);
    } else if (masterVersion < kFirstVersionWithQosPoolsPerLabel) {
      session.flags = options_.flags();
      request = cltoma::registerClientKerberos6::build(kImplementedProtocolVersion, options_.mountPoint,
                                                       options_.subfolder, session.flags, clientToken);
    } else {
      session.flags = options_.flags();
      request = cltoma::registerClientKerberos9::build(kImplementedProtocolVersion, options_.mountPoint,
                                                       options_.subfolder, session.flags, options_.localHostname,
                                                       clientToken);
    }
    NetworkPacket reply = exchange(socket_, std::move(request), matocl::registerClient::kType);
    uint32_t replyVersion = 0;
    deserialize(reply.data() + PacketHeader::kSize, reply.size() - PacketHeader::kSize, replyVersion);
    // Only 0 is the status form here; any other version is read as the form that ends with the
    // master's token.
    if (replyVersion == 0) {
      QarStatus status = kIoError;
      std::string message;
      matocl::registerClient::deserialize(reply, status, message);
      throw QarError(status, message);
    }
    QarVersion unusedVersion;
    uint8_t unusedByte = 0;
    std::vector<uint8_t> masterToken;
    matocl::registerClient::deserialize(reply, unusedVersion, session.sessionId, unusedByte, session.token,
                                        masterToken);

    try {
      gss->finish(masterToken);
    } catch (const GssClientException&) {
      // The master created the session but could not prove who it is: drop the session again.
      PacketWriter writer(socket_);
      writer.sendPacketNow(cltoma::registerClientClose::build(session.sessionId), options_.requestTimeout);
      // As a QarError this passes the outer handler unchanged and reaches the caller like a
      // refusal. If sending the close message fails, that failure is reported in its place.
      throw QarError(kExternalAuthenticationError);
    }
    QAR_LOG_INFO << "Registered new GSSAPI session(#" << session.sessionId << ")";
    return session;
  } catch (...) {
    rethrowLoginFailure("cannot register a new metadata session");
  }
}

}  // namespace qar
