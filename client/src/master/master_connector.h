#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "master/cluster_topology.h"
#include "master/master_connection_options.h"
#include "master/master_login.h"
#include "master/master_session_registry.h"
#include "master/master_session_state.h"
#include "master/master_topology_follower.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/thread_annotations.h"
#include "transport/apr_socket.h"

namespace qar {

// The upkeep of a master session's links: each record's connecting thread, which (re)makes the
// link with back-off and registers on it (reclaims the old session on the master, registers a new
// one when that is gone, registers to a shadow), and the first session, which finds the master
// from the configured server before any record exists.
//
// Owns no state of its own; works on the session's shared state under its main mutex and runs the
// registry's routines. connectAndRegister() runs on the records' connecting threads,
// tryToEstablishFirstSession() on the owner's thread in initialize(), or within
// establishFirstSession() on the dispatcher's when the first session was delayed. Throws what the
// table at each method says; a connecting thread throws nothing.
class MasterConnector {
 public:
  using ConnectionRecord = MasterConnectionRecord;
  using SessionInfo = MasterLogin::SessionInfo;

  // Every reference must outlive the object. `unmount` is called when no session can be had and
  // retrying is not wanted; `firstSessionMade` after each first session was made.
  MasterConnector(MasterSessionState& state, const MasterConnectionOptions& options, MasterSessionRegistry& registry,
                  MasterTopologyFollower& topology, std::function<void()> unmount,
                  std::function<void()> firstSessionMade);
  MasterConnector(const MasterConnector&) = delete;
  MasterConnector& operator=(const MasterConnector&) = delete;

  // The body of `record`'s connecting thread: tries until the record has a registered link, is no
  // longer to be connected, or shutdown; then the record is kConnected or kGivenUp.
  void connectAndRegister(ConnectionRecord& record, bool reconnect) EXCLUDES(state_.mutex);
  // One try at the first session. Throws MasterConnectionTemporaryIssue when a retry may help,
  // MasterNoAnswerException or MasterConnectionException otherwise.
  void tryToEstablishFirstSession() EXCLUDES(state_.mutex);
  // Tries the first session until it is made or shutdown, backing off after the second failure.
  void establishFirstSession() EXCLUDES(state_.mutex);
  // A login over `socket` with the session's options; packets that arrive meanwhile go to the
  // registry's handlers.
  MasterLogin loginOn(AprSocket& socket);

 private:
  // How a connecting thread's attempts went so far: the pause before the next, whether the old
  // session is still to be reclaimed, how many were made, and the last failure told.
  struct ConnectAttempts {
    std::chrono::milliseconds delay{0};
    bool reclaimFirst = true;
    int count = 0;
    std::string lastError;
  };
  // What the first session's connects found: the first server's version, and the master's record
  // and socket (no record while none was found).
  struct FirstLinks {
    QarVersion version;
    std::unique_ptr<ConnectionRecord> master;
    AprSocket masterSocket;
  };

  // The pause before a record's first attempt: a link that died young is not made again at once.
  std::chrono::milliseconds firstConnectDelay(const ConnectionRecord& record) const REQUIRES(state_.mutex);
  // Waits `delay` on the clock (shutdown cuts it short); whether to go on connecting.
  bool pauseBeforeConnecting(UniqueMutexLock& lock, ConnectionRecord& record, std::chrono::milliseconds delay)
      REQUIRES(state_.mutex);
  // Connects, learns the server's version and checks its topology (making the advertiser's record
  // when there is none yet); the version.
  QarVersion connectAndCheckTopology(AprSocket& socket, ConnectionRecord& record, bool isMaster)
      EXCLUDES(state_.mutex);
  // Reclaims the session, registers a new one (returned), registers to a shadow, or, for the
  // advertiser, nothing, as the record and `reclaim` say.
  std::optional<SessionInfo> registerOnLink(AprSocket& socket, ConnectionRecord& record, bool reclaim, bool isMaster,
                                            const SessionInfo& session, const std::string& re) EXCLUDES(state_.mutex);
  // The record takes the registered link; a new session becomes the current one, unless the record
  // lost the master's role meanwhile (MasterConnectionException). A new session (it replaces one the
  // master forgot; the first session is made elsewhere) and a `reclaimed` one have the dispatcher
  // run the master-change routines once the link is active.
  void adoptLink(ConnectionRecord& record, AprSocket socket, QarVersion version, bool isMaster,
                 std::optional<SessionInfo> registered, bool reclaimed) REQUIRES(state_.mutex);
  // The next pause after a refused registration, or the unmount when no session can be had.
  void afterRefusal(QarStatus status, bool isMaster, ConnectAttempts& attempts) REQUIRES(state_.mutex);
  // The next pause after any other failure, told when it is new and every 30th time after.
  void afterFailure(const std::string& message, ConnectAttempts& attempts);
  SessionInfo tryToRegisterNewSession(AprSocket& socket, ConnectionRecord& record);
  void tryToReclaimSession(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record);
  void tryToRegisterToShadow(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record);

  // Drops every record and link of a session tried before.
  void forgetRecords() EXCLUDES(state_.mutex);
  // Connects to the configured server and, in a cluster, to the master its topology names, making
  // the records of the shadows and of the advertiser; `stage` follows the steps for the messages.
  FirstLinks connectFirstLinks(std::string& stage) EXCLUDES(state_.mutex);
  void connectListedMaster(const std::vector<HaClusterNode>& nodes, std::string& stage, FirstLinks& links)
      EXCLUDES(state_.mutex);
  // The registered session and the master's record become the current ones; the shadows' records
  // start connecting.
  void adoptFirstSession(SessionInfo session, std::unique_ptr<ConnectionRecord> masterRecord, AprSocket masterSocket)
      EXCLUDES(state_.mutex);

  MasterSessionState& state_;
  const MasterConnectionOptions& options_;
  Clock& clock_;
  MasterSessionRegistry& registry_;
  MasterTopologyFollower& topology_;
  const std::function<void()> unmount_;
  const std::function<void()> firstSessionMade_;
};

}  // namespace qar
