#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/option_defaults.h"
#include "master/master_exceptions.h"
#include "transport/apr_socket.h"
#include "master/cluster_topology.h"
#include "master/master_login.h"
#include "transport/multiplexer.h"
#include "master/periodic_packet.h"
#include "master/pending_reply.h"
#include "master/master_session_registry.h"
#include "qar_common/core/mutex.h"
#include "transport/qar_async_connection.h"
#include "transport/socket.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/exceptions.h"
#include "qar_common/core/network_address.h"
#include "qar_common/core/network_packet.h"
#include "qar_common/core/qar_version.h"
#include "qar_common/core/timeout.h"
#include "qar_common/core/thread_annotations.h"
#include "qar_common/core/timer.h"
#include "qar_common/core/watch_stats.h"
#include "qar_common/element_eraser_guard.h"
#include "qar_common/service_thread.h"

namespace qar {

class MasterRequestExchange;

// The client end of the link with the master cluster: the registered session, one record per
// metadata server plus the topology advertiser's, the dispatcher thread that drives every link
// through one poll loop, the connecting threads that (re)make links, and the registries other
// subsystems fill: session routines, periodic packets and handlers of unsolicited packets.
//
// Owns the records, their links and threads, the multiplexer, the registries and the request path
// (MasterRequestExchange, which sends each request and waits for its reply). Any thread may
// send requests, read the accessors and register routines, periodic packets and handlers;
// initialize() and shutdown() are called once each by the owner. Locks, in the order they may be
// held: the registry's routines lock, its handlers' lock, mutex_.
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
  using SpecialPacketHandler = MasterSessionRegistry::SpecialPacketHandler;
  using RoutineRole = MasterSessionRegistry::RoutineRole;
  static constexpr RoutineRole kPreRegister = MasterSessionRegistry::kPreRegister;
  static constexpr RoutineRole kPostRegister = MasterSessionRegistry::kPostRegister;
  static constexpr RoutineRole kPostReconnect = MasterSessionRegistry::kPostReconnect;

  enum class ConnectionRole : uint32_t {
    kTopology = 0,
    kMetadata = 1,
  };

  enum class ConnectionState : uint32_t {
    kIdle = 0,
    kConnecting = 1,
    kGivenUp = 2,
    kConnected = 3,
    kActive = 4,
    kError = 5,
    kDiscarded = 6,
  };

  enum class ClusterState : uint32_t {
    kInCluster = 0,
    kOutOfCluster = 1,
    kSuperseded = 2,
  };

  using SessionInfo = MasterLogin::SessionInfo;

  // The durations the session runs on. The defaults are the product's; tests pass shorter ones in
  // the options (each object copies them at construction).
  struct Timing {
    std::chrono::milliseconds socketPollTimeout{100};
    std::chrono::milliseconds heartbeatSendInterval{2000};
    std::chrono::milliseconds heartbeatReceiveMaxInterval{10000};
    std::chrono::milliseconds reconnectIntervalStep{100};
    std::chrono::milliseconds reconnectMaxInterval{2000};
    std::chrono::milliseconds reconnectProlongedInterval{60000};
    std::chrono::milliseconds healthyConnectionLifespan{3000};
    std::chrono::milliseconds connectionRetentionTime{10000};
    std::chrono::milliseconds topologyRequestInterval{2000};
    std::chrono::milliseconds firstSessionBackoffDelay{500};
    std::chrono::milliseconds dispatcherErrorPause{1000};
    // While callers read a link themselves, its watch may be off the socket (see
    // QarAsyncConnection::reviewReceiveWatch): the dispatcher then polls at most this long, so that
    // what the master sends unasked on a link the callers left (a notice after a burst of requests)
    // waits at most about twice this, well within the dispatcher's poll time-out; a reply still owed
    // never waits for it, as the last reader puts the watch back or hands reading on.
    std::chrono::milliseconds linkWatchReviewInterval{5};
  };

  // A uniform random integer in [low, high]; the first session's back-off draws its growth factor
  // with it.
  using RandomRange = std::function<int(int low, int high)>;

  // Steps of the request path and the dispatcher that a test may learn of, or hold a thread in, to
  // place other threads between them (see Options::linkStepHook).
  enum class LinkStep : uint8_t {
    // A caller's request was written, or queued for the dispatcher or a caller holding writes.
    kRequestSent = 0,
    // A caller that reads a link handed replies of other callers out, and still holds the writes
    // of the callers it woke.
    kRepliesHandedOut = 1,
    // A caller that reads a link is about to wait for data on it.
    kCallerWaitsForData = 2,
    // A caller done with reading found nobody to hand it on to, and is about to give it back.
    kReaderFoundNoneToHandOn = 3,
    // ... and has given it back.
    kReadingGivenBack = 4,
    // The dispatcher found the receive watch of an active link off its socket, before its review.
    kWatchFoundOff = 5,
    // A caller's attempt failed with its link, and the call goes on to its next attempt.
    kAttemptFailed = 6,
  };

