// The control channel of a running cluster: `qar-testbed --control DIR VERB [N]` sends one line to
// the Unix socket DIR/control.sock, which the cluster's process serves, and prints the one line
// it answers. The verbs stop, kill, start, pause and resume a chunkserver, stop, restart, pause
// and resume the active master, and hold and release its replication; end-to-end tests use the
// same channel.
#ifndef QAR_TESTS_TESTBED_CLUSTER_CONTROL_H_
#define QAR_TESTS_TESTBED_CLUSTER_CONTROL_H_

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qar::testbed {

enum class ControlVerb {
  kStatus,            // one line per server: its role, port, process and state
  kStopChunkserver,   // SIGTERM (clean stop), waited for
  kKillChunkserver,   // SIGKILL, waited for
  kStartChunkserver,  // on its old port, with its data
  kPauseChunkserver,  // SIGSTOP: connections stay open, nothing is answered
  kResumeChunkserver,
  kFaultChunkserver,  // chunkserver N answers reads wrongly from now on (the fault in the arguments)
  kClearChunkserverFaults,
  kStopMaster,     // the active master; with --masters >= 2 a shadow takes over
  kRestartMaster,  // the master stop-master stopped, back (as a shadow when one took over)
  kPauseMaster,    // the active master answers nothing, its connections stay open
  kResumeMaster,
  kHoldReplication,     // the active master makes no chunk copies (it still has stale parts dropped)
  kReleaseReplication,  // it makes the copies chunks lack again
  kLoseNotices,         // the active master's pushes reach no client from now on, until it stops
  kForgetSessions,      // the active master ends every client session and closes their links
  // Between a cluster's process and its masters' processes only (not listed by --help): the
  // topology a master side advertises and its own role in it (arguments below).
  kSetTopology,
};

struct ControlCommand {
  ControlVerb verb = ControlVerb::kStatus;
  size_t chunkserver = 0;  // for the chunkserver verbs
  // For kSetTopology every word after the verb; for kFaultChunkserver every word after N.
  std::vector<std::string> arguments;
};

// Parses "VERB [N] [WORDS]"; throws std::invalid_argument naming the bad word.
ControlCommand parseControlCommand(const std::vector<std::string>& words);
// Whether the verb names a chunkserver (N).
bool controlVerbTakesChunkserver(ControlVerb verb);
// The verbs as --help lists them.
std::string controlUsage();
std::string controlSocketPath(const std::string& clusterDir);

// Serves the socket from a thread of its own, one command at a time: `handle` runs there and
// returns the answer ("ok ..." or "error ..."; a throw becomes "error <what>"). start() throws
// std::runtime_error when the socket cannot be made; stop() is idempotent and removes the socket.
class ClusterControl {
 public:
  using Handler = std::function<std::string(const ControlCommand&)>;
  ClusterControl(std::string path, Handler handle);
  ~ClusterControl();
  ClusterControl(const ClusterControl&) = delete;
  ClusterControl& operator=(const ClusterControl&) = delete;
  void start();
  void stop();

 private:
  void serve();
  void answer(int connection);

  std::string path_;
  Handler handle_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Sends `words` to the cluster in `clusterDir` and returns its answer; throws std::runtime_error
// when the cluster cannot be reached or does not answer within `timeout`.
std::string sendControlCommand(const std::string& clusterDir, const std::vector<std::string>& words,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same, to the control socket at `socketPath`.
std::string sendControlCommandTo(const std::string& socketPath, const std::vector<std::string>& words,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_CLUSTER_CONTROL_H_
