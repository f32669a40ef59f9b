// The master proxy: a local server through which companion tools reach the master over the client's
// own session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/option_defaults.h"
#include "data/data_service.h"
#include "master/master_client.h"
#include "metadata/metadata_service.h"
#include "proxy/tool_peer.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/stats_countable.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/tool_messages.h"
#include "qar_common/core/usage_stats.h"
#include "qar_common/log_rate_limiter.h"
#include "qar_common/service_thread.h"
#include "transport/apr_socket.h"
#include "transport/listen_socket.h"

namespace qar {

// The proxy's counters, registered once per process in this order.
struct MasterProxyStatistics {
  MasterProxyStatistics();

  UsageStats::Counter& acceptedConnections;  // "MasterProxy.accepted-connections"
  UsageStats::Counter& requests;             // "MasterProxy.requests"
};

// Listens on a Unix socket (in a configured directory) or on loopback TCP (a port the system
// chooses), gives every accepted tool connection a worker thread that reads one packet at a time and
// answers it: type 0 itself, the fourteen tool requests with the client's services, every other
// packet by forwarding it to the master. Files a tool opened are closed when its connection ends.
//
// The owner of every connection is asked of the kernel on the accepting thread, before the
// connection takes a place; another user's groups are looked up on his connection's worker. Root and
// the client's own user are trusted; any other local user acts only as himself (the identity a
// request names must be his) and may not send packets to the master at all.
//
// Workers are bounded, as any local user may connect: beyond maxConnections open connections a new
// one is closed as soon as it is accepted; the other users together hold at most three quarters of
// them and each of them at most maxConnectionsPerUser, counted from the accept on, so that root and
// the client's own user are served while another user floods the proxy. A refused connection, and
// one whose owner cannot be found, is closed unanswered without a worker. The proxy's warnings and
// accept failures are rate-limited per text (LogRateLimiter on the clock). A finished worker hands
// itself to the accepting thread, which reaps it without a walk over the others.
//
// Owns the listener, the accepting thread and the workers with their connections. The services
// must outlive it. The accessors may be called from any thread; the destructor once, from a thread
// that is neither the accepting thread nor a worker. The constructor throws SocketException when the
// listener cannot be made.
class MasterProxy {
 public:
  // Per-connection state: the routines to run when the connection ends, the last added first.
  // Lives on its worker's thread.
  class ProxyContext {
   public:
    explicit ProxyContext(std::optional<ToolPeer> peer = std::nullopt) : peer_(std::move(peer)) {}
    void addCleanupRoutine(std::function<void()> routine) { routines_.push_front(std::move(routine)); }
    // Runs every routine in list order; a failing one is logged and the next runs.
    void cleanup();
    // The untrusted peer whose identity requests must name; empty for trusted peers.
    const std::optional<ToolPeer>& restrictedTo() const { return peer_; }

   private:
    std::list<std::function<void()>> routines_;
    std::optional<ToolPeer> peer_;
  };

  // One accepted connection and the thread that serves it.
  class ProxyWorker : public StatsCountable<ProxyWorker> {
   public:
    static std::string className() { return "MasterProxy::ProxyWorker"; }

    // `countedUid`: the other user the connection was counted for; empty for a trusted one.
    ProxyWorker(std::unique_ptr<AprSocket> connection, MasterProxy* proxy, std::optional<uint32_t> countedUid);
    ~ProxyWorker();
    ProxyWorker(const ProxyWorker&) = delete;
    ProxyWorker& operator=(const ProxyWorker&) = delete;

    // Starts the thread; `self` is the worker's own place in the proxy's list, set under its mutex.
    void start(std::list<ProxyWorker>::iterator self);

   private:
    void run();
    NetworkPacket receiveMessage(const Timeout& timeout);

    std::unique_ptr<AprSocket> connection_;
    MasterProxy* proxy_;
    std::list<ProxyWorker>::iterator self_;
    // The other user this connection was counted for.
    std::optional<uint32_t> countedUid_;
    std::thread thread_;
  };

  // What the proxy is set up with, and its seams.
  struct Options {
    std::optional<std::string> unixSocketDir;
    uint16_t unixSocketMode = option_defaults::kMasterProxyUnixSocketMode.mode();
    std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
    bool decomposePaths = option_defaults::kDecomposePaths.yes();
    // The user the client runs as: trusted like root.
    uint32_t clientUid = 0;
    // Open tool connections at most, and of them for each user other than root and the client's.
    size_t maxConnections = 64;
    size_t maxConnectionsPerUser = 16;
    // Who owns the other end of an accepted connection, asked on the accepting thread before it
    // takes a place; empty: close it. By default the kernel's answer (no user database).
    std::function<std::optional<uint32_t>(AprSocket& connection, bool unixSocket)> identifyOwner;
    // The identity with groups of another user's connection, asked on its worker; empty or another
    // uid than `owner`: close it. By default the kernel's and the user database's answer.
    std::function<std::optional<ToolPeer>(AprSocket& connection, bool unixSocket, uint32_t owner)> identifyPeer;
    // The listener's accept and its interruption; by default the listener's own.
    std::function<std::unique_ptr<AprSocket>(ListenSocket&, std::chrono::microseconds)> accept;
    std::function<void(ListenSocket&)> interruptAccept;
    // The random part of the Unix socket's name; by default 64 bits from getrandom(2).
    std::function<uint64_t()> socketNameRandom;
    // The pause after repeated accept failures and every request's idle time-out.
    Clock* clock = &realClock();
  };

