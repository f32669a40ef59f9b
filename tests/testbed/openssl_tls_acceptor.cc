/*
 * Gives the testbed a TLS server side whose certificates exist only in memory. The constructor
 * makes a CA, uses it to sign a server certificate, and loads both into one SSL context.
 * handshake() then makes a separate SSL object for each connection from that context and hands it
 * to a stream, which frees it. Failures in set-up and handshake surface as TlsSetupError, and
 * those on an established stream as StreamClosedError, each with the text of OpenSSL's error
 * queue.
 */
#include "testbed/openssl_tls_acceptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace {

// Reading the queue also empties it, oldest entry first, so errors reported here do not turn up
// again in the text of a later failure on the same thread. With an empty queue the result is just
// `what`.
std::string opensslErrors(const std::string& what) {
  std::string text = what;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += std::string(": ") + buffer;
  }
  return text;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw TlsSetupError(opensslErrors(what));
}

// These deleters let unique_ptr release OpenSSL objects, also when check() throws halfway through
// building a certificate.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation failed");
  return key;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. X509_add_ext stores a copy, so
// the extension made here is freed afterwards.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, std::string("cannot build extension ") + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` as `issuer` (itself when
// null).
Certificate newCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                           EVP_PKEY* issuerKey, bool authority) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new failed");
  X509* c = certificate.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, which tolerates a client clock slightly behind, until 604800 seconds
  // (7 days) from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, and below it is signed with its own
  // key. Pass issuer and issuerKey together or leave both null.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (authority) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" refers to this identifier, so the CA has to be complete
    // before a certificate is issued under it.
    addExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyAgreement");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(c, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence the test for more than zero.
  check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign failed");
  return certificate;
}

// BIO_get_mem_data only points into the BIO's own buffer, so the string is copied out before the
// BIO is freed.
std::string toPem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

class OpenSslStream : public PacketStream {
 public:
  explicit OpenSslStream(SSL* ssl) : ssl_(ssl) {}
  // No SSL_shutdown: the plain link goes on after the end of TLS, without a close notice.
  ~OpenSslStream() override { SSL_free(ssl_); }

  // One SSL_read yields at most one record's data, up to 16384 bytes, so asking for 20000 takes at
  // least two rounds. A result of zero or less ends the stream without a retry, which calls for a
  // blocking descriptor.
  void readExact(uint8_t* buffer, size_t size) override {
    size_t done = 0;
    while (done < size) {
      int n = SSL_read(ssl_, buffer + done, static_cast<int>(size - done));
      if (n <= 0) throw StreamClosedError(opensslErrors("TLS read failed"));
      done += static_cast<size_t>(n);
    }
  }

  void writeAll(const uint8_t* buffer, size_t size) override {
    size_t done = 0;
    while (done < size) {
      int n = SSL_write(ssl_, buffer + done, static_cast<int>(size - done));
      if (n <= 0) throw StreamClosedError(opensslErrors("TLS write failed"));
      done += static_cast<size_t>(n);
    }
  }

 private:
  SSL* ssl_;
};

}  // namespace

// Frees the context also when the acceptor's constructor throws after creating it; SSL_CTX_free
// accepts null.
struct OpenSslTlsAcceptor::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

OpenSslTlsAcceptor::OpenSslTlsAcceptor() : context_(std::make_unique<Context>()) {
  Key caKey = newKey();
  Certificate ca = newCertificate(caKey.get(), "qar-testbed CA", 1, nullptr, nullptr, true);
  Key serverKey = newKey();
  Certificate server =
      newCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
  caPem_ = toPem(ca.get());

  context_->ctx = SSL_CTX_new(TLS_server_method());
  check(context_->ctx != nullptr, "SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_read_ahead(context_->ctx, 0);
  // The context takes its own references to the certificates and the key, so the local owners can
  // release theirs when the constructor returns.
  check(SSL_CTX_use_certificate(context_->ctx, server.get()) == 1, "cannot use the certificate");
  check(SSL_CTX_add1_chain_cert(context_->ctx, ca.get()) == 1, "cannot add the CA to the chain");
  check(SSL_CTX_use_PrivateKey(context_->ctx, serverKey.get()) == 1, "cannot use the key");
  check(SSL_CTX_check_private_key(context_->ctx) == 1, "key and certificate differ");
}

// Defined here because unique_ptr needs the complete Context to delete it, and the header only
// declares that type.
OpenSslTlsAcceptor::~OpenSslTlsAcceptor() = default;

std::unique_ptr<PacketStream> OpenSslTlsAcceptor::handshake(int fd) {
  SSL* ssl = SSL_new(context_->ctx);
  check(ssl != nullptr, "SSL_new failed");
  // SSL_set_fd leaves the descriptor with the caller: freeing the SSL object, here or in the
  // stream, does not close it.
  if (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    std::string text = opensslErrors("TLS handshake failed");
    SSL_free(ssl);
    throw TlsSetupError(text);
  }
  return std::make_unique<OpenSslStream>(ssl);
}

void OpenSslTlsAcceptor::writeCaCertificate(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caPem_;
  // This one test also covers a failed open: the stream is then already in a failed state, the
  // write above does nothing, and flush reports it.
  if (!out.flush()) throw TlsSetupError("cannot write the CA certificate to " + path);
}
