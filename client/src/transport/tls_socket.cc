#include "transport/tls_socket.h"

#include <algorithm>
#include <array>

#include "qar_common/core/duration.h"
#include "transport/transport_exceptions.h"

namespace qar {

namespace {

constexpr size_t kRngReseedInterval = 1024;
constexpr size_t kMaxSessions = 1000;
constexpr std::chrono::seconds kSessionLifetime{7200};
constexpr size_t kReceiveBufferSize = 4096;

std::string timeoutText(std::chrono::microseconds duration) {
  return durationToString(duration, DurationFormat::kLong);
}

}  // namespace

EncryptedSocket::EncryptedSocket(Socket& socket, const std::string& caPath, bool caPathIsDirectory,
                                 std::chrono::microseconds timeout,
                                 std::chrono::microseconds handshakeTimeout)
    : socket_(socket), timeout_(timeout), handshakeTimeout_(handshakeTimeout) {
  handshakeDeadline_.emplace(handshakeTimeout_);
  try {
    rng_ = std::make_unique<Botan::AutoSeeded_RNG>(kRngReseedInterval);
    policy_ = std::make_unique<Botan::TLS::Policy>();
    sessionManager_ =
        std::make_unique<Botan::TLS::Session_Manager_In_Memory>(*rng_, kMaxSessions, kSessionLifetime);
    credentialsManager_ = std::make_unique<QarCredentialsManager>(caPath, caPathIsDirectory);
    // No server information: no name is sent to the server and none is verified.
    client_ = std::make_unique<Botan::TLS::Client>(
        *this, *sessionManager_, *credentialsManager_, *policy_, *rng_,
        Botan::TLS::Server_Information(),
        Botan::TLS::Protocol_Version(Botan::TLS::Protocol_Version::TLS_V12),
        std::vector<std::string>{});
  } catch (...) {
    rethrowAsTlsException("Constructing TLS client failed");
  }
  closeAtDestruction_ = true;

  try {
    while (!client_->is_closed() && !client_->is_active()) {
      socketRead();
    }
  } catch (...) {
    // The library reports a refused chain as an exception of its own; the refusal itself says why.
    if (verdict_) {
      std::rethrow_exception(verdict_);
    }
    rethrowAsTlsException("TLS handshake failed");
  }
  handshakeDeadline_.reset();
}

EncryptedSocket::~EncryptedSocket() {
  if (closeAtDestruction_ && client_) {
    try {
      client_->close();
    } catch (...) {
      // The peer is gone or stalled; the connection is discarded anyway.
    }
  }
}

void EncryptedSocket::rethrowAsTlsException(const char* what) {
  try {
    throw;
  } catch (const Exception&) {
    // Time-outs and the wrapped socket's failures, raised by this socket's own callbacks.
    throw;
  } catch (...) {
    // Whatever the library throws, of whatever type: its text is all the caller needs.
    throw TlsException(what, std::current_exception());
  }
}

void EncryptedSocket::dontCloseSocketAtDestruction() { closeAtDestruction_ = false; }

std::chrono::microseconds EncryptedSocket::waitLimit() const {
  if (!handshakeDeadline_) {
    return timeout_;
  }
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      handshakeDeadline_->remainingTime());
  // A negative time-out would wait without limit; the handshake never does.
  return std::max(std::chrono::microseconds::zero(),
                  timeout_ < std::chrono::microseconds::zero() ? left : std::min(timeout_, left));
}

void EncryptedSocket::checkHandshakeDeadline() const {
  if (handshakeDeadline_ && handshakeDeadline_->expired()) {
    failWait(std::chrono::microseconds::zero());
  }
}

void EncryptedSocket::failWait(std::chrono::microseconds limit) const {
  // A wait cut short by the handshake's deadline reports the deadline, even if the clock shows a
  // hair of it left.
  if (handshakeDeadline_ && (limit < timeout_ || timeout_ < std::chrono::microseconds::zero())) {
    throw TimeoutException("timeout (" + timeoutText(handshakeTimeout_) +
                           ") while performing TLS handshake");
  }
}