  static constexpr const char* kListenHost = "localhost";
  static constexpr std::chrono::microseconds kAcceptTimeout{1'000'000};
  static constexpr std::chrono::microseconds kReceiveSlice{100'000};
  static constexpr std::chrono::milliseconds kRepeatedErrorPause{500};

  static MasterProxyStatistics& statistics();

  MasterProxy(MetadataService& metadataService, DataService& dataService, MasterClient& masterClient,
              Options options);
  ~MasterProxy();
  MasterProxy(const MasterProxy&) = delete;
  MasterProxy& operator=(const MasterProxy&) = delete;

  // "<dir>[/]qar-client-<pid>-<16 hex digits>.sock".
  static std::string generateSocketName(const std::string& dir);
  static std::string generateSocketName(const std::string& dir, uint64_t randomValue);

  bool usesTCPSocket() const;
  bool usesUnixSocket() const { return !usesTCPSocket(); }
  uint32_t listenAddress() const;
  uint16_t listenPort() const;
  std::string unixSocketPath() const;

  // Answers one tool packet (see the class comment). Throws for every failure that is not answered
  // with a status; the worker then ends the connection.
  NetworkPacket handleRequest(NetworkPacket packet, ProxyContext& context);

  // Waits until exactly `count` workers exist (serving, or finished and not yet joined and
  // destroyed), at most `limit` in real time (a guard against a hang, for tests); returns whether
  // they did. Any thread but the accepting thread and the workers.
  bool waitForWorkers(size_t count, std::chrono::milliseconds limit);
  // Waits until workers have started waiting for a tool's next request `count` times in all (each
  // wait starts the request time-out on the clock), at most `limit` in real time (a guard against a
  // hang, for tests); returns whether they did. Any thread but the accepting thread and the workers.
  bool waitForRequestWaits(uint64_t count, std::chrono::milliseconds limit);

 private:
  // One accept of the accepting thread's loop; false once the proxy shuts down.
  bool acceptOnce();
  // Joins and destroys the workers that have finished; with `lock` held on entry and on return,
  // released meanwhile.
  void destroyFinishedWorkers(std::unique_lock<std::mutex>& lock);
  // The most connections of all other users together: the rest is kept for the trusted ones.
  size_t untrustedConnectionLimit() const;
  // Whether another user may have one more connection; counts it when he may. Under mutex_.
  bool admitUntrustedLocked(uint32_t uid);
  // Gives back the place of a connection counted for another user. Under mutex_.
  void releaseUntrustedLocked(uint32_t uid);
  // The identity a connection counted for another user must act as; throws when it cannot be found.
  ToolPeer restrictionOf(AprSocket& connection, uint32_t owner) const;

  NetworkPacket handleSnapshot(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleExchangeData(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleListLocks(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleListOpenFiles(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleOpenFile(const NetworkPacket& packet, ProxyContext& context);
  NetworkPacket handleSubtreeSetSpecialIds(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleSubtreeGetSpecialIds(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleSetPermissions(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleCreateObjectStorageLink(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleGetObjectStorageLink(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleDeleteObjectStorageLink(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleFindObjectStorageLinks(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleSubtreeSetFlags(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket handleSubtreeGetFlags(const NetworkPacket& packet, const ProxyContext& context);
  NetworkPacket forward(NetworkPacket packet, const ProxyContext& context);

  // What every handler does after decoding: checks the claimed caller and the `groups` a request
  // names (none where it names none) against the peer and the paths, normalises the paths and
  // returns the caller the request acts for, with those groups and its gid last. Throws QarError
  // for a refusal.
  Caller admit(const ProxyContext& context, const OperationContext& claimed, std::initializer_list<std::string*> paths,
               std::optional<std::vector<uint32_t>> groups = std::nullopt);
  uint32_t inodeOf(const Caller& caller, const std::string& path);

  MasterClient& masterClient_;
  MetadataService& metadataService_;
  DataService& dataService_;
  Options options_;
  std::unique_ptr<ListenSocket> listener_;
  std::mutex mutex_;
  std::condition_variable workerFinished_;
  uint64_t requestWaits_ = 0;  // with mutex_
  std::condition_variable requestWaitStarted_;
  bool shutdown_ = false;
  std::list<ProxyWorker> workers_;
  std::list<ProxyWorker> finishedWorkers_;
  // Finished workers being joined and destroyed outside the lock.
  size_t workersBeingDestroyed_ = 0;
  size_t untrustedConnections_ = 0;
  std::unordered_map<uint32_t, size_t> connectionsByUntrustedUid_;
  // The warnings that a flood or a failing server would repeat per connection.
  LogRateLimiter warnings_;
  // Whether the accept before the last pass failed too; the accepting thread's own.
  bool previousAcceptFailed_ = false;
  // Last member: its thread reads everything above and stops before any of it goes.
  ServiceThread acceptingThread_;
};

}  // namespace qar
