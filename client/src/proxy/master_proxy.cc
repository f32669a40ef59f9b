// The proxy's server side: the listener, the accepting thread, the workers and shutdown.
#include "proxy/master_proxy.h"

#include <apr_portable.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "qar_common/core/exceptions.h"
#include "qar_common/core/instance_counter_registration.h"
#include "qar_common/core/logging.h"
#include "transport/packet_reader.h"
#include "transport/packet_writer.h"

namespace qar {

namespace {

// Without the sticky bit, a user who may write to the socket's folder may also rename the proxy's
// socket and bind one of his own under its name, and tools would then talk to him. The folder's
// owner may do so whatever its mode (he may change the mode too), so a folder of another user than
// root and the one the client runs as is named as well. The folder is the administrator's choice,
// so it is named rather than refused.
void warnOfAFolderOthersMayChange(const std::string& dir) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) return;  // the listener names what is wrong with it
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    QAR_LOG_WARNING << "Other users may write to the master proxy's Unix socket directory '" << dir
                    << "' (no sticky bit): one of them could put a socket of his own in place of the proxy's";
  }
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    QAR_LOG_WARNING << "The master proxy's Unix socket directory '" << dir << "' belongs to uid " << status.st_uid
                    << ", neither root nor the user the client runs as: that user could put a socket of his own "
                       "in place of the proxy's";
  }
}

int descriptorOf(AprSocket& connection) {
  apr_os_sock_t fd = -1;
  if (apr_os_sock_get(&fd, connection.aprSocket()) != APR_SUCCESS) {
    return -1;
  }
  return fd;
}

std::optional<uint32_t> kernelOwner(AprSocket& connection, bool unixSocket) {
  const int fd = descriptorOf(connection);
  if (fd < 0) {
    return std::nullopt;
  }
  return unixSocket ? unixSocketOwner(fd) : tcpSocketOwner(fd);
}

std::optional<ToolPeer> kernelPeer(AprSocket& connection, bool unixSocket, uint32_t owner) {
  if (!unixSocket) {
    // The owner was asked of the kernel already; the groups are those of the user database.
    return ToolPeer{owner, groupsOfUser(owner)};
  }
  const int fd = descriptorOf(connection);
  return fd < 0 ? std::nullopt : unixSocketPeer(fd);
}

constexpr const char* kOwnerNotFound = "the user behind a master proxy connection cannot be found";

// 64 bits that cannot be guessed from the process's other random numbers.
uint64_t systemRandom() {
  uint64_t value = 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&value);
  size_t filled = 0;
  while (filled < sizeof(value)) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof(value) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw SocketException("can't draw a random name for the master proxy's socket", APR_FROM_OS_ERROR(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return value;
}

// The instance counter of the class this file owns exists, at 0, from start-up on.
[[maybe_unused]] const bool gInstanceCountersAtStartup = registerInstanceCounters({
    "objects.MasterProxy::ProxyWorker",
});

}  // namespace

MasterProxyStatistics::MasterProxyStatistics()
    : acceptedConnections(UsageStats::getInstance().registerCounter("MasterProxy.accepted-connections")),
      requests(UsageStats::getInstance().registerCounter("MasterProxy.requests")) {}

MasterProxyStatistics& MasterProxy::statistics() {
  static MasterProxyStatistics instance;
  return instance;
}

// Registered at start-up, so that the counters show before the first proxy exists.
[[maybe_unused]] static MasterProxyStatistics& gMasterProxyStatistics = MasterProxy::statistics();

void MasterProxy::ProxyContext::cleanup() {
  for (const std::function<void()>& routine : routines_) {
    try {
      if (!routine) {
        throw std::bad_function_call();
      }
      routine();
    } catch (...) {
      QAR_LOG_WARNING << "Failed to execute master proxy cleanup routine: "
                      << exceptionMessage(std::current_exception());
    }
  }
}

std::string MasterProxy::generateSocketName(const std::string& dir) {
  return generateSocketName(dir, systemRandom());
}

