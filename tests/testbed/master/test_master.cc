/*
 * Plays one server of the cluster: it answers registration and other session-layer packets itself
 * and passes operation requests to the operation table. The packet server calls in with arrived(),
 * answer(), answered() and batchHandled(), which together also order TLS handshakes and change
 * notices around the replies. mutex_ guards the options, peers and acceptors, while linkStates_,
 * which ties links to sessions, is read and changed under the packet server's own state lock.
 * Sessions live in a registry that servers can share, so they outlast links and a stopped server.
 */
#include "testbed/master/test_master.h"

#include <cstdio>
#include <random>

#include "testbed/engine/packet_stream.h"

namespace qar::testbed {

namespace {

constexpr uint32_t kLoopbackIp = 0x7F000001;

// Cuts two 64-bit draws into groups of 8, 4, 4, 4 and 12 hex digits; a first draw of
// 0x0123456789abcdef gives 01234567-89ab-cdef. With four hyphens that is 36 characters, and the
// buffer holds one more for the ending zero. Each thread has its own engine, so no lock is needed.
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
bool carriesMessageIdType(uint32_t type) {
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
    case lock_packet::kFileLocksHeld:
    case lock_packet::kRangeLocksHeld:
    case lock_packet::kMandatoryLocksAcknowledged:
      return false;
    // A new session-layer type must be listed above, or its first bytes are taken for a message
    // id.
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
    case lock_packet::kMandatoryLocksAcknowledged:
    case lock_packet::kFileLocksHeld:
    case lock_packet::kRangeLocksHeld:
    case 499:   // open-inodes report
    case 4499:  // open-inodes report
      return true;
    // A type that falls through here goes on to the part of answer() that replies or reports it as
    // unknown.
    default:
      return false;
  }
}

// The id lets the client match the error to its request; 0 stands for a request that carries none.
TestbedPacket errorPacket(uint32_t id, uint8_t status, const std::string& message) {
  WireWriter body;
  body.u32(id).u8(status).string(message);
  return TestbedPacket::make(testbed_type::kError, 1, body);
}

// Also used with kOk and an empty message, as the reply to a successful reclaim.
TestbedPacket registerRefusal(uint8_t status, const std::string& message) {
  WireWriter body;
  body.u8(status).string(message);
  return TestbedPacket::make(testbed_type::kRegisterClientReply, 0, body);
}

// Read once, at construction. Of these, updateOptions() later passes on only the heartbeat period,
// trace and packet logging; changing the others in the options has no effect on the running
// engine.
PacketServerOptions engineOptions(const TestMasterOptions& o) {
  PacketServerOptions engine;
  engine.name = "master";
  engine.port = o.port;
  engine.heartbeatPeriod = o.heartbeatPeriod;
  engine.trace = o.trace;
  engine.logPackets = o.logPackets;
  // A client pipelines requests of many callers on one link; each request handled with a
  // receive and a write of its own made this server, not the client, the limit.
  engine.batchPackets = true;
  engine.answerBeforeStop = o.answerBeforeStop;
  engine.clock = o.clock;
  return engine;
}

}  // namespace

// Without a registry the server makes its own and shares sessions with no one. The clock in the
// options must not be null, as it is dereferenced here. Lock notices go out through the notifier,
// so they take the same way to a session's links as change notices.
TestMaster::TestMaster(TestMasterOptions options, std::shared_ptr<SessionRegistry> sessions)
    : options_(std::move(options)),
      sessions_(sessions ? std::move(sessions) : std::make_shared<SessionRegistry>()),
      server_(*this, engineOptions(options_)),
      notifier_([this](uint32_t sessionId, const TestbedPacket& packet) { return sendToSession(sessionId, packet); },
                *options_.clock),
      lockNotices_([this](uint32_t sessionId, TestbedPacket packet) { notifier_.pushRaw(sessionId, std::move(packet)); }) {
  // Drawn once here and not in start(), so a server that is stopped and started again keeps its
  // identity.
  if (options_.uuid.empty()) options_.uuid = randomUuid();
}

// The way a client's own goodbye ends a session. Its locks are given up too, so other sessions
// need not wait for them.
void TestMaster::endSession(uint32_t sessionId) {
  sessions_->markClosed(sessionId);
  lockNotices_.sessionEnded(sessionId);
}

