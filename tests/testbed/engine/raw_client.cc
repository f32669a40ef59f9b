/*
 * Connects a blocking TCP socket to a port on the loopback address and exchanges whole packets
 * over it. Sends and packet reads go through stream(), while waiting polls the descriptor itself.
 * Failures while connecting throw StreamClosedError, but a stream that closes during a receive
 * gives an empty result, just as a timeout does.
 */
#include "testbed/engine/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testbed/engine/wire_cursor.h"

namespace qar::testbed {

namespace {

int connectTo(uint16_t port, const RawClientOptions& options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw StreamClosedError(std::string("socket: ") + std::strerror(errno));
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (options.receiveBufferBytes > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof(options.receiveBufferBytes)) != 0) {
    int error = errno;
    ::close(fd);
    throw StreamClosedError(std::string("SO_RCVBUF: ") + std::strerror(error));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    throw StreamClosedError("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                            std::strerror(error));
  }
  // Without this, a small send could be held back until the peer acknowledges the one before.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

RawClient::RawClient(uint16_t port, RawClientOptions options) : fd_(connectTo(port, options)), plain_(fd_) {}

RawClient::~RawClient() {
  stream_.reset();
  ::close(fd_);
}

void RawClient::send(const TestbedPacket& packet) { writePacket(stream(), packet); }

void RawClient::sendBytes(const std::vector<uint8_t>& bytes) {
  stream().writeAll(bytes.data(), bytes.size());
}

bool RawClient::readable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// The timeout covers only the wait for the first byte: once something is readable, readPacket
// blocks until the packet is whole or the stream ends. An oversized header's WireFormatError
// passes through to the caller.
std::optional<TestbedPacket> RawClient::receiveAny(std::chrono::milliseconds timeout) {
  // Streams set by tests must not buffer ahead, so the socket tells when a packet is there.
  if (!readable(timeout)) return std::nullopt;
  try {
    return readPacket(stream());
  } catch (const StreamClosedError&) {
    return std::nullopt;
  }
}

// Skips packets of type 0 under one shared deadline: if one arrives 2000 ms into a 5000 ms
// timeout, about 3000 ms remain for the next.
std::optional<TestbedPacket> RawClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates toward zero, so a timeout of 0 still polls once and can return a packet
    // already there.
    if (left.count() < 0) return std::nullopt;
    std::optional<TestbedPacket> packet = receiveAny(left);
    if (!packet || packet->type != 0) return packet;
  }
}

std::optional<TestbedPacket> RawClient::exchange(const TestbedPacket& packet,
                                                 std::chrono::milliseconds timeout) {
  send(packet);
  return receive(timeout);
}

// Reads and discards whatever still arrives, so replies that matter must be received first. A
// receive error such as a reset counts as closed too.
bool RawClient::waitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!readable(left)) return false;
    uint8_t byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
  return false;
}

}  // namespace qar::testbed