std::string MasterProxy::generateSocketName(const std::string& dir, uint64_t randomValue) {
  char random[17];
  std::snprintf(random, sizeof(random), "%016" PRIx64, randomValue);
  std::string name = dir;
  if (!dir.empty() && dir.back() != '/') {
    name += '/';
  }
  return name + "qar-client-" + std::to_string(::getpid()) + "-" + random + ".sock";
}

MasterProxy::MasterProxy(MetadataService& metadataService, DataService& dataService, MasterClient& masterClient,
                         Options options)
    : masterClient_(masterClient),
      metadataService_(metadataService),
      dataService_(dataService),
      options_(std::move(options)),
      warnings_(LogRateLimiter::kDefaultInterval, *options_.clock),
      acceptingThread_(*options_.clock) {
  if (!options_.identifyOwner) {
    options_.identifyOwner = kernelOwner;
  }
  if (!options_.identifyPeer) {
    options_.identifyPeer = kernelPeer;
  }
  if (!options_.accept) {
    options_.accept = [](ListenSocket& listener, std::chrono::microseconds timeout) {
      return listener.accept(timeout);
    };
  }
  if (!options_.interruptAccept) {
    options_.interruptAccept = [](ListenSocket& listener) { listener.interruptAccept(); };
  }
  if (!options_.socketNameRandom) {
    options_.socketNameRandom = systemRandom;
  }
  if (options_.unixSocketDir) {
    warnOfAFolderOthersMayChange(*options_.unixSocketDir);
    listener_ = std::make_unique<ListenSocketUnix>(
        generateSocketName(*options_.unixSocketDir, options_.socketNameRandom()), options_.unixSocketMode);
  } else {
    listener_ = std::make_unique<ListenSocketTCP>(kListenHost, 0);
  }
  acceptingThread_.start("master proxy accept", [this] { return acceptOnce(); });
}

MasterProxy::~MasterProxy() {
  std::unique_lock<std::mutex> lock(mutex_);
  shutdown_ = true;
  try {
    options_.interruptAccept(*listener_);
  } catch (const Exception& e) {
    QAR_LOG_ERROR << "Exception interrupting MasterProxy's accept: " << e.what();
  }
  workerFinished_.wait(lock, [this] { return workers_.empty(); });
  lock.unlock();
  // Cuts short a pause after repeated failures.
  acceptingThread_.stop();
  lock.lock();
  destroyFinishedWorkers(lock);
  lock.unlock();
  listener_.reset();
}

bool MasterProxy::usesTCPSocket() const {
  return dynamic_cast<const ListenSocketTCP*>(listener_.get()) != nullptr;
}

uint32_t MasterProxy::listenAddress() const {
  const auto* tcp = dynamic_cast<const ListenSocketTCP*>(listener_.get());
  return tcp != nullptr ? tcp->boundAddress() : 0;
}

uint16_t MasterProxy::listenPort() const {
  const auto* tcp = dynamic_cast<const ListenSocketTCP*>(listener_.get());
  return tcp != nullptr ? tcp->boundPort() : 0;
}

std::string MasterProxy::unixSocketPath() const {
  const auto* local = dynamic_cast<const ListenSocketUnix*>(listener_.get());
  return local != nullptr ? local->path() : std::string();
}

void MasterProxy::destroyFinishedWorkers(std::unique_lock<std::mutex>& lock) {
  if (finishedWorkers_.empty()) {
    return;
  }
  std::list<ProxyWorker> finished;
  finished.swap(finishedWorkers_);
  const size_t count = finished.size();
  workersBeingDestroyed_ += count;
  // Joined unlocked: a finished worker's thread may still be on its way out of the lock.
  lock.unlock();
  finished.clear();
  lock.lock();
  workersBeingDestroyed_ -= count;
  workerFinished_.notify_all();
}

