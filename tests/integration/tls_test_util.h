// Shared pieces of the TLS tests: certificates made at test time and a peer that stalls in the
// middle of a handshake.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "testbed/master/test_certificates.h"

namespace qar {

using namespace testbed;

namespace tls_test {

// A trusted authority with a server certificate for "testmaster", an unrelated authority, and
// their certificates in files: "ca.pem", "stranger.pem" and, deeper down, "tree/x/y/ca.pem".
struct Certificates {
  TestCertificateAuthority authority{"QAR Test CA"};
  TestCertificateAuthority stranger{"Unrelated CA"};
  TestServerCredentials server = authority.issueServerCertificate("testmaster");
  TestTemporaryDirectory directory;
  std::string authorityFile = directory.writeFile("ca.pem", authority.certificatePem());
  std::string strangerFile = directory.writeFile("stranger.pem", stranger.certificatePem());
  std::string authorityTree = directory.writeFile("tree/x/y/ca.pem", authority.certificatePem());
};

// Made once per test process: RSA keys take a while. Destroyed at exit, which removes its files.
inline Certificates& certificates() {
  static Certificates instance;
  return instance;
}

// Plays a server that announces a 16 KiB handshake record and then sends it one byte every
// 20 ms, until `stop` is set, the peer goes away or 10 s have passed.
inline void trickleHandshakeRecord(int fd, const std::atomic<bool>& stop) {
  const uint8_t header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
  ::send(fd, header, sizeof(header), MSG_NOSIGNAL);
  for (int i = 0; i < 500 && !stop; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t byte = 0;
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace tls_test

}  // namespace qar
