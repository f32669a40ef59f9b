/*
 * Runs a master server on the loopback address whose answers a test can script. The accept thread
 * queues each link, a worker reads its packets in connectionLoop(), and handlePacket() asks the
 * script whether to answer normally, altered, late or not at all; two more threads send heartbeats
 * and postponed replies. mutex_ guards options, peers, lists and the session fields of links,
 * while each link's writeMutex guards its socket and TLS state; no path here holds both at once.
 * After stop(), start() may be called again and takes the same port.
 */
#include "testbed/test_master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "testbed/packet_stream.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kLoopbackIp = 0x7F000001;

// Spells 128 random bits as groups of 8, 4, 4, 4 and 12 hex digits: 32 digits, 4 dashes and the
// end mark fill the 37 bytes. One engine per thread needs no lock.
std::string randomUuid() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  uint64_t a = engine();
  uint64_t b = engine();
  char text[37];
  std::snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xFFFF),
                static_cast<unsigned long long>(a & 0xFFFF),
                static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

// Session-layer packets carry no message id; every other client packet does.
bool carriesMessageId(uint32_t type) {
  // A session-layer type newly handled in normalReplies() belongs in this list too, or a scripted
  // error or status would ask it for an id it does not have. Unknown types count as carrying one.
  switch (type) {
    case testbed_type::kHeartbeat:
    case testbed_type::kInfo:
    case testbed_type::kTopologyRequest:
    case testbed_type::kRegisterClient:
    case testbed_type::kStartTls:
    case testbed_type::kEndTls:
    case testbed_type::kRegisterToShadow:
    case testbed_type::kChunkSizeBits:
    case testbed_type::kListChunkservers:
    case testbed_type::kMarkNotMasterAck:
      return false;
    default:
      return true;
  }
}

// One-way client packets that are recorded and never answered.
bool isOneWay(uint32_t type) {
  switch (type) {
    case testbed_type::kHeartbeat:
    case testbed_type::kMarkNotMasterAck:
    case 4559:  // broadcastMetadataChange
    case 4606:  // acknowledgeRemoteMandatoryLocks
    case 499:   // open-inodes report
    case 4499:  // open-inodes report
      return true;
    default:
      return false;
  }
}

// An id of 0 stands for a request that carried none.
TestbedPacket errorPacket(uint32_t id, uint8_t status, const std::string& message) {
  WireWriter body;
  body.u32(id).u8(status).string(message);
  return TestbedPacket::make(testbed_type::kError, 1, body);
}

// The status-only form of the registration reply. With kOk and an empty text it also accepts a
// session reclaim.
TestbedPacket registerRefusal(uint8_t status, const std::string& message) {
  WireWriter body;
  body.u8(status).string(message);
  return TestbedPacket::make(testbed_type::kRegisterClientReply, 0, body);
}

}  // namespace

// One accepted link. The map, the worker and postponed items share it, so it outlives its socket,
// and it stays in connections_ after its end so that snapshots still list it. `closed` says, under
// writeMutex, that fd is no longer valid; `finished` tells the rest of the server that the worker
// is done with the link.
struct TestMaster::Connection {
  Connection(uint64_t connectionId, int descriptor, uint16_t port)
      : id(connectionId), fd(descriptor), peerPort(port), plain(descriptor) {}

  const uint64_t id;
  // Closed only at the end of connectionLoop(). Other threads just shut it down, so the number
  // cannot pass to a new link while the worker still reads from it.
  const int fd;
  const uint16_t peerPort;

  // Guards every use of fd except the reading thread's receive, `closed` and `tls`.
  std::mutex writeMutex;
  // Kept for the whole life of the link, since plain packets resume on the same descriptor after
  // TLS ends.
  PlainPacketStream plain;
  std::unique_ptr<PacketStream> tls;  // changed only by the reading thread, under writeMutex
  bool closed = false;
  // Under writeMutex: from the start of TLS being read until its end, no unsolicited packet may
  // pass (the handshake and the TLS records must not meet a plain packet).
  bool tlsStretch = false;
  // Under writeMutex. It starts at the accept time, so a new link is not due a heartbeat until it
  // has been quiet for a full period.
  std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::now();

  // Atomic, because send() and the snapshots read these without taking writeMutex.
  std::atomic<bool> silent{false};
  std::atomic<bool> finished{false};

  // Under the server's mutex_.
  bool sawInfo = false;
  // 0 until a registration succeeds on this link; the shadow session id works the same way.
  uint32_t sessionId = 0;
  uint32_t shadowSessionId = 0;
  size_t packetsReceived = 0;
};

// Something to do later on a link: the packets go out first, then the link is shut down if `close`
// is set.
struct TestMaster::DelayedItem {
  std::shared_ptr<Connection> connection;
  std::vector<TestbedPacket> packets;
  bool close = false;
};