  struct Options {
    Timing timing;
    // Must outlive the object.
    Clock* clock = &realClock();
    // rndRanged when empty.
    RandomRange random;
    // The server asked first: the topology advertiser, or the master of a cluster without HA.
    std::string host;
    uint16_t port = option_defaults::kPort.count<uint16_t>();
    // Who registers and how; its time-outs bound every master connect (and the first session) and
    // every request.
    MasterLogin::Options login;
    // The first session is made from the dispatcher thread, after initialize() returned.
    bool delayedInit = option_defaults::kDelayedInit.yes();
    // A session that can be neither reclaimed nor registered anew is tried again after the
    // prolonged interval instead of unmounting.
    bool keepRetryingAuth = option_defaults::kKeepRetryingAuth.yes();
    // What every socket to a master connects with.
    AprSocket::Options socket;
    // Runs on the thread that takes each step, without the main mutex; the dispatcher's step still
    // holds the lock of its routines, and, only when a hook is set, lets go of the main mutex in
    // mid-round to take it. Tests wait for steps in it or hold the thread there for a while (it must
    // return, and must not call the object). Empty in the product.
    std::function<void(LinkStep)> linkStepHook;
  };

  // What the master-connections control file shows of one record; a copy taken under the mutex.
  struct RecordView {
    ConnectionRole role = ConnectionRole::kMetadata;
    std::string uuid;
    NetworkAddress address;
    bool hasConnection = false;
    uint32_t sessionId = 0;
    ConnectionState connectionState = ConnectionState::kIdle;
    ClusterState clusterState = ClusterState::kInCluster;
  };

  struct StateView {
    // The metadata records by UUID, in the map's order.
    std::vector<RecordView> records;
    std::optional<RecordView> advertiser;
    std::string masterUuid;
  };

  // The link to one server and everything hanging on it. Changed only with the owner's main mutex
  // held (joins excepted); lives on the heap, so a connecting thread may hold a reference to it
  // while the mutex is released.
  struct ConnectionRecord {
    // `retention`: how long an out-of-cluster record keeps reconnecting after its link dropped.
    // Both timers read `clock`, which must outlive the record.
    ConnectionRecord(ConnectionRole role, std::string uuid, NetworkAddress address, QarVersion version,
                     std::chrono::nanoseconds retention, const Clock& clock);
    ConnectionRecord(ConnectionRole role, std::string uuid, QarVersion version, AprSocket socket,
                     uint32_t sessionId, std::chrono::nanoseconds retention, const Clock& clock);
    ~ConnectionRecord();
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    bool hasConnection() const;
    bool shouldKeepConnecting() const;
    void startConnecting(MasterConnection& owner, bool reconnect);
    void startConnectingIfNeeded(MasterConnection& owner);
    void connected(AprSocket socket, uint32_t newSessionId);
    void activate(Multiplexer& multiplexer);
    void deactivate(Multiplexer& multiplexer, const std::exception_ptr& exception);
    void discardRequests(const std::exception_ptr& exception);
    void joinConnectingThread();
    void joinConnectingThreadIfNeeded();
    // "the master metadata server at 10.0.0.1:9421 (UUID ...)", "the topology advertiser at ...".
    std::string toString(HaNodeRole shownRole) const;

    ConnectionRole role;
    std::string uuid;
    NetworkAddress address;
    QarVersion version;
    uint32_t sessionId = 0;
    // Shared with a caller that reads its own reply on the link (see receiveAsCaller), so that a link
    // dropped meanwhile stays a valid object, shut down, until that caller lets go.
    std::shared_ptr<QarAsyncConnection> connection;
    ConnectionState connectionState = ConnectionState::kIdle;
    ClusterState clusterState = ClusterState::kInCluster;
    // Requests sent on this link and waiting for their reply, by message id.
    std::unordered_map<uint32_t, std::shared_ptr<PendingReply>> pendingRequests;
    std::unique_ptr<std::thread> connectingThread;
    Timer connectionTimer;
    Timer disconnectionTimer;
    int32_t connectionCount = 0;
    std::chrono::nanoseconds retentionTime;
  };

  // Attempts of one request (the first and the retries).
  static constexpr int kResendAttemptCount = 10;
  static constexpr const char* kMissingMasterUuid = "???";
  static constexpr const char* kNonHaMasterUuid = "non-HA";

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
  // The time one call may take from its start on the clock: a call that first waits for the session
  // and then sends its request spends one request-timeout on both together, not one on each.
  struct CallTime {
    Clock::TimePoint start;
    Clock::TimePoint deadline;
  };
  CallTime startCall() const;
  // As above, bounded by `call` rather than by a request-timeout of its own.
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
  ElementEraserGuard<PeriodicPacketList> addPeriodicPacket(PeriodicPacket packet);
  void registerSpecialPacket(uint32_t type, SpecialPacketHandler handler);

