#include "testbed/engine/packet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace qar::testbed {

namespace {

constexpr uint32_t kLoopbackIp = 0x7F000001;
constexpr int kListenBacklog = 128;

// A socket on 127.0.0.1:port listening with `backlog`. Throws std::system_error.
int listenOn(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopbackIp);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(),
                            "cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Connects to 127.0.0.1:port without blocking and waits up to a second for the handshake.
int connectQueued(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopbackIp);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
      errno == EINPROGRESS) {
    // Without SYN cookies the kernel drops even this SYN; then every SYN is dropped, which is
    // what the mode is for, so a handshake that does not end is no failure.
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, 1000);
  }
  return fd;
}

}  // namespace

PacketServer::PacketServer(PacketProtocol& protocol, PacketServerOptions options)
    : protocol_(protocol), options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &realClock();
  trace_ = options_.trace;
  logPackets_ = options_.logPackets;
  log_.setDataBytes(options_.logDataBytes);
  log_.setMaxEntries(options_.logEntries);
}

PacketServer::~PacketServer() { stop(); }

void PacketServer::start() {
  if (running_) return;
  uint16_t wanted;
  ListenMode mode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = port_ != 0 ? port_.load() : options_.port;
    mode = listenMode_;
  }
  int fd = listenOn(wanted, kListenBacklog);
  port_ = boundPort(fd);
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  listenFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listenMode_ = ListenMode::kAccept;
    requestedMode_.reset();
  }
  if (mode != ListenMode::kAccept) {
    try {
      applyListenMode(mode);
    } catch (...) {
      closeListener();
      ::close(wakePipe_[0]);
      ::close(wakePipe_[1]);
      wakePipe_[0] = wakePipe_[1] = -1;
      throw;
    }
  }
  stopping_ = false;
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptedSinceStart_ = 0;
    // One thread waits for the first link from the start.
    uint64_t threadId = nextThreadId_++;
    threads_.emplace(threadId, std::thread(&PacketServer::linkThread, this, threadId));
  }
  acceptThread_ = std::thread(&PacketServer::acceptLoop, this);
  heartbeatThread_ = std::thread(&PacketServer::heartbeatLoop, this);
  delayedThread_ = std::thread(&PacketServer::delayedLoop, this);
}

void PacketServer::closeListener() {
  if (listenFd_ >= 0) ::close(listenFd_);
  if (queuedFd_ >= 0) ::close(queuedFd_);
  listenFd_ = queuedFd_ = -1;
}

void PacketServer::applyListenMode(ListenMode mode) {
  ListenMode current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = listenMode_;
  }
  if (mode == current) return;
  if (current == ListenMode::kAccept && running_) {
    // Connections whose handshake is done are the server's already: closing the listener would
    // reset them.
    pollfd waiting{listenFd_, POLLIN, 0};
    while (::poll(&waiting, 1, 0) == 1 && acceptOne()) {
    }
  }
  closeListener();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listenMode_ = ListenMode::kRefuse;
  }
  if (mode == ListenMode::kRefuse) return;
  if (mode == ListenMode::kAccept) {
    listenFd_ = listenOn(port_, kListenBacklog);
  } else {
    // Backlog 0 holds one connection that was not accepted yet; ours takes that place.
    listenFd_ = listenOn(port_, 0);
    queuedFd_ = connectQueued(port_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  listenMode_ = mode;
}

void PacketServer::setListenMode(ListenMode mode) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) {
    listenMode_ = mode;
    return;
  }
  requestedMode_ = mode;
  listenModeError_ = nullptr;
  wake();
  // The accepting thread owns the listening socket; it applies the mode and wakes us.
  changed_.wait(lock, [&] { return !requestedMode_ || stopping_; });
  if (listenModeError_) std::rethrow_exception(std::exchange(listenModeError_, nullptr));
}

ListenMode PacketServer::listenMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listenMode_;
}