void EncryptedSocket::socketRead() {
  std::array<uint8_t, kReceiveBufferSize> buffer{};
  checkHandshakeDeadline();
  std::chrono::microseconds limit = waitLimit();
  if (!socket_.waitForDataToRead(limit)) {
    failWait(limit);
    throw TimeoutException("timeout (" + timeoutText(timeout_) + ") while receiving encrypted payload");
  }
  uint32_t received = socket_.read(buffer.data(), buffer.size());
  if (received > 0) {
    client_->received_data(buffer.data(), received);
  }
}

void EncryptedSocket::tls_emit_data(const uint8_t data[], size_t size) {
  size_t written = 0;
  while (written < size) {
    checkHandshakeDeadline();
    std::chrono::microseconds limit = waitLimit();
    if (!socket_.waitToWriteData(limit)) {
      failWait(limit);
      throw TimeoutException("timeout (" + timeoutText(timeout_) + ") while sending encrypted payload");
    }
    written += socket_.write(data + written, static_cast<uint32_t>(size - written));
  }
}

void EncryptedSocket::tls_record_received(uint64_t /*sequenceNumber*/, const uint8_t data[],
                                          size_t size) {
  receivedPlainText_.insert(receivedPlainText_.end(), data, data + size);
}

void EncryptedSocket::tls_alert(Botan::TLS::Alert /*alert*/) {
  // Alerts act through the library's own state: a close notice or a fatal alert closes the channel.
}

bool EncryptedSocket::tls_session_established(const Botan::TLS::Session& /*session*/) {
  return true;
}

void EncryptedSocket::tls_verify_cert_chain(
    const std::vector<Botan::X509_Certificate>& chain,
    const std::vector<std::shared_ptr<const Botan::OCSP::Response>>& /*ocspResponses*/,
    const std::vector<Botan::Certificate_Store*>& /*trustedRoots*/, Botan::Usage_Type /*usage*/,
    const std::string& hostname, const Botan::TLS::Policy& /*policy*/) {
  try {
    // The credentials manager already turns whatever the library throws on a chain into a
    // TlsException; the verdict is only kept here to survive the library's own wrapping.
    credentialsManager_->verify_certificate_chain("tls-client", hostname, chain);
  } catch (...) {
    verdict_ = std::current_exception();
    throw;
  }
}

uint32_t EncryptedSocket::read(uint8_t* buffer, uint32_t size) {
  while (receivedPlainText_.empty()) {
    if (client_->is_closed()) {
      break;
    }
    try {
      socketRead();
    } catch (...) {
      rethrowAsTlsException("TLS read failed");
    }
  }
  uint32_t count = static_cast<uint32_t>(std::min<size_t>(size, receivedPlainText_.size()));
  std::copy_n(receivedPlainText_.begin(), count, buffer);
  receivedPlainText_.erase(receivedPlainText_.begin(), receivedPlainText_.begin() + count);
  return count;
}

uint32_t EncryptedSocket::write(const uint8_t* data, uint32_t size) {
  try {
    client_->send(data, size);
  } catch (...) {
    rethrowAsTlsException("TLS write failed");
  }
  return size;
}

uint32_t EncryptedSocket::writev(const std::vector<OutgoingData>& buffers) {
  uint32_t total = 0;
  for (const OutgoingData& buffer : buffers) {
    total += write(buffer.data, buffer.size);
  }
  return total;
}

bool EncryptedSocket::waitForDataToRead(std::chrono::microseconds timeout) {
  if (!receivedPlainText_.empty()) {
    return true;
  }
  return socket_.waitForDataToRead(timeout);
}

bool EncryptedSocket::waitToWriteData(std::chrono::microseconds timeout) {
  return socket_.waitToWriteData(timeout);
}

}  // namespace qar