  QarVersion masterVersion() const { return QarVersion::fromUint32(masterVersion_.load()); }
  std::string masterUuid() const;
  uint32_t currentSessionId() const;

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
  using RecordMap = std::unordered_map<std::string, std::unique_ptr<ConnectionRecord>>;

  // The request path works on the records under mutex_ (master_request_exchange.h).
  friend class MasterRequestExchange;

  bool isConnectedToMaster() const REQUIRES(mutex_);
  // Interrupts the dispatcher's poll after a packet was queued, unless the dispatcher is awake
  // and will see the packet before it polls again.
  void wakeDispatcher();
  void linkStep(LinkStep step) const {
    if (options_.linkStepHook) options_.linkStepHook(step);
  }

  // Dispatcher.
  // Starts the dispatcher's thread: dispatcherThreadFunc until shutdown, a failure of it logged and
  // followed by options_.timing.dispatcherErrorPause (which shutdown cuts short).
  void startDispatcherThread();
  void dispatcherThreadFunc();
  // The dispatcher's steps take the std::unique_lock of their mutexes, which they release and take
  // again in mid-step (around joins and handlers) out of the analysis' sight: no guarded member is
  // touched while it is released.
  void dispatcherRound(std::unique_lock<std::mutex>& routinesLock, std::unique_lock<std::mutex>& lock)
      REQUIRES(registry_.routinesMutex(), mutex_);
  void handleRecordEvents(ConnectionRecord& record, std::unique_lock<std::mutex>& lock) REQUIRES(mutex_);
  void refreshSessionIfNeeded() REQUIRES(mutex_);
  void sendPeriodicPackets() REQUIRES(registry_.routinesMutex(), mutex_);
  void handleLinkFailure(const MultiplexableException& e) REQUIRES(mutex_);
  void handlePollFailure(const Exception& e) REQUIRES(mutex_);
  void enqueueTopologyRequest(ConnectionRecord& record);
  // Fills the pending replies matched this round, with mutex_ released so that waking
  // callers do not queue up behind the dispatcher. Returns with the lock released.
  void deliverReplies(std::unique_lock<std::mutex>& lock) REQUIRES(mutex_);

  // Connecting threads.
  // How a connecting thread's attempts went so far: the pause before the next, whether the old
  // session is still to be reclaimed, how many were made, and the last failure told.
  struct ConnectAttempts {
    std::chrono::milliseconds delay{0};
    bool reclaimFirst = true;
    int count = 0;
    std::string lastError;
  };
  void connectAndRegisterToServer(ConnectionRecord& record, bool reconnect);
  // The pause before a record's first attempt: a link that died young is not made again at once.
  std::chrono::milliseconds firstConnectDelay(const ConnectionRecord& record) const;
  // Waits `delay` on the clock (shutdown cuts it short); whether to go on connecting.
  bool pauseBeforeConnecting(UniqueMutexLock& lock, ConnectionRecord& record, std::chrono::milliseconds delay)
      REQUIRES(mutex_);
  // Connects, learns the server's version and checks its topology (making the advertiser's record
  // when there is none yet); the version.
  QarVersion connectAndCheckTopology(AprSocket& socket, ConnectionRecord& record, bool isMaster) EXCLUDES(mutex_);
  // Reclaims the session, registers a new one (returned), registers to a shadow, or, for the
  // advertiser, nothing, as the record and `reclaim` say.
  std::optional<SessionInfo> registerOnLink(AprSocket& socket, ConnectionRecord& record, bool reclaim, bool isMaster,
                                            const SessionInfo& session, const std::string& re) EXCLUDES(mutex_);
  // The record takes the registered link; a new session becomes the current one, unless the record
  // lost the master's role meanwhile (MasterConnectionException).
  void adoptLink(ConnectionRecord& record, AprSocket socket, QarVersion version, bool isMaster,
                 std::optional<SessionInfo> registered) REQUIRES(mutex_);
  // The next pause after a refused registration, or the unmount when no session can be had.
  void afterRefusal(QarStatus status, bool isMaster, ConnectAttempts& attempts) REQUIRES(mutex_);
  // The next pause after any other failure, told when it is new and every 30th time after.
  void afterFailure(const std::string& message, ConnectAttempts& attempts);
  SessionInfo tryToRegisterNewSession(AprSocket& socket, ConnectionRecord& record);
  void tryToReclaimSession(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record);
  void tryToRegisterToShadow(AprSocket& socket, const SessionInfo& session, ConnectionRecord& record);