void TestMaster::forgetSessions() {
  // Closed first: a client whose link closed while its session still stood could reclaim it at
  // once. Its locks go only after the links: a lock asked for in between would otherwise be granted
  // to a session that is gone and stay held for good.
  std::vector<uint32_t> ended;
  // Covers all open sessions in the registry, including those made through other servers that
  // share it, while the links closed below are only this server's.
  for (const TestbedSession& session : sessions_->all()) {
    // A session that was already closed is left out, so its end is not handled twice.
    if (session.closed) continue;
    sessions_->markClosed(session.id);
    ended.push_back(session.id);
  }
  closeAllConnections();
  for (uint32_t id : ended) lockNotices_.sessionEnded(id);
}

// The engine calls back into this object, so it is stopped while the members those calls use still
// exist.
TestMaster::~TestMaster() { server_.stop(); }

std::string TestMaster::uuid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.uuid;
}

TopologyNode TestMaster::selfNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  TopologyNode node;
  node.uuid = options_.uuid;
  // An advertiser would come out as a shadow here, but topology() leaves it out of its own list.
  node.role =
      options_.role == TestMasterRole::kMaster ? TopologyNode::kMaster : TopologyNode::kShadow;
  node.version = options_.version;
  // The port the server really listens on; the options may hold 0 for any free port.
  node.address1 = {kLoopbackIp, server_.port()};
  return node;
}

// A copy, so the caller sees one consistent state and later changes do not reach it.
TestMasterOptions TestMaster::options() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

// `change` runs with mutex_ held, so it must not call methods of this class that take it, such as
// options() or uuid(). The engine's setters are called after the lock is released.
void TestMaster::updateOptions(const std::function<void(TestMasterOptions&)>& change) {
  TestMasterOptions o;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change(options_);
    o = options_;
  }
  server_.setHeartbeatPeriod(o.heartbeatPeriod);
  server_.setTrace(o.trace);
  server_.setLogPackets(o.logPackets);
}

// Takes effect from the next request on and sends nothing: links and sessions stay, and the caller
// decides whether a topology or a notice follows.
void TestMaster::setRole(TestMasterRole role) {
  updateOptions([role](TestMasterOptions& o) { o.role = role; });
}

void TestMaster::setEpoch(uint64_t epoch) {
  updateOptions([epoch](TestMasterOptions& o) { o.epoch = epoch; });
}

// The order is kept and becomes the order of the topology, so the caller puts the master first.
void TestMaster::setPeers(std::vector<TopologyNode> peers) {
  std::lock_guard<std::mutex> lock(mutex_);
  peers_ = std::move(peers);
}

ClusterTopology TestMaster::topology() const {
  // Taken before the lock, because selfNode() locks the same mutex.
  TopologyNode self = selfNode();
  std::lock_guard<std::mutex> lock(mutex_);
  ClusterTopology topology;
  topology.epoch = options_.epoch;
  if (options_.role != TestMasterRole::kAdvertiser) topology.nodes.push_back(self);
  topology.nodes.insert(topology.nodes.end(), peers_.begin(), peers_.end());
  return topology;
}

// A registration under way keeps the acceptor it started with; null makes later Kerberos
// registrations be refused.
void TestMaster::setKerberosAcceptor(std::shared_ptr<KerberosAcceptor> acceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  kerberos_ = std::move(acceptor);
}

// Null means that a start of TLS ends the link. Links already in TLS keep their stream.
void TestMaster::setTlsAcceptor(std::shared_ptr<TlsAcceptor> acceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  tls_ = std::move(acceptor);
}

// Called under the server's state lock.
std::vector<ConnectionSnapshot> TestMaster::merge(const std::vector<LinkSnapshot>& links) const {
  std::vector<ConnectionSnapshot> result;
  result.reserve(links.size());
  for (const LinkSnapshot& link : links) {
    ConnectionSnapshot s;
    s.id = link.id;
    s.peerPort = link.peerPort;
    s.open = link.open;
    s.silent = link.silent;
    s.packetsReceived = link.packetsReceived;
    s.receives = link.receives;
    auto it = linkStates_.find(link.id);
    // A link gets an entry only with its first change, so a missing one is normal and leaves the
    // fields at their defaults.
    if (it != linkStates_.end()) {
      s.sawInfo = it->second.sawInfo;
      s.startedTls = it->second.startedTls;
      s.sessionId = it->second.sessionId;
      s.shadowSessionId = it->second.shadowSessionId;
    }
    result.push_back(s);
  }
  return result;
}

