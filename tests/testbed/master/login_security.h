// Extension points for the secured logins of a test master: the Kerberos acceptor (4400 forms
// 4, 6 and 9) and the TLS stretch around a login (4402 ... 4403).
#ifndef QAR_TESTS_TESTBED_MASTER_LOGIN_SECURITY_H_
#define QAR_TESTS_TESTBED_MASTER_LOGIN_SECURITY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "testbed/engine/packet_stream.h"

namespace qar::testbed {

// Accepts the client's Kerberos token. Called on the connection's thread; one call per login.
class KerberosAcceptor {
 public:
  virtual ~KerberosAcceptor() = default;
  // Returns the server's reply token (the 4401 version 3 byte vector). Throws std::exception to
  // refuse the login; the server then answers 4401 version 0 with status 50.
  virtual std::vector<uint8_t> accept(const std::vector<uint8_t>& clientToken) = 0;
};

// Runs the server side of TLS over a connection whose client sent 4402. Called on the
// connection's thread.
class TlsAcceptor {
 public:
  virtual ~TlsAcceptor() = default;
  // Performs the handshake over the connected descriptor `fd` and returns the encrypted stream.
  // The connection then reads and writes only through it until 4403 arrives, when it drops it
  // without a close notice and goes on in plain; the stream must never read past the TLS record
  // that carries 4403. Throws std::exception when the handshake fails (the link is closed).
  virtual std::unique_ptr<PacketStream> handshake(int fd) = 0;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_LOGIN_SECURITY_H_
