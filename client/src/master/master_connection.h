#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "master/cluster_topology.h"
#include "master/master_connection_options.h"
#include "master/master_connection_record.h"
#include "master/master_exceptions.h"
#include "master/master_login.h"
#include "master/master_request_exchange.h"
#include "master/master_session_registry.h"
#include "master/master_session_state.h"
#include "master/periodic_packet.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timeout.h"
#include "qar_common/element_eraser_guard.h"
#include "transport/apr_socket.h"
#include "transport/socket.h"

namespace qar {

class MasterConnector;
class MasterDispatcher;
class MasterTopologyFollower;

// The client end of the link with the master cluster: the registered session and the requests
// over it. Puts together the parts of the session (see the folder's README): the shared state of
// the records and the session, the request path, the connector that makes and registers links,
// the dispatcher that drives them, the topology follower, and the registries other subsystems fill.
//
// Owns those parts. Any thread may send requests, read the accessors and register routines,
// periodic packets and handlers; initialize() and shutdown() are called once each by the owner.
// Locks, in the order they may be held: the registry's routines lock, its handlers' lock, the
// shared state's main mutex.
//
// Every time reading, sleep and timed wait (connect back-off, keep-alive period, reconnect and
// reclaim delays, dispatcher pauses, request time-outs) goes through the Clock of the options;
// only the poll of the links waits in real time, as I/O does, and so do waitForStateChange() and
// waitForState(), whose deadline is the caller's patience rather than part of the session.
//
// Throws MasterConnectionException (and its MasterConnectionTemporaryIssue) for failures of the
// links and of the session, TimeoutException when a bounded wait runs out, QarError for statuses
// the master returns, AllRetriesFailedException when the first session cannot be made in time.
class MasterConnection {
 public:
  using Routine = MasterSessionRegistry::Routine;
  using RoutineList = MasterSessionRegistry::RoutineList;
  using PeriodicPacketList = MasterSessionRegistry::PeriodicPacketList;
  using MasterChangeRoutine = MasterSessionRegistry::MasterChangeRoutine;
  using MasterChangeRoutineList = MasterSessionRegistry::MasterChangeRoutineList;
  using SpecialPacketHandler = MasterSessionRegistry::SpecialPacketHandler;
  using RoutineRole = MasterSessionRegistry::RoutineRole;
  static constexpr RoutineRole kPreRegister = MasterSessionRegistry::kPreRegister;
  static constexpr RoutineRole kPostRegister = MasterSessionRegistry::kPostRegister;
  static constexpr RoutineRole kPostReconnect = MasterSessionRegistry::kPostReconnect;

  using ConnectionRole = MasterConnectionRole;
  using ConnectionState = MasterConnectionState;
  using ClusterState = MasterClusterState;
  using ConnectionRecord = MasterConnectionRecord;
  using SessionInfo = MasterLogin::SessionInfo;
  using Timing = MasterConnectionTiming;
  using RandomRange = MasterRandomRange;
  using LinkStep = MasterLinkStep;
  using Options = MasterConnectionOptions;
  using RecordView = MasterSessionState::RecordView;
  using StateView = MasterSessionState::StateView;
  using CallTime = MasterCallTime;

  static constexpr int kResendAttemptCount = MasterRequestExchange::kResendAttemptCount;
  static constexpr const char* kMissingMasterUuid = ::qar::kMissingMasterUuid;
  static constexpr const char* kNonHaMasterUuid = ::qar::kNonHaMasterUuid;

  // A fresh copy of the product's options: the Timing defaults on realClock().
  static Options defaultOptions();

  explicit MasterConnection(std::function<void()> unmountCallback, Options options = defaultOptions());
  ~MasterConnection();
  MasterConnection(const MasterConnection&) = delete;
  MasterConnection& operator=(const MasterConnection&) = delete;

  void initialize();
  void shutdown();