std::vector<ConnectionSnapshot> TestMaster::connections() const {
  // The links are read before the state lock is taken for merge(), so the two parts may be a
  // moment apart. waitForConnections() does both in one step.
  const std::vector<LinkSnapshot> links = server_.links();
  std::vector<ConnectionSnapshot> result;
  server_.readState([&] { result = merge(links); });
  return result;
}

bool TestMaster::waitForConnections(
    const std::function<bool(const std::vector<ConnectionSnapshot>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  // The predicate runs under the engine's state lock, so it should judge only the snapshots it is
  // given.
  return server_.waitForLinks(
      [&](const std::vector<LinkSnapshot>& links) { return predicate(merge(links)); }, timeout);
}

void TestMaster::changeLink(uint64_t linkId, const std::function<void(LinkState&)>& change) {
  // Makes the link's entry if it has none yet, so callers need not create it.
  server_.changeState([&] { change(linkStates_[linkId]); });
}

// Forgets which session the link carried but does not end that session, so the client can reclaim
// it on a new link.
void TestMaster::forget(uint64_t linkId) { linkStates_.erase(linkId); }

// Gives 0 for a link without a session. A link that registered only as a shadow link for session 7
// gives 7.
uint32_t TestMaster::sessionOf(uint64_t linkId) const {
  uint32_t session = 0;
  server_.readState([&] {
    auto it = linkStates_.find(linkId);
    // A link registered to this server as a shadow carries its session's requests once the
    // server is promoted: the client sends them there without registering again.
    if (it != linkStates_.end()) {
      session = it->second.sessionId != 0 ? it->second.sessionId : it->second.shadowSessionId;
    }
  });
  return session;
}

size_t TestMaster::sendToSession(uint32_t sessionId, const TestbedPacket& packet) {
  // Once promoted, a server serves the sessions registered with it as a shadow as well: the client
  // keeps those links and sends its requests there without registering again, so that is where the
  // session hears what changed. A shadow itself pushes nothing to them.
  bool servesShadowLinks = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    servesShadowLinks = options_.role == TestMasterRole::kMaster;
  }
  // The ids are gathered under the state lock and the packets sent after it is released, so a slow
  // send does not hold up the other links.
  std::vector<uint64_t> targets;
  server_.readState([&] {
    for (const auto& [linkId, state] : linkStates_) {
      const uint32_t linkSession =
          state.sessionId != 0 ? state.sessionId : (servesShadowLinks ? state.shadowSessionId : 0);
      // kAllSessions reaches each link that has a session, but not links that never registered.
      if (linkSession != 0 && (sessionId == ChangeNotifier::kAllSessions || linkSession == sessionId)) {
        targets.push_back(linkId);
      }
    }
  });
  size_t sent = 0;
  for (uint64_t linkId : targets) {
    // A link that went away since the ids were gathered is not counted. The result counts links,
    // so a session with two of them can add 2.
    if (server_.sendTo(linkId, packet)) ++sent;
  }
  return sent;
}

// The topology is encoded once, so each link gets the same packet.
size_t TestMaster::sendTopology() { return sendToAll(encodeTopology(topology())); }

size_t TestMaster::sendMarkNotMaster() {
  return sendToAll(TestbedPacket::make(testbed_type::kMarkNotMaster, 0, WireWriter()));
}

size_t TestMaster::sendChunkserverList() { return sendToAll(chunkserverList()); }

void TestMaster::answered(Link& link, const TestbedPacket& request) {
  // Done here and not in answer(), since the handshake takes over the socket and must come after
  // the packet itself is dealt with.
  if (request.type == testbed_type::kStartTls) startTls(link);
}

void TestMaster::batchHandled(Link& link) {
  (void)link;
  // Sends what arrived() told the notifier to hold back, once the replies of the batch are
  // written.
  notifier_.sendDeferred();
}

void TestMaster::arrived(Link& link, const TestbedPacket& packet) {
  // What the request changes is notified from this thread once its reply is written.
  notifier_.deferOnThisThread();
  // From the start of TLS being read, no unsolicited packet may pass: the handshake and the TLS
  // records must not meet a plain packet.
  if (packet.type != testbed_type::kStartTls) return;
  link.beginProtectedStretch();
  // Shown at once: the handshake that follows holds the packet's handling, and with it the count.
  changeLink(link.id(), [](LinkState& state) { state.startedTls = true; });
}

bool TestMaster::endsBatch(uint32_t type) const {
  // The TLS handshake that follows reads the socket itself.
  return type == testbed_type::kStartTls;
}

