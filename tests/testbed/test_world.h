// A whole test world on loopback: a master or an HA cluster of them and chunkservers (later an
// object store), wired together. qar-testbed runs one from its command line; tests may too.
#ifndef QAR_TESTS_TESTBED_TEST_WORLD_H_
#define QAR_TESTS_TESTBED_TEST_WORLD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qar_common/core/chunk_part.h"
#include "testbed/chunkserver/test_chunkserver.h"
#include "testbed/master/login_security.h"
#include "testbed/master/metadata_handlers.h"
#include "testbed/master/test_cluster.h"
#include "testbed/master/test_master.h"
#include "testbed/master/test_namespace.h"

namespace qar::testbed {

// The locations the masters name when they lock a new chunk for writing.
enum class WriteLockLocations {
  kStandardCopies,  // a standard copy on every chunkserver (the common locations)
  kTwoWidths,       // a standard copy on chunkserver 0 beside a 2 + 1 stripe on chunkservers 1 to 3
  kNone,            // none at all, as when every holder is gone
};

struct TestWorldOptions {
  size_t masters = 1;      // 1: a single master; more: an HA cluster
  bool advertiser = true;  // clusters only: a dedicated topology advertiser in front
  // Template of every master's knobs; its port is the first port of the world (0: any free
  // ports). Its chunkservers are servers the world does not run, listed after those it runs.
  TestMasterOptions master;
  // The single master's sessions (null: a registry of its own), for a master that carries them
  // across a restart of its process.
  std::shared_ptr<SessionRegistry> sessions;
  size_t chunkservers = 0;  // test chunkservers the world runs
  // Template of their knobs; a port other than 0 is the first of consecutive ports.
  TestChunkserverOptions chunkserver;
  std::string kerberosKeytab;  // non-empty: masters accept Kerberos logins with these keys
  // Non-empty: masters accept TLS logins with a certificate for "localhost" from a fresh
  // authority, whose certificate (PEM) is written here.
  std::string tlsAuthorityOut;
  // The reply forms every master answers with (attribute packs with flags, object-store bucket).
  MetadataReplyForms forms;
  // kTwoWidths needs at least four chunkservers (run or listed).
  WriteLockLocations writeLocks = WriteLockLocations::kStandardCopies;
  // How long a chunk write lock keeps others out, on the masters' clock.
  std::chrono::milliseconds chunkLockTime{120000};
  // How often the masters try a connect to every chunkserver (those the world runs and the listed
  // ones), on the masters' clock, as a master keeps track of its chunkservers: one that refuses or
  // does not accept within kProbeTimeout is taken as unavailable (setChunkserverAvailable) until a
  // later round reaches it. 0: no probe.
  std::chrono::milliseconds chunkserverProbePeriod{0};
  // Whether the namespace checks permissions as a master does (TestNamespace::setPermissionChecks).
  bool permissionChecks = false;
  // Non-empty: chunkserver i keeps the parts written to it in dataDir/chunkserver-i, where a world
  // started again over the same directory finds them.
  std::string dataDir;
  // A chunk's new version makes every part its locations name exist (empty when nothing older of it
  // is held), so that a part a writer never reached reads as zeros rather than as a missing chunk.
  bool partsAtNewLocations = false;
};

// One copy or part of a chunk, on the world's chunkserver `server`.
struct ChunkPlacement {
  size_t server = 0;
  ChunkPart part;
};

// Puts parts of a chunk at the world's chunkserver `server` (an index into chunkservers()).
using ChunkPlacer = std::function<void(size_t server, uint64_t chunkId, uint32_t version,
                                       std::shared_ptr<const ChunkContents> contents, std::vector<ChunkPart> parts)>;

// Owns the servers and the namespace they share. As a master has its chunkservers do, the world
// makes each new version of a chunk from the old one on the reachable holders of the old one
// (TestChunkserver::newChunkVersion) and frees a version that no file refers to any more
// (TestChunkserver::releaseChunk), through the namespace's version and release listeners (a test
// that sets its own replaces them). start() and stop() from one thread at a time;
// the accessors from any thread while the world runs. start() throws std::system_error when a port
// cannot be bound, std::runtime_error when a file cannot be read or written and std::invalid_argument
// when writeLocks asks for two stripe widths with fewer than four chunkservers.
class TestWorld {
 public:
  explicit TestWorld(TestWorldOptions options);
  ~TestWorld();
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  // Starts the masters (and what else the world holds), then points the masters' chunk locations
  // and chunkserver lists at the chunkservers.
  void start();
  // Stops everything; idempotent.
  void stop();

