// Plays the server's side of the login's TLS handshake from the fuzzer's bytes: the client TLS
// socket sends its hello into a sink and reads the input as everything the server says, so that
// the record layer, the handshake messages and the check of the server's certificate chain
// (against a trusted store holding the test authority) all read untrusted bytes. A handshake that
// cannot complete ends in the stream running dry, which the scripted peer reports as a time-out at
// once; nothing waits.
//
// What must hold: every failure reaches the caller as a member of the project's exception family
// (TlsException, TimeoutException); any other exception escaping the socket would end the
// client, and ends the run here.
//
// Each run builds a TLS client, and the library's allocations grow under AddressSanitizer: the run
// script fuzzes this harness in fork mode, in bounded child runs.
//
// The seeds are server flights that reach the chain check: a hello choosing ECDHE-ECDSA with
// AES-128-GCM, the server's chain (with and without the intermediate and the authority), and the
// end of the server's hello, in one record or in one record per message.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/test_pki.h"
#include "qar_common/core/exceptions.h"
#include "transport/socket.h"
#include "transport/tls_socket.h"

using namespace qar;

namespace {

// The server: reads give the input in pieces, writes vanish, and once the input is used up a wait
// for data fails at once.
class ScriptedServer : public Socket {
 public:
  ScriptedServer(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t read(uint8_t* buffer, uint32_t size) override {
    const size_t count = std::min<size_t>(size, size_ - offset_);
    std::memcpy(buffer, data_ + offset_, count);
    offset_ += count;
    return static_cast<uint32_t>(count);
  }
  uint32_t write(const uint8_t* /*data*/, uint32_t size) override { return size; }
  uint32_t writev(const std::vector<OutgoingData>& buffers) override {
    uint32_t total = 0;
    for (const OutgoingData& buffer : buffers) {
      total += buffer.size;
    }
    return total;
  }
  bool waitForDataToRead(std::chrono::microseconds /*timeout*/) override { return offset_ < size_; }
  bool waitToWriteData(std::chrono::microseconds /*timeout*/) override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

void put(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

std::vector<uint8_t> handshakeMessage(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> message{type};
  put(message, static_cast<uint32_t>(body.size()), 3);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

std::vector<uint8_t> record(const std::vector<uint8_t>& fragment) {
  std::vector<uint8_t> out{22, 3, 3};
  put(out, static_cast<uint32_t>(fragment.size()), 2);
  out.insert(out.end(), fragment.begin(), fragment.end());
  return out;
}

std::vector<uint8_t> serverHello() {
  std::vector<uint8_t> body{3, 3};
  for (int i = 0; i < 32; ++i) {
    body.push_back(static_cast<uint8_t>(0xa0 + i));
  }
  body.push_back(0);                                                   // no session id
  body.insert(body.end(), {0xc0, 0x2b});                               // ECDHE-ECDSA with AES-128-GCM and SHA-256
  body.push_back(0);                                                   // no compression
  const std::vector<uint8_t> extensions{0xff, 0x01, 0x00, 0x01, 0x00,  // renegotiation info
                                        0x00, 0x17, 0x00, 0x00};       // extended master secret
  put(body, static_cast<uint32_t>(extensions.size()), 2);
  body.insert(body.end(), extensions.begin(), extensions.end());
  return handshakeMessage(2, body);
}

std::vector<uint8_t> certificate(const std::vector<std::vector<uint8_t>>& chain) {
  std::vector<uint8_t> list;
  for (const std::vector<uint8_t>& der : chain) {
    put(list, static_cast<uint32_t>(der.size()), 3);
    list.insert(list.end(), der.begin(), der.end());
  }
  std::vector<uint8_t> body;
  put(body, static_cast<uint32_t>(list.size()), 3);
  body.insert(body.end(), list.begin(), list.end());
  return handshakeMessage(11, body);
}

std::vector<uint8_t> serverFlight(const std::vector<std::vector<uint8_t>>& chain, bool oneRecord) {
  const std::vector<std::vector<uint8_t>> messages = {serverHello(), certificate(chain), handshakeMessage(14, {})};
  std::vector<uint8_t> flight;
  if (oneRecord) {
    std::vector<uint8_t> all;
    for (const auto& message : messages) {
      all.insert(all.end(), message.begin(), message.end());
    }
    return record(all);
  }
  for (const auto& message : messages) {
    const std::vector<uint8_t> one = record(message);
    flight.insert(flight.end(), one.begin(), one.end());
  }
  return flight;
}

std::string authorityFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const fuzz::TestPki& pki = fuzz::testPki();
  authorityFile = fuzz::temporaryPath("qar-tls-fuzz-authority");
  fuzz::writeFile(authorityFile, pki.authorityPem.data(), pki.authorityPem.size());

  fuzz::writeSeeds({
      serverFlight({pki.server, pki.intermediate}, false),
      serverFlight({pki.server, pki.intermediate}, true),
      serverFlight({pki.server, pki.intermediate, pki.authority}, false),
      serverFlight({pki.server}, false),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedServer server(data, size);
  try {
    EncryptedSocket tls(server, authorityFile, false, std::chrono::seconds(1), std::chrono::seconds(5));
    // Only a server that closed the channel during the handshake gets here: using the channel
    // may fail, but again only with an exception of the family.
    const uint8_t request[8] = {0, 0, 0x11, 0x32, 0, 0, 0, 0};
    tls.write(request, sizeof(request));
    uint8_t reply[64];
    tls.read(reply, sizeof(reply));
  } catch (const Exception&) {
    // Refused: the way every failure must come out.
  }
  return 0;
}
