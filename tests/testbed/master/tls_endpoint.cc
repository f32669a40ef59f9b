/*
 * Runs the server end of TLS 1.2 over a connected descriptor with OpenSSL. TlsEndpoint loads PEM
 * credentials into one context; accept() makes a session from it for a connection, completes the
 * handshake and hands back a TlsEndpointStream. Handshake, reads and writes share one retry loop,
 * which serves blocking and non-blocking descriptors alike and turns failures into
 * TlsEndpointError. The stream owns its session but not the descriptor, so a caller can drop the
 * stream and carry on in plain on the same connection.
 */
#include "testbed/master/tls_endpoint.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <functional>

namespace qar::testbed {

namespace {

std::string opensslErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry and gives 0 once the thread's queue is empty, so a
  // later report does not repeat these errors.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no OpenSSL error queued" : text;
}

// Runs one OpenSSL call on a descriptor that may be non-blocking, waiting for the descriptor as
// OpenSSL asks, each wait limited by `timeout`. Returns the call's positive result.
int retrySslCall(ssl_st* ssl, int fd, std::chrono::milliseconds timeout, const char* what,
                 const std::function<int()>& call) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
    // turn a plain request to wait into a fatal error.
    ERR_clear_error();
    int result = call();
    if (result > 0) return result;
    int error = SSL_get_error(ssl, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      throw TlsEndpointError(std::string(what) + ": the peer closed TLS");
    } else {
      throw TlsEndpointError(std::string(what) + " failed (" + std::to_string(error) + "): " +
                             opensslErrors());
    }
    pollfd descriptor{fd, events, 0};
    // The limit starts afresh on each pass: it bounds one silence, not the whole call. After EINTR
    // the loop simply makes the OpenSSL call again.
    int ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    if (ready == 0) throw TlsEndpointError(std::string(what) + ": timed out");
    if (ready < 0 && errno != EINTR) throw TlsEndpointError(std::string(what) + ": poll failed");
  }
}

}  // namespace

TlsEndpointStream::TlsEndpointStream(ssl_st* ssl, int fd, std::chrono::milliseconds timeout)
    : ssl_(ssl), fd_(fd), timeout_(timeout) {}

TlsEndpointStream::~TlsEndpointStream() {
  // No SSL_shutdown: the client and this server go on in plain on the descriptor.
  SSL_free(ssl_);
}

void TlsEndpointStream::readExact(uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    // SSL_read may give fewer bytes than asked: 100 bytes sent as records of 60 and 40 move `done`
    // to 60, then to 100.
    done += retrySslCall(ssl_, fd_, timeout_, "TLS read", [&] {
      return SSL_read(ssl_, buffer + done, static_cast<int>(size - done));
    });
  }
}

void TlsEndpointStream::writeAll(const uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    // With partial writes enabled a call may return after one record, so 40000 bytes can go out as
    // 16384, 16384 and 7232. `done` stays put during retries, because OpenSSL expects a repeated
    // write to carry the same data.
    done += retrySslCall(ssl_, fd_, timeout_, "TLS write", [&] {
      return SSL_write(ssl_, buffer + done, static_cast<int>(size - done));
    });
  }
}

void TlsEndpointStream::sendCloseNotify() { SSL_shutdown(ssl_); }

std::string TlsEndpointStream::protocol() const { return SSL_get_version(ssl_); }

TlsEndpoint::TlsEndpoint(const TestServerCredentials& credentials, bool allowWeakDigests)
    : context_(SSL_CTX_new(TLS_server_method())) {
  if (context_ == nullptr) throw TlsEndpointError("SSL_CTX_new failed: " + opensslErrors());
  // Must come before the certificate is loaded, since SSL_CTX_use_certificate applies the security
  // level.
  if (allowWeakDigests) SSL_CTX_set_security_level(context_, 0);
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
  // Read-ahead could pull plain bytes that follow the last TLS record into the session's buffer,
  // where they would be lost with it.
  SSL_CTX_set_read_ahead(context_, 0);
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE);

  BIO* certificateBio = BIO_new_mem_buf(credentials.certificatePem.data(),
                                        static_cast<int>(credentials.certificatePem.size()));
  X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
  BIO_free(certificateBio);
  BIO* keyBio = BIO_new_mem_buf(credentials.privateKeyPem.data(),
                                static_cast<int>(credentials.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  bool ok = certificate != nullptr && key != nullptr &&
            SSL_CTX_use_certificate(context_, certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context_, key) == 1 && SSL_CTX_check_private_key(context_) == 1;
  // The context holds its own references by now, so these are released on success and failure
  // alike; both calls accept null.
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO* chainBio = BIO_new_mem_buf(credentials.chainPem.data(),
                                  static_cast<int>(credentials.chainPem.size()));
  while (ok) {
    X509* link = PEM_read_bio_X509(chainBio, nullptr, nullptr, nullptr);
    if (link == nullptr) {
      // The end of the text is the only failure expected here.
      ok = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      if (ok) ERR_clear_error();
      break;
    }
    // The context takes the certificate over and sends it as it stands, without building a chain.
    ok = SSL_CTX_add_extra_chain_cert(context_, link) == 1;
    if (!ok) X509_free(link);
  }
  BIO_free(chainBio);
  if (!ok) {
    // The text is collected before the cleanup. The destructor does not run when the constructor
    // throws, so the context is freed here.
    std::string errors = opensslErrors();
    SSL_CTX_free(context_);
    throw TlsEndpointError("cannot load the server's certificate: " + errors);
  }
}

TlsEndpoint::~TlsEndpoint() { SSL_CTX_free(context_); }

std::unique_ptr<PacketStream> TlsEndpoint::handshake(int fd) {
  return accept(fd, std::chrono::seconds(10));
}

std::unique_ptr<TlsEndpointStream> TlsEndpoint::accept(int fd,
                                                       std::chrono::milliseconds timeout) const {
  ssl_st* ssl = SSL_new(context_);
  if (ssl == nullptr) throw TlsEndpointError("SSL_new failed: " + opensslErrors());
  // The descriptor's BIO does not close the descriptor when the session goes.
  SSL_set_fd(ssl, fd);
  // The stream takes over the session before the handshake, so a handshake that throws still frees
  // it. `timeout` also limits the stream's later waits.
  auto stream = std::make_unique<TlsEndpointStream>(ssl, fd, timeout);
  retrySslCall(ssl, fd, timeout, "TLS handshake", [ssl] { return SSL_accept(ssl); });
  return stream;
}

}  // namespace qar::testbed
