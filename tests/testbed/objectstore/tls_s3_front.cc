#include "testbed/objectstore/tls_s3_front.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <chrono>

#include "testbed/objectstore/http_exchange.h"

namespace qar::testbed {

namespace {

// Every wait for a peer that is in the middle of a message.
constexpr std::chrono::milliseconds kWait{10000};

// Closes a descriptor this front opened or was handed, once.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The head of a message as it goes on the wire, with the blank line that ends it.
std::string headText(const HttpHead& head) {
  std::string text = head.startLine + "\r\n";
  for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

// Reads from the plain `fd` until `bytes` holds `size` bytes.
void readPlainUpTo(int fd, std::string& bytes, size_t size) {
  while (bytes.size() < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kWait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw HttpExchangeError("the S3 server sent no body within the time-out");
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), size - bytes.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HttpExchangeError("the S3 server closed before the end of the body");
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

TlsS3Front::TlsS3Front(uint16_t backendPort, const TestServerCredentials& credentials)
    : backendPort_(backendPort),
      endpoint_(credentials),
      listener_(0, "TLS S3 front", [this](int fd) { serve(fd); }) {}

TlsS3Front::~TlsS3Front() { stop(); }

std::string TlsS3Front::endpoint() const { return "https://localhost:" + std::to_string(listener_.port()); }

void TlsS3Front::stop() { listener_.stop(); }

void TlsS3Front::serve(int fd) {
  const OwnedDescriptor client(fd);
  ++connections_;
  if (cutHandshakes_.load()) return;
  try {
    const std::unique_ptr<TlsEndpointStream> tls = endpoint_.accept(fd, kWait);
    ++handshakes_;
    const OwnedDescriptor backend(connectLoopback(backendPort_));
    relay(*tls, fd, backend.get());
  } catch (const TlsEndpointError&) {
    // The client refused the certificate, or closed its connection.
  } catch (const HttpExchangeError&) {
    // The S3 server behind closed or went silent: so does this connection.
  } catch (const std::exception& e) {
    // A request it cannot relay (a malformed length) ends its connection, not the test.
    std::cerr << "TLS S3 front: " << e.what() << std::endl;
  }
}

void TlsS3Front::relay(TlsEndpointStream& tls, int clientFd, int backendFd) {
  // A request's bytes all arrive after the previous answer: the descriptor is readable exactly when
  // another request begins (the stream reads nothing ahead).
  while (listener_.waitReadable(clientFd)) {
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      uint8_t byte = 0;
      tls.readExact(&byte, 1);
      head.push_back(static_cast<char>(byte));
    }
    const HttpHead request = parseHead(head.substr(0, head.size() - 4));
    std::string body(static_cast<size_t>(std::max<int64_t>(0, request.contentLength())), '\0');
    if (!body.empty()) tls.readExact(reinterpret_cast<uint8_t*>(body.data()), body.size());
    // Counted before the answer goes back: a client that has its answer finds it counted.
    ++requests_;
    sendAll(backendFd, head + body);

    const HttpHead response = readHead(backendFd, kWait);
    if (response.contentLength() < 0) throw HttpExchangeError("an answer without Content-Length");
    std::string answer = response.rest;
    readPlainUpTo(backendFd, answer, static_cast<size_t>(response.contentLength()));
    const std::string text = headText(response) + answer;
    tls.writeAll(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

}  // namespace qar::testbed
