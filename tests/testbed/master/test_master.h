// A fake metadata server on loopback: one instance is one server of the cluster (or the
// topology advertiser). It is the master's protocol (session layer, logins, topology, operation
// requests through its OperationTable) on the engine's PacketServer.
#ifndef QAR_TESTS_TESTBED_MASTER_TEST_MASTER_H_
#define QAR_TESTS_TESTBED_MASTER_TEST_MASTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/engine/fault_script.h"
#include "testbed/engine/packet_log.h"
#include "testbed/engine/packet_protocol.h"
#include "testbed/engine/packet_server.h"
#include "testbed/engine/testbed_packet.h"
#include "testbed/engine/testbed_version.h"
#include "testbed/master/change_notifier.h"
#include "testbed/master/cluster_topology.h"
#include "testbed/master/lock_notices.h"
#include "testbed/master/login_security.h"
#include "testbed/master/master_packets.h"
#include "testbed/master/operation_table.h"
#include "testbed/master/session_registry.h"

namespace qar::testbed {

// One chunkserver of the 1550 list.
struct ChunkserverEntry {
  TestbedVersion version;
  uint32_t ip = 0x7F000001;
  uint16_t port = 0;
  std::string label = "_";
};

enum class TestMasterRole { kMaster,
                            kShadow,
                            kAdvertiser };

// Knobs of one test master. Changed later through TestMaster::updateOptions.
struct TestMasterOptions {
  std::string uuid;  // empty: a random one
  TestbedVersion version = kTestbedProtocolVersion;
  TestMasterRole role = TestMasterRole::kMaster;
  uint64_t epoch = 1;
  // Credentials a password login must present; an empty value accepts anything.
  std::string user;
  std::string password;
  bool issueToken = true;  // 4401 version 2 with a token, or version 1 without
  uint8_t chunkSizeBits = 26;
  std::vector<ChunkserverEntry> chunkservers;
  // Heartbeats (type 0) go to every link this server sent nothing on for a whole period (never inside
  // the TLS stretch of a login), so each link hears from the server at least every two periods.
  // 0: no heartbeats.
  std::chrono::milliseconds heartbeatPeriod{1000};
  uint16_t port = 0;  // 0: any free port on 127.0.0.1
  // Contents of 1528 sent inside TLS after an accepted login.
  uint64_t iolimitsFlags = 0;
  std::vector<std::string> iolimitsGroups;
  bool trace = false;      // print every received packet on standard error
  bool logPackets = true;  // keep every received packet in log() (off for long benchmarks)
  // stop() sends the answers of the requests already read before it closes the links, as a master
  // shut down cleanly does (PacketServerOptions::answerBeforeStop); off, they are lost, as when it dies.
  bool answerBeforeStop = false;
  // Times heartbeats and delayed replies; must outlive the master.
  Clock* clock = &realClock();
};

// What a test can see of one client connection.
struct ConnectionSnapshot {
  uint64_t id = 0;
  uint16_t peerPort = 0;
  bool open = false;
  bool silent = false;
  bool sawInfo = false;          // 510 arrived on it
  bool startedTls = false;       // the start of TLS was read on it (before its handling ends)
  uint32_t sessionId = 0;        // registered or reclaimed on it
  uint32_t shadowSessionId = 0;  // registered with this server as a shadow on it
  size_t packetsReceived = 0;
  size_t receives = 0;  // receives that brought bytes (one per write of the client at most)
};

// Owns its PacketServer (links, threads, packet log, fault script), its knobs, its peers and the
// per-link login state; shares the SessionRegistry with the other servers of a cluster. Public
// operations may be called from any thread, also while packets flow. start() throws
// std::system_error when the port cannot be bound; the other operations do not throw except
// std::bad_alloc.
class TestMaster : private PacketProtocol {
 public:
  explicit TestMaster(TestMasterOptions options = {},
                      std::shared_ptr<SessionRegistry> sessions = nullptr);
  ~TestMaster() override;
  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  // Binds (again on the same port after a stop) and starts the threads.
  void start() { server_.start(); }
  // Closes every connection and the listening socket; joins every thread. Idempotent.
  void stop() { server_.stop(); }
  bool running() const { return server_.running(); }

  uint16_t port() const { return server_.port(); }
  std::string uuid() const;
  TopologyNode selfNode() const;
  TestMasterOptions options() const;
  void updateOptions(const std::function<void(TestMasterOptions&)>& change);
  void setRole(TestMasterRole role);
  void setEpoch(uint64_t epoch);
  // The other servers of the cluster, in the order they are advertised after this one.
  void setPeers(std::vector<TopologyNode> peers);
  // The topology this server answers 4008 with: itself first, then its peers (an advertiser,
  // which is no node, lists only the peers).
  ClusterTopology topology() const;

  FaultScript& script() { return server_.script(); }
  PacketLog& log() { return server_.log(); }
  const PacketLog& log() const { return server_.log(); }
  PacketServer& engine() { return server_; }
  OperationTable& operations() { return operations_; }
  SessionRegistry& sessions() { return *sessions_; }
  std::shared_ptr<SessionRegistry> sharedSessions() const { return sessions_; }
  void setKerberosAcceptor(std::shared_ptr<KerberosAcceptor> acceptor);
  void setTlsAcceptor(std::shared_ptr<TlsAcceptor> acceptor);