bool MasterProxy::waitForWorkers(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return workerFinished_.wait_for(lock, limit, [&] {
    return workers_.size() + finishedWorkers_.size() + workersBeingDestroyed_ == count;
  });
}

bool MasterProxy::waitForRequestWaits(uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return requestWaitStarted_.wait_for(lock, limit, [&] { return requestWaits_ >= count; });
}

size_t MasterProxy::untrustedConnectionLimit() const {
  const size_t reserved = std::max<size_t>(options_.maxConnections / 4, 1);
  return options_.maxConnections > reserved ? options_.maxConnections - reserved : 0;
}

bool MasterProxy::acceptOnce() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (shutdown_) return false;
  const bool lastFailed = previousAcceptFailed_;
  previousAcceptFailed_ = false;
  std::string failure;
  try {
    lock.unlock();
    std::unique_ptr<AprSocket> connection = options_.accept(*listener_, kAcceptTimeout);
    // Asked before the connection takes a place, so that a flood of connections whose owner is not
    // yet known cannot fill the places kept for root and the client's own user. A kernel query; the
    // user database, which may be slow, is asked on the worker.
    std::optional<uint32_t> owner;
    if (connection) {
      owner = options_.identifyOwner(*connection, usesUnixSocket());
    }
    lock.lock();
    destroyFinishedWorkers(lock);
    if (connection && !shutdown_) {
      std::string refusal;
      std::optional<uint32_t> countedUid;
      if (!owner) {
        refusal = std::string("Master proxy closes a tool connection: ") + kOwnerNotFound;
      } else if (workers_.size() >= options_.maxConnections) {
        refusal = "Master proxy refuses a connection: " + std::to_string(workers_.size()) +
                  " tool connections are open, the most it serves";
      } else if (*owner != 0 && *owner != options_.clientUid) {
        if (admitUntrustedLocked(*owner)) {
          countedUid = owner;
        } else {
          refusal = "Master proxy refuses a connection of uid " + std::to_string(*owner) +
                    ": its connections and those of other users reach their limit";
        }
      }
      if (!refusal.empty()) {
        // Closed unanswered, without a worker.
        lock.unlock();
        warnings_.warn(refusal);
        connection.reset();
        return true;
      }
      statistics().acceptedConnections.fetch_add(1);
      workers_.emplace_back(std::move(connection), this, countedUid);
      try {
        workers_.back().start(std::prev(workers_.end()));
      } catch (...) {
        // A worker without a thread never leaves the list: it would hold a place under the limit
        // and the destructor's wait for the list to empty forever.
        workers_.pop_back();
        if (countedUid) releaseUntrustedLocked(*countedUid);
        throw;
      }
      workerFinished_.notify_all();  // waitForWorkers counts the new one
    }
    // A connection accepted during shutdown is closed here, unanswered.
    return !shutdown_;
  } catch (const Exception& e) {
    failure = e.what();
  } catch (const std::system_error& e) {
    // A thread that cannot be started is as much a passing failure as a failed accept.
    failure = e.what();
  }
  if (lock.owns_lock()) {
    lock.unlock();
  }
  // Repeats as often as the pause allows while the failure lasts: out of descriptors, for one, while
  // another user holds connections open.
  const std::string line = "Master proxy encountered an error: " + failure;
  warnings_.write(LogSeverity::kError, line, line);
  previousAcceptFailed_ = true;
  // The first failure is retried at once; a failure that repeats is not allowed to spin.
  if (lastFailed) return acceptingThread_.pauseFor(kRepeatedErrorPause);
  return true;
}

MasterProxy::ProxyWorker::ProxyWorker(std::unique_ptr<AprSocket> connection, MasterProxy* proxy,
                                      std::optional<uint32_t> countedUid)
    : connection_(std::move(connection)), proxy_(proxy), countedUid_(countedUid) {}

void MasterProxy::ProxyWorker::start(std::list<ProxyWorker>::iterator self) {
  self_ = self;
  thread_ = std::thread([this] { run(); });
}