// Servers given the same registry know each other's sessions, so one created at a master can be
// presented to a shadow; without one the server gets a registry of its own.
TestMaster::TestMaster(TestMasterOptions options, std::shared_ptr<SessionRegistry> sessions)
    : options_(std::move(options)),
      sessions_(sessions ? std::move(sessions) : std::make_shared<SessionRegistry>()) {
  if (options_.uuid.empty()) options_.uuid = randomUuid();
}

TestMaster::~TestMaster() { stop(); }

// Binds and listens before it starts a thread, so a client may connect as soon as this returns:
// the kernel holds the link until the accept thread runs. Throws std::system_error when a socket
// or pipe step fails.
void TestMaster::start() {
  if (running_) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopbackIp);
  // port_ keeps the port of an earlier run, so a restarted server comes back where its clients
  // look for it. On the first start options().port counts; with 0 the system picks a port and
  // getsockname() below tells which.
  uint16_t wanted = port_ != 0 ? port_.load() : options().port;
  address.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 128) != 0) {
    // Saved first, since close() may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(),
                            "cannot listen on 127.0.0.1:" + std::to_string(wanted));
  }
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // acceptLoop() polls without a timeout, so stop() needs this pipe to wake it.
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  listenFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptedSinceStart_ = 0;
  }
  // Must be false before the threads start, or their loops would end at once.
  stopping_ = false;
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One worker waits in advance, so the first link need not wait for a thread to start.
    workers_.emplace_back(&TestMaster::workerLoop, this);
  }
  acceptThread_ = std::thread(&TestMaster::acceptLoop, this);
  heartbeatThread_ = std::thread(&TestMaster::heartbeatLoop, this);
  delayedThread_ = std::thread(&TestMaster::delayedLoop, this);
}

// The order matters: once the accept thread is joined no new link or worker can appear, then
// shutting the sockets down wakes the workers blocked in a read, and only then can they be joined.
// Must not be called from one of the server's own threads, which would have to join itself.
void TestMaster::stop() {
  if (!running_) return;
  stopping_ = true;
  char byte = 0;
  // Nobody reads the byte, so the pipe stays readable and the wake-up holds even if the accept
  // thread is not yet in poll().
  ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
  (void)ignored;
  {
    // stopping_ was set without the lock. Taking mutex_ before notifying ensures that a thread
    // which has just tested it is already waiting and cannot miss the call.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  acceptThread_.join();
  heartbeatThread_.join();
  delayedThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  wakePipe_[0] = wakePipe_[1] = -1;

  std::vector<std::shared_ptr<Connection>> all;
  {
    // Only the pointers are copied here: shutdownConnection() takes writeMutex, which a sender may
    // hold for long, so it runs after mutex_ is released.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, connection] : connections_) all.push_back(connection);
    // Replies still postponed are dropped unsent.
    delayed_.clear();
  }
  for (auto& connection : all) shutdownConnection(*connection);
  // Workers leave once their connection ends and no connection waits.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out so that the joins happen without mutex_, which each worker needs in order to
    // leave.
    workers.swap(workers_);
    workAvailable_.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    idleWorkers_ = 0;
  }
  running_ = false;
}

std::string TestMaster::uuid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.uuid;
}

TopologyNode TestMaster::selfNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  TopologyNode node;
  node.uuid = options_.uuid;
  // An advertiser would show as a shadow here, but topology() leaves it out of the list.
  node.role =
      options_.role == TestMasterRole::kMaster ? TopologyNode::kMaster : TopologyNode::kShadow;
  node.version = options_.version;
  node.address1 = {kLoopbackIp, port_};
  return node;
}

TestMasterOptions TestMaster::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

// `change` runs with mutex_ held, so it must not call methods of this server that take the lock.
// The notification wakes a heartbeat thread that waits for a positive period.
void TestMaster::updateOptions(const std::function<void(TestMasterOptions&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(options_);
  changed_.notify_all();
}

void TestMaster::setRole(TestMasterRole role) {
  updateOptions([role](TestMasterOptions& o) { o.role = role; });
}

// Sends nothing: clients learn the epoch from their next topology request or from sendTopology().
void TestMaster::setEpoch(uint64_t epoch) {
  updateOptions([epoch](TestMasterOptions& o) { o.epoch = epoch; });
}

void TestMaster::setPeers(std::vector<TopologyNode> peers) {
  std::lock_guard<std::mutex> lock(mutex_);
  peers_ = std::move(peers);
}

// The server itself comes first, then the peers in the order given; an advertiser lists its peers
// only. selfNode() locks mutex_ itself, so it has to be called before the lock is taken here.
ClusterTopology TestMaster::topology() const {
  TopologyNode self = selfNode();
  std::lock_guard<std::mutex> lock(mutex_);
  ClusterTopology topology;
  topology.epoch = options_.epoch;
  if (options_.role != TestMasterRole::kAdvertiser) topology.nodes.push_back(self);
  topology.nodes.insert(topology.nodes.end(), peers_.begin(), peers_.end());
  return topology;
}

// Counts from the next Kerberos registration on; with null these are refused.
void TestMaster::setKerberosAcceptor(std::shared_ptr<KerberosAcceptor> acceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  kerberos_ = std::move(acceptor);
}

// Counts from the next start of TLS; with null such a request ends the link.
void TestMaster::setTlsAcceptor(std::shared_ptr<TlsAcceptor> acceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  tls_ = std::move(acceptor);
}

std::vector<ConnectionSnapshot> TestMaster::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connectionsLocked();
}

