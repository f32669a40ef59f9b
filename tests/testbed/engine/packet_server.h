// The engine of every test server: listens on loopback, runs each client connection (a Link) on a
// thread of its own, frames packets, keeps the packet log, applies the fault script, sends
// heartbeats and delayed replies, and reclaims finished links and their threads. What the server
// answers is its PacketProtocol's business.
#ifndef QAR_TESTS_TESTBED_ENGINE_PACKET_SERVER_H_
#define QAR_TESTS_TESTBED_ENGINE_PACKET_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/clock.h"
#include "testbed/engine/fault_script.h"
#include "testbed/engine/link.h"
#include "testbed/engine/packet_log.h"
#include "testbed/engine/packet_protocol.h"

namespace qar::testbed {

struct PacketServerOptions {
  std::string name = "test server";  // prefix of trace lines
  uint16_t port = 0;                 // 0: any free port on 127.0.0.1
  // A link the server sent nothing on for a whole period gets the protocol's heartbeat, so each
  // link hears from the server at least every two periods. 0: no heartbeats.
  std::chrono::milliseconds heartbeatPeriod{0};
  bool trace = false;      // print every received packet on standard error
  bool logPackets = true;  // keep every received packet in log() (off for long benchmarks)
  // Data bytes of each packet the log keeps (PacketLog::kAllData: all) and entries it keeps.
  size_t logDataBytes = PacketLog::kAllData;
  size_t logEntries = PacketLog::kDefaultMaxEntries;
  // Bytes each link reads ahead of the packet it waits for (see PlainPacketStream::setReadAhead):
  // only for protocols that never switch a link to another stream.
  size_t readAheadBytes = 0;
  // Each link reads every whole packet the client has sent so far in one receive, handles them
  // in order and sends their replies together in one write, instead of one receive and one write
  // per packet: what lets a link keep up with a client that pipelines many requests. Replies keep
  // their order, and every other send on the link goes behind the replies already made. Not with
  // readAheadBytes, and only for protocols whose answer() does not write on the link by itself.
  bool batchPackets = false;
  // stop() lets each link finish the requests it has read and send their answers, as a server shut
  // down cleanly does, before it closes them (those still busy after kAnswerBeforeStopLimit of real
  // time are closed all the same); off, the links close at once and answers not yet sent are lost,
  // as when a server dies.
  bool answerBeforeStop = false;
  // Finished links that links() still shows, the most recent ones.
  size_t finishedLinksKept = 1024;
  Clock* clock = &realClock();
};

// How the listening socket treats new connections. Links already open go on in every mode, and so
// do connections whose handshake was done when the mode changed.
enum class ListenMode {
  kAccept,  // accepts them
  kRefuse,  // no listener: a connect is refused
  // A listener with backlog 0 whose one queued connection (the server's own) is never accepted:
  // Linux drops further SYNs, so a client's connect stays pending until it gives up.
  kNeverAccept,
};

// What a test can see of one link. Finished links stay visible (the most recent
// PacketServerOptions::finishedLinksKept of them) after their socket, streams and thread are gone.
struct LinkSnapshot {
  uint64_t id = 0;
  uint16_t peerPort = 0;
  bool open = false;
  bool silent = false;
  size_t packetsReceived = 0;  // packets whose handling is done
  size_t receives = 0;         // see Link::receives()
};

// Owns the listening socket, the accepting thread (which also joins the threads of finished
// links), the link threads, the heartbeat thread and the delayed-reply thread. The protocol must
// outlive the server. Public operations may be called from any thread, also while packets flow.
// start() throws std::system_error when the port cannot be bound; the other operations do not
// throw except std::bad_alloc.
class PacketServer {
 public:
  // Idle link threads kept for the next links; more idle ones end.
  static constexpr size_t kSpareLinkThreads = 2;
  // How long stop() waits for the links' last answers (PacketServerOptions::answerBeforeStop).
  static constexpr std::chrono::seconds kAnswerBeforeStopLimit{5};

  explicit PacketServer(PacketProtocol& protocol, PacketServerOptions options = {});
  ~PacketServer();
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  // Binds (again on the same port after a stop) and starts the threads, in the listen mode last
  // set (kAccept at first).
  void start();
  // Closes every link and the listening socket; joins every thread. Idempotent.
  void stop();
  bool running() const { return running_; }
  uint16_t port() const { return port_; }
  Clock& clock() const { return *options_.clock; }

  // Changes how new connections are treated; once it returns the mode is in effect. Before
  // start() it only chooses the mode start() begins in. Throws std::system_error when the port
  // cannot be bound again (then no listener is left: as kRefuse).
  void setListenMode(ListenMode mode);
  ListenMode listenMode() const;

  // A different period counts from now on (0: off at once); the same one changes nothing.
  void setHeartbeatPeriod(std::chrono::milliseconds period);
  void setTrace(bool trace);
  void setLogPackets(bool logPackets);

  FaultScript& script() { return script_; }
  PacketLog& log() { return log_; }
  const PacketLog& log() const { return log_; }

