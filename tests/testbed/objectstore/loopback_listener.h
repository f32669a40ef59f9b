// The accepting side shared by the test object store's HTTP servers.
#ifndef QAR_TESTS_TESTBED_OBJECTSTORE_LOOPBACK_LISTENER_H_
#define QAR_TESTS_TESTBED_OBJECTSTORE_LOOPBACK_LISTENER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qar::testbed {

// Listens on 127.0.0.1:`port` (0: any free port) and runs `serve(fd)` on a thread of its own for
// every accepted connection; `serve` owns and closes the descriptor. Owns the listening socket, a
// wake-up pipe, the accepting thread and the connection threads. Any thread may call waitReadable
// and stop; stop wakes every waitReadable, then joins all threads, so `serve` must return once its
// waits report the stop. The constructor throws HttpExchangeError (naming `name`) when it cannot
// listen.
class LoopbackListener {
 public:
  LoopbackListener(uint16_t port, const std::string& name, std::function<void(int)> serve);
  ~LoopbackListener();

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Waits until `fd` has bytes (or was hung up); false when the listener stops first.
  bool waitReadable(int fd) const;
  void stop();

 private:
  void acceptLoop();

  const std::function<void(int)> serve_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_OBJECTSTORE_LOOPBACK_LISTENER_H_
