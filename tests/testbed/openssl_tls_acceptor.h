// The server side of the TLS stretch around a login, over OpenSSL, with certificates made up
// at construction: a private CA and a server certificate for 127.0.0.1 and "localhost".
#ifndef QAR_TESTS_TESTBED_OPENSSL_TLS_ACCEPTOR_H_
#define QAR_TESTS_TESTBED_OPENSSL_TLS_ACCEPTOR_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "testbed/login_security.h"

// Raised when OpenSSL fails; the text carries OpenSSL's error queue.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns the SSL context, the CA and the server certificate. handshake() may be called from any
// connection thread at once (the context is shared read-only); each returned stream belongs to
// its connection's thread. The constructor throws TlsSetupError.
//
// The streams never read past the TLS record that holds the last packet asked for: OpenSSL's
// read-ahead stays off, so each record is read as its header and then exactly its body. A stream
// is dropped without a close notice, so the link goes on in plain right after the client's
// end-of-TLS record.
class OpenSslTlsAcceptor : public TlsAcceptor {
 public:
  OpenSslTlsAcceptor();
  ~OpenSslTlsAcceptor() override;

  std::unique_ptr<PacketStream> handshake(int fd) override;

  // The CA certificate in PEM, for the client's trust store (`tls-ca-file`).
  std::string caCertificatePem() const { return caPem_; }
  // Writes the CA certificate to `path`; throws TlsSetupError when the file cannot be written.
  void writeCaCertificate(const std::string& path) const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::string caPem_;
};

#endif  // QAR_TESTS_TESTBED_OPENSSL_TLS_ACCEPTOR_H_