void PacketServer::stop() {
  if (!running_) return;
  stopping_ = true;
  wake();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  acceptThread_.join();
  heartbeatThread_.join();
  delayedThread_.join();
  closeListener();

  std::vector<std::shared_ptr<Link>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, record] : links_) all.push_back(record.link);
    for (auto& link : pending_) all.push_back(link);
    delayed_.clear();
  }
  if (options_.answerBeforeStop) {
    for (auto& link : all) link->shutdownReading();
    std::unique_lock<std::mutex> lock(mutex_);
    // A link waiting for a thread has nothing in hand; the others end once their answers are out.
    realClock().waitFor(linksChanged_, lock, kAnswerBeforeStopLimit,
                        [&] { return links_.size() <= pending_.size(); });
  }
  for (auto& link : all) link->shutdown();
  // Link threads leave once their link ends and no link waits.
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workAvailable_.notify_all();
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended.swap(ended_);
    for (auto& link : pending_) {
      link->finish();
      recordFinishedLocked(LinkSnapshot{link->id(), link->peerPort(), false, link->silent(), 0});
      links_.erase(link->id());
    }
    pending_.clear();
    idleThreads_ = 0;
    linksChanged_.notify_all();
  }
  for (std::thread& thread : ended) thread.join();
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  wakePipe_[0] = wakePipe_[1] = -1;
  running_ = false;
}

void PacketServer::recordFinishedLocked(const LinkSnapshot& link) {
  finished_.push_back(link);
  while (finished_.size() > options_.finishedLinksKept) {
    protocol_.forget(finished_.front().id);
    finished_.pop_front();
  }
}

void PacketServer::wake() {
  char byte = 0;
  ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
  (void)ignored;
}

void PacketServer::setHeartbeatPeriod(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.heartbeatPeriod == period) return;
  options_.heartbeatPeriod = period;
  ++heartbeatChanges_;
  changed_.notify_all();
}

void PacketServer::setTrace(bool trace) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.trace = trace;
  trace_ = trace;
}

void PacketServer::setLogPackets(bool logPackets) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.logPackets = logPackets;
  logPackets_ = logPackets;
}

std::vector<LinkSnapshot> PacketServer::links() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linksLocked();
}

std::vector<LinkSnapshot> PacketServer::linksLocked() const {
  std::vector<LinkSnapshot> result(finished_.begin(), finished_.end());
  for (const auto& [id, record] : links_) {
    result.push_back(LinkSnapshot{id, record.link->peerPort(), true, record.link->silent(),
                                  record.link->packetsHandled(), record.link->receives()});
  }
  std::sort(result.begin(), result.end(),
            [](const LinkSnapshot& a, const LinkSnapshot& b) { return a.id < b.id; });
  return result;
}

size_t PacketServer::openLinkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_.size();
}

size_t PacketServer::linkThreadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

bool PacketServer::waitForLinkThreads(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return linksChanged_.wait_for(lock, timeout,
                                [&] { return threads_.size() <= n && ended_.empty() && !joining_; });
}

bool PacketServer::waitForAcceptedLinks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return linksChanged_.wait_for(lock, timeout, [&] { return acceptedSinceStart_ >= n; });
}

void PacketServer::changeState(const std::function<void()>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change();
  linksChanged_.notify_all();
}

void PacketServer::readState(const std::function<void()>& read) const {
  std::lock_guard<std::mutex> lock(mutex_);
  read();
}

bool PacketServer::waitForLinks(
    const std::function<bool(const std::vector<LinkSnapshot>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  ++linkWaiters_;
  struct Leave {
    std::atomic<size_t>& waiters;
    ~Leave() { --waiters; }
  } leave{linkWaiters_};
  return linksChanged_.wait_for(lock, timeout,
                                [&] { return predicate(linksLocked()); });
}

std::vector<std::string> PacketServer::protocolErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolErrors_;
}