  std::vector<LinkSnapshot> links() const;
  size_t openLinkCount() const;
  // Link threads alive (serving a link or idle), for checking that finished ones are reclaimed.
  size_t linkThreadCount() const;
  // The waits below are a test's: their time-outs are real time, whatever the server's clock.
  // Waits until at most `n` link threads are alive and every ended one was joined.
  bool waitForLinkThreads(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` links were accepted since start (open or not).
  bool waitForAcceptedLinks(size_t n, std::chrono::milliseconds timeout) const;
  // Runs `change` under the server's state lock and wakes every waitForLinks: the way a protocol
  // records per-link state that tests wait on.
  void changeState(const std::function<void()>& change);
  // Runs `read` under the state lock without waking anyone: the way a protocol reads that state.
  void readState(const std::function<void()>& read) const;
  // Waits until `predicate` holds over links() (re-checked whenever a link opens, finishes,
  // handles a packet or changeState runs); the predicate runs under the state lock and must not
  // call the server.
  bool waitForLinks(const std::function<bool(const std::vector<LinkSnapshot>&)>& predicate,
                    std::chrono::milliseconds timeout) const;

  // Malformed or unexpected client packets, in order of arrival.
  std::vector<std::string> protocolErrors() const;
  void protocolError(const Link& link, const std::string& text);

  // Unsolicited sends to every open link; each returns how many got it.
  size_t sendToAll(const TestbedPacket& packet);
  bool sendTo(uint64_t linkId, const TestbedPacket& packet);
  // Makes the whole server silent (it still reads and records) or lets it speak again.
  void setSilent(bool silent) { silent_ = silent; }
  void closeLink(uint64_t linkId);
  void closeAllLinks();

 private:
  struct DelayedItem {
    std::shared_ptr<Link> link;
    std::vector<TestbedPacket> packets;
    bool close = false;
  };
  struct LinkRecord {
    std::shared_ptr<Link> link;
  };

  void acceptLoop();
  // Accepts one connection waiting on the listener (accepting thread); false when none could be.
  bool acceptOne();
  // Puts the listening socket in `mode`: start(), and the accepting thread on request. Throws
  // std::system_error when binding fails.
  void applyListenMode(ListenMode mode);
  void closeListener();
  void heartbeatLoop();
  void delayedLoop();
  void linkThread(uint64_t threadId);
  void serve(const std::shared_ptr<Link>& link);
  // Handles one request read on `link` and queues its replies; false when the link is to end.
  bool handle(const std::shared_ptr<Link>& link, TestbedPacket& packet);
  // What the script and the protocol made of one request: replies, a delay, a close.
  struct Outcome {
    std::vector<TestbedPacket> replies;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<ReplyGate> gate;
    bool close = false;
    bool answered = false;  // by the protocol (then answered() follows)
  };
  Outcome decide(Link& link, const TestbedPacket& packet);
  void deliver(const std::shared_ptr<Link>& link, Outcome outcome);
  void scheduleDelayed(std::shared_ptr<Link> link, std::chrono::milliseconds delay,
                       std::vector<TestbedPacket> packets, bool close);
  void reapThreads();
  void recordFinishedLocked(const LinkSnapshot& link);
  void wake();
  std::vector<LinkSnapshot> linksLocked() const;
  std::vector<std::shared_ptr<Link>> openLinks() const;
  std::shared_ptr<Link> findLink(uint64_t id) const;

  PacketProtocol& protocol_;

  mutable std::mutex mutex_;                      // guards the fields below up to the threads
  mutable std::condition_variable changed_;       // knobs, delayed replies, stopping
  mutable std::condition_variable linksChanged_;  // link state: waiting tests
  // Threads inside waitForLinks. A link thread takes the state lock to wake them after a packet
  // only when there are any: that lock is shared by every link, and taking it on every packet
  // made the links queue on it.
  mutable std::atomic<size_t> linkWaiters_{0};
  PacketServerOptions options_;
  std::map<uint64_t, LinkRecord> links_;  // open links
  std::deque<LinkSnapshot> finished_;
  uint64_t nextLinkId_ = 1;
  uint64_t heartbeatChanges_ = 0;  // changes of the period: each restarts it
  size_t acceptedSinceStart_ = 0;
  std::vector<std::string> protocolErrors_;
  std::multimap<Clock::TimePoint, DelayedItem> delayed_;
  // Accepted links not yet taken by a link thread; idle link threads.
  std::deque<std::shared_ptr<Link>> pending_;
  size_t idleThreads_ = 0;
  std::map<uint64_t, std::thread> threads_;  // alive link threads by thread id
  std::vector<std::thread> ended_;           // link threads that returned, to be joined
  bool joining_ = false;                     // the accepting thread joins ended ones
  uint64_t nextThreadId_ = 1;
  std::condition_variable workAvailable_;

  FaultScript script_;
  PacketLog log_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<uint16_t> port_{0};
  // Copies of options_.trace and options_.logPackets that link threads read on every packet
  // without the state lock: that lock is shared by every link, and a third pass through it per
  // packet made the links queue on it.
  std::atomic<bool> trace_{false};
  std::atomic<bool> logPackets_{true};
  int listenFd_ = -1;                            // the accepting thread's (start() and stop() while it does not run)
  int queuedFd_ = -1;                            // kNeverAccept: our own connection that fills the backlog
  ListenMode listenMode_ = ListenMode::kAccept;  // applied; under mutex_
  std::optional<ListenMode> requestedMode_;      // for the accepting thread; under mutex_
  std::exception_ptr listenModeError_;           // of the last change; under mutex_
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::thread heartbeatThread_;
  std::thread delayedThread_;
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_ENGINE_PACKET_SERVER_H_