  // First session.
  // What the first session's connects found: the first server's version, and the master's record
  // and socket (no record while none was found).
  struct FirstLinks {
    QarVersion version;
    std::unique_ptr<ConnectionRecord> master;
    AprSocket masterSocket;
  };
  void tryToEstablishFirstSession();
  // Drops every record and link of a session tried before.
  void forgetRecords() EXCLUDES(mutex_);
  // Connects to the configured server and, in a cluster, to the master its topology names, making
  // the records of the shadows and of the advertiser; `stage` follows the steps for the messages.
  FirstLinks connectFirstLinks(std::string& stage) EXCLUDES(mutex_);
  void connectListedMaster(const std::vector<HaClusterNode>& nodes, std::string& stage, FirstLinks& links)
      EXCLUDES(mutex_);
  // The registered session and the master's record become the current ones; the shadows' records
  // start connecting.
  void adoptFirstSession(SessionInfo session, std::unique_ptr<ConnectionRecord> masterRecord, AprSocket masterSocket)
      EXCLUDES(mutex_);
  void establishFirstSession();
  void handleTopologyPacket(const NetworkPacket& packet, const std::string& sourceUuid);
  void handleDemotionPacket(const NetworkPacket& packet, const std::string& sourceUuid);

  // Topology.
  void checkTopology(AprSocket& socket, ConnectionRecord& record, HaNodeRole expectedRole);
  void updateClusterTopology(uint64_t epoch, const std::vector<HaClusterNode>& nodes, ConnectionRecord& sender)
      REQUIRES(mutex_);
  std::string knownUuids() const REQUIRES(mutex_);
  // The keys of metadataConnections_, for walks that release mutex_ on the way.
  std::vector<std::string> recordUuids() const REQUIRES(mutex_);
  std::string describe(const ConnectionRecord& record) const REQUIRES(mutex_);
  // Raises stateChanges_ and wakes the waiters of waitForStateChange(); mutex_ held.
  void noteStateChange() REQUIRES(mutex_);

  // A login over `socket` with the process configuration; packets that arrive meanwhile go to the
  // handlers of unsolicited packets.
  MasterLogin loginOn(AprSocket& socket);

  // Handler call with the information whether the handler refused a malformed packet.
  bool runSpecialPacketHandler(const NetworkPacket& packet, const std::string& sourceUuid, bool& malformed);

  // As constructed; the Timing defaults and the login's time-outs are read from here throughout.
  const Options options_;
  Clock& clock_;
  // The main mutex; the registry's routines lock and its handlers' lock come before it.
  mutable Mutex mutex_;
  // The request path; before the records, whose reply slots sleep on its wake word.
  const std::unique_ptr<MasterRequestExchange> exchange_;
  std::unique_ptr<ConnectionRecord> topologyAdvertiser_ GUARDED_BY(mutex_);
  uint64_t epoch_ GUARDED_BY(mutex_) = 0;
  Timer topologyRequestTimer_ GUARDED_BY(mutex_);
  std::string masterUuid_ GUARDED_BY(mutex_);
  RecordMap metadataConnections_ GUARDED_BY(mutex_);
  std::atomic<uint32_t> masterVersion_{0};
  SessionInfo currentSession_ GUARDED_BY(mutex_);
  Timer masterLostTimer_ GUARDED_BY(mutex_);
  std::atomic<bool> shutdownRequested_{false};
  std::condition_variable condition_;
  // See stateChangeCount(). A condition of its own, so that state waiters and request waiters do
  // not wake each other.
  uint64_t stateChanges_ GUARDED_BY(mutex_) = 0;
  mutable std::condition_variable stateChanged_;
  // Runs dispatcherThreadFunc again after it failed, a pause later; stopped by shutdown().
  ServiceThread dispatcherThread_{clock_};
  InterruptibleMultiplexer multiplexer_;
  MasterSessionRegistry registry_;
  // The types registry_ has handlers for, looked up under mutex_ on the reply path.
  std::unordered_set<uint32_t> specialPacketTypes_ GUARDED_BY(mutex_);
  std::function<void()> unmountCallback_;
  // Replies matched to their requests during a dispatcher round; dispatcher thread only.
  std::vector<std::pair<std::shared_ptr<PendingReply>, NetworkPacket>> repliesToDeliver_;
  // The keys of metadataConnections_ at the start of a round; dispatcher thread only.
  std::vector<std::string> roundUuids_;
  // Whether a link's watch is off its socket and due for another review (or a round failed before
  // it could review them all); dispatcher thread only.
  bool watchReviewDue_ = false;
  // The packet being picked from a link; dispatcher thread only.
  NetworkPacket packet_;
  // The batch being handed over, with mutex_ released; dispatcher thread only.
  std::vector<std::pair<std::shared_ptr<PendingReply>, NetworkPacket>> repliesInDelivery_;
  // Wakes the callers of that batch together; dispatcher thread only.
  ReplyWakeBatch deliveryWakes_;
};

}  // namespace qar