bool TestMaster::waitForConnections(
    const std::function<bool(const std::vector<ConnectionSnapshot>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under mutex_, on a fresh snapshot, first at once and then after each
  // change, so it must not call back into the server. On timeout its last answer is returned.
  return connectionsChanged_.wait_for(lock, timeout, [&] { return predicate(connectionsLocked()); });
}

std::vector<ConnectionSnapshot> TestMaster::connectionsLocked() const {
  std::vector<ConnectionSnapshot> result;
  for (const auto& [id, c] : connections_) {
    ConnectionSnapshot s;
    s.id = id;
    s.peerPort = c->peerPort;
    // A link that was just shut down still counts as open until its worker has closed the
    // descriptor.
    s.open = !c->finished;
    s.silent = c->silent;
    s.sawInfo = c->sawInfo;
    s.sessionId = c->sessionId;
    s.shadowSessionId = c->shadowSessionId;
    s.packetsReceived = c->packetsReceived;
    result.push_back(s);
  }
  return result;
}

size_t TestMaster::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [id, c] : connections_) n += c->finished ? 0 : 1;
  return n;
}

// Counts links accepted since the latest start(), those that have ended included.
bool TestMaster::waitForAcceptedConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return connectionsChanged_.wait_for(lock, timeout, [&] { return acceptedSinceStart_ >= n; });
}

std::vector<std::string> TestMaster::protocolErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolErrors_;
}

std::shared_ptr<TestMaster::Connection> TestMaster::findConnection(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TestMaster::Connection>> TestMaster::openConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Connection>> result;
  for (const auto& [id, c] : connections_) {
    if (!c->finished) result.push_back(c);
  }
  return result;
}

// Returns how many links took the packet. Silent links, closed ones and those inside a TLS stretch
// are passed over and not counted.
size_t TestMaster::sendToAll(const TestbedPacket& packet) {
  size_t sent = 0;
  for (auto& connection : openConnections()) sent += send(*connection, packet, true) ? 1 : 0;
  return sent;
}

bool TestMaster::sendTo(uint64_t connectionId, const TestbedPacket& packet) {
  std::shared_ptr<Connection> connection = findConnection(connectionId);
  return connection && send(*connection, packet, true);
}

size_t TestMaster::sendTopology() { return sendToAll(encodeTopology(topology())); }

size_t TestMaster::sendMarkNotMaster() {
  return sendToAll(TestbedPacket::make(testbed_type::kMarkNotMaster, 0, WireWriter()));
}

size_t TestMaster::sendChunkserverList() { return sendToAll(chunkserverList()); }

// Covers the whole server, replies included, and can be lifted again, unlike the scripted
// kGoSilent, which stays with its link.
void TestMaster::setSilent(bool silent) { silent_ = silent; }

// Returns before the link is gone: its worker sees the end of the stream and closes the
// descriptor.
void TestMaster::closeConnection(uint64_t connectionId) {
  std::shared_ptr<Connection> connection = findConnection(connectionId);
  if (connection) shutdownConnection(*connection);
}

void TestMaster::closeAllConnections() {
  for (auto& connection : openConnections()) shutdownConnection(*connection);
}

void TestMaster::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Small replies leave at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mutex_);
    auto connection = std::make_shared<Connection>(nextConnectionId_++, fd, ntohs(peer.sin_port));
    connections_[connection->id] = connection;
    ++acceptedSinceStart_;
    // With one idle worker and this link alone in the queue, 1 <= 1 starts a second worker, which
    // stands ready for the next link. With two idle and one queued, 2 <= 1 fails and none is
    // started.
    pending_.push_back(connection);
    // A waiting worker takes the link at once; a spare one is started for the next link, since
    // a new thread may take milliseconds before it first runs.
    if (idleWorkers_ <= pending_.size()) workers_.emplace_back(&TestMaster::workerLoop, this);
    workAvailable_.notify_one();
    connectionsChanged_.notify_all();
  }
}

// Serves one link from its first packet to its end, then waits for another, so threads are reused.
// mutex_ is held throughout except while a link is served.
void TestMaster::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idleWorkers_;
    // When the server stops with links still queued, workers take those as well, so that their
    // descriptors get closed; a worker leaves only at an empty queue.
    workAvailable_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    --idleWorkers_;
    if (pending_.empty()) return;  // stopping
    std::shared_ptr<Connection> connection = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    connectionLoop(connection);
    lock.lock();
  }
}