MasterProxy::ProxyWorker::~ProxyWorker() {
  if (thread_.joinable()) {
    thread_.join();
  }
  connection_.reset();
}

bool MasterProxy::admitUntrustedLocked(uint32_t uid) {
  size_t& ofUser = connectionsByUntrustedUid_[uid];
  const bool admitted =
      ofUser < options_.maxConnectionsPerUser && untrustedConnections_ < untrustedConnectionLimit();
  if (admitted) {
    ++ofUser;
    ++untrustedConnections_;
  } else if (ofUser == 0) {
    connectionsByUntrustedUid_.erase(uid);
  }
  return admitted;
}

void MasterProxy::releaseUntrustedLocked(uint32_t uid) {
  --untrustedConnections_;
  if (--connectionsByUntrustedUid_[uid] == 0) {
    connectionsByUntrustedUid_.erase(uid);
  }
}

ToolPeer MasterProxy::restrictionOf(AprSocket& connection, uint32_t owner) const {
  std::optional<ToolPeer> peer = options_.identifyPeer(connection, usesUnixSocket(), owner);
  // A peer that is now another user cannot act on the place counted for the first.
  if (!peer || peer->uid != owner) {
    throw Exception(kOwnerNotFound);
  }
  return std::move(*peer);
}

void MasterProxy::ProxyWorker::run() {
  try {
    ProxyContext context(countedUid_ ? std::optional<ToolPeer>(proxy_->restrictionOf(*connection_, *countedUid_))
                                     : std::nullopt);
    for (;;) {
      NetworkPacket request;
      try {
        const Timeout idle(proxy_->options_.requestTimeout, *proxy_->options_.clock);
        {
          std::lock_guard<std::mutex> lock(proxy_->mutex_);
          ++proxy_->requestWaits_;
        }
        proxy_->requestWaitStarted_.notify_all();
        request = receiveMessage(idle);
      } catch (...) {
        break;
      }
      NetworkPacket reply;
      try {
        reply = proxy_->handleRequest(std::move(request), context);
      } catch (...) {
        // Each names what was wrong with that packet, which a tool's author needs whole; rate-limited
        // per user, not per text, since another local user can send such packets as fast as he can
        // connect, and chooses numbers in their texts.
        const std::string who = countedUid_ ? "uid " + std::to_string(*countedUid_) : "an unknown user";
        proxy_->warnings_.warn("Failure when handling packet in proxy from " + who,
                               "Failure when handling packet in proxy: " + exceptionMessage(std::current_exception()));
        break;
      }
      try {
        PacketWriter writer(*connection_);
        writer.sendPacketNow(std::move(reply), proxy_->options_.requestTimeout);
      } catch (...) {
        break;
      }
    }
    context.cleanup();
  } catch (...) {
    proxy_->warnings_.warn("Master proxy closes a tool connection: " + exceptionMessage(std::current_exception()));
  }
  std::lock_guard<std::mutex> lock(proxy_->mutex_);
  if (countedUid_) {
    proxy_->releaseUntrustedLocked(*countedUid_);
  }
  // The accepting thread joins it; the destructor waits for the list to empty. The tool sees its
  // connection end only once the worker no longer counts against the limits.
  proxy_->finishedWorkers_.splice(proxy_->finishedWorkers_.end(), proxy_->workers_, self_);
  connection_.reset();
  proxy_->workerFinished_.notify_all();
}

NetworkPacket MasterProxy::ProxyWorker::receiveMessage(const Timeout& timeout) {
  PacketReader reader(*connection_, PacketReaderMode::kUntilPacketEnd);
  for (;;) {
    try {
      return reader.receivePacketNow(kReceiveSlice);
    } catch (const TimeoutException&) {
      {
        std::lock_guard<std::mutex> lock(proxy_->mutex_);
        if (proxy_->shutdown_) {
          throw Exception("MasterProxy is shutting down");
        }
      }
      if (timeout.expired()) {
        throw;
      }
    }
  }
}

}  // namespace qar
