#include "transport/listen_socket.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qar {

namespace {

constexpr apr_int32_t kBacklog = 128;

// APR cuts a path that does not fit a Unix socket address and binds the shorter one, which would
// leave a socket file under a name nobody asked for.
const std::string& fittingUnixPath(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw SocketException("can't bind a listen socket to " + path, APR_FROM_OS_ERROR(ENAMETOOLONG));
  }
  return path;
}

}  // namespace

ListenSocket::ListenSocket(apr_int32_t family, const std::string& host, uint16_t port, const BindHooks& hooks) {
  bool bound = false;
  try {
    aprCheckStatus(apr_pool_create_unmanaged(&pool_), "can't allocate memory for the listen socket");
    std::string addressText = port == 0 ? host : host + ":" + std::to_string(port);
    apr_sockaddr_t* address = nullptr;
    aprCheckStatus(apr_sockaddr_info_get(&address, host.c_str(), family, port, 0, pool_),
                   "can't get sock address info for address " + addressText);
    aprCheckStatus(apr_socket_create(&socket_, family, SOCK_STREAM, 0, pool_), "can't create a listen socket");
    // Non-blocking, so that a connection that vanished between the poll and the accept cannot block.
    aprCheckStatus(apr_socket_timeout_set(socket_, 0), "can't create a listen socket");
    aprCheckStatus(apr_socket_bind(socket_, address), "can't bind a listen socket to " + addressText);
    bound = true;
    aprCheckStatus(apr_pollset_create_ex(&pollset_, 1, pool_, APR_POLLSET_WAKEABLE, APR_POLLSET_POLL),
                   "can't create a pollset for the listening socket");
    apr_pollfd_t descriptor{};
    descriptor.p = pool_;
    descriptor.desc_type = APR_POLL_SOCKET;
    descriptor.reqevents = APR_POLLIN;
    descriptor.desc.s = socket_;
    aprCheckStatus(apr_pollset_add(pollset_, &descriptor), "can't add the listening socket socket to APR pollset");
    if (hooks.beforeListen) {
      hooks.beforeListen();
    }
    aprCheckStatus(apr_socket_listen(socket_, kBacklog), "can't listen on " + addressText);
  } catch (...) {
    release();
    if (bound && hooks.undoBind) {
      hooks.undoBind();
    }
    throw;
  }
}

ListenSocket::~ListenSocket() {
  release();
}

void ListenSocket::release() {
  if (pollset_ != nullptr) {
    apr_pollset_destroy(std::exchange(pollset_, nullptr));
  }
  if (socket_ != nullptr) {
    apr_socket_close(std::exchange(socket_, nullptr));
  }
  if (pool_ != nullptr) {
    apr_pool_destroy(std::exchange(pool_, nullptr));
  }
}

std::unique_ptr<AprSocket> ListenSocket::accept(std::chrono::microseconds timeout) const {
  try {
    apr_int32_t count = 0;
    const apr_pollfd_t* signalled = nullptr;
    apr_status_t status = apr_pollset_poll(pollset_, timeout.count(), &count, &signalled);
    if (APR_STATUS_IS_TIMEUP(status) || APR_STATUS_IS_EINTR(status)) {
      return nullptr;
    }
    aprCheckStatus(status, "failed to call poll() on pollset for listening socket");
    if (count != 1) {
      return nullptr;
    }
    return acceptSignalled(signalled[0]);
  } catch (const Exception& e) {
    throw SocketException("could not accept a connection", e);
  }
}

std::unique_ptr<AprSocket> ListenSocket::acceptSignalled(const apr_pollfd_t& descriptor) const {
  if (descriptor.rtnevents & APR_POLLIN) {
    // A pool of the connection's own, not a sub-pool of the listener's: the connection is destroyed
    // on whichever thread serves it, while this thread makes the pools of the next ones, and APR
    // pools that share a parent and its allocator may not be made and destroyed concurrently. Such
    // a race corrupts the allocator's free list, after which two sockets share memory and one's
    // cleanup closes the other's descriptor.
    apr_pool_t* connectionPool = nullptr;
    aprCheckStatus(apr_pool_create_unmanaged(&connectionPool), "can't allocate memory for an accepted connection");
    apr_socket_t* accepted = nullptr;
    try {
      apr_status_t status = apr_socket_accept(&accepted, socket_, connectionPool);
      if (APR_STATUS_IS_EAGAIN(status)) {
        apr_pool_destroy(connectionPool);
        return nullptr;
      }
      aprCheckStatus(status, "apr_socket_accept failed");
      aprCheckStatus(apr_socket_timeout_set(accepted, 0), "failed to make the socket non-blocking");
    } catch (...) {
      // The pool's cleanup closes the accepted socket: its one close.
      apr_pool_destroy(connectionPool);
      throw;
    }
    // From here on the socket owns the pool, also when its constructor fails.
    return std::make_unique<AprSocket>(accepted, connectionPool);
  }
  if (descriptor.rtnevents & (APR_POLLERR | APR_POLLHUP | APR_POLLNVAL)) {
    throw SocketException("error signaled on poll descriptor for listening socket");
  }
  return nullptr;
}

void ListenSocket::interruptAccept() {
  aprCheckStatus(apr_pollset_wakeup(pollset_), "failed to wake up pollset for listening socket");
}

ListenSocketTCP::ListenSocketTCP(const std::string& host, uint16_t port) : ListenSocket(APR_INET, host, port) {
  apr_sockaddr_t* address = nullptr;
  apr_status_t status = apr_socket_addr_get(&address, APR_LOCAL, socket_);
  if (status != APR_SUCCESS) {
    release();
    throw SocketException("can't get what listen TCPv4 socket is bound to", status);
  }
  boundAddress_ = ntohl(address->sa.sin.sin_addr.s_addr);
  boundPort_ = address->port;
}

// The mode is set between bind and listen, so that no connection can arrive while the socket still
// has the permissions the umask gave it.
ListenSocketUnix::ListenSocketUnix(const std::string& path, uint16_t mode)
    : ListenSocket(APR_UNIX, fittingUnixPath(path), 0,
                   BindHooks{[&] {
                               if (::chmod(path.c_str(), mode) != 0) {
                                 throw SocketException("can't set the mode of the listen socket " + path,
                                                       APR_FROM_OS_ERROR(errno));
                               }
                             },
                             [&] { ::unlink(path.c_str()); }}),
      path_(path) {}

ListenSocketUnix::~ListenSocketUnix() {
  ::unlink(path_.c_str());
}

}  // namespace qar