void TestMaster::heartbeatLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::chrono::milliseconds period = options_.heartbeatPeriod;
    // A period of zero or less turns heartbeats off until updateOptions() sets a positive one.
    if (period.count() <= 0) {
      changed_.wait(lock, [&] { return stopping_ || options_.heartbeatPeriod.count() > 0; });
      continue;
    }
    // The predicate tests only stopping_, so a changed period takes effect once the running one
    // has passed.
    if (changed_.wait_for(lock, period, [&] { return stopping_.load(); })) break;
    std::vector<std::shared_ptr<Connection>> targets;
    for (const auto& [id, c] : connections_) {
      if (!c->finished) targets.push_back(c);
    }
    lock.unlock();
    // A link this server sent nothing on for a whole period gets a heartbeat, however often the
    // client speaks: the client drops links it hears nothing from.
    auto quietSince = std::chrono::steady_clock::now() - period;
    TestbedPacket heartbeat(testbed_type::kHeartbeat, {});
    // With a period of 1000 ms, a link last written to 400 ms ago is passed over and one last
    // written to 1200 ms ago gets the heartbeat. One passed over waits for the next round, so a
    // gap can come close to two periods.
    for (auto& connection : targets) send(*connection, heartbeat, true, quietSince);
    lock.lock();
  }
}

void TestMaster::delayedLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !delayed_.empty(); });
      continue;
    }
    // Relies on the container being ordered by due time, so that the first item is the next one
    // due.
    auto due = delayed_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Also wakes when an item is added, which may be due sooner; the loop then looks at the
      // front again.
      changed_.wait_until(lock, due);
      continue;
    }
    // Taken out before the lock is released, since other threads may add items during the sends.
    DelayedItem item = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    lock.unlock();
    for (const TestbedPacket& packet : item.packets) send(*item.connection, packet, false);
    if (item.close) shutdownConnection(*item.connection);
    lock.lock();
  }
}

// The delay counts from this call. The shared pointer keeps the link's state alive until the item
// is due, even if the link ends before; send() then sees `closed` and does nothing.
void TestMaster::scheduleDelayed(std::shared_ptr<Connection> connection,
                                 std::chrono::milliseconds delay,
                                 std::vector<TestbedPacket> packets, bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayed_.emplace(std::chrono::steady_clock::now() + delay,
                   DelayedItem{std::move(connection), std::move(packets), close});
  changed_.notify_all();
}

