/*
 * Accepts loopback connections on one thread and runs the given function on a new thread for each.
 * A pipe ties shutdown together: stop writes one byte that is never read, so the pipe stays
 * readable and every current or later waitReadable returns false.
 */
#include "testbed/objectstore/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testbed/objectstore/http_exchange.h"

namespace qar::testbed {

LoopbackListener::LoopbackListener(uint16_t port, const std::string& name, std::function<void(int)> serve)
    : serve_(std::move(serve)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // Lets a fixed port be bound again while old connections to it still linger in TIME_WAIT.
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 128) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    const int error = errno;
    if (listenFd_ >= 0) ::close(listenFd_);
    throw HttpExchangeError(name + " cannot listen: " + std::strerror(error));
  }
  port_ = boundPort(listenFd_);
  // Started last, since the loop needs the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() {
  stop();
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void LoopbackListener::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop. A serving
  // thread must not call this, as it would join itself.
  if (stopping_.exchange(true)) return;
  const char byte = 0;
  (void)!::write(wakeFds_[1], &byte, 1);
  // The acceptor must end before its socket is closed and before the list is taken, or it could
  // add a thread that nobody joins.
  acceptor_.join();
  ::close(listenFd_);
  std::list<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

bool LoopbackListener::waitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The pipe is checked first, so stopping wins even when the socket has data.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void LoopbackListener::acceptLoop() {
  while (waitReadable(listenFd_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serve_(fd); });
  }
}

}  // namespace qar::testbed