void PacketServer::protocolError(const Link& link, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  protocolErrors_.push_back("connection " + std::to_string(link.id()) + ": " + text);
  if (options_.trace) {
    std::fprintf(stderr, "[%s %u] connection %llu: protocol error: %s\n", options_.name.c_str(),
                 static_cast<unsigned>(port_), static_cast<unsigned long long>(link.id()),
                 text.c_str());
  }
}

std::shared_ptr<Link> PacketServer::findLink(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second.link;
}

std::vector<std::shared_ptr<Link>> PacketServer::openLinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Link>> result;
  for (const auto& [id, record] : links_) result.push_back(record.link);
  return result;
}

size_t PacketServer::sendToAll(const TestbedPacket& packet) {
  size_t sent = 0;
  for (auto& link : openLinks()) sent += link->sendUnsolicited(packet) ? 1 : 0;
  return sent;
}

bool PacketServer::sendTo(uint64_t linkId, const TestbedPacket& packet) {
  std::shared_ptr<Link> link = findLink(linkId);
  return link && link->sendUnsolicited(packet);
}

void PacketServer::closeLink(uint64_t linkId) {
  std::shared_ptr<Link> link = findLink(linkId);
  if (link) link->shutdown();
}

void PacketServer::closeAllLinks() {
  for (auto& link : openLinks()) link->shutdown();
}

void PacketServer::acceptLoop() {
  while (!stopping_) {
    // poll() skips a negative descriptor: in the other modes nothing is accepted.
    pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (listenMode_ == ListenMode::kAccept) fds[1].fd = listenFd_;
    }
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      char bytes[64];
      while (::read(wakePipe_[0], bytes, sizeof(bytes)) > 0) {
      }
      if (stopping_) break;
      reapThreads();
      std::optional<ListenMode> requested;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested = requestedMode_;
      }
      if (requested) {
        std::exception_ptr error;
        try {
          applyListenMode(*requested);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requestedMode_.reset();
        listenModeError_ = error;
        changed_.notify_all();
      }
      continue;
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    acceptOne();
  }
}

bool PacketServer::acceptOne() {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::lock_guard<std::mutex> lock(mutex_);
  auto link = std::make_shared<Link>(nextLinkId_++, fd, ntohs(peer.sin_port), clock());
  link->setServerSilence(&silent_);
  if (!options_.batchPackets) link->setReadAhead(options_.readAheadBytes);
  links_[link->id()] = LinkRecord{link};
  ++acceptedSinceStart_;
  pending_.push_back(link);
  // A waiting thread takes the link at once; a spare one is started for the next link, since
  // a new thread may take milliseconds before it first runs.
  if (idleThreads_ <= pending_.size()) {
    uint64_t threadId = nextThreadId_++;
    threads_.emplace(threadId, std::thread(&PacketServer::linkThread, this, threadId));
  }
  workAvailable_.notify_one();
  linksChanged_.notify_all();
  return true;
}

void PacketServer::reapThreads() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended.swap(ended_);
    joining_ = !ended.empty();
  }
  for (std::thread& thread : ended) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  joining_ = false;
  linksChanged_.notify_all();
}

void PacketServer::linkThread(uint64_t threadId) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (stopping_ || !pending_.empty() || idleThreads_ < kSpareLinkThreads) {
    ++idleThreads_;
    workAvailable_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    --idleThreads_;
    if (pending_.empty()) return;  // stopping: stop() joins this thread
    std::shared_ptr<Link> link = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    serve(link);
    link.reset();
    lock.lock();
  }
  // Enough threads wait already: this one ends, and the accepting thread joins it.
  auto self = threads_.find(threadId);
  if (self == threads_.end()) return;  // stop() took the handles and joins this thread
  ended_.push_back(std::move(self->second));
  threads_.erase(self);
  wake();
}