// Reads until something throws. A closed stream is the normal end, other exceptions are recorded
// as protocol errors, and both lead to the one place that closes the descriptor.
void TestMaster::connectionLoop(std::shared_ptr<Connection> connection) {
  try {
    while (true) {
      // Chosen anew for each packet, because handling the last one may have started or ended TLS;
      // a reference kept across endTls() would dangle. No lock is needed to read `tls` here, since
      // only this thread changes it.
      PacketStream& stream = connection->tls ? *connection->tls : connection->plain;
      TestbedPacket packet = readPacket(stream);
      if (packet.type == testbed_type::kStartTls) {
        // Set before the packet is handled, so that no heartbeat slips in between the request and
        // the handshake.
        std::lock_guard<std::mutex> lock(connection->writeMutex);
        connection->tlsStretch = true;
      }
      bool trace;
      bool logPackets;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the script is asked, so a dropped packet shows in the snapshots too.
        ++connection->packetsReceived;
        connectionsChanged_.notify_all();
        trace = options_.trace;
        logPackets = options_.logPackets;
      }
      if (logPackets) log_.add(connection->id, packet);
      if (trace) {
        std::fprintf(stderr, "[%u] connection %llu: received type %u, %zu data bytes\n",
                     static_cast<unsigned>(port_), static_cast<unsigned long long>(connection->id),
                     packet.type, packet.data.size());
      }
      handlePacket(connection, packet);
    }
  } catch (const StreamClosedError&) {
    // The peer left or the link was closed on purpose.
  } catch (const std::exception& e) {
    protocolError(*connection, e.what());
  }
  {
    // Under writeMutex no sender can be between its test of `closed` and its write when the
    // descriptor goes; otherwise its bytes could reach a newer link that was given the same
    // number.
    std::lock_guard<std::mutex> lock(connection->writeMutex);
    connection->closed = true;
    connection->tls.reset();
    ::close(connection->fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set after the close, so whoever sees the link as not open knows that its descriptor is gone.
  connection->finished = true;
  connectionsChanged_.notify_all();
}

void TestMaster::handlePacket(const std::shared_ptr<Connection>& connection,
                              const TestbedPacket& packet) {
  std::optional<uint32_t> version;
  // A new-style packet too short to hold a version is looked up by type alone.
  if (packet.isNewStyle() && packet.data.size() >= 4) version = packet.packetVersion();
  ScriptAction action = script_.next(packet.type, version);
  std::vector<TestbedPacket> replies;
  switch (action.kind) {
    case ScriptAction::Kind::kDrop:
      return;
    case ScriptAction::Kind::kGoSilent:
      // The worker goes on reading: later packets are still counted, take script actions and
      // change sessions, but send() lets nothing out.
      connection->silent = true;
      return;
    case ScriptAction::Kind::kClose:
      if (action.delay.count() > 0) {
        scheduleDelayed(connection, action.delay, {}, true);
      } else {
        shutdownConnection(*connection);
      }
      return;
    case ScriptAction::Kind::kStatus:
      // This form and kError skip normalReplies(), so the request has no effect: a registration
      // refused by script creates no session. The wrong type, version and id forms run it in full
      // and then alter the answer.
      replies = statusForm(packet, action.status);
      break;
    case ScriptAction::Kind::kError:
      replies.push_back(
          errorPacket(carriesMessageId(packet.type) ? packet.messageId().value_or(0) : 0,
                      action.status, "scripted error"));
      break;
    default:
      replies = normalReplies(*connection, packet);
      break;
  }
  // Only the first reply is altered. A packet that gets no reply, such as a heartbeat, leaves
  // nothing to alter.
  if (!replies.empty()) {
    TestbedPacket& first = replies.front();
    switch (action.kind) {
      case ScriptAction::Kind::kWrongType:
        // With value 0 a reply of type 4401 goes out as 4501.
        first.type = action.value != 0 ? action.value : first.type + 100;
        break;
      case ScriptAction::Kind::kWrongVersion:
        first.setPacketVersion(action.value);
        break;
      case ScriptAction::Kind::kWrongId:
        if (carriesMessageId(packet.type)) {
          // With value 0 a reply to message 7 goes out with id 8. Session-layer replies have no id
          // and stay as they are.
          first.setMessageId(action.value != 0 ? action.value : first.messageId().value_or(0) + 1);
        }
        break;
      default:
        break;
    }
  }
  if (action.delay.count() > 0) {
    bool inTls;
    {
      std::lock_guard<std::mutex> lock(connection->writeMutex);
      inTls = connection->tls != nullptr;
    }
    // On a plain link the delayed thread sends the replies and this one returns to reading at
    // once.
    if (!inTls) {
      scheduleDelayed(connection, action.delay, std::move(replies), false);
      return;
    }
    // A TLS stream belongs to this thread alone, so a late reply inside TLS waits here.
    std::this_thread::sleep_for(action.delay);
  }
  // Marked as solicited, so they pass inside TLS, where a heartbeat would be held back.
  for (const TestbedPacket& reply : replies) send(*connection, reply, false);
}

// Sorts a packet three ways: one-way types get no reply, session-layer types are answered in the
// switch, and what remains needs a message id and goes to operations_. May change the link's
// session and TLS state on the way.
std::vector<TestbedPacket> TestMaster::normalReplies(Connection& connection,
                                                     const TestbedPacket& packet) {
  const uint32_t type = packet.type;
  if (isOneWay(type)) {
    // A heartbeat carries no data and the acknowledgement 4 bytes; the other types are compared
    // with their own size, so they pass at any length. A wrong length is recorded and the link
    // goes on.
    size_t expected = type == testbed_type::kHeartbeat          ? 0
                      : type == testbed_type::kMarkNotMasterAck ? 4
                                                                : packet.data.size();
    if (packet.data.size() != expected) {
      protocolError(connection, "packet type " + std::to_string(type) + " has " +
                                    std::to_string(packet.data.size()) + " data bytes, expected " +
                                    std::to_string(expected));
    }
    return {};
  }
  // Only the knobs this path reads: a full copy per request would dominate the reply time.
  struct {
    TestMasterRole role;
    TestbedVersion version;
    uint8_t chunkSizeBits;
  } o;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    o = {options_.role, options_.version, options_.chunkSizeBits};
  }
  // Only records a wrong length; the request is then answered all the same.
  auto expectLength = [&](size_t length) {
    if (packet.data.size() != length) {
      protocolError(connection, "packet type " + std::to_string(type) + " has " +
                                    std::to_string(packet.data.size()) + " data bytes, expected " +
                                    std::to_string(length));
    }
  };
  switch (type) {
    case testbed_type::kInfo: {
      expectLength(0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connection.sawInfo = true;
        connectionsChanged_.notify_all();
      }
      return {infoReply()};
    }
    case testbed_type::kTopologyRequest: {
      expectLength(8);
      if (o.version < kTestbedFirstHaVersion) {
        // The client gets no answer here, just an entry in protocolErrors().
        protocolError(connection, "topology request to a server older than 2.11.0");
        return {};
      }
      return {encodeTopology(topology())};
    }
    case testbed_type::kRegisterClient:
      return registerClient(connection, packet);
    case testbed_type::kRegisterToShadow:
      return registerToShadow(connection, packet);
    case testbed_type::kStartTls:
      expectLength(4);
      // No reply packet is sent: the handshake itself follows on the same socket.
      startTls(connection);
      return {};
    case testbed_type::kEndTls:
      expectLength(4);
      endTls(connection);
      return {};
    case testbed_type::kChunkSizeBits: {
      expectLength(4);
      WireWriter body;
      body.u8(o.chunkSizeBits);
      return {TestbedPacket::make(testbed_type::kChunkSizeBitsReply, 0, body)};
    }
    case testbed_type::kListChunkservers:
      expectLength(5);
      return {chunkserverList()};
    default:
      break;
  }
  std::optional<uint32_t> id = packet.messageId();
  // The exception leaves the read loop of connectionLoop(), so the link is closed.
  if (!id) throw WireFormatError("packet type " + std::to_string(type) + " without a message id");
  // Only types that the operation table knows as requests are refused here; others go on to
  // operations_ whatever the role.
  if (o.role != TestMasterRole::kMaster && OperationTable::isOperationRequest(type)) {
    return {errorPacket(*id, testbed_status::kNotMaster, "this server is not the master")};
  }
  uint32_t sessionId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId = connection.sessionId;
  }
  OperationRequest request{connection.id, sessionId, *id, packet};
  std::vector<TestbedPacket> replies;
  if (!operations_.answer(request, replies)) {
    // An unknown type is recorded but does not end the link.
    protocolError(connection, "unknown packet type " + std::to_string(type));
  }
  return replies;
}

