#pragma once

#include <botan/auto_rng.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_client.h>
#include <botan/tls_policy.h>
#include <botan/tls_session_manager.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/qar_credentials_manager.h"
#include "transport/socket.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/timeout.h"
#include "transport/transport_exceptions.h"

namespace qar {

// A TLS 1.2 client over another, already connected socket: the bytes written here travel as TLS
// application data on the wrapped socket. Serves the login to a master, after which both sides
// drop TLS and go on in plain on the wrapped socket (see dontCloseSocketAtDestruction).
//
// The server's chain is verified against the trusted store of a QarCredentialsManager; the
// server's host name is not checked and no client certificate is offered.
//
// Owns the TLS client, its random generator, policy, private session manager and credentials
// manager, and the decrypted bytes not read yet. Does not own the wrapped socket, which must
// outlive it and which nobody else may use meanwhile. One thread at a time; the TLS callbacks run
// on the thread that called into the client.
//
// Throws TlsException for failures of the TLS library (whatever the library throws, std::exception
// or not) and refused certificate chains, TimeoutException when the wrapped socket does not become
// ready in time, and the wrapped socket's own exceptions unchanged; nothing else.
class EncryptedSocket : public Socket, public Botan::TLS::Callbacks {
 public:
  // Builds the client and completes the handshake before returning (or returns with a channel
  // that the server closed during the handshake; writing then fails). `caPath` names a file with
  // the trusted authority, or a directory of them when `caPathIsDirectory`. Every single wait on
  // the wrapped socket is limited by `timeout`; the handshake as a whole by `handshakeTimeout`,
  // so that a peer trickling bytes cannot hold the caller for ever.
  EncryptedSocket(Socket& socket, const std::string& caPath, bool caPathIsDirectory,
                  std::chrono::microseconds timeout, std::chrono::microseconds handshakeTimeout);
  ~EncryptedSocket() override;
  EncryptedSocket(const EncryptedSocket&) = delete;
  EncryptedSocket& operator=(const EncryptedSocket&) = delete;

  // Blocks until decrypted data arrives (each wait limited by the time-out); 0 only when the
  // channel is closed and nothing is held.
  uint32_t read(uint8_t* buffer, uint32_t size) override;
  // Sends all `size` bytes; returns `size`.
  uint32_t write(const uint8_t* data, uint32_t size) override;
  // Sends every buffer in order; returns the sum of their sizes.
  uint32_t writev(const std::vector<OutgoingData>& buffers) override;
  // True at once while decrypted bytes are held; otherwise asks the wrapped socket.
  bool waitForDataToRead(std::chrono::microseconds timeout) override;
  bool waitToWriteData(std::chrono::microseconds timeout) override;

  // Destruction then sends nothing on the wrapped socket (no close notice), so that both sides
  // can continue in plain right after the last TLS record.
  void dontCloseSocketAtDestruction();

  // TLS library callbacks.
  void tls_emit_data(const uint8_t data[], size_t size) override;
  void tls_record_received(uint64_t sequenceNumber, const uint8_t data[], size_t size) override;
  void tls_alert(Botan::TLS::Alert alert) override;
  bool tls_session_established(const Botan::TLS::Session& session) override;
  // Runs the credentials manager's verification. The library wraps whatever this throws in an
  // exception of its own; the verdict, always a TlsException, is kept to be rethrown unchanged by
  // the handshake.
  void tls_verify_cert_chain(
      const std::vector<Botan::X509_Certificate>& chain,
      const std::vector<std::shared_ptr<const Botan::OCSP::Response>>& ocspResponses,
      const std::vector<Botan::Certificate_Store*>& trustedRoots, Botan::Usage_Type usage,
      const std::string& hostname, const Botan::TLS::Policy& policy) override;

 private:
  // Inside a catch block: rethrows the project's own exceptions unchanged and anything else as
  // TlsException `what`, chained with its text.
  [[noreturn]] static void rethrowAsTlsException(const char* what);
  // Waits for the wrapped socket to become readable and hands what it has to the TLS client.
  void socketRead();
  // The limit of the next single wait: the time-out, cut to what is left of the handshake.
  std::chrono::microseconds waitLimit() const;
  // Throws the handshake's TimeoutException when its deadline has passed.
  void checkHandshakeDeadline() const;
  // Throws the handshake's TimeoutException when a wait limited to `limit` ran out because of the
  // handshake's deadline rather than the single-wait time-out.
  void failWait(std::chrono::microseconds limit) const;

  Socket& socket_;
  std::chrono::microseconds timeout_;
  std::chrono::microseconds handshakeTimeout_;
  std::unique_ptr<Botan::AutoSeeded_RNG> rng_;
  std::unique_ptr<Botan::TLS::Policy> policy_;
  std::unique_ptr<Botan::TLS::Session_Manager_In_Memory> sessionManager_;
  std::unique_ptr<QarCredentialsManager> credentialsManager_;
  std::vector<uint8_t> receivedPlainText_;
  std::unique_ptr<Botan::TLS::Client> client_;
  bool closeAtDestruction_ = false;
  // Present while the handshake runs.
  std::optional<Timeout> handshakeDeadline_;
  // The refusal of the server's chain, if any.
  std::exception_ptr verdict_;
};

}  // namespace qar
