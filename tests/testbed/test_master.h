// A fake metadata server on loopback: one instance is one server of the cluster (or the
// topology advertiser) and speaks the session layer and the operation requests of the client.
#ifndef QAR_TESTS_TESTBED_TEST_MASTER_H_
#define QAR_TESTS_TESTBED_TEST_MASTER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testbed/cluster_topology.h"
#include "testbed/login_security.h"
#include "testbed/operation_table.h"
#include "testbed/packet_log.h"
#include "testbed/reply_script.h"
#include "testbed/session_registry.h"
#include "testbed/testbed_packet.h"
#include "testbed/testbed_version.h"

namespace qar::testbed {

// Packet types of the session layer.
namespace testbed_type {
constexpr uint32_t kHeartbeat = 0;
constexpr uint32_t kInfo = 510;
constexpr uint32_t kInfoReply = 511;
constexpr uint32_t kChunkSizeBits = 4005;
constexpr uint32_t kChunkSizeBitsReply = 4006;
constexpr uint32_t kTopologyRequest = 4008;
constexpr uint32_t kTopology = 4009;
constexpr uint32_t kError = 4012;
constexpr uint32_t kMarkNotMaster = 4013;
constexpr uint32_t kMarkNotMasterAck = 4014;
constexpr uint32_t kRegisterClient = 4400;
constexpr uint32_t kRegisterClientReply = 4401;
constexpr uint32_t kStartTls = 4402;
constexpr uint32_t kEndTls = 4403;
constexpr uint32_t kRegisterToShadow = 4438;
constexpr uint32_t kRegisterToShadowReply = 4439;
constexpr uint32_t kIolimitsConfig = 1528;
constexpr uint32_t kListChunkservers = 1549;
constexpr uint32_t kListChunkserversReply = 1550;
}  // namespace testbed_type

// Statuses the test master answers with.
namespace testbed_status {
constexpr uint8_t kOk = 0;
constexpr uint8_t kInvalidArgument = 6;
constexpr uint8_t kBadSessionId = 35;
constexpr uint8_t kIncorrectPassword = 37;
constexpr uint8_t kExternalAuthenticationError = 50;
constexpr uint8_t kNotMaster = 56;
constexpr uint8_t kNotShadowMaster = 57;
}  // namespace testbed_status

// One chunkserver of the 1550 list.
struct ChunkserverEntry {
  TestbedVersion version;
  uint32_t ip = 0x7F000001;
  uint16_t port = 0;
  std::string label = "_";
};

enum class TestMasterRole { kMaster, kShadow, kAdvertiser };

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
};

// What a test can see of one client connection.
struct ConnectionSnapshot {
  uint64_t id = 0;
  uint16_t peerPort = 0;
  bool open = false;
  bool silent = false;
  bool sawInfo = false;            // 510 arrived on it
  uint32_t sessionId = 0;          // registered or reclaimed on it
  uint32_t shadowSessionId = 0;    // registered with this server as a shadow on it
  size_t packetsReceived = 0;
};

// Owns the listening socket on 127.0.0.1, the accepting thread, the worker threads (each serves
// one client connection at a time, so every link has a thread of its own), the heartbeat thread
// and the delayed-reply thread. Public operations may be called from any thread, also while
// packets flow. start() throws std::system_error when the port cannot be bound; the other
// operations do not throw except std::bad_alloc.
class TestMaster {
 public:
  explicit TestMaster(TestMasterOptions options = {},
                      std::shared_ptr<SessionRegistry> sessions = nullptr);
  ~TestMaster();
  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  // Binds (again on the same port after a stop) and starts the threads.
  void start();
  // Closes every connection and the listening socket; joins every thread. Idempotent.
  void stop();
  bool running() const { return running_; }

  uint16_t port() const { return port_; }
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

  ReplyScript& script() { return script_; }
  PacketLog& log() { return log_; }
  const PacketLog& log() const { return log_; }
  OperationTable& operations() { return operations_; }
  SessionRegistry& sessions() { return *sessions_; }
  std::shared_ptr<SessionRegistry> sharedSessions() const { return sessions_; }
  void setKerberosAcceptor(std::shared_ptr<KerberosAcceptor> acceptor);
  void setTlsAcceptor(std::shared_ptr<TlsAcceptor> acceptor);

