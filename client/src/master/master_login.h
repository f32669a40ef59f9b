#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/option_defaults.h"
#include "master/master_exceptions.h"
#include "transport/apr_socket.h"
#include "transport/socket.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"

namespace qar {

class EncryptedSocket;

// One login over one freshly connected socket to a metadata server, before the dispatcher takes
// the socket over: the version query, then one registration (a new session by password or by
// Kerberos, the reclaim of a session, or the registration of a session with a shadow), inside TLS
// when the `tls` option asks for it. Every exchange is synchronous: a request, then packets read
// until its reply.
//
// Owns the handler of unsolicited packets and a copy of its options; holds the socket, which must
// outlive it, as does whatever the handler reaches. Used by the one thread that owns the socket; the
// handler runs on that thread.
//
// Throws QarError when the server refuses (its status and message, unwrapped) and an Exception for
// every other failure: what the TLS and GSSAPI libraries throw on what the server sent, and any
// other foreign exception raised during an exchange or a registration, arrives chained in a
// MasterConnectionException. The registrations wrap their failures with their own text.
class MasterLogin {
 public:
  // The session that a registration produced.
  struct SessionInfo {
    uint32_t sessionId = 0;
    // Empty when the master issued none.
    std::string token;
    // The master's version as learnt before the registration.
    QarVersion version;
    // The registration flags that were sent; 0 when the request form carried none.
    uint64_t flags = 0;
  };

  // Offered every packet that arrives during an exchange but is not its reply (and the master's
  // bandwidth configuration after a login inside TLS); returns whether a handler took it.
  using UnsolicitedPacketHandler = std::function<bool(const NetworkPacket&)>;

  // Who logs in and how.
  struct Options {
    std::string user;
    std::string password;
    std::string mountPoint;
    std::string subfolder = option_defaults::kSubfolder.text();
    std::string localHostname;
    // Sent with the registrations that carry flags, read anew at each (the parameters control file
    // changes them); null sends 0. Must outlive every login made with the options.
    const std::atomic<uint64_t>* registrationFlags = nullptr;
    // Log in by Kerberos with the master's service name, instead of by password.
    bool useKerberos = option_defaults::kKerberos.yes();
    std::string masterNetbiosName;
    // Wrap the login in TLS, trusting the CA directory when one is given, else the CA file.
    bool useTls = option_defaults::kTls.yes();
    std::string tlsCaDir;
    std::string tlsCaFile;
    // The bound of the login's exchanges, and of each TLS exchange's step.
    std::chrono::microseconds masterConnectTimeout = option_defaults::kMasterConnectTimeout.duration();
    std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();

    uint64_t flags() const { return registrationFlags == nullptr ? 0 : registrationFlags->load(); }
  };

  MasterLogin(AprSocket& socket, const Options& options, UnsolicitedPacketHandler unsolicited);
  MasterLogin(const MasterLogin&) = delete;
  MasterLogin& operator=(const MasterLogin&) = delete;

  // The master's version (messages 510 and 511).
  QarVersion retrieveMasterVersion();
  // Registers a new session: by Kerberos with the `kerberos` option (never inside TLS), otherwise
  // by user name and password. Failures other than a refusal: "cannot register a new metadata
  // session", chained.
  SessionInfo registerConnect(QarVersion masterVersion);
  // Takes `session` over. Failures other than a refusal: "cannot reconnect to master server",
  // chained.
  void registerReconnect(const SessionInfo& session);
  // Registers `session` with a shadow master. Failures other than a refusal: "cannot register with
  // shadow metadata server", chained.
  void registerToShadow(const SessionInfo& session);

  // Sends `request` on `socket` and returns the first packet of `expectedType`, whole. Packets of
  // other types go to `unsolicited`; an error packet from the master, a packet nobody takes, and
  // any failure on the way end the call with "failed to handle message (type <T>)
  // synchronously", chained; no answer once the request is sent, with a MasterNoAnswerException of
  // the same text chained with "no answer to message <T> within <timeout>". One time-out covers the
  // send and every receive.
  static NetworkPacket sendAndReceiveResponseSync(Socket& socket, NetworkPacket request,
                                                  uint32_t expectedType,
                                                  std::chrono::microseconds timeout,
                                                  const UnsolicitedPacketHandler& unsolicited);

 private:
  // An exchange on `socket` (the plain socket or the TLS stretch over it) within the connect
  // time-out.
  NetworkPacket exchange(Socket& socket, NetworkPacket request, uint32_t expectedType);
  // The TLS stretch: none without the `tls` option; otherwise 4402 in plain and the handshake,
  // then 4403 inside TLS and plain again. After a new or reclaimed session inside TLS the master's
  // bandwidth configuration (1528) is taken and handed to its handler.
  std::unique_ptr<EncryptedSocket> startTlsIfNeeded();
  void endTlsIfNeeded(std::unique_ptr<EncryptedSocket> tls);
  void receiveBandwidthConfiguration(Socket& tls);
  SessionInfo registerConnectGSSAPI(QarVersion masterVersion);

  AprSocket& socket_;
  const Options options_;
  UnsolicitedPacketHandler unsolicited_;
};

}  // namespace qar