  // Sends `request` to the current master and waits for the reply with the same message id; returns
  // the reply and the UUID of the server that answered. The request must carry
  // kMessageIdPlaceholder in its message-id field; each attempt stamps a fresh id. An
  // `expectedType` of 0 accepts a reply of any type.
  //
  // Any thread, many at once; each call blocks only its own thread, first until a master link
  // with a session exists and then until its reply is there. On a steady clock a call that finds the
  // link idle writes its request and reads the link itself, handing on the way the replies of others
  // to their callers and what else comes to the dispatcher; otherwise the dispatcher (or the caller
  // reading the link) hands the reply over, or the reader, done with the link, hands reading on to
  // this call, which then reads as it would have from the start. Everything
  // is bounded by one request-timeout on the clock: waiting for the master, each reply, and the
  // retries, which are made at once (no pause) for a lost link, a wrong reply type, a master
  // change and the statuses kNotMaster and kNotShadowMaster, at most kResendAttemptCount attempts.
  //
  // Throws IncorrectDeserializationException for a request without the placeholder (nothing is
  // sent); QarError with the status of a matoan::error reply (kNotMaster and kNotShadowMaster only
  // once the time is up or the object shuts down); TimeoutException when no master link appears
  // before the deadline; MasterConnectionException when shutdown is requested, when the master has
  // been lost for longer than request-timeout, when no reply comes in time (the link is then marked
  // faulty and dropped), and after the last attempt, with the last failure's status or cause.
  std::pair<NetworkPacket, std::string> sendAndReceiveResponse(NetworkPacket request, uint32_t expectedType);
  // The time of a call that starts now (see MasterCallTime): one request-timeout on the clock.
  CallTime startCall() const;
  // The time of a call that starts now and may take `allowed` at most, never more than one
  // request-timeout: a caller with a deadline of its own hands over what is left of it.
  CallTime startCall(std::chrono::nanoseconds allowed) const;
  // As above, bounded by `call` rather than by a request-timeout of its own. A call given less than
  // one request-timeout that gets no reply in time leaves the link as it is.
  std::pair<NetworkPacket, std::string> sendAndReceiveResponse(NetworkPacket request, uint32_t expectedType,
                                                               const CallTime& call);
  // Queues a one-way packet on the current master's link, unchanged; no wait, no retry. Throws
  // MasterConnectionException when no master or no link to it is known.
  void sendPacket(NetworkPacket packet);
  NetworkPacket sendAndReceiveResponseSync(Socket& socket, NetworkPacket request, uint32_t expectedType,
                                           std::chrono::microseconds timeout);
  void waitForSession(std::chrono::microseconds timeout);
  // As above, until the deadline of `call`.
  void waitForSession(const CallTime& call);
  void protocolError(const std::string& uuid);

  ElementEraserGuard<RoutineList> addRoutine(RoutineRole role, Routine routine);
  ElementEraserGuard<MasterChangeRoutineList> addMasterChangeRoutine(MasterChangeRoutine routine);
  ElementEraserGuard<PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet);
  void registerSpecialPacket(uint32_t type, SpecialPacketHandler handler);

  QarVersion masterVersion() const { return state_.masterVersionNow(); }
  std::string masterUuid() const;
  uint32_t currentSessionId() const;
  // While no session is had: a mark that stays the same until a session has been had again; nothing
  // while one is had. A caller that failed without a session tells by it whether trying again can
  // find one. Takes the main mutex.
  std::optional<uint64_t> markWithoutSession() const;

  // The operations below are the steps of the session; public so that tests and the session
  // routines of other subsystems can drive them on a socket of their own.
  std::pair<uint64_t, std::vector<HaClusterNode>> getClusterTopologySync(AprSocket& socket);
  bool processSpecialPacket(const NetworkPacket& packet, const std::string& sourceUuid);

  static std::string clusterTopologyToString(uint64_t epoch, const std::vector<HaClusterNode>& nodes) {
    return ::qar::clusterTopologyToString(epoch, nodes);
  }

  // Calls `function` until it returns; retries only on RetryWithBackoffException, after sleeping
  // on `clock` for the delay (at most the time left of `timeout`, which should read the same
  // clock), and grows the delay by delay * random(800, 1200) / 1000 after each sleep. A call that
  // began after the time-out ran out ends it with AllRetriesFailedException; other exceptions pass
  // through at once. An empty `random` is rndRanged.
  static void retryWithExponentialBackoff(Timeout timeout, int64_t initialDelayUs,
                                          const std::function<void()>& function, Clock& clock = realClock(),
                                          const RandomRange& random = {});

  // A copy of the records, the advertiser and the master's UUID, for the master-connections
  // control file and for tests.
  StateView state() const;

  // How many times what state() and currentSessionId() show has changed: the master's UUID, a
  // record's connection or cluster state, a record added or removed, the session. Raised under
  // the main mutex where the change is made (never on the request path's fast way), so that a
  // caller can wait for a state instead of looking again and again. Any thread; throws nothing.
  uint64_t stateChangeCount() const;
  // Blocks until stateChangeCount() differs from `seen` or the real-time `deadline` has passed;
  // whether it differs. Any thread that holds none of the object's locks (so not a routine or a
  // handler of unsolicited packets); throws nothing.
  bool waitForStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  // Calls `condition` (without any of the object's locks held, so it may read the accessors) now
  // and after every state change until it returns true or the real-time `deadline` has passed;
  // its last result. Same threads as waitForStateChange(); throws what `condition` throws.
  bool waitForState(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline) const;

 private:
  // Registers the handlers of topology and demotion notices, once the first session was made.
  void followTopologyNotices();

  // As constructed; the Timing defaults and the login's time-outs are read from here throughout.
  const Options options_;
  Clock& clock_;
  MasterSessionRegistry registry_;
  // The request path; before the records, whose reply slots sleep on its wake word.
  const std::unique_ptr<MasterRequestExchange> exchange_;
  MasterSessionState state_;
  const std::unique_ptr<MasterTopologyFollower> topology_;
  const std::unique_ptr<MasterConnector> connector_;
  const std::unique_ptr<MasterDispatcher> dispatcher_;
};

}  // namespace qar