void PacketServer::serve(const std::shared_ptr<Link>& link) {
  const bool batched = options_.batchPackets;
  const auto endsBatch = [this](uint32_t type) { return protocol_.endsBatch(type); };
  std::vector<TestbedPacket> batch;
  try {
    bool going = true;
    while (going) {
      batch.clear();
      if (batched) {
        link->receiveBatch(batch, endsBatch, protocol_.takesStreamsOver());
      } else {
        batch.push_back(link->receive());
      }
      for (TestbedPacket& packet : batch) {
        going = handle(link, packet);
        if (!going) break;
      }
      // The replies to the requests handled before one that ended the link still go out; they go
      // before what the batch's end sends (the notices of the changes the batch made, to this link
      // and to others), so that a caller's reply never waits behind writes to other links and no
      // other session hears of a change before the session that made it has its answer.
      link->flush();
      protocol_.batchHandled(*link);
      if (!batched && going) link->recycle(std::move(batch.front().data));
    }
  } catch (const StreamClosedError&) {
    // The peer left or the link was closed on purpose.
  } catch (const std::exception& e) {
    protocolError(*link, e.what());
  }
  protocol_.batchHandled(*link);
  link->finish();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(link->id());
  if (it != links_.end()) {
    recordFinishedLocked(LinkSnapshot{link->id(), link->peerPort(), false, link->silent(),
                                      link->packetsHandled(), link->receives()});
    links_.erase(it);
  }
  linksChanged_.notify_all();
}

bool PacketServer::handle(const std::shared_ptr<Link>& link, TestbedPacket& packet) {
  protocol_.arrived(*link, packet);
  const bool logPackets = logPackets_;
  if (trace_) {
    std::fprintf(stderr, "[%s %u] connection %llu: received type %u, %zu data bytes\n",
                 options_.name.c_str(), static_cast<unsigned>(port_),
                 static_cast<unsigned long long>(link->id()), packet.type, packet.data.size());
  }
  // A packet is logged and counted once its handling is done and before its replies go out,
  // so that a test that saw it, or its reply, also sees what it changed.
  bool ended = false;
  Outcome outcome;
  try {
    outcome = decide(*link, packet);
  } catch (const StreamClosedError&) {
    ended = true;
  } catch (const std::exception& e) {
    protocolError(*link, e.what());
    ended = true;
  }
  if (logPackets) log_.add(link->id(), packet);
  // Counted after it is logged, so that a waiter on the count also finds it in the log. A
  // waiter counts itself in under the lock before it first looks: either it sees this count
  // or this thread sees it and wakes it.
  link->countHandled();
  if (linkWaiters_.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    linksChanged_.notify_all();
  }
  if (ended) return false;
  if (outcome.answered) {
    // Work that talks with the client finds the replies before it already sent.
    if (protocol_.endsBatch(packet.type)) link->flush();
    try {
      protocol_.answered(*link, packet);
    } catch (const StreamClosedError&) {
      return false;
    } catch (const std::exception& e) {
      protocolError(*link, e.what());
      return false;
    }
  }
  deliver(link, std::move(outcome));
  return true;
}

PacketServer::Outcome PacketServer::decide(Link& link, const TestbedPacket& packet) {
  RequestView view{packet, {}, {}, {}, {}, {}, {}, {}};
  if (packet.isNewStyle() && packet.data.size() >= 4) view.packetVersion = packet.packetVersion();
  if (protocol_.carriesMessageId(packet)) view.messageId = packet.messageId();
  protocol_.describe(view);
  const ScriptAction action = script_.next(view);
  Outcome outcome;
  outcome.delay = action.delay;
  outcome.gate = action.gate;
  switch (action.kind) {
    case ScriptAction::Kind::kDrop:
      outcome.delay = {};
      outcome.gate = nullptr;
      return outcome;
    case ScriptAction::Kind::kGoSilent:
      link.goSilent();
      outcome.delay = {};
      outcome.gate = nullptr;
      return outcome;
    case ScriptAction::Kind::kClose:
      outcome.close = true;
      return outcome;
    case ScriptAction::Kind::kStatus:
      outcome.replies = protocol_.statusReply(packet, action.status);
      break;
    case ScriptAction::Kind::kError:
      outcome.replies.push_back(protocol_.errorReply(packet, action.status));
      break;
    default:
      outcome.replies = protocol_.answer(link, packet);
      outcome.answered = true;
      break;
  }
  if (!outcome.replies.empty()) {
    TestbedPacket& first = outcome.replies.front();
    switch (action.kind) {
      case ScriptAction::Kind::kWrongType:
        first.type = action.value != 0 ? action.value : first.type + 100;
        break;
      case ScriptAction::Kind::kWrongVersion:
        first.setPacketVersion(action.value);
        break;
      case ScriptAction::Kind::kWrongId:
        if (view.messageId) {
          first.setMessageId(action.value != 0 ? action.value : first.messageId().value_or(0) + 1);
        }
        break;
      default:
        break;
    }
  }
  return outcome;
}

