#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "master/cluster_topology.h"
#include "master/pending_reply.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/timer.h"
#include "transport/apr_socket.h"
#include "transport/multiplexer.h"
#include "transport/qar_async_connection.h"

namespace qar {

enum class MasterConnectionRole : uint32_t {
  kTopology = 0,
  kMetadata = 1,
};

enum class MasterConnectionState : uint32_t {
  kIdle = 0,
  kConnecting = 1,
  kGivenUp = 2,
  kConnected = 3,
  kActive = 4,
  kError = 5,
  kDiscarded = 6,
};

enum class MasterClusterState : uint32_t {
  kInCluster = 0,
  kOutOfCluster = 1,
  kSuperseded = 2,
};

// The link to one server of the master cluster and everything hanging on it: its states in the
// session and in the cluster, its connecting thread, the requests waiting for a reply on it.
//
// Changed only with the session's main mutex held (joins excepted); lives on the heap, so a
// connecting thread may hold a reference to it while the mutex is released. A record with waiting
// requests fails them when it goes. Throws what starting a thread throws (startConnecting), and
// asserts its states.
struct MasterConnectionRecord {
  // What a connecting thread runs for its record; `reconnect` tells a link made again.
  using Connect = std::function<void(MasterConnectionRecord& record, bool reconnect)>;

  // `retention`: how long an out-of-cluster record keeps reconnecting after its link dropped.
  // Both timers read `clock`, which must outlive the record.
  MasterConnectionRecord(MasterConnectionRole role, std::string uuid, NetworkAddress address, QarVersion version,
                         std::chrono::nanoseconds retention, const Clock& clock);
  MasterConnectionRecord(MasterConnectionRole role, std::string uuid, QarVersion version, AprSocket socket,
                         uint32_t sessionId, std::chrono::nanoseconds retention, const Clock& clock);
  ~MasterConnectionRecord();
  MasterConnectionRecord(const MasterConnectionRecord&) = delete;
  MasterConnectionRecord& operator=(const MasterConnectionRecord&) = delete;

  bool hasConnection() const;
  bool shouldKeepConnecting() const;
  // Starts the connecting thread, which runs `connect` (copied) for this record.
  void startConnecting(const Connect& connect, bool reconnect);
  void startConnectingIfNeeded(const Connect& connect);
  void connected(AprSocket socket, uint32_t newSessionId);
  void activate(Multiplexer& multiplexer);
  void deactivate(Multiplexer& multiplexer, const std::exception_ptr& exception);
  void discardRequests(const std::exception_ptr& exception);
  void joinConnectingThread();
  void joinConnectingThreadIfNeeded();
  // "the master metadata server at 10.0.0.1:9421 (UUID ...)", "the topology advertiser at ...".
  std::string toString(HaNodeRole shownRole) const;

  MasterConnectionRole role;
  std::string uuid;
  NetworkAddress address;
  QarVersion version;
  uint32_t sessionId = 0;
  // Shared with a caller that reads its own reply on the link (see receiveAsCaller), so that a link
  // dropped meanwhile stays a valid object, shut down, until that caller lets go.
  std::shared_ptr<QarAsyncConnection> connection;
  MasterConnectionState connectionState = MasterConnectionState::kIdle;
  MasterClusterState clusterState = MasterClusterState::kInCluster;
  // Requests sent on this link and waiting for their reply, by message id.
  std::unordered_map<uint32_t, std::shared_ptr<PendingReply>> pendingRequests;
  std::unique_ptr<std::thread> connectingThread;
  Timer connectionTimer;
  Timer disconnectionTimer;
  int32_t connectionCount = 0;
  std::chrono::nanoseconds retentionTime;
};

}  // namespace qar
