// The server side of TLS for the test servers, on OpenSSL, so that it shares no code with the
// client's own TLS library.
#ifndef QAR_TESTS_TESTBED_MASTER_TLS_ENDPOINT_H_
#define QAR_TESTS_TESTBED_MASTER_TLS_ENDPOINT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "testbed/master/login_security.h"
#include "testbed/engine/packet_stream.h"
#include "testbed/master/test_certificates.h"

struct ssl_st;
struct ssl_ctx_st;

namespace qar::testbed {

// Raised when the TLS stream failed, the peer closed it, or a wait ran out.
class TlsEndpointError : public StreamClosedError {
 public:
  using StreamClosedError::StreamClosedError;
};

// One TLS server session over a connected descriptor that it does not own. Reads only whole
// records as it needs them (no read-ahead), so nothing beyond the last record read is taken from
// the descriptor; destruction drops the session without a close notice, leaving the descriptor
// in plain. One thread at a time; throws TlsEndpointError.
class TlsEndpointStream : public PacketStream {
 public:
  TlsEndpointStream(ssl_st* ssl, int fd, std::chrono::milliseconds timeout);
  ~TlsEndpointStream() override;
  TlsEndpointStream(const TlsEndpointStream&) = delete;
  TlsEndpointStream& operator=(const TlsEndpointStream&) = delete;

  void readExact(uint8_t* buffer, size_t size) override;
  void writeAll(const uint8_t* buffer, size_t size) override;
  // Sends a close notice (the client then sees the channel closed).
  void sendCloseNotify();
  // The protocol OpenSSL negotiated, such as "TLSv1.2".
  std::string protocol() const;

 private:
  ssl_st* ssl_;
  int fd_;
  std::chrono::milliseconds timeout_;
};

// The TLS configuration of a test server: its certificate and key; the TLS side of a test master.
// Any thread; handshakes may run on several connections at once. Throws TlsEndpointError.
class TlsEndpoint : public TlsAcceptor {
 public:
  // `allowWeakDigests` lets the server present certificates that OpenSSL's default security level
  // refuses: signed with MD5 or SHA-1, or carrying a key it cannot rate.
  explicit TlsEndpoint(const TestServerCredentials& credentials, bool allowWeakDigests = false);
  ~TlsEndpoint() override;
  TlsEndpoint(const TlsEndpoint&) = delete;
  TlsEndpoint& operator=(const TlsEndpoint&) = delete;

  // Accepts a TLS 1.2 handshake on `fd` (blocking or not), each wait limited by `timeout`.
  std::unique_ptr<TlsEndpointStream> accept(int fd, std::chrono::milliseconds timeout) const;
  // The same with a wait limit of 10 s, for the test master.
  std::unique_ptr<PacketStream> handshake(int fd) override;

 private:
  ssl_ctx_st* context_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_TLS_ENDPOINT_H_