  // Where a client is pointed: the advertiser, the single master or server 0.
  uint16_t entryPort() const;
  // The single master, or null in a cluster.
  TestMaster* master() { return single_.get(); }
  // The cluster, or null with a single master.
  TestCluster* cluster() { return cluster_.get(); }
  // Every listening master server, the advertiser first.
  std::vector<TestMaster*> masterServers();
  TestNamespace& files() { return *files_; }
  std::shared_ptr<TestNamespace> sharedFiles() const { return files_; }

  // The chunkservers a client learns of: those the world runs, then the listed ones.
  std::vector<ChunkserverEntry> chunkservers() const;
  // Points the namespace's common chunk locations (standard copies on every chunkserver, or the
  // two widths of writeLocks) and every master's chunkserver list at chunkservers(); with writeLocks
  // kNone, write locks name no locations. Throws std::invalid_argument when kTwoWidths finds fewer
  // than four chunkservers.
  void wireChunkservers();
  // The chunkservers the world runs.
  size_t chunkserverCount() const { return chunkservers_.size(); }

  // How long one probe waits for a connect to complete (real time: it is a socket's wait).
  static constexpr std::chrono::milliseconds kProbeTimeout{500};
  // What the masters know of the chunkserver at 127.0.0.1:`port`: an unavailable one is named in
  // no chunk location (TestNamespace::setChunkserverAvailable) and listed in the 1550 list with the
  // version of a disconnected server (256.0.0), until it is available again. The probe calls this;
  // so may a test, or a cluster's control on learning that it stopped or started a chunkserver.
  // One found available again after it was not comes back (chunkserverReturned) before this returns,
  // also when the probe found it back first: the probe's change and a control's are one at a time.
  // When that return throws (the reconciler of a server the world does not run), the server stays
  // unavailable and the exception goes to the caller; the probe writes it to standard error and
  // tries again at its next round.
  void setChunkserverAvailable(uint16_t port, bool available);
  // A chunkserver back (started again, resumed, found again by the probe): it drops the chunk
  // versions the namespace no longer counts it as holding (TestNamespace::chunkserverReturned),
  // then counts as available (a location) again, then makes the standard copies it lacks from
  // servers that hold them (missingCopies), as a master has its chunkservers do. For a server the
  // world does not run, the reconciler does it, in the same order; when the reconciler throws,
  // the server is left unavailable and the exception goes on.
  void chunkserverReturned(uint16_t port);
  // What chunkserverReturned does for a chunkserver the world does not run (null: nothing).
  void setChunkserverReconciler(std::function<void(uint16_t port)> reconciler);
  // A replication round, after every probe round: each available chunkserver of the world makes
  // the standard copies it lacks (missingCopies), then `replicator` (null: nothing) does the same
  // for the chunkservers the world does not run.
  void replicate();
  void setReplicator(std::function<void()> replicator);
  // While replication is held no standard copy is made, neither by a server's return nor by the
  // rounds (a server back still drops what it missed), so that a test may count on a chunk staying
  // where its writes put it. Holding returns once a copy in flight is done: none is made after it.
  void holdReplication(bool held);
  bool replicationHeld() const { return replicationHeld_; }
  // Probe rounds ended since start(); waits (real time) until at least `rounds` have.
  uint64_t probeRounds() const;
  bool waitForProbeRounds(uint64_t rounds, std::chrono::milliseconds timeout) const;
  TestChunkserver& chunkserver(size_t i) { return *chunkservers_.at(i); }
  // Where chunkserver i keeps its written parts (empty: in memory).
  std::string chunkserverDataDir(size_t i) const;

