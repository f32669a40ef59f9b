#pragma once

#include <apr_network_io.h>
#include <apr_poll.h>
#include <apr_pools.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/apr_socket.h"

namespace qar {

// A local listening endpoint: bind, listen, accept with a time-out, and interruption of a waiting accept.
//
// Owns its pool, the listening socket and a one-entry poll set. Every accepted AprSocket owns its
// descriptor and a pool of its own, independent of the listener's, so that it may be destroyed on any
// thread, also after the listener. accept() runs on one thread at a time; interruptAccept() may be
// called from any thread. Throws SocketException.
class ListenSocket {
 public:
  virtual ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // One accepted connection, or empty when the time-out passed, the wait was interrupted or the pending
  // connection disappeared. A negative time-out waits without limit.
  virtual std::unique_ptr<AprSocket> accept(std::chrono::microseconds timeout) const;

  // Makes a waiting accept, or else the next one, return empty at once.
  virtual void interruptAccept();

 protected:
  // What a listener of one family does around its bind: a step between bind and listen, and the
  // undoing of the bind when a later step fails (the destructor does not run then).
  struct BindHooks {
    std::function<void()> beforeListen;
    std::function<void()> undoBind;
  };

  ListenSocket(apr_int32_t family, const std::string& host, uint16_t port, const BindHooks& hooks = {});
  void release();

  apr_pool_t* pool_ = nullptr;
  apr_socket_t* socket_ = nullptr;
  apr_pollset_t* pollset_ = nullptr;

 private:
  std::unique_ptr<AprSocket> acceptSignalled(const apr_pollfd_t& descriptor) const;
};

// An IPv4 listener; port 0 lets the system choose a free port, which boundPort() then reports.
class ListenSocketTCP : public ListenSocket {
 public:
  ListenSocketTCP(const std::string& host, uint16_t port);

  uint32_t boundAddress() const { return boundAddress_; }
  uint16_t boundPort() const { return boundPort_; }

 private:
  uint32_t boundAddress_ = 0;
  uint16_t boundPort_ = 0;
};

// A Unix-domain listener on `path`, whose permission bits are set to `mode` before it listens, so
// that only the users the mode admits can connect. The path is removed when the listener goes. A
// path that exists already, or one too long for a Unix socket address, is refused as the bind's
// failure ("can't bind a listen socket to <path>").
class ListenSocketUnix : public ListenSocket {
 public:
  ListenSocketUnix(const std::string& path, uint16_t mode);
  ~ListenSocketUnix() override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qar
