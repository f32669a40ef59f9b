// HTTPS in front of a test S3 server, with the certificate a test chooses.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_TLS_S3_FRONT_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_TLS_S3_FRONT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "testbed/master/test_certificates.h"
#include "testbed/master/tls_endpoint.h"
#include "testbed/objectstore/loopback_listener.h"

namespace qar::testbed {

// Listens on loopback, completes a TLS handshake with the given certificate on every connection,
// and relays each HTTP/1.1 request on it to the plain server at `backendPort` over a connection of
// its own, the answer back (bodies with a Content-Length; requests one at a time, as libcurl sends
// them). It counts the connections it accepted (each a handshake the client began), the handshakes
// that completed and the requests relayed, so that a test sees how often a client tried a peer it
// refuses. With cutHandshakes set, it closes each new connection before the handshake, as a store
// that resets its connections does.
//
// Owns its listener and the connections' threads and descriptors. Any thread may call any member.
// The constructor throws TlsEndpointError for credentials OpenSSL cannot load and
// HttpExchangeError when it cannot listen.
class TlsS3Front {
 public:
  TlsS3Front(uint16_t backendPort, const TestServerCredentials& credentials);
  ~TlsS3Front();
  TlsS3Front(const TlsS3Front&) = delete;
  TlsS3Front& operator=(const TlsS3Front&) = delete;

  // "https://localhost:<port>": the name of the host that the client checks the certificate for.
  std::string endpoint() const;
  uint64_t connections() const { return connections_.load(); }
  uint64_t handshakes() const { return handshakes_.load(); }
  uint64_t requests() const { return requests_.load(); }
  void cutHandshakes(bool cut) { cutHandshakes_.store(cut); }
  // Ends the connections (within the handshake's wait for one still in it); the destructor calls it.
  void stop();

 private:
  void serve(int fd);
  void relay(TlsEndpointStream& tls, int clientFd, int backendFd);

  const uint16_t backendPort_;
  const TlsEndpoint endpoint_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<bool> cutHandshakes_{false};
  // Last: its threads use the members above.
  LoopbackListener listener_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_TLS_S3_FRONT_H_