  // How createFile puts chunks at chunkservers the world does not run (null: only its own, in
  // their stores).
  void setChunkPlacer(ChunkPlacer placer) { placer_ = std::move(placer); }
  // Creates file `name` in directory `parent` (the root by default) holding `contents`. Chunk i (of the namespace's chunk
  // size, which follows the masters' chunk-size bits) lies at `layouts[i]`, or at the last layout
  // when there are fewer: the master names those locations (in that order) and each chunkserver
  // holds its parts. An empty layout leaves the chunk a hole (chunk id 0, read as zeros, so its
  // bytes in `contents` should be zeros). Returns the inode. Throws
  // std::runtime_error when the namespace refuses, std::out_of_range for an unknown server and
  // std::invalid_argument for no layout.
  uint32_t createFile(const std::string& name, const std::vector<uint8_t>& contents,
                      const std::vector<std::vector<ChunkPlacement>>& layouts,
                      uint32_t parent = TestNamespace::kRootInode);
  // Layouts: a standard copy on each of `servers`; data parts 0..N-1, then parity parts 0..M-1 of
  // an N+M stripe on `servers` in that order (N + M of them, else std::invalid_argument).
  static std::vector<ChunkPlacement> standardCopies(const std::vector<size_t>& servers);
  static std::vector<ChunkPlacement> stripe(uint8_t dataParts, uint8_t parityParts,
                                            const std::vector<size_t>& servers);

 private:
  TestWorldOptions options_;
  std::shared_ptr<TestNamespace> files_;
  std::shared_ptr<TlsAcceptor> tls_;
  std::shared_ptr<KerberosAcceptor> kerberos_;
  std::unique_ptr<TestMaster> single_;
  std::unique_ptr<TestCluster> cluster_;
  std::vector<std::unique_ptr<TestChunkserver>> chunkservers_;

  // The chunkserver probe (chunkserverProbePeriod).
  void probeLoop(Clock::TimePoint firstRound);
  std::vector<ChunkserverEntry> listedChunkservers();
  mutable std::mutex probeMutex_;
  mutable std::condition_variable probeChanged_;
  bool probeStop_ = false;
  uint64_t probeRounds_ = 0;
  std::thread probe_;
  ChunkPlacer placer_;
  // The listeners' view of the chunkservers: set in start(), emptied by the destructor, since the
  // namespace may outlive the world.
  struct ChunkserverList {
    std::mutex mutex;
    std::vector<TestChunkserver*> servers;
    // The locations `told` agreed at (a location off the world's servers counts as told); a stopped
    // or silent server is not told. mutex held.
    using Teller = std::function<bool(TestChunkserver&, const NodeChunkLocation&)>;
    std::vector<NodeChunkLocation> tell(const std::vector<NodeChunkLocation>& locations, const Teller& told) const;
    TestChunkserver* find(uint16_t port) const;
    static bool reachable(TestChunkserver& server);
  };
  std::shared_ptr<ChunkserverList> listed_ = std::make_shared<ChunkserverList>();
  // Makes the standard copies `server` lacks from the reachable servers of `servers`; returnMutex_ held.
  void repairLocked(const ChunkserverList& servers, TestChunkserver& server);
  std::function<void(uint16_t port)> reconciler_;  // under listed_->mutex
  std::function<void()> replicator_;               // under listed_->mutex
  std::mutex returnMutex_;                         // one chunkserverReturned at a time
  std::atomic<bool> replicationHeld_{false};
  // Held by a change of availability from its check to the end of the server's return, and by the
  // probe from its look at a server to its change: otherwise a control that starts a server could
  // return while the probe, which found it first, is still bringing it back, or the probe could undo
  // the control's change with what it saw before it.
  std::mutex availabilityMutex_;
  void setChunkserverAvailableLocked(uint16_t port, bool available);
};

}  // namespace qar::testbed

#endif  // QAR_TESTS_TESTBED_TEST_WORLD_H_