// Forms 0, 5 and 8 log in by password, 4, 6 and 9 by Kerberos, and 3 reclaims a session; 2 closes
// and 7 refreshes one, both without a reply. Known forms are read to their end before the role is
// checked, so a malformed packet shows even at a server that would refuse it.
std::vector<TestbedPacket> TestMaster::registerClient(Connection& connection,
                                                      const TestbedPacket& packet) {
  // One copy serves the whole login, so a change made meanwhile cannot mix two sets of options in
  // one reply.
  TestMasterOptions o = options();
  const uint32_t form = packet.packetVersion();
  WireReader in = packet.fields();
  const std::string formName = "4400 form " + std::to_string(form);
  std::vector<TestbedPacket> replies;
  // Appends the I/O limits behind the acceptance when the login runs inside TLS; on a plain link
  // nothing is added.
  auto acceptedInTls = [&](std::vector<TestbedPacket>& out) {
    bool inTls;
    {
      std::lock_guard<std::mutex> lock(connection.writeMutex);
      inTls = connection.tls != nullptr;
    }
    if (!inTls) return;
    WireWriter body;
    body.u64(o.iolimitsFlags).u32(static_cast<uint32_t>(o.iolimitsGroups.size()));
    for (const std::string& group : o.iolimitsGroups) body.string(group);
    out.push_back(TestbedPacket::make(testbed_type::kIolimitsConfig, 1, body));
  };
  auto adopt = [&](uint32_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection.sessionId = sessionId;
    connectionsChanged_.notify_all();
  };
  switch (form) {
    case 0:
    case 5:
    case 8: {
      in.version();
      std::string user = in.string();
      std::string password = in.string();
      in.string();  // mount point
      in.string();  // subfolder
      // Form 0 ends after the subfolder, form 5 adds the flags and form 8 also the host name.
      // Reading a field the form lacks would put the reader out of step.
      uint64_t flags = form >= 5 ? in.u64() : 0;
      if (form == 8) in.string();  // local host name
      in.expectEnd(formName);
      if (o.role != TestMasterRole::kMaster) {
        return {registerRefusal(testbed_status::kNotMaster, "this server is not the master")};
      }
      // An empty option switches its check off, and a wrong user gets the same refusal as a wrong
      // password.
      if ((!o.user.empty() && user != o.user) || (!o.password.empty() && password != o.password)) {
        return {registerRefusal(testbed_status::kIncorrectPassword, "Incorrect password")};
      }
      // Created after every check has passed, so a refused login leaves no session behind.
      TestbedSession session = sessions_->create(user, flags, form, o.issueToken);
      adopt(session.id);
      WireWriter body;
      body.version(o.version).u32(session.id).u8(0);
      if (o.issueToken) body.string(session.token);
      // The version tells the client whether a token string follows: 2 with it, 1 without, so it
      // must agree with the body built above.
      replies.push_back(TestbedPacket::make(testbed_type::kRegisterClientReply,
                                            o.issueToken ? 2 : 1, body));
      acceptedInTls(replies);
      return replies;
    }
    case 4:
    case 6:
    case 9: {
      in.version();
      in.string();  // mount point
      in.string();  // subfolder
      uint64_t flags = form >= 6 ? in.u64() : 0;
      if (form == 9) in.string();  // local host name
      std::vector<uint8_t> token = in.byteVector();
      in.expectEnd(formName);
      if (o.role != TestMasterRole::kMaster) {
        return {registerRefusal(testbed_status::kNotMaster, "this server is not the master")};
      }
      std::shared_ptr<KerberosAcceptor> kerberos;
      {
        // The copy keeps the acceptor alive through accept(), even if a test replaces it
        // meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        kerberos = kerberos_;
      }
      if (!kerberos) {
        return {registerRefusal(testbed_status::kExternalAuthenticationError,
                                "Kerberos is not configured on this test master")};
      }
      std::vector<uint8_t> replyToken;
      // A token that is not accepted gives a refusal with the reason, and the link stays open.
      try {
        replyToken = kerberos->accept(token);
      } catch (const std::exception& e) {
        return {registerRefusal(testbed_status::kExternalAuthenticationError, e.what())};
      }
      // Registered without a user name and with a token whatever issueToken says, since the
      // version 3 reply always carries one.
      TestbedSession session = sessions_->create("", flags, form, true);
      adopt(session.id);
      WireWriter body;
      body.version(o.version).u32(session.id).u8(0).string(session.token).byteVector(replyToken);
      return {TestbedPacket::make(testbed_type::kRegisterClientReply, 3, body)};
    }
    case 3: {
      in.version();
      uint32_t sessionId = in.u32();
      in.string();  // user
      std::string token = in.string();
      in.expectEnd(formName);
      if (o.role != TestMasterRole::kMaster) {
        return {registerRefusal(testbed_status::kNotMaster, "this server is not the master")};
      }
      // Id and token must both fit; the user name in the packet is read but not compared.
      if (!sessions_->matches(sessionId, token)) {
        return {registerRefusal(testbed_status::kBadSessionId, "Bad session id")};
      }
      sessions_->countReclaim(sessionId);
      adopt(sessionId);
      // A reclaim is accepted with a bare kOk status, as the client already holds the id and the
      // token.
      replies.push_back(registerRefusal(testbed_status::kOk, ""));
      acceptedInTls(replies);
      return replies;
    }
    case 2: {
      uint32_t sessionId = in.u32();
      in.expectEnd(formName);
      // Marks the session in the registry only: the link stays open and keeps its session id.
      sessions_->markClosed(sessionId);
      return {};
    }
    case 7: {
      uint32_t sessionId = in.u32();
      uint64_t flags = in.u64();
      in.expectEnd(formName);
      sessions_->countRefresh(sessionId, flags);
      return {};
    }
    default:
      // Recorded and refused as well, so the client is not left waiting for an answer.
      protocolError(connection, "unknown " + formName);
      return {registerRefusal(testbed_status::kInvalidArgument, "unknown registration form")};
  }
}