  std::vector<ConnectionSnapshot> connections() const;
  size_t openConnectionCount() const { return server_.openLinkCount(); }
  // Waits until at least `n` connections were accepted since start (open or not).
  bool waitForAcceptedConnections(size_t n, std::chrono::milliseconds timeout) const {
    return server_.waitForAcceptedLinks(n, timeout);
  }
  // Waits until `predicate` holds over connections() (re-checked whenever a connection opens,
  // closes, handles a packet or registers); returns whether it holds. The predicate runs under
  // the server's lock and must not call the server.
  bool waitForConnections(
      const std::function<bool(const std::vector<ConnectionSnapshot>&)>& predicate,
      std::chrono::milliseconds timeout) const;
  // Malformed or unexpected client packets, in order of arrival.
  std::vector<std::string> protocolErrors() const { return server_.protocolErrors(); }

  // Unsolicited sends to every open, non-silent connection; each returns how many got it.
  size_t sendToAll(const TestbedPacket& packet) { return server_.sendToAll(packet); }
  bool sendTo(uint64_t connectionId, const TestbedPacket& packet) {
    return server_.sendTo(connectionId, packet);
  }
  // Unsolicited send to every open, non-silent link of one session (kAllSessions: of every
  // registered session); returns how many got it.
  size_t sendToSession(uint32_t sessionId, const TestbedPacket& packet);
  // The metadata-change notifications of this server: knobs, hand-written pushes, what went out.
  // Silent until it watches a model (installMetadataHandlers(TestMaster&, ...) does that).
  ChangeNotifier& notifications() { return notifier_; }
  // Lock notices (4574, 4592, 4605) made from the watched model's lock changes, hand-made 4605s, and
  // the clients' lock reports and acknowledgements. They go out through notifications(), so its
  // delay and pushed() apply to them too. Silent until it watches a model
  // (installMetadataHandlers(TestMaster&, ...) does that).
  LockNotices& lockNotices() { return lockNotices_; }
  // Ends a session as a real master does when it gives up on one: it can no longer be reclaimed,
  // and its locks go (with the notices to the other openers).
  void endSession(uint32_t sessionId);
  // Ends every session still open and then closes every client link, as a real master does with the
  // sessions of clients it has not heard from for longer than it keeps them: each client finds its
  // link gone and its reclaim refused. The sessions' locks go (with their notices); what else an
  // ended session leaves here (its open files among them) stays, as with endSession.
  void forgetSessions();
  size_t sendTopology();
  size_t sendMarkNotMaster();
  size_t sendChunkserverList();

  // Makes the whole server silent (it still reads and records) or lets it speak again.
  void setSilent(bool silent) { server_.setSilent(silent); }
  // Closes one or every client connection; the server keeps listening.
  void closeConnection(uint64_t connectionId) { server_.closeLink(connectionId); }
  void closeAllConnections() { server_.closeAllLinks(); }

 private:
  // What a login did on one link. Under the server's state lock.
  struct LinkState {
    bool sawInfo = false;
    bool startedTls = false;
    uint32_t sessionId = 0;
    uint32_t shadowSessionId = 0;
  };

  // PacketProtocol.
  void arrived(Link& link, const TestbedPacket& packet) override;
  std::vector<TestbedPacket> answer(Link& link, const TestbedPacket& request) override;
  void answered(Link& link, const TestbedPacket& request) override;
  void batchHandled(Link& link) override;
  std::vector<TestbedPacket> statusReply(const TestbedPacket& request, uint8_t status) override;
  TestbedPacket errorReply(const TestbedPacket& request, uint8_t status) override;
  bool carriesMessageId(const TestbedPacket& request) const override;
  void describe(RequestView& view) const override;
  bool endsBatch(uint32_t type) const override;
  bool takesStreamsOver() const override;
  std::optional<TestbedPacket> heartbeat() const override;
  void forget(uint64_t linkId) override;

  std::vector<TestbedPacket> registerClient(Link& link, const TestbedPacket& packet);
  std::vector<TestbedPacket> registerToShadow(Link& link, const TestbedPacket& packet);
  TestbedPacket infoReply() const;
  TestbedPacket chunkserverList() const;
  void startTls(Link& link);
  void endTls(Link& link);
  void changeLink(uint64_t linkId, const std::function<void(LinkState&)>& change);
  uint32_t sessionOf(uint64_t linkId) const;
  std::vector<ConnectionSnapshot> merge(const std::vector<LinkSnapshot>& links) const;

  mutable std::mutex mutex_;  // guards the fields below
  TestMasterOptions options_;
  std::vector<TopologyNode> peers_;
  std::shared_ptr<KerberosAcceptor> kerberos_;
  std::shared_ptr<TlsAcceptor> tls_;

  std::map<uint64_t, LinkState> linkStates_;  // under the server's state lock
  std::shared_ptr<SessionRegistry> sessions_;
  OperationTable operations_;
  PacketServer server_;      // its threads stop before the fields above go
  ChangeNotifier notifier_;  // its thread sends through server_ and stops before server_ goes
  LockNotices lockNotices_;  // pushes through notifier_; stops watching first
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_MASTER_TEST_MASTER_H_
