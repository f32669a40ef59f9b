/*
 * Runs a whole test cluster in one process: chunkservers, one or several masters, and a single
 * namespace that the masters answer from. start() builds the chunkservers, hooks the namespace's
 * listeners to them, starts the servers and then publishes where chunks live. A probe thread
 * connects to each listed chunkserver once a period, records whether it answers and has missing
 * copies made; setChunkserverAvailable() takes the same path by hand. Namespace listeners lock
 * listed_->mutex under the namespace's own lock, so code here copies that list and releases the
 * mutex before it calls the namespace. createFile() puts contents straight into the chunkservers'
 * stores.
 */
#include "testbed/test_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>

#include "testbed/master/gss_acceptor.h"
#include "testbed/master/test_certificates.h"
#include "testbed/master/tls_endpoint.h"

namespace qar::testbed {

namespace {

// The version a master lists a chunkserver with that is not connected.
constexpr TestbedVersion kDisconnectedVersion{256, 0, 0};

// Whether a connect to ip:port completes within TestWorld::kProbeTimeout.
bool reachable(uint32_t ip, uint16_t port) {
  // Non-blocking, so that connect() returns at once and poll() bounds the wait; a blocking connect
  // to a host that drops packets would hold up a probe round for the system's own timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    // poll() reports a socket writable when its connect succeeded and also when it failed, so
    // SO_ERROR has to tell the two apart. A timeout gives 0 ready descriptors and counts as
    // unreachable.
    connected = ::poll(&writable, 1, static_cast<int>(TestWorld::kProbeTimeout.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

// The clock in options.master must be set: it is dereferenced here and again by the probe. The
// body reads options_, since the parameter has been moved from.
TestWorld::TestWorld(TestWorldOptions options)
    : options_(std::move(options)), files_(std::make_shared<TestNamespace>()) {
  files_->setChunkSizeBits(options_.master.chunkSizeBits);
  files_->setChunkLockTime(*options_.master.clock, options_.chunkLockTime);
  files_->setPermissionChecks(options_.permissionChecks);
}

// The namespace's listeners share listed_ and may outlive the world. Emptying the list under its
// mutex waits for a listener at work and leaves later ones no pointer to a destroyed chunkserver.
TestWorld::~TestWorld() {
  stop();
  std::lock_guard<std::mutex> lock(listed_->mutex);
  listed_->servers.clear();
}

// An empty dataDir gives an empty path; "/tmp/w" and i = 2 give "/tmp/w/chunkserver-2".
std::string TestWorld::chunkserverDataDir(size_t i) const {
  return options_.dataDir.empty() ? std::string() : options_.dataDir + "/chunkserver-" + std::to_string(i);
}

// The order matters: listeners are set before a server can cause a change, chunkservers start
// before their ports are published, and the masters exist before wireChunkservers() hands them the
// list. May be called again after stop().
void TestWorld::start() {
  if (!options_.kerberosKeytab.empty()) {
    kerberos_ = std::make_shared<GssAcceptor>(options_.kerberosKeytab);
  }
  if (!options_.tlsAuthorityOut.empty()) {
    TestCertificateAuthority authority("qar-testbed CA");
    tls_ = std::make_shared<TlsEndpoint>(authority.issueServerCertificate("localhost"));
    std::ofstream out(options_.tlsAuthorityOut, std::ios::binary | std::ios::trunc);
    out << authority.certificatePem();
    // The flush brings a write error out here; left to the stream's destructor it would go
    // unnoticed.
    if (!out.flush()) throw std::runtime_error("cannot write " + options_.tlsAuthorityOut);
  }
  // Started again, the world keeps its chunkservers (their stores and ports).
  for (size_t i = chunkservers_.size(); i < options_.chunkservers; ++i) {
    TestChunkserverOptions options = options_.chunkserver;
    // A base port of 9500 gives server 2 port 9502. A port of 0 stays 0 for each server, as adding
    // the index would turn it into the fixed ports 1, 2 and so on.
    if (options.port != 0) options.port = static_cast<uint16_t>(options.port + i);
    options.name = options_.chunkserver.name + " " + std::to_string(i);
    if (!options_.dataDir.empty()) options.dataDir = chunkserverDataDir(i);
    chunkservers_.push_back(std::make_unique<TestChunkserver>(options));
  }
  {
    // The list holds plain pointers into chunkservers_, which owns the servers. They stay valid
    // when that vector grows, because it moves the unique_ptrs and not the servers.
    std::lock_guard<std::mutex> lock(listed_->mutex);
    listed_->servers.clear();
    for (auto& chunkserver : chunkservers_) listed_->servers.push_back(chunkserver.get());
  }
  // The listeners capture this shared list instead of the world, so that they can still run once
  // the world is gone.
  std::shared_ptr<ChunkserverList> listed = listed_;
  const bool partsAtLocations = options_.partsAtNewLocations;
  // Only the holders of the old version are told, and a stopped or silent server hears nothing, as
  // it would not from a master: it keeps its old version, which the namespace then counts stale.
  files_->setChunkVersionListener([listed, partsAtLocations](uint64_t chunkId, uint32_t from, uint32_t version,
                                                             const std::vector<NodeChunkLocation>& locations,
                                                             std::optional<uint32_t> cutAt) {
    std::lock_guard<std::mutex> lock(listed->mutex);
    return listed->tell(locations, [&](TestChunkserver& server, const NodeChunkLocation& location) {
      return server.newChunkVersion(chunkId, from, version,
                                    partsAtLocations ? std::optional<ChunkPart>(location.part) : std::nullopt, cutAt);
    });
  });
  files_->setChunkReleaseListener([listed](uint64_t chunkId, uint32_t version) {
    std::lock_guard<std::mutex> lock(listed->mutex);
    // A release names no locations, so each reachable server is told. One that is stopped or
    // silent keeps its part until chunkserverReturned() sorts out what it holds.
    for (TestChunkserver* server : listed->servers) {
      if (ChunkserverList::reachable(*server)) server->releaseChunk(chunkId, version);
    }
  });
  for (auto& chunkserver : chunkservers_) chunkserver->start();
  // One namespace for every master; it answers on whichever server is the master.
  std::shared_ptr<TestNamespace> files = files_;
  // With a single master options_.advertiser is not looked at; any other count goes through
  // TestCluster.
  if (options_.masters == 1) {
    single_ = std::make_unique<TestMaster>(options_.master, options_.sessions);
    installMetadataHandlers(*single_, files)->setForms(options_.forms);
    single_->setTlsAcceptor(tls_);
    single_->setKerberosAcceptor(kerberos_);
    single_->start();
  } else {
    TestClusterOptions cluster;
    cluster.servers = options_.masters;
    cluster.dedicatedAdvertiser = options_.advertiser;
    cluster.serverOptions = options_.master;
    cluster.basePort = options_.master.port;
    cluster_ = std::make_unique<TestCluster>(cluster);
    const MetadataReplyForms forms = options_.forms;
    // Namespace and forms are captured by value, so the installer needs nothing of this scope when
    // it is called later.
    cluster_->setOperationInstaller([files, forms](OperationTable& table) {
      installMetadataHandlers(table, files)->setForms(forms);
    });
    cluster_->watchChanges(files);
    cluster_->setTlsAcceptor(tls_);
    cluster_->setKerberosAcceptor(kerberos_);
    cluster_->start();
  }
  wireChunkservers();
  // A chunk shared by files (a snapshot and its source) that one of them writes is duplicated at
  // its holders first, as a master has its chunkservers do.
  files_->setChunkCopyListener([listed](uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId, uint32_t version,
                                        const std::vector<NodeChunkLocation>& locations) {
    std::lock_guard<std::mutex> lock(listed->mutex);
    return listed->tell(locations, [&](TestChunkserver& server, const NodeChunkLocation& location) {
      return server.copyChunk(sourceId, sourceVersion, chunkId, version, location.part);
    });
  });
  // A period of 0 means no probing. The joinable() check matters because assigning to a
  // std::thread that still runs terminates the process.
  if (options_.chunkserverProbePeriod.count() > 0 && !probe_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(probeMutex_);
      // An earlier stop() left this true, which would end the new thread at its first wait.
      probeStop_ = false;
    }
    // Rounds keep to the schedule from here, so that a test's clock may move before the thread waits.
    probe_ = std::thread(&TestWorld::probeLoop, this,
                         options_.master.clock->now() + options_.chunkserverProbePeriod);
  }
}

// Rounds have fixed times rather than pauses between them: with a period of 100 ms they are due at
// 100, 200 and 300 ms, even if the first takes 30 ms. The wait yields true once probeStop_ is set,
// and that ends the loop.
void TestWorld::probeLoop(Clock::TimePoint round) {
  Clock& clock = *options_.master.clock;
  std::unique_lock<std::mutex> lock(probeMutex_);
  while (!clock.waitUntil(probeChanged_, lock, round, [this] { return probeStop_; })) {
    // A round may spend kProbeTimeout on each server, so it runs without the mutex that waiters,
    // probeRounds() and stop() need.
    lock.unlock();
    for (const ChunkserverEntry& entry : chunkservers()) {
      // Taken before the connect, so that a control cannot change the availability between the
      // probe's finding and its use. Taken anew for each entry, so that controls get a turn within
      // a round.
      std::lock_guard<std::mutex> changing(availabilityMutex_);
      const bool available = reachable(entry.ip, entry.port);
      // Servers at other addresses only have the finding recorded. Those at the world's address
      // act on a change alone, since coming back means dropping stale parts, making copies and
      // updating the masters' lists.
      if (entry.ip != TestChunkserver::kIp) {
        files_->setChunkserverAvailable(entry.ip, entry.port, available);
      } else if (available != files_->chunkserverAvailable(entry.ip, entry.port)) {
        try {
          // An exception escaping the thread would terminate the process. A server whose return
          // failed stays recorded as unavailable, so the next round sees the difference again and
          // retries.
          setChunkserverAvailableLocked(entry.port, available);
        } catch (const std::exception& e) {
          std::cerr << "test world: the chunkserver at port " << entry.port << " answers again but is not back: "
                    << e.what() << "; the next probe round tries again" << std::endl;
        }
      }
    }
    // A master's replication: the chunks short of their goal get their copies back.
    replicate();
    lock.lock();
    // Counted after the replication, so a waiter that sees the new count knows that the round's
    // copies have been attempted too.
    ++probeRounds_;
    probeChanged_.notify_all();
    round += options_.chunkserverProbePeriod;
  }
}

uint64_t TestWorld::probeRounds() const {
  std::lock_guard<std::mutex> lock(probeMutex_);
  return probeRounds_;
}

// The count runs on from the world's construction, across restarts, so pass a total and not a
// difference. A round under way may already have passed the server a test just changed;
// probeRounds() + 2 makes sure of one full round after it. The timeout is in real time, not on the
// options' clock.
bool TestWorld::waitForProbeRounds(uint64_t rounds, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(probeMutex_);
  return probeChanged_.wait_for(lock, timeout, [&] { return probeRounds_ >= rounds; });
}

// Returns, in the order given, the locations that count as having made the change; a server that
// is stopped, silent or refuses is left out. With three locations and the second server silent,
// the first and third come back. The caller holds the list's mutex if the list is shared.
std::vector<NodeChunkLocation> TestWorld::ChunkserverList::tell(const std::vector<NodeChunkLocation>& locations,
                                                                const Teller& told) const {
  std::vector<NodeChunkLocation> reached;
  for (const NodeChunkLocation& location : locations) {
    TestChunkserver* server = location.ip == TestChunkserver::kIp ? find(location.port) : nullptr;
    // Servers the world does not run are the test's to tell.
    if (server == nullptr ? true : reachable(*server) && told(*server, location)) reached.push_back(location);
  }
  return reached;
}

// The port alone identifies a server, as the world's chunkservers share one address. Null means
// the world does not run it, which callers have to expect.
TestChunkserver* TestWorld::ChunkserverList::find(uint16_t port) const {
  for (TestChunkserver* server : servers) {
    if (server->port() == port) return server;
  }
  return nullptr;
}

// Looks at the server's own state and makes no connection, unlike the free function of the same
// name.
bool TestWorld::ChunkserverList::reachable(TestChunkserver& server) {
  return server.server().running() && !server.silent();
}

// The reconciler stands in for chunkserverReturned()'s own work on ports the world does not run.
// It must have dropped stale parts when it returns, and throw if it could not.
void TestWorld::setChunkserverReconciler(std::function<void(uint16_t port)> reconciler) {
  std::lock_guard<std::mutex> lock(listed_->mutex);
  reconciler_ = std::move(reconciler);
}

// Brings a server back in a fixed order: drop what went stale, name it available, then copy what
// it lacks. setChunkserverAvailableLocked() calls this with availabilityMutex_ held.
void TestWorld::chunkserverReturned(uint16_t port) {
  // A copy of the list, and the namespace called without its lock: the namespace's listeners take
  // that lock under the namespace's.
  ChunkserverList servers;
  std::function<void(uint16_t)> reconciler;
  {
    std::lock_guard<std::mutex> lock(listed_->mutex);
    servers.servers = listed_->servers;
    reconciler = reconciler_;
  }
  TestChunkserver* server = servers.find(port);
  if (server == nullptr) {
    // Without a reconciler there is nothing to clean up, and the caller goes on to mark the server
    // available.
    if (!reconciler) return;
    try {
      reconciler(port);
    } catch (...) {
      // Not back until it dropped what it missed: a server that may keep a stale part is no
      // location, and the next probe round or control finds it back again.
      files_->setChunkserverAvailable(TestChunkserver::kIp, port, false);
      // Passed on so that setChunkserverAvailableLocked() does not reach its own call that marks
      // the server available.
      throw;
    }
    return;
  }
  // The probe and a control may find the same server back at once: one copy of a part at a time.
  std::lock_guard<std::mutex> returning(returnMutex_);
  std::vector<NodeHeldChunk> listed;
  for (const auto& [chunkId, version] : server->heldChunks()) listed.push_back(NodeHeldChunk{chunkId, version});
  for (const NodeHeldChunk& stale : files_->chunkserverReturned(TestChunkserver::kIp, port, listed)) {
    server->releaseChunk(stale.chunkId, stale.version);
  }
  // A location again only now: one named while it still held a part it missed a change of could
  // serve that part. The copies it lacks are made to an available server only.
  files_->setChunkserverAvailable(TestChunkserver::kIp, port, true);
  repairLocked(servers, *server);
}

// The caller holds returnMutex_. Parts whose source is not a reachable server of this world are
// skipped and stay missing until a later call.
void TestWorld::repairLocked(const ChunkserverList& servers, TestChunkserver& server) {
  for (const NodeChunkRepair& repair : files_->missingCopies(TestChunkserver::kIp, server.port())) {
    // Checked before each copy, so that a hold takes effect between two copies and not only
    // between servers.
    if (replicationHeld_) return;
    TestChunkserver* source = repair.source.ip == TestChunkserver::kIp ? servers.find(repair.source.port) : nullptr;
    if (source == nullptr || !ChunkserverList::reachable(*source)) continue;
    if (!server.copyPartFrom(*source, repair.chunkId, repair.version, repair.target.part)) continue;
    // The namespace is told only after the bytes are there. If it does not accept the copy, the
    // part is dropped again, so that the server keeps none the namespace does not count.
    if (!files_->copyMade(TestChunkserver::kIp, server.port(), repair.chunkId, repair.version)) {
      server.releaseChunk(repair.chunkId, repair.version);
    }
  }
}

// Runs at the end of each replicate(), with no lock of the list or of returnMutex_ held, and
// whether or not replication is held. It must not throw, as the probe thread calls it outside its
// try block.
void TestWorld::setReplicator(std::function<void()> replicator) {
  std::lock_guard<std::mutex> lock(listed_->mutex);
  replicator_ = std::move(replicator);
}

void TestWorld::holdReplication(bool held) {
  // Set before the lock is taken: a repair at work sees it before its next copy, and one that
  // starts later makes none. The other way round, a new copy could slip in between. Clearing it
  // starts nothing; copies resume with the next replicate() or return.
  replicationHeld_ = held;
  // A copy already under way ends before this returns.
  std::lock_guard<std::mutex> returning(returnMutex_);
}

void TestWorld::replicate() {
  ChunkserverList servers;
  std::function<void()> replicator;
  {
    std::lock_guard<std::mutex> lock(listed_->mutex);
    servers.servers = listed_->servers;
    replicator = replicator_;
  }
  {
    std::lock_guard<std::mutex> returning(returnMutex_);
    for (TestChunkserver* server : servers.servers) {
      // A server that answers but is not yet available may still hold stale parts, so it has to go
      // through chunkserverReturned() before it gets copies.
      if (ChunkserverList::reachable(*server) && files_->chunkserverAvailable(TestChunkserver::kIp, server->port())) {
        repairLocked(servers, *server);
      }
    }
  }
  if (replicator) replicator();
}

// While the probe runs, a server set unavailable that still answers is taken back in the next
// round; to keep it away, stop it or turn the probe off.
void TestWorld::setChunkserverAvailable(uint16_t port, bool available) {
  std::lock_guard<std::mutex> changing(availabilityMutex_);
  setChunkserverAvailableLocked(port, available);
}

void TestWorld::setChunkserverAvailableLocked(uint16_t port, bool available) {
  // Worked out before the record changes: the return work is due only on the step from unavailable
  // to available, not when an available server is named available again.
  const bool back = available && !files_->chunkserverAvailable(TestChunkserver::kIp, port);
  if (back) chunkserverReturned(port);
  // Repeats what chunkserverReturned() did for a server of the world, but is what records a server
  // going away or one brought back by the reconciler.
  files_->setChunkserverAvailable(TestChunkserver::kIp, port, available);
  const std::vector<ChunkserverEntry> listed = listedChunkservers();
  for (TestMaster* server : masterServers()) {
    server->updateOptions([&listed](TestMasterOptions& o) { o.chunkservers = listed; });
  }
}

// chunkservers() as the masters list them: unavailable ones with the version of a disconnected
// server.
std::vector<ChunkserverEntry> TestWorld::listedChunkservers() {
  std::vector<ChunkserverEntry> all = chunkservers();
  for (ChunkserverEntry& entry : all) {
    if (!files_->chunkserverAvailable(entry.ip, entry.port)) entry.version = kDisconnectedVersion;
  }
  return all;
}

// The probe thread ends first, since its rounds use the masters and chunkservers stopped below;
// joining it may wait for a round to finish. The objects are kept, so ports, stores and lists can
// still be read.
void TestWorld::stop() {
  if (probe_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(probeMutex_);
      // Set under the mutex, so that the change cannot fall between the thread's check and its
      // sleep, where the notification would be lost.
      probeStop_ = true;
    }
    probeChanged_.notify_all();
    probe_.join();
  }
  if (cluster_) cluster_->stop();
  if (single_) single_->stop();
  for (auto& chunkserver : chunkservers_) chunkserver->stop();
}

// Gives 0 before the first start().
uint16_t TestWorld::entryPort() const {
  return cluster_ ? cluster_->entryPort() : single_ ? single_->port()
                                                    : 0;
}

// The advertiser, if there is one, is included, so that option updates reach it as well. Empty
// before the first start().
std::vector<TestMaster*> TestWorld::masterServers() {
  std::vector<TestMaster*> servers;
  if (single_) servers.push_back(single_.get());
  if (cluster_) {
    if (cluster_->advertiser()) servers.push_back(cluster_->advertiser());
    for (size_t i = 0; i < cluster_->size(); ++i) servers.push_back(&cluster_->server(i));
  }
  return servers;
}

// The order gives ChunkPlacement::server its meaning: the world's own servers come first, then the
// configured ones. With three of its own and one configured, index 3 is the configured one.
std::vector<ChunkserverEntry> TestWorld::chunkservers() const {
  std::vector<ChunkserverEntry> all;
  for (size_t i = 0; i < chunkservers_.size(); ++i) {
    all.push_back(ChunkserverEntry{kTestbedProtocolVersion, TestChunkserver::kIp,
                                   chunkservers_[i]->port(), "_"});
  }
  all.insert(all.end(), options_.master.chunkservers.begin(), options_.master.chunkservers.end());
  return all;
}

void TestWorld::wireChunkservers() {
  const std::vector<ChunkserverEntry> all = chunkservers();
  std::vector<NodeChunkLocation> locations;
  if (options_.writeLocks == WriteLockLocations::kTwoWidths) {
    if (all.size() < 4) throw std::invalid_argument("two stripe widths need four chunkservers");
    // Server 0 gets a whole copy, servers 1 and 2 the two data parts of a stripe of width 2, and
    // server 3 its parity. Further servers get nothing.
    const std::vector<ChunkPart> parts{ChunkPart(), ChunkPart::getDataChunkPart(2, 0), ChunkPart::getDataChunkPart(2, 1),
                                       ChunkPart::getParityChunkPart(2, 0)};
    for (size_t i = 0; i < parts.size(); ++i) {
      locations.push_back(NodeChunkLocation{all[i].ip, all[i].port, parts[i]});
    }
  } else {
    for (const ChunkserverEntry& chunkserver : all) {
      locations.push_back(NodeChunkLocation{chunkserver.ip, chunkserver.port, ChunkPart()});
    }
  }
  files_->setChunkLocations(std::move(locations));
  if (options_.writeLocks == WriteLockLocations::kNone) files_->withholdWriteLocations(-1);
  // Not simply `all`: after a restart, a server still recorded as unavailable must stay listed as
  // disconnected.
  const std::vector<ChunkserverEntry> listed = listedChunkservers();
  for (TestMaster* server : masterServers()) {
    server->updateOptions([&listed](TestMasterOptions& o) { o.chunkservers = listed; });
  }
}

}  // namespace qar::testbed

namespace qar::testbed {

// Chunk i takes layouts[i], and the last layout serves the chunks after it: with two layouts, four
// chunks use 0, 1, 1, 1. A refusal throws and leaves in place what was made up to then.
uint32_t TestWorld::createFile(const std::string& name, const std::vector<uint8_t>& contents,
                               const std::vector<std::vector<ChunkPlacement>>& layouts,
                               uint32_t parent) {
  if (layouts.empty()) throw std::invalid_argument("a file needs a chunk layout");
  auto refused = [&](const char* what, uint8_t status) {
    return std::runtime_error(std::string(what) + " of " + name + " refused with status " +
                              std::to_string(status));
  };
  uint32_t inode = 0;
  uint8_t status = files_->create(parent, name, 'f', 0644, 0, 0, inode);
  if (status != ns_status::kOk) throw refused("create", status);
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  // The length is set up front, because a hole gets no chunk and so nothing later would account
  // for its bytes.
  status = files_->truncate(inode, contents.size(), oldLength, lockId);
  if (status != ns_status::kOk) throw refused("truncate", status);
  const uint64_t chunkSize = files_->chunkSize();
  // With chunks of 64 MiB, 150 MiB of contents start chunks at 0, 64 and 128 MiB, the last holding
  // 22 MiB. Empty contents make no chunk.
  for (uint64_t start = 0, index = 0; start < contents.size(); start += chunkSize, ++index) {
    const std::vector<ChunkPlacement>& layout =
        layouts[std::min<size_t>(index, layouts.size() - 1)];
    if (layout.empty()) continue;  // a hole
    // The namespace hands out the chunk's id and version, as for a write.
    uint64_t length = 0;
    NodeChunk chunk;
    status = files_->writeChunk(inode, static_cast<uint32_t>(index), 0, length, chunk);
    if (status != ns_status::kOk) throw refused("writeChunk", status);
    const uint64_t end = std::min<uint64_t>(contents.size(), start + chunkSize);
    auto bytes = std::make_shared<const ChunkContents>(
        std::vector<uint8_t>(contents.begin() + start, contents.begin() + end));
    // Groups the parts by server, since a store takes all its parts of a chunk in one call.
    std::map<size_t, std::vector<ChunkPart>> held;
    std::vector<NodeChunkLocation> locations;
    const std::vector<ChunkserverEntry> servers = chunkservers();
    for (const ChunkPlacement& placement : layout) {
      held[placement.server].push_back(placement.part);
      // at() throws for an index beyond chunkservers(), before a store has been touched for this
      // chunk.
      locations.push_back(NodeChunkLocation{TestChunkserver::kIp, servers.at(placement.server).port, placement.part});
    }
    // What the lock made of the new chunk gives way to the test's contents: the empty parts the
    // version listener made for this version would be served in place of the contents put here.
    for (auto& chunkserver : chunkservers_) chunkserver->parts().release(chunk.chunkId, chunk.version);
    for (auto& [server, parts] : held) {
      if (server < chunkservers_.size()) {
        // Each server is handed the same shared, constant buffer. Indexes past the world's own
        // servers go to placer_, and without one their contents are not put anywhere.
        chunkservers_[server]->store().put(chunk.chunkId, chunk.version, bytes, parts);
      } else if (placer_) {
        placer_(server, chunk.chunkId, chunk.version, bytes, parts);
      }
    }
    // Comes last, so that the locations are named only once the stores hold the parts.
    status = files_->placeChunk(inode, static_cast<uint32_t>(index), chunk, std::move(locations));
    if (status != ns_status::kOk) throw refused("placeChunk", status);
  }
  return inode;
}

// An empty server list gives an empty layout, which createFile() treats as a hole.
std::vector<ChunkPlacement> TestWorld::standardCopies(const std::vector<size_t>& servers) {
  std::vector<ChunkPlacement> placements;
  for (size_t server : servers) placements.push_back(ChunkPlacement{server, ChunkPart()});
  return placements;
}

// Servers are listed data parts first, then parity: for 3+2 on {0, 1, 2, 3, 4}, servers 0 to 2
// hold data and parity 0 goes to servers[3 + 0]. No parity parts at all is accepted.
std::vector<ChunkPlacement> TestWorld::stripe(uint8_t dataParts, uint8_t parityParts,
                                              const std::vector<size_t>& servers) {
  if (dataParts < goal_limits::kMinDataParts || dataParts > goal_limits::kMaxDataParts ||
      parityParts > goal_limits::kMaxParityParts ||
      servers.size() != static_cast<size_t>(dataParts) + parityParts) {
    throw std::invalid_argument("a stripe of " + std::to_string(dataParts) + "+" +
                                std::to_string(parityParts) + " needs as many servers");
  }
  std::vector<ChunkPlacement> placements;
  for (uint8_t d = 0; d < dataParts; ++d) {
    placements.push_back(ChunkPlacement{servers[d], ChunkPart::getDataChunkPart(dataParts, d)});
  }
  for (uint8_t p = 0; p < parityParts; ++p) {
    placements.push_back(
        ChunkPlacement{servers[dataParts + p], ChunkPart::getParityChunkPart(dataParts, p)});
  }
  return placements;
}

}  // namespace qar::testbed
