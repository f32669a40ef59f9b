// The whole world a person or a test mounts against: a test master (or an HA cluster), test
// chunkservers and the object-store test server, seeded with one directory per kind of file and
// described in an environment file. `qar-testbed --cluster DIR` runs one; the end-to-end tests run
// one in-process.
#ifndef QAR_TESTS_TESTBED_LOCAL_CLUSTER_H_
#define QAR_TESTS_TESTBED_LOCAL_CLUSTER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testbed/cluster_admin.h"
#include "testbed/cluster_control.h"
#include "testbed/objectstore/answer_wait.h"
#include "testbed/objectstore/fast_s3.h"
#include "testbed/objectstore/moto_s3.h"
#include "testbed/server_process.h"
#include "testbed/test_world.h"

namespace qar::testbed {

struct LocalClusterOptions {
  // Where the cluster keeps its files: cluster.env, the password file, the object store's state.
  std::string dir;
  size_t masters = 1;       // more: an HA cluster behind an advertiser
  size_t chunkservers = 6;  // at least 6, for the 4+2 stripes of /ec
  uint16_t port = 0;        // first master port; 0: any free port
  std::string user = "qar";
  std::string password = "qar-password";
  // Chunks of 2^20 bytes (16 blocks), so that small files span chunks.
  uint8_t chunkSizeBits = 20;
  // The object-store test server: the fast one the environment names (QAR_TEST_FAST_S3_ENDPOINT),
  // else one started with `fastS3Script`, else moto as the environment names it
  // (QAR_TEST_S3_ENDPOINT), else one started with `motoScript`; none of them: /s3 stays empty.
  // A server started here runs below this process (the script stays, as its supervisor, until this
  // process stops it or ends) and is listed in cluster.env (QAR_CLUSTER_OBJECT_STORE_PID).
  std::string fastS3Script;
  std::string motoScript;
  // How long the start waits for the object store to answer (the script's start and the first
  // request, which a server under load may take minutes over), on `objectStoreWait.clock`.
  AnswerWaitOptions objectStoreWait;
  // With the fast server, /s3/big.bin of this length is seeded too (0: not at all).
  uint64_t s3BigFileLength = 0;
  std::string bucket = "qar-cluster";
  // Seeded file lengths: /plain/big.bin and /ec/big.bin span several chunks.
  uint64_t bigFileLength = (uint64_t{5} << 20) / 2;
  // Whether the servers keep every packet they receive (off for long benchmarks).
  bool logPackets = true;
  // What statfs reports: 100 TiB.
  uint64_t volumeSize = uint64_t{100} << 40;
  // How often the master tries a connect to each chunkserver (TestWorldOptions): a stopped one is
  // named in no new location once a round finds it gone. 0: never.
  std::chrono::milliseconds chunkserverProbePeriod{1000};
  // How long a chunkserver in a process of its own that comes back may take to list what it holds
  // and to drop each stale part; past it, its return fails (a machine under load, or under a
  // sanitizer, answers slowly: a server that kept a stale part would serve it).
  std::chrono::milliseconds chunkserverReconcileTimeout{20000};
  // Each chunkserver a process of its own (this executable, or `executable`, with
  // --chunkserver-only), started again on its port; the masters stay in this process, where they
  // share one namespace, unless `masterProcess`.
  bool processes = false;
  // With `processes`: every master runs as a master side (the master, its volume, what it tells
  // the chunkservers) in a process of its own (`--cluster DIR --master-side`), which keeps the
  // volume in DIR/master across a restart. With several masters, master 0 starts active and the
  // others as shadows, and this process runs the topology advertiser the clients are pointed at,
  // tells every master side the topology and promotes a shadow when the active master stops. The
  // masters share their state as shadows do: the active one keeps its sessions in DIR/master as
  // they change and its volume when it stops, a shadow looks there for a session a client
  // registers with it and takes the volume over when promoted. This process keeps the
  // chunkservers' processes, the object store, cluster.env and the control socket; world() is not
  // to be called.
  bool masterProcess = false;
  // This process is such a master side: the chunkservers listen on these ports in another
  // process, which tells it of their stops and starts through DIR/master.sock (DIR/master-I.sock
  // for master I of several). It loads the volume from DIR/master when a dump is there (else
  // seeds it), dumps it when it stops, and writes no cluster.env. A shadow does neither until it
  // is promoted.
  std::vector<uint16_t> chunkserverPorts;
  size_t masterIndex = 0;  // which of the cluster's `masters` this master side is
  bool shadow = false;     // it starts as a shadow
  // It starts with replication held (hold-replication), before it hears from any chunkserver: a
  // master side started anew while held makes no copy before it is told.
  bool replicationHeld = false;
  std::string executable;                 // qar-testbed; empty: this process's own executable
  uint16_t chunkserverPort = 0;           // first chunkserver port; 0: any free ports
  bool sink = false;                      // chunkservers check and answer writes, keep no bytes and no packet log
  std::optional<TestbedVersion> version;  // the masters' version (default: the testbed's)
  WriteLockLocations writeLocks = WriteLockLocations::kStandardCopies;
};

// Owns the world, the object-store test server it started and the files in `dir`. start() and
// stop() from one thread; the accessors from any thread while it runs; the control verbs from one
// thread at a time (the control socket's). start() throws
// std::runtime_error (with the cause) when a server, a seed file or an environment file fails, and
// the constructor std::invalid_argument for fewer than 6 chunkservers.
class LocalCluster {
 public:
  // Seeded directories: /plain (2 standard copies on chunkservers 0 and 1), /ec (4+2 stripes on
  // chunkservers 0 to 5) and /s3 (files whose data lies in the object store). New files take their
  // directory's goal.
  static constexpr const char* kPlain = "plain";
  static constexpr const char* kErasureCoded = "ec";
  static constexpr const char* kObjectStore = "s3";
  // One standard copy on chunkserver 0: a write goes to one server, no chain.
  static constexpr const char* kOneCopy = "one";