std::vector<TestbedPacket> TestMaster::registerToShadow(Connection& connection,
                                                        const TestbedPacket& packet) {
  // Only version 0 is understood; any other ends the link through the exception.
  if (packet.packetVersion() != 0) {
    throw WireFormatError("4438 of version " + std::to_string(packet.packetVersion()));
  }
  WireReader in = packet.fields();
  in.version();
  uint32_t sessionId = in.u32();
  in.string();  // user
  std::string token = in.string();
  in.expectEnd("4438");
  uint8_t status = testbed_status::kOk;
  // The role is tested first, so a master answers kNotShadowMaster even to a good token. An empty
  // token is refused without asking the registry, so a session issued without one cannot be used
  // here.
  if (options().role != TestMasterRole::kShadow) {
    status = testbed_status::kNotShadowMaster;
  } else if (token.empty() || !sessions_->matches(sessionId, token)) {
    status = testbed_status::kBadSessionId;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept apart from sessionId, which operation requests carry and which stays 0 on a link
    // registered only to the shadow.
    connection.shadowSessionId = sessionId;
    connectionsChanged_.notify_all();
  }
  WireWriter body;
  body.u8(status);
  return {TestbedPacket::make(testbed_type::kRegisterToShadowReply, 0, body)};
}

// Picks the shape in which the client expects a status for this request: registrations have their
// own replies, and other requests with an id get the status reply for their type.
std::vector<TestbedPacket> TestMaster::statusForm(const TestbedPacket& request,
                                                  uint8_t status) const {
  switch (request.type) {
    case testbed_type::kRegisterClient:
      return {registerRefusal(status, "scripted refusal")};
    case testbed_type::kRegisterToShadow: {
      WireWriter body;
      body.u8(status);
      return {TestbedPacket::make(testbed_type::kRegisterToShadowReply, 0, body)};
    }
    default:
      break;
  }
  if (carriesMessageId(request.type)) {
    return {TestbedPacket::statusReply(request.type, request.messageId().value_or(0), status)};
  }
  // Session-layer requests without a status form of their own get the error packet.
  return {errorPacket(0, status, "scripted error")};
}