  std::vector<ConnectionSnapshot> connections() const;
  size_t openConnectionCount() const;
  // Waits until at least `n` connections were accepted since start (open or not).
  bool waitForAcceptedConnections(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `predicate` holds over connections() (re-checked whenever a connection opens,
  // closes, receives a packet or registers); returns whether it holds. The predicate runs under
  // the server's lock and must not call the server.
  bool waitForConnections(
      const std::function<bool(const std::vector<ConnectionSnapshot>&)>& predicate,
      std::chrono::milliseconds timeout) const;
  // Malformed or unexpected client packets, in order of arrival.
  std::vector<std::string> protocolErrors() const;

  // Unsolicited sends to every open, non-silent connection; each returns how many got it.
  size_t sendToAll(const TestbedPacket& packet);
  bool sendTo(uint64_t connectionId, const TestbedPacket& packet);
  size_t sendTopology();
  size_t sendMarkNotMaster();
  size_t sendChunkserverList();

  // Makes the whole server silent (it still reads and records) or lets it speak again.
  void setSilent(bool silent);
  // Closes one or every client connection; the server keeps listening.
  void closeConnection(uint64_t connectionId);
  void closeAllConnections();

 private:
  struct Connection;
  struct DelayedItem;

  void acceptLoop();
  void heartbeatLoop();
  void delayedLoop();
  void connectionLoop(std::shared_ptr<Connection> connection);
  void workerLoop();
  void handlePacket(const std::shared_ptr<Connection>& connection, const TestbedPacket& packet);
  std::vector<TestbedPacket> normalReplies(Connection& connection, const TestbedPacket& packet);
  std::vector<TestbedPacket> registerClient(Connection& connection, const TestbedPacket& packet);
  std::vector<TestbedPacket> registerToShadow(Connection& connection, const TestbedPacket& packet);
  std::vector<TestbedPacket> statusForm(const TestbedPacket& request, uint8_t status) const;
  TestbedPacket infoReply() const;
  TestbedPacket chunkserverList() const;
  void startTls(Connection& connection);
  void endTls(Connection& connection);
  // Unsolicited packets (heartbeats, notifications) never enter a TLS stretch. With
  // `onlyIfQuietSince`, the packet goes out only if nothing was sent on the link since then.
  bool send(Connection& connection, const TestbedPacket& packet, bool unsolicited,
            std::optional<std::chrono::steady_clock::time_point> onlyIfQuietSince = std::nullopt);
  void scheduleDelayed(std::shared_ptr<Connection> connection, std::chrono::milliseconds delay,
                       std::vector<TestbedPacket> packets, bool close);
  void protocolError(Connection& connection, const std::string& text);
  void shutdownConnection(Connection& connection);
  std::shared_ptr<Connection> findConnection(uint64_t id) const;
  std::vector<ConnectionSnapshot> connectionsLocked() const;
  std::vector<std::shared_ptr<Connection>> openConnections() const;

  mutable std::mutex mutex_;  // guards the fields below up to threads
  mutable std::condition_variable changed_;  // knobs, delayed replies, stopping: server threads
  mutable std::condition_variable connectionsChanged_;  // connection state: waiting tests
  TestMasterOptions options_;
  std::vector<TopologyNode> peers_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  uint64_t nextConnectionId_ = 1;
  size_t acceptedSinceStart_ = 0;
  std::vector<std::string> protocolErrors_;
  std::shared_ptr<KerberosAcceptor> kerberos_;
  std::shared_ptr<TlsAcceptor> tls_;
  std::multimap<std::chrono::steady_clock::time_point, DelayedItem> delayed_;

  std::shared_ptr<SessionRegistry> sessions_;
  ReplyScript script_;
  PacketLog log_;
  OperationTable operations_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<uint16_t> port_{0};
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  // Links accepted and not yet taken by a worker; workers waiting for one. Under mutex_.
  std::deque<std::shared_ptr<Connection>> pending_;
  size_t idleWorkers_ = 0;
  std::vector<std::thread> workers_;
  std::condition_variable workAvailable_;
  std::thread acceptThread_;
  std::thread heartbeatThread_;
  std::thread delayedThread_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_TEST_MASTER_H_