  explicit LocalCluster(LocalClusterOptions options);
  ~LocalCluster();
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // Starts the object store (when there is one), the chunkservers, the world, seeds the
  // directories, writes cluster.env and the password file (mode 0600) and serves the control
  // socket (cluster_control.h).
  void start();
  // Stops the world, the chunkserver processes and the object store it started; idempotent.
  void stop();

  // The chunkservers, in or out of this process. An index past the last throws
  // std::out_of_range; the control verbs throw std::runtime_error when a server cannot start.
  size_t chunkserverCount() const { return options_.chunkservers; }
  uint16_t chunkserverPort(size_t i) const;
  // The process serving chunkserver i (this one's, in-process), or -1 while it is stopped.
  pid_t chunkserverPid(size_t i) const;
  // A stopped (or killed) chunkserver is named in no new location until it is started again.
  void stopChunkserver(size_t i, bool kill);
  void startChunkserver(size_t i);
  // Out of process: SIGSTOP / SIGCONT; in-process: every connection silent / speaking again.
  void pauseChunkserver(size_t i, bool paused);
  // In-process chunkservers only: every read block of chunkserver i from now on takes the fault
  // `words` name (see parseChunkFault); no words: it answers normally again. Throws
  // std::invalid_argument for a bad fault, std::runtime_error for chunkservers in processes.
  void faultChunkserver(size_t i, const std::vector<std::string>& words);
  // The active master goes (with several masters, the next running one is promoted); restartMaster
  // brings back the one stopped last.
  void stopMaster();
  void restartMaster();
  void pauseMaster(bool paused);
  // The active master makes no chunk copies while held (TestWorld::holdReplication), and a master
  // side started or promoted later learns of the hold too.
  void holdReplication(bool held);
  // The active master's pushes (change and lock notices) are lost from now on, as those of a master
  // that dies before it sends them (ChangeNotifierOptions::lose); a master started again sends its
  // own.
  void loseNotices();
  // The active master forgets every client session, as of clients it lost for longer than it keeps
  // their sessions (TestMaster::forgetSessions): the clients must register new ones. Throws
  // std::runtime_error when the active master is stopped or paused.
  void forgetSessions();
  // Runs one control command; the answer line ("ok ...").
  std::string control(const ControlCommand& command);