TestbedPacket TestMaster::infoReply() const {
  TestMasterOptions o = options();
  WireWriter body;
  body.version(o.version);
  // Fixed figures of 1 TiB, 512 GiB, 1 GiB and 0, whatever the test has done.
  body.u64(1ULL << 40).u64(1ULL << 39).u64(1ULL << 30).u64(0);  // space figures
  body.u32(0).u64(0);
  // The seven counters hold 0 to 6, all different, so a client that mixes two of them up shows it.
  for (uint32_t i = 0; i < 7; ++i) body.u32(i);
  return TestbedPacket::legacy(testbed_type::kInfoReply, body);
}

TestbedPacket TestMaster::chunkserverList() const {
  TestMasterOptions o = options();
  WireWriter body;
  body.u32(static_cast<uint32_t>(o.chunkservers.size()));
  for (const ChunkserverEntry& cs : o.chunkservers) {
    body.version(cs.version).u32(cs.ip).u16(cs.port);
    // Only version, address and label come from the options; the figures between are the same for
    // each server. The order of the calls is the wire layout.
    body.u64(1ULL << 30).u64(1ULL << 40).u32(0).u64(0).u64(0).u32(0).u32(0).string(cs.label);
  }
  return TestbedPacket::make(testbed_type::kListChunkserversReply, 0, body);
}

// Runs on the link's worker, which set tlsStretch before coming here. That flag holds unsolicited
// packets back, so the handshake can use the socket without holding writeMutex.
void TestMaster::startTls(Connection& connection) {
  std::shared_ptr<TlsAcceptor> acceptor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptor = tls_;
  }
  if (!acceptor) {
    protocolError(connection, "start of TLS asked for, but this test master has no TLS acceptor");
    // The client is about to speak TLS, which the plain stream cannot read, so the link has to
    // end.
    shutdownConnection(connection);
    return;
  }
  std::unique_ptr<PacketStream> stream;
  try {
    stream = acceptor->handshake(connection.fd);
  } catch (const std::exception& e) {
    protocolError(connection, std::string("TLS handshake failed: ") + e.what());
    shutdownConnection(connection);
    return;
  }
  // Senders on other threads choose their stream by `tls` under this lock.
  std::lock_guard<std::mutex> lock(connection.writeMutex);
  connection.tls = std::move(stream);
}

void TestMaster::endTls(Connection& connection) {
  bool wasInTls;
  {
    std::lock_guard<std::mutex> lock(connection.writeMutex);
    wasInTls = connection.tls != nullptr;
    // Dropped without a close notice: the next byte on the socket is plain again.
    connection.tls.reset();
    // Cleared together with `tls`, so heartbeats and broadcasts may pass again as plain packets.
    connection.tlsStretch = false;
  }
  // Reported after writeMutex is released, since protocolError() takes mutex_.
  if (!wasInTls) protocolError(connection, "end of TLS outside a TLS stretch");
}

// Returns true only if the packet was written; a silent, closed or busy link gives false without
// an error. Holding writeMutex over the whole write keeps packets from different threads from
// mixing.
bool TestMaster::send(Connection& connection, const TestbedPacket& packet, bool unsolicited,
                      std::optional<std::chrono::steady_clock::time_point> onlyIfQuietSince) {
  if (silent_ || connection.silent) return false;
  std::lock_guard<std::mutex> lock(connection.writeMutex);
  if (connection.closed) return false;
  // Inside the TLS stretch of a login only the login's own packets may pass.
  if (unsolicited && (connection.tls || connection.tlsStretch)) return false;
  // Tested under the lock, so a reply written since the heartbeat thread took its time makes the
  // heartbeat needless.
  if (onlyIfQuietSince && connection.lastSent > *onlyIfQuietSince) return false;
  PacketStream& stream = connection.tls ? *connection.tls : connection.plain;
  try {
    writePacket(stream, packet);
    connection.lastSent = std::chrono::steady_clock::now();
    return true;
  } catch (const StreamClosedError&) {
    ::shutdown(connection.fd, SHUT_RDWR);
    return false;
  }
}

// Wakes the worker blocked in a read and leaves the close to it. The test of `closed` keeps this
// from hitting a newer link with the same descriptor number, and calling it twice does no harm.
void TestMaster::shutdownConnection(Connection& connection) {
  std::lock_guard<std::mutex> lock(connection.writeMutex);
  if (!connection.closed) ::shutdown(connection.fd, SHUT_RDWR);
}

// Takes mutex_, so callers must not hold it. It only records the error; ending the link is up to
// the caller. The list is kept across restarts.
void TestMaster::protocolError(Connection& connection, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  protocolErrors_.push_back("connection " + std::to_string(connection.id) + ": " + text);
  if (options_.trace) {
    std::fprintf(stderr, "[%u] connection %llu: protocol error: %s\n", static_cast<unsigned>(port_),
                 static_cast<unsigned long long>(connection.id), text.c_str());
  }
}

}  // namespace qar::testbed