void PacketServer::deliver(const std::shared_ptr<Link>& link, Outcome outcome) {
  if (outcome.gate != nullptr && link->hasOwnStream()) {
    protocolError(*link, "a reply held by a gate on a link with a stream of its own");
  } else if (outcome.gate != nullptr) {
    // Sent from the opening thread, as the delayed-reply thread sends late replies.
    outcome.gate->hold([link, replies = std::move(outcome.replies), close = outcome.close] {
      for (const TestbedPacket& reply : replies) link->send(reply);
      if (close) link->shutdown();
    });
    return;
  }
  if (outcome.delay.count() > 0) {
    if (!link->hasOwnStream()) {
      scheduleDelayed(link, outcome.delay, std::move(outcome.replies), outcome.close);
      return;
    }
    // A stream of the link's own (TLS) belongs to this thread alone, so a late reply there waits
    // here, behind the replies already made.
    link->flush();
    clock().sleepFor(outcome.delay);
  }
  for (const TestbedPacket& reply : outcome.replies) link->queue(reply);
  if (outcome.close) {
    link->flush();
    link->shutdown();
  }
}

void PacketServer::heartbeatLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::chrono::milliseconds period = options_.heartbeatPeriod;
    const uint64_t changes = heartbeatChanges_;
    std::optional<TestbedPacket> heartbeat = protocol_.heartbeat();
    if (period.count() <= 0 || !heartbeat) {
      changed_.wait(lock, [&] { return stopping_ || heartbeatChanges_ != changes; });
      continue;
    }
    // A period set anew counts from then on: heartbeats switched off send no last one, and
    // switched on again wait a whole period.
    if (clock().waitFor(changed_, lock, period,
                        [&] { return stopping_ || heartbeatChanges_ != changes; })) {
      continue;
    }
    std::vector<std::shared_ptr<Link>> targets;
    for (const auto& [id, record] : links_) targets.push_back(record.link);
    lock.unlock();
    // A link this server sent nothing on for a whole period gets a heartbeat, however often the
    // client speaks: the client drops links it hears nothing from.
    auto quietSince = clock().now() - period;
    for (auto& link : targets) link->sendUnsolicited(*heartbeat, quietSince);
    lock.lock();
  }
}

void PacketServer::delayedLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !delayed_.empty(); });
      continue;
    }
    auto due = delayed_.begin()->first;
    if (clock().now() < due) {
      const size_t queued = delayed_.size();
      clock().waitUntil(changed_, lock, due, [&] {
        return stopping_ || delayed_.size() != queued || delayed_.begin()->first != due;
      });
      continue;
    }
    DelayedItem item = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    lock.unlock();
    for (const TestbedPacket& packet : item.packets) item.link->send(packet);
    if (item.close) item.link->shutdown();
    lock.lock();
  }
}

void PacketServer::scheduleDelayed(std::shared_ptr<Link> link, std::chrono::milliseconds delay,
                                   std::vector<TestbedPacket> packets, bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayed_.emplace(clock().now() + delay, DelayedItem{std::move(link), std::move(packets), close});
  changed_.notify_all();
}

}  // namespace qar::testbed