bool TestMaster::takesStreamsOver() const {
  // Without an acceptor a start of TLS ends the link instead, and what follows it does not matter.
  std::lock_guard<std::mutex> lock(mutex_);
  return tls_ != nullptr;
}

// Without data, which is also the only length answer() accepts for a client's heartbeat.
std::optional<TestbedPacket> TestMaster::heartbeat() const {
  return TestbedPacket(testbed_type::kHeartbeat, {});
}

bool TestMaster::carriesMessageId(const TestbedPacket& request) const {
  return carriesMessageIdType(request.type);
}

void TestMaster::describe(RequestView& view) const {
  // Session-layer packets and requests too short for a message id keep the plain view.
  if (!view.messageId || !OperationTable::isOperationRequest(view.packet.type)) return;
  describeOperationRequest(view);
}

TestbedPacket TestMaster::errorReply(const TestbedPacket& request, uint8_t status) {
  // The type is asked first, so the leading bytes of a session-layer packet are not sent back as
  // an id. A request too short for one gets 0.
  return errorPacket(carriesMessageIdType(request.type) ? request.messageId().value_or(0) : 0, status,
                     "scripted error");
}

// Sorts a packet in three steps: one-way packets are taken in without a reply, session-layer
// packets are answered by the switch, and the rest need a message id and go to the operation
// table.
std::vector<TestbedPacket> TestMaster::answer(Link& link, const TestbedPacket& packet) {
  const uint32_t type = packet.type;
  if (isOneWay(type)) {
    // Only two types have a fixed length here. The others are compared with their own size and so
    // pass; their content is not judged at this point.
    size_t expected = type == testbed_type::kHeartbeat          ? 0
                      : type == testbed_type::kMarkNotMasterAck ? 4
                                                                : packet.data.size();
    if (packet.data.size() != expected) {
      server_.protocolError(link, "packet type " + std::to_string(type) + " has " +
                                      std::to_string(packet.data.size()) +
                                      " data bytes, expected " + std::to_string(expected));
    }
    // The packet does not name its session, so the link it came on decides whose locks it speaks
    // of.
    if (LockNotices::isClientLockPacket(type)) lockNotices_.received(sessionOf(link.id()), packet);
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
  // Reports a wrong length and returns, so the request is still handled and answered after it.
  auto expectLength = [&](size_t length) {
    if (packet.data.size() != length) {
      server_.protocolError(link, "packet type " + std::to_string(type) + " has " +
                                      std::to_string(packet.data.size()) +
                                      " data bytes, expected " + std::to_string(length));
    }
  };
  switch (type) {
    case testbed_type::kInfo:
      expectLength(0);
      changeLink(link.id(), [](LinkState& state) { state.sawInfo = true; });
      return {infoReply()};
    case testbed_type::kTopologyRequest:
      expectLength(8);
      // A server set to a version before high availability does not know this request, so it
      // reports it and stays silent.
      if (o.version < kTestbedFirstHaVersion) {
        server_.protocolError(link, "topology request to a server older than 2.11.0");
        return {};
      }
      return {encodeTopology(topology())};
    case testbed_type::kRegisterClient:
      return registerClient(link, packet);
    case testbed_type::kRegisterToShadow:
      return registerToShadow(link, packet);
    case testbed_type::kStartTls:
      expectLength(4);
      return {};  // the handshake follows in answered()
    case testbed_type::kEndTls:
      expectLength(4);
      endTls(link);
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
  // Past the switch each packet must start with a message id, as a reply could not be matched
  // without one.
  std::optional<uint32_t> id = packet.messageId();
  if (!id) throw WireFormatError("packet type " + std::to_string(type) + " without a message id");
  // Shadows and the advertiser refuse operations but keep the link open, so the client can go on
  // using it after a promotion.
  if (o.role != TestMasterRole::kMaster && OperationTable::isOperationRequest(type)) {
    return {errorPacket(*id, testbed_status::kNotMaster, "this server is not the master")};
  }
  // The session is 0 when the link has not registered; the handlers get it as it is.
  OperationRequest request{link.id(), sessionOf(link.id()), *id, packet, port()};
  std::vector<TestbedPacket> replies;
  // False means that no handler knows the type. That is reported, and the client gets whatever is
  // in `replies`, normally nothing.
  if (!operations_.answer(request, replies)) {
    server_.protocolError(link, "unknown packet type " + std::to_string(type));
  }
  return replies;
}

// The form selects the kind of registration: 0, 5 and 8 by password, 4, 6 and 9 by Kerberos, 3 to
// reclaim a session, 2 to end one and 7 to refresh its flags. Each form is read to its end before
// role or credentials are checked, so a malformed packet is an error and not a refusal.
std::vector<TestbedPacket> TestMaster::registerClient(Link& link,
                                                      const TestbedPacket& packet) {
  TestMasterOptions o = options();
  const uint32_t form = packet.packetVersion();
  WireReader in = packet.fields();
  const std::string formName = "4400 form " + std::to_string(form);
  std::vector<TestbedPacket> replies;
  // On a link in TLS an accepted registration is followed by the I/O limits; on a plain link
  // nothing is added. It must run after the reply is in the list, or the limits would arrive
  // first.
  auto acceptedInTls = [&](std::vector<TestbedPacket>& out) {
    if (!link.hasOwnStream()) return;
    WireWriter body;
    body.u64(o.iolimitsFlags).u32(static_cast<uint32_t>(o.iolimitsGroups.size()));
    for (const std::string& group : o.iolimitsGroups) body.string(group);
    out.push_back(TestbedPacket::make(testbed_type::kIolimitsConfig, 1, body));
  };
  // Ties the session to this link. It is called only after acceptance, so a refused registration
  // leaves the link's earlier session in place.
  auto adopt = [&](uint32_t sessionId) {
    changeLink(link.id(), [sessionId](LinkState& state) { state.sessionId = sessionId; });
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
      // Form 0 has no flags field and counts as flags 0; forms 5 and 8 carry it, and form 8 adds
      // the host name behind it.
      uint64_t flags = form >= 5 ? in.u64() : 0;
      if (form == 8) in.string();  // local host name
      in.expectEnd(formName);
      if (o.role != TestMasterRole::kMaster) {
        return {registerRefusal(testbed_status::kNotMaster, "this server is not the master")};
      }
      // An empty setting accepts anything: with only a password set, any user name with that
      // password gets in.
      if ((!o.user.empty() && user != o.user) || (!o.password.empty() && password != o.password)) {
        return {registerRefusal(testbed_status::kIncorrectPassword, "Incorrect password")};
      }
      TestbedSession session = sessions_->create(user, flags, form, o.issueToken);
      adopt(session.id);
      WireWriter body;
      body.version(o.version).u32(session.id).u8(0);
      if (o.issueToken) body.string(session.token);
      // The version tells the client whether a token follows the zero byte: 2 with a token, 1
      // without.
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
      // The later forms grow as in the password case: form 4 has no flags, 6 adds them and 9 adds
      // the host name before the token.
      uint64_t flags = form >= 6 ? in.u64() : 0;
      if (form == 9) in.string();  // local host name
      std::vector<uint8_t> token = in.byteVector();
      in.expectEnd(formName);
      if (o.role != TestMasterRole::kMaster) {
        return {registerRefusal(testbed_status::kNotMaster, "this server is not the master")};
      }
      // Copied under the lock and used outside it, so a slow check does not block other links, and
      // replacing the acceptor meanwhile does not destroy it.
      std::shared_ptr<KerberosAcceptor> kerberos;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        kerberos = kerberos_;
      }
      if (!kerberos) {
        return {registerRefusal(testbed_status::kExternalAuthenticationError,
                                "Kerberos is not configured on this test master")};
      }
      std::vector<uint8_t> replyToken;
      // A rejected token becomes a refusal with the reason, so the client gets an answer on a link
      // that stays usable.
      try {
        replyToken = kerberos->accept(token);
      } catch (const std::exception& e) {
        return {registerRefusal(testbed_status::kExternalAuthenticationError, e.what())};
      }
      // A session made this way always gets a token, whatever issueToken says, and has no user
      // name.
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
      // The id alone is not enough: the token handed out at login must match too. The session
      // keeps its id, and this link now carries it.
      if (!sessions_->matches(sessionId, token)) {
        return {registerRefusal(testbed_status::kBadSessionId, "Bad session id")};
      }
      sessions_->countReclaim(sessionId);
      adopt(sessionId);
      replies.push_back(registerRefusal(testbed_status::kOk, ""));
      acceptedInTls(replies);
      return replies;
    }
    case 2: {
      uint32_t sessionId = in.u32();
      in.expectEnd(formName);
      // Ends the session in the registry and its locks. The link is left open, and the client
      // expects no reply to this form or to form 7.
      endSession(sessionId);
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
      server_.protocolError(link, "unknown " + formName);
      // Besides the report the client gets a refusal, so it does not wait for a reply in vain.
      return {registerRefusal(testbed_status::kInvalidArgument, "unknown registration form")};
  }
}

std::vector<TestbedPacket> TestMaster::registerToShadow(Link& link,
                                                        const TestbedPacket& packet) {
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
  // Only a shadow accepts these. The master and the advertiser both answer kNotShadowMaster, so a
  // client whose topology is out of date learns that the role has changed.
  if (options().role != TestMasterRole::kShadow) {
    status = testbed_status::kNotShadowMaster;
  } else if (token.empty() || !sessions_->matches(sessionId, token)) {
    status = testbed_status::kBadSessionId;
  } else {
    // Kept apart from sessionId, because a shadow sends no change notices on such links;
    // sendToSession() uses this field only once the server is master.
    changeLink(link.id(), [sessionId](LinkState& state) { state.shadowSessionId = sessionId; });
  }
  WireWriter body;
  body.u8(status);
  return {TestbedPacket::make(testbed_type::kRegisterToShadowReply, 0, body)};
}

// Puts a status chosen by a test into the reply form that belongs to the request, so the client
// reads it as a real answer from the server.
std::vector<TestbedPacket> TestMaster::statusReply(const TestbedPacket& request, uint8_t status) {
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
  // Here the reply repeats the request's message id, with 0 in place of one that cannot be read.
  if (carriesMessageIdType(request.type)) {
    return {TestbedPacket::statusReply(request.type, request.messageId().value_or(0), status)};
  }
  // Session-layer requests without a status form of their own get the error packet.
  return {errorPacket(0, status, "scripted error")};
}

TestbedPacket TestMaster::infoReply() const {
  TestMasterOptions o = options();
  WireWriter body;
  body.version(o.version);
  // Fixed values of 1 TiB, 512 GiB, 1 GiB and 0, not tied to what the namespace holds.
  body.u64(1ULL << 40).u64(1ULL << 39).u64(1ULL << 30).u64(0);  // space figures
  body.u32(0).u64(0);
  // Seven counters with the values 0 to 6, each different, so a field read from the wrong place
  // shows.
  for (uint32_t i = 0; i < 7; ++i) body.u32(i);
  return TestbedPacket::legacy(testbed_type::kInfoReply, body);
}

TestbedPacket TestMaster::chunkserverList() const {
  TestMasterOptions o = options();
  WireWriter body;
  // The count comes first and must match the entries that follow, as the reader has nothing else
  // to find the end by.
  body.u32(static_cast<uint32_t>(o.chunkservers.size()));
  for (const ChunkserverEntry& cs : o.chunkservers) {
    body.version(cs.version).u32(cs.ip).u16(cs.port);
    // Each server reports the same fixed space figures; only version, address, port and label come
    // from the options.
    body.u64(1ULL << 30).u64(1ULL << 40).u32(0).u64(0).u64(0).u32(0).u32(0).string(cs.label);
  }
  return TestbedPacket::make(testbed_type::kListChunkserversReply, 0, body);
}

void TestMaster::startTls(Link& link) {
  std::shared_ptr<TlsAcceptor> acceptor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptor = tls_;
  }
  // The client has already begun to speak TLS at this point, so the link cannot go on as a plain
  // one and is shut down.
  if (!acceptor) {
    server_.protocolError(link, "start of TLS asked for, but this test master has no TLS acceptor");
    link.shutdown();
    return;
  }
  std::unique_ptr<PacketStream> stream;
  try {
    // Reads and writes the socket directly until it is done, and packet handling on this link
    // waits for it. A failure shuts the link down and does not leave this method as an exception.
    stream = acceptor->handshake(link.fd());
  } catch (const std::exception& e) {
    server_.protocolError(link, std::string("TLS handshake failed: ") + e.what());
    link.shutdown();
    return;
  }
  // The link owns the stream from here on, and hasOwnStream() is true until endTls().
  link.setStream(std::move(stream));
}

void TestMaster::endTls(Link& link) {
  // Asked before the stream is dropped, as the link would otherwise always seem to be a plain one.
  const bool wasInTls = link.hasOwnStream();
  // Dropped without a close notice: the next byte on the socket is plain again.
  link.setStream(nullptr);
  if (!wasInTls) server_.protocolError(link, "end of TLS outside a TLS stretch");
}

}  // namespace qar::testbed