  TestWorld& world() { return *world_; }
  const LocalClusterOptions& options() const { return options_; }
  uint16_t masterPort() const;
  // The active master side's process (masterProcess), or -1 while it is stopped or there is none.
  pid_t masterPid() const;
  std::string envPath() const { return options_.dir + "/cluster.env"; }
  std::string passwordPath() const { return options_.dir + "/password"; }
  // Whether /s3 holds object-store files (an object-store server was found or started).
  bool hasObjectStore() const { return fastS3_.has_value() || moto_.has_value(); }
  // The variables of cluster.env, in the order written.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The bytes of every seeded file, by path ("/plain/hello.txt").
  const std::map<std::string, std::vector<uint8_t>>& seeded() const { return seeded_; }
  // The one line that says the cluster is up.
  std::string readyLine() const;

 private:
  void startObjectStore();
  // Starts a starter script into <dir>/object-store, supervising the server it starts, and returns
  // its env file's text ("" without one).
  std::string runObjectStoreScript(const std::string& script, const std::string& name);
  // The process of the object-store server this cluster started, or -1.
  pid_t objectStorePid() const;
  std::string objectStoreEndpoint() const;
  void putObject(const std::string& key, const std::string& data) const;
  void stopObjectStore();
  void startChunkserverProcesses();
  void startChunkserverProcess(size_t i);
  bool masterSide() const { return !options_.chunkserverPorts.empty(); }
  // Chunkservers that are not this process's world's own: in processes, or a master side's.
  bool externalChunkservers() const { return options_.processes || masterSide(); }
  // Master side i (masterProcess): its process, started on its port again, as a shadow or not.
  void startMasterProcess(size_t i, bool shadow);
  // Master i's files in DIR: "master" with one master, "master-I" with several.
  std::string masterFileName(size_t i) const;
  std::string masterSideSocket(size_t i) const { return options_.dir + "/" + masterFileName(i) + ".sock"; }
  // A control command for master side i's process, or for every running one; the answer ("ok"
  // when it is stopped or paused, which learns nothing).
  std::string tellMasterSide(size_t i, const std::vector<std::string>& words) const;
  // The active master when the masters run in this process; throws std::runtime_error when the
  // cluster has none.
  TestMaster& activeMasterInProcess();
  std::string tellMasterSides(const std::vector<std::string>& words) const;
  // Sends the one-word command `verb` to the active master side; throws std::runtime_error when it
  // is stopped or does not answer "ok".
  void tellActiveMasterSide(const std::string& verb) const;
  // What a master side missed while it was stopped or paused (or a shadow): the chunkservers
  // stopped or paused meanwhile, those started or resumed while it was paused, and whether
  // replication is held.
  void retellChunkservers(size_t i);
  // Chunkserver i started or resumed: every master side paused now misses it.
  void noteMissedReturn(size_t i);
  // The advertiser and every running master side learn the topology: the active master first.
  void spreadTopology();
  // On a master side: a topology from the cluster's process, promoting this one when it names it
  // the master.
  std::string applyTopology(const std::vector<std::string>& words);
  bool activeMasterSide() const;
  // The masters (here or in the master sides' processes) name the chunkserver in new locations, or not.
  void announceChunkserver(size_t i, bool available);
  std::string dumpPath(const std::string& name) const { return options_.dir + "/master/" + name + ".dump"; }
  std::string uuidPath() const;
  // The master side's volume and sessions, loaded when dumped before (true), and dumped; its
  // master's UUID, the same from start to start ("": a new one).
  bool loadVolume();
  std::string masterUuid() const;
  void dumpVolume() const;
  void dumpSessions() const;
  TestWorldOptions worldOptions() const;
  void seed();
  uint32_t mkdir(const std::string& name);
  void writeFiles() const;
  // What the master side tells chunkserver i in a process of its own (false when it is stopped,
  // paused, does not answer or refuses); what it tells the chunkservers at `locations`, and those
  // that took it; seeded parts.
  bool chunkserverReachable(size_t i) const;
  std::optional<size_t> chunkserverIndex(uint16_t port) const;
  bool tellChunkserver(size_t i, const std::function<bool(ChunkserverAdmin&)>& tell);
  using LocationTeller = std::function<bool(ChunkserverAdmin&, const NodeChunkLocation&)>;
  std::vector<NodeChunkLocation> tellLocations(const std::vector<NodeChunkLocation>& locations,
                                               const LocationTeller& tell);
  // A chunkserver in a process of its own that comes back, or every one when this master side
  // takes its volume over: it lists what it holds and drops what the namespace no longer counts it
  // as holding, then (until `repairsEnd`) fetches the standard copies it lacks
  // (TestWorld::chunkserverReturned does the same in-process). Only the active master side does it.
  // Throws std::runtime_error when the server, still running, does not list or drop within
  // chunkserverReconcileTimeout.
  void reconcileChunkserver(size_t i, std::optional<std::chrono::steady_clock::time_point> repairsEnd);
  void reconcileChunkservers();
  void repairChunkserver(size_t i, std::chrono::steady_clock::time_point repairsEnd);
  // One replication round (TestWorld::setReplicator): every reachable chunkserver fetches the
  // standard copies it lacks, for at most kReplicationRound in all.
  void replicate();
  static constexpr std::chrono::milliseconds kReplicationRound{500};
  void placeAt(size_t i, uint64_t chunkId, uint32_t version, const std::shared_ptr<const ChunkContents>& contents,
               const std::vector<ChunkPart>& parts);
  std::string status() const;
  // Every master server by its cluster.env name (MASTER_i, ADVERTISER).
  std::vector<std::pair<std::string, TestMaster*>> masters() const;

