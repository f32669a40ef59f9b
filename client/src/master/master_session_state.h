#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "master/master_connection_record.h"
#include "master/master_login.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timer.h"
#include "transport/multiplexer.h"

namespace qar {

// The master's UUID while no server is known to be the master, and the one of a master without HA.
inline constexpr const char* kMissingMasterUuid = "???";
inline constexpr const char* kNonHaMasterUuid = "non-HA";

// What every part of a master session shares under its one main mutex: the records of the servers
// and the multiplexer that polls their links, which server is the master, the registered session,
// the topology's epoch, the shutdown flag, and the count of visible changes that waiters follow.
// The connecting threads, the dispatcher, the topology follower and the request path all change
// the records, and a request queued on a record is failed through the same record, so one lock
// covers them all (see the folder's README for the lock order).
//
// Owns the records (and so their links and connecting threads, which the owner joins before it
// goes) and the multiplexer. Any thread; members marked GUARDED_BY only with `mutex` held.
// Throws nothing of its own; waitForState() passes on what its caller's function throws.
class MasterSessionState {
 public:
  using ConnectionRecord = MasterConnectionRecord;
  using SessionInfo = MasterLogin::SessionInfo;
  using RecordMap = std::unordered_map<std::string, std::unique_ptr<ConnectionRecord>>;

  // What the master-connections control file shows of one record; a copy taken under the mutex.
  struct RecordView {
    MasterConnectionRole role = MasterConnectionRole::kMetadata;
    std::string uuid;
    NetworkAddress address;
    bool hasConnection = false;
    uint32_t sessionId = 0;
    MasterConnectionState connectionState = MasterConnectionState::kIdle;
    MasterClusterState clusterState = MasterClusterState::kInCluster;
  };

  struct StateView {
    // The metadata records by UUID, in the map's order.
    std::vector<RecordView> records;
    std::optional<RecordView> advertiser;
    std::string masterUuid;
  };

  // `connect` is what each record's connecting thread runs; the multiplexer drops a link silent for
  // `receiveTimeout`. The timers read `clock`, which must outlive the object.
  MasterSessionState(const Clock& clock, ConnectionRecord::Connect connect, std::chrono::milliseconds receiveTimeout);
  MasterSessionState(const MasterSessionState&) = delete;
  MasterSessionState& operator=(const MasterSessionState&) = delete;

  // Whether a session is registered and the master's record has a link.
  bool isConnectedToMaster() const REQUIRES(mutex);
  QarVersion masterVersionNow() const { return QarVersion::fromUint32(masterVersion.load()); }
  void startConnecting(ConnectionRecord& record, bool reconnect) REQUIRES(mutex) {
    record.startConnecting(connect_, reconnect);
  }
  void startConnectingIfNeeded(ConnectionRecord& record) REQUIRES(mutex) { record.startConnectingIfNeeded(connect_); }
  // Interrupts the dispatcher's poll after a packet was queued, unless the dispatcher is awake
  // and will see the packet before it polls again.
  void wakeDispatcher();

  // The record as the logs name it, master or shadow by the current master's UUID.
  std::string describe(const ConnectionRecord& record) const REQUIRES(mutex);
  std::string knownUuids() const REQUIRES(mutex);
  // The keys of metadataConnections, for walks that release the mutex on the way.
  std::vector<std::string> recordUuids() const REQUIRES(mutex);

  StateView view() const EXCLUDES(mutex);
  // See MasterConnection::stateChangeCount() and the waits after it.
  uint64_t stateChangeCount() const EXCLUDES(mutex);
  bool waitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const EXCLUDES(mutex);
  bool waitForState(const std::function<bool()>& satisfied, std::chrono::steady_clock::time_point deadline) const
      EXCLUDES(mutex);
  // Raises the change count and wakes the waiters of waitForStateChange().
  void noteStateChange() REQUIRES(mutex);

  // The main mutex; the registry's routines lock and its handlers' lock come before it.
  mutable Mutex mutex;
  std::unique_ptr<ConnectionRecord> topologyAdvertiser GUARDED_BY(mutex);
  uint64_t epoch GUARDED_BY(mutex) = 0;
  std::string masterUuid GUARDED_BY(mutex);
  RecordMap metadataConnections GUARDED_BY(mutex);
  // The version the session runs on; read without the mutex.
  std::atomic<uint32_t> masterVersion{0};
  SessionInfo currentSession GUARDED_BY(mutex);
  Timer masterLostTimer GUARDED_BY(mutex);
  // Set when the topology names a master other than the one followed (another server, or the same
  // one back after it stepped down; the topology follower), or when a new session replaced one the
  // master forgot or the session was reclaimed on a new link (the connector), cleared by the dispatcher as it runs the registry's master-change
  // routines: the old master may have left pushes unsent, and the old session's never come.
  bool masterChangeUnseen GUARDED_BY(mutex) = false;
  std::atomic<bool> shutdownRequested{false};
  // Raised by every change noted while a session is had (noteStateChange), read without the mutex:
  // a caller that saw no session tells by it whether one was had since. Every change that brings a
  // session is noted, so no session comes and goes unseen by it.
  std::atomic<uint64_t> changesWithSession{0};
  // Woken when the master's link, the session or shutdown changes; waits are on `mutex`.
  std::condition_variable condition;
  // Each link takes two descriptors: its socket and its receive watch.
  InterruptibleMultiplexer multiplexer{2 * kMaxHaClusterNodes};
  // The types the registry has handlers for, looked up on the reply path.
  std::unordered_set<uint32_t> specialPacketTypes GUARDED_BY(mutex);

 private:
  const ConnectionRecord::Connect connect_;
  uint64_t stateChanges_ GUARDED_BY(mutex) = 0;
  // A condition of its own, so that state waiters and request waiters do not wake each other.
  mutable std::condition_variable stateChanged_;
};

}  // namespace qar