  LocalClusterOptions options_;
  std::unique_ptr<TestWorld> world_;
  std::vector<std::unique_ptr<ServerProcess>> processes_;
  std::vector<uint16_t> processPorts_;
  std::unique_ptr<ClusterControl> control_;
  // masterProcess: the master sides, their ports and UUIDs, which is active, the topology's epoch
  // and, with several masters, the advertiser.
  std::vector<std::unique_ptr<ServerProcess>> masterProcesses_;
  std::vector<uint16_t> masterProcessPorts_;
  std::vector<std::string> masterUuids_;
  size_t activeMaster_ = 0;
  uint64_t epoch_ = 1;
  std::unique_ptr<TestMaster> advertiser_;
  // masterProcess: per master side, the chunkservers started or resumed while it was paused. A
  // paused side is told nothing, and the stop it heard before would keep such a server out of every
  // location, untold of new versions and never reconciled, after the side answers again.
  std::vector<std::set<size_t>> missedReturns_;
  // On a master side: which chunkservers are told of chunk changes (neither stopped nor paused).
  std::vector<bool> chunkserverReachable_;
  // On a master side: its master's sessions, loaded before the master listens.
  std::shared_ptr<SessionRegistry> sessions_;
  mutable std::mutex sessionsDump_;  // one dump of the sessions at a time
  std::optional<size_t> stoppedMaster_;  // what restartMaster brings back
  std::mutex reconcileMutex_;            // one reconcileChunkserver at a time
  bool masterPaused_ = false;
  bool replicationHeld_ = false;  // masterProcess: what the master sides are told
  std::optional<FastS3> fastS3_;
  std::optional<MotoS3> moto_;
  std::string objectStoreStop_;  // the stop script of a server this cluster started
  std::unique_ptr<ServerProcess> objectStoreSupervisor_;  // the script that started it, still running
  std::map<std::string, std::vector<uint8_t>> seeded_;
  bool started_ = false;
};

// Runs a command (argv[0] looked up on PATH) with every signal unblocked and at its default, so
// that a server it leaves behind can be stopped even when the caller blocks its stop signals, and
// its standard output on the caller's standard error, which keeps the caller's own output to
// itself; returns its exit status, or -1 when it could not run.
int runUnblocked(const std::vector<std::string>& argv);

// The groups of a uid by this machine's user and group databases, its primary group among them;
// none for a uid they do not know. A cluster's masters take a caller's groups from here.
std::vector<uint32_t> hostGroupsOf(uint32_t uid);

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_LOCAL_CLUSTER_H_
