#include "testbed/local_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testbed/cluster_admin.h"

extern char** environ;

namespace qar::testbed {

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of NAME=value in an environment file's text; empty when absent.
std::string variable(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

void writeWhole(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  // A file left by an earlier run keeps its old mode through O_CREAT.
  const bool ok = ::fchmod(fd, mode) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

std::vector<uint32_t> hostGroupsOf(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) return {};
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::max<size_t>(static_cast<size_t>(count), groups.size() * 2));
    count = static_cast<int>(groups.size());
  }
  return std::vector<uint32_t>(groups.begin(), groups.begin() + count);
}

int runUnblocked(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int error = spawnWithDefaultSignals(pid, argv, &actions, nullptr, true);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LocalCluster::LocalCluster(LocalClusterOptions options) : options_(std::move(options)) {
  if (masterSide()) {
    options_.processes = false;
    options_.masterProcess = false;
    options_.chunkservers = options_.chunkserverPorts.size();
    processPorts_ = options_.chunkserverPorts;
    chunkserverReachable_.assign(processPorts_.size(), true);
    sessions_ = std::make_shared<SessionRegistry>();
  }
  if (options_.chunkservers < 6) {
    throw std::invalid_argument("a cluster needs at least 6 chunkservers for its 4+2 stripes");
  }
  if (options_.masterProcess && !options_.processes) {
    throw std::invalid_argument("masters in processes of their own need chunkserver processes");
  }
  // Chunkservers in processes of their own are listed to the world once their ports are known.
  if (!externalChunkservers()) world_ = std::make_unique<TestWorld>(worldOptions());
}

TestWorldOptions LocalCluster::worldOptions() const {
  TestWorldOptions world;
  // A master side is one master of the cluster; the cluster's process makes the others.
  world.masters = masterSide() ? 1 : options_.masters;
  world.master.port = options_.port;
  world.master.user = options_.user;
  world.master.password = options_.password;
  world.master.chunkSizeBits = options_.chunkSizeBits;
  if (options_.version) world.master.version = *options_.version;
  world.master.logPackets = options_.logPackets;
  // A stopped master is one shut down cleanly: what it did, its client hears of, and does not ask
  // the next master again (a create asked again would find its own file).
  world.master.answerBeforeStop = true;
  world.chunkserver.logPackets = options_.logPackets && !options_.sink;
  world.chunkserver.sink = options_.sink;
  world.chunkserver.port = options_.chunkserverPort;
  if (externalChunkservers()) {
    for (uint16_t port : processPorts_) {
      world.master.chunkservers.push_back(ChunkserverEntry{kTestbedProtocolVersion, TestChunkserver::kIp, port, "_"});
    }
  } else {
    world.chunkservers = options_.chunkservers;
  }
  world.writeLocks = options_.writeLocks;
  world.forms.attributeFlags = true;  // the flag that marks object-store files
  world.forms.bucket = options_.bucket;
  world.forms.region = "us-east-1";
  world.forms.volumeSize = options_.volumeSize;
  world.chunkserverProbePeriod = options_.chunkserverProbePeriod;
  world.permissionChecks = true;  // other users of a mount with allow_other get what the mode gives
  // Written chunk parts live in files, so that a cluster holds what its files hold, on disk.
  world.dataDir = options_.dir + "/chunkservers";
  world.partsAtNewLocations = true;
  if (masterSide()) {
    world.sessions = sessions_;
    world.master.uuid = masterUuid();
    if (options_.shadow) world.master.role = TestMasterRole::kShadow;
  }
  return world;
}

LocalCluster::~LocalCluster() { stop(); }

void LocalCluster::start() {
  started_ = true;
  if (masterSide()) {
    // The object store is the one the cluster's process found or started, named in the environment.
    fastS3_ = FastS3::fromEnvironment();
    if (!fastS3_) moto_ = MotoS3::fromEnvironment();
    options_.password = readFile(passwordPath());
  } else {
    startObjectStore();
  }
  // The namespace starts empty, so parts an earlier cluster left would be nobody's, or worse, a new
  // chunk's under the same id. (A chunkserver started again later finds its own, and a master side
  // started again its volume.)
  if (!masterSide() && (!world_ || world_->chunkserverCount() == 0)) {
    std::error_code ignored;
    std::filesystem::remove_all(options_.dir + "/chunkservers", ignored);
    std::filesystem::remove_all(options_.dir + "/master", ignored);
  }
  if (options_.processes) startChunkserverProcesses();
  if (options_.masterProcess) {
    // The master side reaches the object store this process uses through its environment.
    if (fastS3_) {
      ::setenv("QAR_TEST_FAST_S3_ENDPOINT", fastS3_->endpoint().c_str(), 1);
      ::setenv("QAR_TEST_FAST_S3_KEY", fastS3_->accessKey().c_str(), 1);
      ::setenv("QAR_TEST_FAST_S3_SECRET", fastS3_->secretKey().c_str(), 1);
    } else if (moto_) {
      ::setenv("QAR_TEST_S3_ENDPOINT", moto_->endpoint().c_str(), 1);
      ::setenv("QAR_TEST_S3_PYTHON", moto_->python().c_str(), 1);
    }
    writeWhole(passwordPath(), options_.password, 0600);
    for (size_t i = 0; i < options_.masters; ++i) startMasterProcess(i, i != 0);
    if (options_.masters > 1) {
      TestMasterOptions advertiser;
      advertiser.role = TestMasterRole::kAdvertiser;
      advertiser.port = options_.port;
      if (options_.version) advertiser.version = *options_.version;
      advertiser.chunkSizeBits = options_.chunkSizeBits;
      advertiser.logPackets = options_.logPackets;
      advertiser_ = std::make_unique<TestMaster>(advertiser);
      advertiser_->start();
      spreadTopology();
    }
    control_ = std::make_unique<ClusterControl>(controlSocketPath(options_.dir),
                                                [this](const ControlCommand& command) { return control(command); });
    control_->start();
    writeFiles();
    return;
  }
  bool loaded = false;
  if (externalChunkservers()) {
    if (!world_) world_ = std::make_unique<TestWorld>(worldOptions());
    if (masterSide()) {
      // Before the master listens, so that a client coming back finds its session and files. The
      // files removed while open at the stop go now, from the chunkservers too.
      world_->files().setChunkReleaseListener([this](uint64_t chunkId, uint32_t version) {
        for (size_t i = 0; i < chunkserverCount(); ++i) {
          tellChunkserver(i, [&](ChunkserverAdmin& admin) { return admin.release(chunkId, version); });
        }
      });
      // The active master keeps its sessions where the shadows look for one they do not know.
      sessions_->setChangeListener([this] {
        if (activeMasterSide()) dumpSessions();
      });
      sessions_->setSource([this] {
        return activeMasterSide() ? std::vector<uint8_t>() : bytesOf(readFile(dumpPath("sessions")));
      });
      // A shadow takes the volume over when promoted, not before: it holds nothing and seeds nothing.
      loaded = options_.shadow || loadVolume();
    }
    world_->setChunkPlacer([this](size_t server, uint64_t chunkId, uint32_t version,
                                  std::shared_ptr<const ChunkContents> contents, std::vector<ChunkPart> parts) {
      placeAt(server, chunkId, version, contents, parts);
    });
  }
  if (options_.replicationHeld) world_->holdReplication(true);
  // A request names one gid; the groups a user is in besides are those this machine's database gives.
  world_->files().setUserGroupSource(hostGroupsOf);
  world_->start();
  // The world tells the chunkservers it runs of new, copied and released chunk versions; those in
  // processes of their own are told over their ports.
  if (externalChunkservers()) {
    // Only the holders of the old version are told; one that does not answer or refuses keeps its
    // old version, and the namespace counts it stale.
    world_->files().setChunkVersionListener([this](uint64_t chunkId, uint32_t from, uint32_t version,
                                                   const std::vector<NodeChunkLocation>& locations,
                                                   std::optional<uint32_t> cutAt) {
      return tellLocations(locations, [&](ChunkserverAdmin& admin, const NodeChunkLocation& location) {
        return admin.newVersion(chunkId, from, version, location.part, cutAt);
      });
    });
    world_->files().setChunkCopyListener([this](uint64_t sourceId, uint32_t sourceVersion, uint64_t chunkId,
                                                uint32_t version, const std::vector<NodeChunkLocation>& locations) {
      return tellLocations(locations, [&](ChunkserverAdmin& admin, const NodeChunkLocation& location) {
        return admin.copy(sourceId, sourceVersion, chunkId, version, location.part);
      });
    });
    world_->setChunkserverReconciler([this](uint16_t port) {
      if (std::optional<size_t> i = chunkserverIndex(port)) {
        // The probe may find a server answering before the cluster's word that it started or
        // resumed has come: until then nothing is told to it (no new version, nothing to drop),
        // so counted back now it would be a location that misses every version given out.
        if (masterSide() && !chunkserverReachable(*i)) {
          throw std::runtime_error("chunkserver " + std::to_string(*i) + " answers before its start was told");
        }
        reconcileChunkserver(*i, std::nullopt);
        // A location again only once it dropped what it missed; its copies go to a location.
        world_->files().setChunkserverAvailable(TestChunkserver::kIp, port, true);
        repairChunkserver(*i, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      }
    });
    world_->setReplicator([this] { replicate(); });
    world_->files().setChunkReleaseListener([this](uint64_t chunkId, uint32_t version) {
      for (size_t i = 0; i < chunkserverCount(); ++i) {
        tellChunkserver(i, [&](ChunkserverAdmin& admin) { return admin.release(chunkId, version); });
      }
    });
  }
  if (!loaded) seed();
  // A master that takes its volume over hears from every chunkserver what it holds.
  if (loaded && activeMasterSide()) reconcileChunkservers();
  if (masterSide()) {
    // Kept from the first start on, so that the master comes back under the UUID its clients know.
    std::filesystem::create_directories(options_.dir + "/master");
    if (masterUuid().empty()) writeWhole(uuidPath(), world_->master()->uuid() + "\n", 0600);
  }
  control_ = std::make_unique<ClusterControl>(masterSide() ? masterSideSocket(options_.masterIndex)
                                                           : controlSocketPath(options_.dir),
                                              [this](const ControlCommand& command) { return control(command); });
  control_->start();
  if (!masterSide()) writeFiles();
}

bool LocalCluster::loadVolume() {
  const std::string volume = readFile(dumpPath("namespace"));
  if (volume.empty()) return false;
  world_->files().load(bytesOf(volume));
  sessions_->load(bytesOf(readFile(dumpPath("sessions"))));
  return true;
}

std::string LocalCluster::uuidPath() const {
  return options_.dir + "/master/uuid" + (options_.masters > 1 ? "-" + std::to_string(options_.masterIndex) : "");
}

std::string LocalCluster::masterFileName(size_t i) const {
  return options_.masters > 1 ? "master-" + std::to_string(i) : "master";
}

std::string LocalCluster::masterUuid() const {
  std::string uuid = readFile(uuidPath());
  while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  return uuid;
}

namespace {

// A reader finds the old file or the new one, never half of one.
void replaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  writeWhole(path + ".new", std::string(bytes.begin(), bytes.end()), 0600);
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

void LocalCluster::dumpVolume() const {
  std::filesystem::create_directories(options_.dir + "/master");
  dumpSessions();
  replaceFile(dumpPath("namespace"), world_->files().dump());
}

// Several threads may register sessions at once: one dump at a time, so that the last one written
// holds every session made before it.
void LocalCluster::dumpSessions() const {
  std::lock_guard<std::mutex> lock(sessionsDump_);
  replaceFile(dumpPath("sessions"), sessions_->dump());
}

bool LocalCluster::activeMasterSide() const {
  return masterSide() && world_ && world_->master() && world_->master()->options().role == TestMasterRole::kMaster;
}

void LocalCluster::stop() {
  if (!started_) return;
  started_ = false;
  // No command may reach a cluster on its way down.
  if (control_) control_->stop();
  control_.reset();
  // The master sides go first, the active one dumping its volume, while the chunkservers still
  // hear them.
  for (auto& process : masterProcesses_) process->stop(false);
  if (advertiser_) advertiser_->stop();
  // A shadow's volume is nobody's: the active master's dump stays.
  const bool keepVolume = activeMasterSide();
  if (world_) world_->stop();
  // Only once the master stopped answering: a version it gave out without telling the chunkservers
  // would be counted, and dumped, as held by servers that never made it.
  if (world_ && externalChunkservers()) {
    world_->files().setChunkVersionListener(nullptr);
    world_->files().setChunkReleaseListener(nullptr);
  }
  if (keepVolume) {
    try {
      dumpVolume();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qar-testbed: the volume was not kept: %s\n", e.what());
    }
  }
  for (auto& process : processes_) process->stop(false);
  if (!objectStoreStop_.empty()) {
    stopObjectStore();
    objectStoreStop_.clear();
  }
}

void LocalCluster::startChunkserverProcesses() {
  if (processes_.empty()) {
    for (size_t i = 0; i < options_.chunkservers; ++i) {
      processes_.push_back(std::make_unique<ServerProcess>(
          std::vector<std::string>{}, options_.dir + "/chunkserver-" + std::to_string(i) + ".log"));
      processPorts_.push_back(options_.chunkserverPort == 0 ? 0 : static_cast<uint16_t>(options_.chunkserverPort + i));
    }
  }
  for (size_t i = 0; i < processes_.size(); ++i) startChunkserverProcess(i);
}

// Any free port at the first start, then the same one, which the masters name.
void LocalCluster::startChunkserverProcess(size_t i) {
  ServerProcess& process = *processes_.at(i);
  if (process.running()) return;
  const std::string executable = options_.executable.empty() ? std::filesystem::read_symlink("/proc/self/exe").string()
                                                             : options_.executable;
  std::vector<std::string> argv = {executable, "--chunkserver-only", "--supervised", "--chunkserver-port",
                                   std::to_string(processPorts_[i])};
  if (options_.sink) argv.push_back("--sink");
  if (!options_.logPackets) argv.push_back("--no-packet-log");
  // Where it finds its parts again when started anew.
  argv.insert(argv.end(), {"--data-dir", options_.dir + "/chunkservers/chunkserver-" + std::to_string(i)});
  process.setArguments(argv);
  // "chunkserver 127.0.0.1:PORT", then "ready".
  const std::string printed = process.start();
  const size_t colon = printed.find("127.0.0.1:");
  if (colon == std::string::npos) throw std::runtime_error("chunkserver " + std::to_string(i) + " named no port");
  processPorts_[i] = static_cast<uint16_t>(std::stoi(printed.substr(colon + 10)));
}

// A master side runs with this cluster's knobs, on its first port again when restarted. Its
// password comes from the password file, not a command line anyone may read.
void LocalCluster::startMasterProcess(size_t i, bool shadow) {
  while (masterProcesses_.size() < options_.masters) {
    const size_t next = masterProcesses_.size();
    masterProcesses_.push_back(
        std::make_unique<ServerProcess>(std::vector<std::string>{}, options_.dir + "/" + masterFileName(next) + ".log"));
    // Behind an advertiser on the first port, the masters take the ones that follow it.
    const size_t offset = options_.masters > 1 ? next + 1 : 0;
    masterProcessPorts_.push_back(options_.port == 0 ? 0 : static_cast<uint16_t>(options_.port + offset));
    masterUuids_.emplace_back();
    missedReturns_.emplace_back();
  }
  ServerProcess& process = *masterProcesses_.at(i);
  if (process.running()) return;
  const std::string executable = options_.executable.empty() ? std::filesystem::read_symlink("/proc/self/exe").string()
                                                             : options_.executable;
  std::string ports;
  for (uint16_t port : processPorts_) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  std::vector<std::string> argv = {executable, "--cluster", options_.dir, "--master-side", ports, "--supervised",
                                   "--port", std::to_string(masterProcessPorts_[i]), "--user", options_.user,
                                   "--chunk-size-bits", std::to_string(options_.chunkSizeBits),
                                   "--chunkservers", std::to_string(options_.chunkservers),
                                   "--big-file-length", std::to_string(options_.bigFileLength),
                                   "--s3-big-file-length", std::to_string(options_.s3BigFileLength),
                                   "--masters", std::to_string(options_.masters), "--master-index", std::to_string(i)};
  if (shadow) argv.push_back("--shadow");
  // Held from its start: its reconciling and its first rounds would make copies before "ready" lets
  // it be told.
  if (replicationHeld_) argv.push_back("--hold-replication");
  if (options_.sink) argv.push_back("--sink");
  if (!options_.logPackets) argv.push_back("--no-packet-log");
  if (options_.version) argv.insert(argv.end(), {"--version", options_.version->toString()});
  if (options_.writeLocks != WriteLockLocations::kStandardCopies) {
    argv.insert(argv.end(), {"--write-locks", options_.writeLocks == WriteLockLocations::kTwoWidths ? "two-widths" : "none"});
  }
  process.setArguments(argv);
  // "ready: master 127.0.0.1:PORT uuid UUID". Seeding the big test files writes every part of them
  // first, which on a busy machine takes minutes for files of some hundred MiB: the bound grows by a
  // second for every 4 MiB they hold, so a GiB seeded at a few MiB/s is not taken for a hung start.
  const uint64_t seededBytes = options_.bigFileLength + options_.s3BigFileLength;
  const std::string printed = process.start(std::chrono::seconds(300 + seededBytes / (4 << 20)));
  const size_t at = printed.find("master 127.0.0.1:");
  const size_t uuid = printed.find(" uuid ", at == std::string::npos ? 0 : at);
  if (at == std::string::npos || uuid == std::string::npos) {
    throw std::runtime_error("the master side named no port or UUID (see " + process.logPath() + ")");
  }
  masterProcessPorts_[i] = static_cast<uint16_t>(std::stoi(printed.substr(at + 17)));
  const size_t uuidStart = uuid + 6;
  masterUuids_[i] = printed.substr(uuidStart, printed.find_first_of(" \n", uuidStart) - uuidStart);
}

std::string LocalCluster::tellMasterSide(size_t i, const std::vector<std::string>& words) const {
  // A stopped master side learns nothing; it finds every chunkserver reachable when started again
  // and leaves out those its probe then finds gone.
  const ServerProcess& process = *masterProcesses_.at(i);
  if (!process.running() || process.paused()) return "ok";
  // Long enough for a chunkserver's return there, which may take chunkserverReconcileTimeout per
  // exchange on a loaded machine.
  return sendControlCommandTo(masterSideSocket(i), words, std::chrono::seconds(60));
}

std::string LocalCluster::tellMasterSides(const std::vector<std::string>& words) const {
  for (size_t i = 0; i < masterProcesses_.size(); ++i) {
    const std::string answer = tellMasterSide(i, words);
    if (answer.rfind("ok", 0) != 0) return "master " + std::to_string(i) + ": " + answer;
  }
  return "ok";
}

void LocalCluster::retellChunkservers(size_t i) {
  // A start tells a side that heard the stop that the server is a location again (and has it
  // reconciled); a resume has the server drop what it missed meanwhile.
  for (size_t c : missedReturns_.at(i)) {
    if (!processes_.at(c)->running()) continue;
    tellMasterSide(i, {"start-chunkserver", std::to_string(c)});
    if (!processes_[c]->paused()) tellMasterSide(i, {"resume-chunkserver", std::to_string(c)});
  }
  missedReturns_[i].clear();
  for (size_t c = 0; c < processes_.size(); ++c) {
    if (!processes_[c]->running()) tellMasterSide(i, {"stop-chunkserver", std::to_string(c)});
    if (processes_[c]->paused()) tellMasterSide(i, {"pause-chunkserver", std::to_string(c)});
  }
  tellMasterSide(i, {replicationHeld_ ? "hold-replication" : "release-replication"});
}

// Each master side lists itself first (TestMaster does that), then the others, the active master
// before the shadows; the new active master speaks first, so that a client hears of it before it
// hears the others.
void LocalCluster::spreadTopology() {
  if (!advertiser_) return;
  const TestbedVersion version = options_.version.value_or(kTestbedProtocolVersion);
  std::vector<TopologyNode> nodes;
  std::vector<std::string> words = {"set-topology", std::to_string(epoch_), ""};
  for (size_t i = 0; i < masterProcesses_.size(); ++i) {
    TopologyNode node;
    node.uuid = masterUuids_[i];
    node.role = i == activeMaster_ ? TopologyNode::kMaster : TopologyNode::kShadow;
    node.version = version;
    node.address1 = {TestChunkserver::kIp, masterProcessPorts_[i]};
    nodes.push_back(node);
    words.push_back(std::string(i == activeMaster_ ? "master" : "shadow") + ":" + node.uuid + ":" +
                    std::to_string(node.address1.port));
  }
  std::stable_partition(nodes.begin(), nodes.end(), [](const TopologyNode& n) { return n.role == TopologyNode::kMaster; });
  advertiser_->setPeers(nodes);
  advertiser_->setEpoch(epoch_);
  for (size_t step = 0; step < masterProcesses_.size(); ++step) {
    const size_t i = (activeMaster_ + step) % masterProcesses_.size();
    words[2] = i == activeMaster_ ? "master" : "shadow";
    const std::string answer = tellMasterSide(i, words);
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("master " + std::to_string(i) + ": " + answer);
  }
}

// "set-topology EPOCH ROLE ROLE:UUID:PORT...": this side's role, then every master of the cluster.
std::string LocalCluster::applyTopology(const std::vector<std::string>& words) {
  if (!masterSide() || words.size() < 2) throw std::invalid_argument("set-topology: not a master side, or no epoch and role");
  TestMaster& self = *world_->master();
  std::vector<TopologyNode> peers;
  for (size_t w = 2; w < words.size(); ++w) {
    const std::string& word = words[w];
    const size_t first = word.find(':');
    const size_t last = word.rfind(':');
    if (first == last) throw std::invalid_argument("set-topology: bad node '" + word + "'");
    TopologyNode node;
    node.role = word.substr(0, first) == "master" ? TopologyNode::kMaster : TopologyNode::kShadow;
    node.uuid = word.substr(first + 1, last - first - 1);
    node.version = self.options().version;
    node.address1 = {TestChunkserver::kIp, static_cast<uint16_t>(std::stoi(word.substr(last + 1)))};
    if (node.uuid != self.uuid()) peers.push_back(node);
  }
  std::stable_partition(peers.begin(), peers.end(), [](const TopologyNode& n) { return n.role == TopologyNode::kMaster; });
  const bool master = words[1] == "master";
  // Promoted: the volume and sessions the stopped master left take the place of this shadow's
  // empty ones before it answers as the master.
  if (master && !activeMasterSide() && !loadVolume()) {
    throw std::runtime_error("no volume in " + dumpPath("namespace") + " to take over");
  }
  const bool promoted = master && !activeMasterSide();
  self.setPeers(std::move(peers));
  self.setEpoch(std::stoull(words[0]));
  self.setRole(master ? TestMasterRole::kMaster : TestMasterRole::kShadow);
  // The volume says what the stopped master knew; the chunkservers say what they hold, which may
  // have changed since (a version it gave out as it stopped, a part dropped): a promoted master
  // hears every reachable one before it speaks, as a master does when its chunkservers register.
  if (promoted) reconcileChunkservers();
  self.sendTopology();
  return std::string("ok ") + (master ? "master" : "shadow");
}

uint16_t LocalCluster::masterPort() const {
  if (!options_.masterProcess) return world_->entryPort();
  return advertiser_ ? advertiser_->port() : masterProcessPorts_.empty() ? 0 : masterProcessPorts_[0];
}

pid_t LocalCluster::masterPid() const {
  if (masterProcesses_.empty()) return -1;
  const ServerProcess& active = *masterProcesses_.at(activeMaster_);
  return active.running() ? active.pid() : -1;
}

uint16_t LocalCluster::chunkserverPort(size_t i) const {
  return externalChunkservers() ? processPorts_.at(i) : world_->chunkserver(i).port();
}

pid_t LocalCluster::chunkserverPid(size_t i) const {
  if (options_.processes) return processes_.at(i)->running() ? processes_[i]->pid() : -1;
  if (masterSide()) return -1;
  return world_->chunkserver(i).server().running() ? ::getpid() : -1;
}

void LocalCluster::placeAt(size_t i, uint64_t chunkId, uint32_t version,
                           const std::shared_ptr<const ChunkContents>& contents, const std::vector<ChunkPart>& parts) {
  if (!ChunkserverAdmin(chunkserverPort(i)).put(chunkId, version, *contents, parts)) {
    throw std::runtime_error("chunkserver " + std::to_string(i) + " did not take chunk " + std::to_string(chunkId));
  }
}

bool LocalCluster::chunkserverReachable(size_t i) const {
  return masterSide() ? chunkserverReachable_.at(i) : processes_.at(i)->running() && !processes_[i]->paused();
}

std::optional<size_t> LocalCluster::chunkserverIndex(uint16_t port) const {
  for (size_t i = 0; i < processPorts_.size(); ++i) {
    if (processPorts_[i] == port) return i;
  }
  return std::nullopt;
}

bool LocalCluster::tellChunkserver(size_t i, const std::function<bool(ChunkserverAdmin&)>& tell) {
  // A stopped or paused server learns nothing, as a master's would not; the wait is short because
  // the namespace is locked meanwhile.
  if (!chunkserverReachable(i)) return false;
  ChunkserverAdmin admin(processPorts_[i], std::chrono::seconds(2));
  return tell(admin);
}

std::vector<NodeChunkLocation> LocalCluster::tellLocations(const std::vector<NodeChunkLocation>& locations,
                                                           const LocationTeller& tell) {
  std::vector<NodeChunkLocation> reached;
  for (const NodeChunkLocation& location : locations) {
    const std::optional<size_t> i = chunkserverIndex(location.port);
    if (i && tellChunkserver(*i, [&](ChunkserverAdmin& admin) { return tell(admin, location); })) {
      reached.push_back(location);
    }
  }
  return reached;
}

void LocalCluster::reconcileChunkservers() {
  // Every server's stale parts go before any copy is made, so that none is listed meanwhile; the
  // copies share the time of one return (the rest come with the replication rounds).
  for (size_t i = 0; i < chunkserverCount(); ++i) reconcileChunkserver(i, std::nullopt);
  const auto repairsEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (size_t i = 0; i < chunkserverCount(); ++i) repairChunkserver(i, repairsEnd);
}

void LocalCluster::reconcileChunkserver(size_t i, std::optional<std::chrono::steady_clock::time_point> repairsEnd) {
  // A shadow's namespace is empty: it would have the server drop everything.
  if (masterSide() && !activeMasterSide()) return;
  if (!chunkserverReachable(i)) return;
  {
    // The probe and a control may find the same server back at once: one of them at a time.
    std::lock_guard<std::mutex> reconciling(reconcileMutex_);
    const uint16_t port = processPorts_[i];
    ChunkserverAdmin admin(port, options_.chunkserverReconcileTimeout);
    // A server stopped or paused meanwhile is not back; one that runs and does not answer must
    // not count as back with whatever it holds.
    auto unanswered = [&](const std::string& what) {
      if (!chunkserverReachable(i)) return;
      throw std::runtime_error("chunkserver " + std::to_string(i) + " is back but did not " + what);
    };
    const std::optional<std::vector<std::pair<uint64_t, uint32_t>>> held = admin.list();
    if (!held) return unanswered("list what it holds");
    std::vector<NodeHeldChunk> listed;
    for (const auto& [chunkId, version] : *held) listed.push_back(NodeHeldChunk{chunkId, version});
    for (const NodeHeldChunk& stale : world_->files().chunkserverReturned(TestChunkserver::kIp, port, listed)) {
      if (!admin.release(stale.chunkId, stale.version)) {
        return unanswered("drop chunk " + std::to_string(stale.chunkId) + " version " + std::to_string(stale.version) +
                          ", which it missed a change of");
      }
    }
  }
  // The copies are made while the control that brought the server back waits (the cluster's
  // process gives a master side a minute): those left over are made by the replication rounds.
  if (repairsEnd) repairChunkserver(i, *repairsEnd);
}

void LocalCluster::replicate() {
  if (!activeMasterSide()) return;
  const auto repairsEnd = std::chrono::steady_clock::now() + kReplicationRound;
  for (size_t i = 0; i < chunkserverCount(); ++i) repairChunkserver(i, repairsEnd);
}

void LocalCluster::repairChunkserver(size_t i, std::chrono::steady_clock::time_point repairsEnd) {
  if (masterSide() && !activeMasterSide()) return;
  if (!chunkserverReachable(i)) return;
  std::lock_guard<std::mutex> reconciling(reconcileMutex_);
  const uint16_t port = processPorts_[i];
  TestNamespace& files = world_->files();
  ChunkserverAdmin admin(port, std::chrono::seconds(2));
  ChunkserverAdmin fetcher(port, std::chrono::seconds(4));
  const uint32_t blocks = static_cast<uint32_t>(files.chunkSize() / kChunkserverBlockSize);
  for (const NodeChunkRepair& repair : files.missingCopies(TestChunkserver::kIp, port)) {
    if (std::chrono::steady_clock::now() >= repairsEnd || world_->replicationHeld()) break;
    const std::optional<size_t> source = chunkserverIndex(repair.source.port);
    if (!source || !chunkserverReachable(*source)) continue;
    if (!fetcher.fetch(repair.chunkId, repair.version, repair.target.part, blocks, repair.source.port)) continue;
    if (!files.copyMade(TestChunkserver::kIp, port, repair.chunkId, repair.version)) {
      admin.release(repair.chunkId, repair.version);
    }
  }
}

void LocalCluster::stopChunkserver(size_t i, bool kill) {
  if (options_.processes) {
    processes_.at(i)->stop(kill);
  } else if (masterSide()) {
    chunkserverReachable_.at(i) = false;
  } else {
    world_->chunkserver(i).stop();
  }
  // The masters learn of it at once, as they would from the lost connection, rather than at the
  // probe's next round: a write locked meanwhile would name a server that is gone.
  announceChunkserver(i, false);
}

void LocalCluster::noteMissedReturn(size_t i) {
  for (size_t m = 0; m < masterProcesses_.size(); ++m) {
    if (masterProcesses_[m]->running() && masterProcesses_[m]->paused()) missedReturns_.at(m).insert(i);
  }
}

void LocalCluster::announceChunkserver(size_t i, bool available) {
  if (options_.masterProcess) {
    if (available) noteMissedReturn(i);
    const std::string answer = tellMasterSides({available ? "start-chunkserver" : "stop-chunkserver", std::to_string(i)});
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("the master side: " + answer);
  } else {
    world_->setChunkserverAvailable(chunkserverPort(i), available);
  }
  if (!masterSide()) writeFiles();
}

void LocalCluster::startChunkserver(size_t i) {
  if (options_.processes) {
    startChunkserverProcess(i);
  } else if (masterSide()) {
    chunkserverReachable_.at(i) = true;
  } else {
    world_->chunkserver(i).start();
  }
  announceChunkserver(i, true);
}

void LocalCluster::pauseChunkserver(size_t i, bool paused) {
  if (options_.processes) {
    processes_.at(i)->pause(paused);
    // Nothing is told to a paused server, which would hold the master side up.
    if (options_.masterProcess) {
      if (!paused) noteMissedReturn(i);
      const std::string answer = tellMasterSides({paused ? "pause-chunkserver" : "resume-chunkserver", std::to_string(i)});
      if (answer.rfind("ok", 0) != 0) throw std::runtime_error("the master side: " + answer);
    }
  } else if (masterSide()) {
    chunkserverReachable_.at(i) = !paused;
  } else {
    world_->chunkserver(i).setSilent(paused);
  }
  // Back, it drops what it missed a version of; until it has, it is no location (the probe's next
  // round finds it back again).
  if (!paused && !options_.masterProcess) world_->chunkserverReturned(chunkserverPort(i));
}

void LocalCluster::faultChunkserver(size_t i, const std::vector<std::string>& words) {
  // Parsed first, so that a bad line changes nothing, wherever the chunkserver runs.
  const std::optional<ChunkFault> fault = words.empty() ? std::nullopt : std::optional(parseChunkFault(words));
  if (externalChunkservers()) throw std::runtime_error("faults only for chunkservers in the cluster's process");
  TestChunkserver& chunkserver = world_->chunkserver(i);
  if (fault) {
    chunkserver.addFault(*fault, nullptr, FaultScript::kForever);
  } else {
    chunkserver.clearFaults();
  }
}

void LocalCluster::stopMaster() {
  if (stoppedMaster_) throw std::runtime_error("a master is stopped already; restart-master first");
  if (options_.masterProcess) {
    // SIGTERM: the master side dumps its volume on its way out, which the next running shadow then
    // takes over.
    const size_t active = activeMaster_;
    masterProcesses_.at(active)->stop(false);
    stoppedMaster_ = active;
    for (size_t step = 1; step < masterProcesses_.size(); ++step) {
      const size_t next = (active + step) % masterProcesses_.size();
      if (masterProcesses_[next]->running() && !masterProcesses_[next]->paused()) {
        activeMaster_ = next;
        ++epoch_;
        retellChunkservers(next);
        spreadTopology();
        break;
      }
    }
    writeFiles();
    return;
  }
  if (TestMaster* single = world_->master()) {
    single->stop();
    stoppedMaster_ = 0;
    return;
  }
  TestCluster& cluster = *world_->cluster();
  const std::optional<size_t> active = cluster.masterIndex();
  if (!active) throw std::runtime_error("the cluster has no active master");
  cluster.kill(*active);
  for (size_t step = 1; step < cluster.size(); ++step) {
    const size_t next = (*active + step) % cluster.size();
    if (cluster.server(next).running()) {
      cluster.promote(next);
      break;
    }
  }
  stoppedMaster_ = *active;
}

void LocalCluster::restartMaster() {
  if (!stoppedMaster_) throw std::runtime_error("no master is stopped");
  if (options_.masterProcess) {
    const size_t stopped = *stoppedMaster_;
    startMasterProcess(stopped, activeMaster_ != stopped);
    retellChunkservers(stopped);
    spreadTopology();
    stoppedMaster_.reset();
    writeFiles();
    return;
  }
  TestMaster& stopped = world_->master() != nullptr ? *world_->master() : world_->cluster()->server(*stoppedMaster_);
  // Started again, it is a new master, which sends what it pushes.
  ChangeNotifierOptions notices = stopped.notifications().options();
  notices.lose = false;
  stopped.notifications().setOptions(notices);
  if (world_->master() != nullptr) {
    stopped.start();
  } else {
    world_->cluster()->restart(*stoppedMaster_);
  }
  stoppedMaster_.reset();
}

void LocalCluster::pauseMaster(bool paused) {
  if (options_.masterProcess) {
    ServerProcess& active = *masterProcesses_.at(activeMaster_);
    if (!active.running()) throw std::runtime_error("the master is stopped");
    active.pause(paused);
    if (!paused) retellChunkservers(activeMaster_);
    return;
  }
  activeMasterInProcess().setSilent(paused);
}

TestMaster& LocalCluster::activeMasterInProcess() {
  if (TestMaster* single = world_->master()) return *single;
  const std::optional<size_t> index = world_->cluster()->masterIndex();
  if (!index) throw std::runtime_error("the cluster has no active master");
  return world_->cluster()->server(*index);
}

void LocalCluster::holdReplication(bool held) {
  if (options_.masterProcess) {
    replicationHeld_ = held;
    const std::string answer = tellMasterSides({held ? "hold-replication" : "release-replication"});
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("the master side: " + answer);
    return;
  }
  world_->holdReplication(held);
  // A copy under way to a chunkserver in a process of its own ends before this returns.
  std::lock_guard<std::mutex> reconciling(reconcileMutex_);
}

void LocalCluster::tellActiveMasterSide(const std::string& verb) const {
  const ServerProcess& active = *masterProcesses_.at(activeMaster_);
  if (!active.running()) throw std::runtime_error("the master is stopped");
  // A paused side hears nothing, and an "ok" would claim it did.
  if (active.paused()) throw std::runtime_error("the master is paused");
  const std::string answer = tellMasterSide(activeMaster_, {verb});
  if (answer.rfind("ok", 0) != 0) throw std::runtime_error("the master side: " + answer);
}

void LocalCluster::loseNotices() {
  if (options_.masterProcess) {
    tellActiveMasterSide("lose-notices");
    return;
  }
  ChangeNotifier& pushes = activeMasterInProcess().notifications();
  ChangeNotifierOptions options = pushes.options();
  options.lose = true;
  pushes.setOptions(options);
}

void LocalCluster::forgetSessions() {
  if (options_.masterProcess) {
    tellActiveMasterSide("forget-sessions");
    return;
  }
  TestMaster& master = activeMasterInProcess();
  if (!master.running()) throw std::runtime_error("the master is stopped");
  master.forgetSessions();
}

std::string LocalCluster::control(const ControlCommand& command) {
  const size_t i = command.chunkserver;
  if (controlVerbTakesChunkserver(command.verb) && i >= chunkserverCount()) {
    throw std::out_of_range("no chunkserver " + std::to_string(i) + " (0 to " + std::to_string(chunkserverCount() - 1) + ")");
  }
  const std::string chunkserver = "chunkserver " + std::to_string(i);
  switch (command.verb) {
    case ControlVerb::kStatus:
      return status();
    case ControlVerb::kStopChunkserver:
      stopChunkserver(i, false);
      return "ok " + chunkserver + " stopped";
    case ControlVerb::kKillChunkserver:
      stopChunkserver(i, true);
      return "ok " + chunkserver + " killed";
    case ControlVerb::kStartChunkserver:
      startChunkserver(i);
      return "ok " + chunkserver + " started on 127.0.0.1:" + std::to_string(chunkserverPort(i));
    case ControlVerb::kPauseChunkserver:
      pauseChunkserver(i, true);
      return "ok " + chunkserver + " paused";
    case ControlVerb::kResumeChunkserver:
      pauseChunkserver(i, false);
      return "ok " + chunkserver + " resumed";
    case ControlVerb::kFaultChunkserver:
      if (command.arguments.empty()) throw std::invalid_argument("fault-chunkserver: missing fault kind");
      faultChunkserver(i, command.arguments);
      return "ok " + chunkserver + " answers reads with " + command.arguments[0];
    case ControlVerb::kClearChunkserverFaults:
      faultChunkserver(i, {});
      return "ok " + chunkserver + " answers reads normally";
    case ControlVerb::kStopMaster:
      stopMaster();
      return "ok master " + std::to_string(*stoppedMaster_) + " stopped";
    case ControlVerb::kRestartMaster:
      restartMaster();
      return "ok master restarted";
    case ControlVerb::kPauseMaster:
      pauseMaster(true);
      return "ok master paused";
    case ControlVerb::kResumeMaster:
      pauseMaster(false);
      return "ok master resumed";
    case ControlVerb::kHoldReplication:
      holdReplication(true);
      return "ok replication held";
    case ControlVerb::kReleaseReplication:
      holdReplication(false);
      return "ok replication released";
    case ControlVerb::kLoseNotices:
      loseNotices();
      return "ok master loses its notices";
    case ControlVerb::kForgetSessions:
      forgetSessions();
      return "ok master forgot every session";
    case ControlVerb::kSetTopology:
      return applyTopology(command.arguments);
  }
  return "error unknown verb";
}

std::vector<std::pair<std::string, TestMaster*>> LocalCluster::masters() const {
  if (options_.masterProcess) return {};
  if (TestMaster* single = world_->master()) return {{"MASTER_0", single}};
  std::vector<std::pair<std::string, TestMaster*>> servers;
  TestCluster& cluster = *world_->cluster();
  if (cluster.advertiser() != nullptr) servers.emplace_back("ADVERTISER", cluster.advertiser());
  for (size_t i = 0; i < cluster.size(); ++i) servers.emplace_back("MASTER_" + std::to_string(i), &cluster.server(i));
  return servers;
}

std::string LocalCluster::status() const {
  std::string text = "ok";
  if (advertiser_) text += " advertiser 127.0.0.1:" + std::to_string(advertiser_->port()) + " running";
  for (size_t i = 0; i < masterProcesses_.size(); ++i) {
    const ServerProcess& process = *masterProcesses_[i];
    text += (text.size() > 2 ? "; " : " ") + std::string("master ") + std::to_string(i) + " 127.0.0.1:" +
            std::to_string(masterProcessPorts_[i]) + (i == activeMaster_ ? " active" : " shadow") + " pid " +
            std::to_string(process.running() ? process.pid() : -1) +
            (!process.running() ? " stopped" : process.paused() ? " paused"
                                                                : " running");
  }
  for (const auto& [name, server] : masters()) {
    std::string label = name;
    std::transform(label.begin(), label.end(), label.begin(), [](char c) { return c == '_' ? ' ' : std::tolower(c); });
    const TestMasterRole role = server->options().role;
    text += (text.size() > 2 ? "; " : " ") + label + " 127.0.0.1:" + std::to_string(server->port()) +
            (role == TestMasterRole::kMaster ? " active" : role == TestMasterRole::kShadow ? " shadow"
                                                                                           : "") +
            (server->running() ? " running" : " stopped");
  }
  for (size_t i = 0; i < chunkserverCount(); ++i) {
    const bool paused = options_.processes && processes_[i]->paused();
    const pid_t pid = chunkserverPid(i);
    text += "; chunkserver " + std::to_string(i) + " 127.0.0.1:" + std::to_string(chunkserverPort(i)) + " pid " +
            std::to_string(pid) + (pid < 0 ? " stopped" : paused ? " paused"
                                                                 : " running");
  }
  return text;
}

// The stop script names the server's process ("kill <pid> ..."): waiting on it through a process
// descriptor lets stop() return once the server is gone, not merely told to go.
pid_t LocalCluster::objectStorePid() const {
  if (objectStoreStop_.empty()) return -1;
  const std::string script = readFile(objectStoreStop_);
  const pid_t pid = static_cast<pid_t>(std::atol(script.c_str() + std::min<size_t>(5, script.size())));
  return pid > 0 ? pid : -1;
}

void LocalCluster::stopObjectStore() {
  const pid_t pid = objectStorePid();
  const int process = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  // The supervising script stops its server on SIGTERM; the stop script is for one left alone.
  if (objectStoreSupervisor_) {
    objectStoreSupervisor_->stop();
    objectStoreSupervisor_.reset();
  } else {
    runUnblocked({"sh", objectStoreStop_});
  }
  if (process < 0) return;
  pollfd ended{process, POLLIN, 0};
  if (::poll(&ended, 1, 10000) != 1) {
    ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    ::poll(&ended, 1, 10000);
  }
  ::close(process);
}

std::string LocalCluster::runObjectStoreScript(const std::string& script, const std::string& name) {
  const std::string state = options_.dir + "/object-store";
  std::filesystem::create_directories(state);
  // The script waits for its server within the same bound, and says what never answered.
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(options_.objectStoreWait.deadline);
  const std::string log = state + "/" + name + ".log";
  // In the script's own environment: the test process's is shared with every thread and child.
  objectStoreSupervisor_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{"/usr/bin/env", "QAR_TEST_SERVER_START_SECONDS=" + std::to_string(bound.count()),
                               "/bin/bash", script, state, "--supervised"},
      log);
  try {
    objectStoreSupervisor_->start(std::chrono::milliseconds(bound) + std::chrono::seconds(30));
  } catch (const std::exception& e) {
    objectStoreSupervisor_.reset();
    std::string said = readFile(log);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    said = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
    throw std::runtime_error("the object-store test server did not start (" + script + "): " +
                             (said.empty() ? std::string(e.what()) : said));
  }
  const std::string env = readFile(state + "/" + name + ".env");
  if (!env.empty()) objectStoreStop_ = state + "/" + name + ".stop";
  return env;
}

void LocalCluster::startObjectStore() {
  const auto portOf = [](const std::string& endpoint) {
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  };
  fastS3_ = FastS3::fromEnvironment();
  if (!fastS3_ && !options_.fastS3Script.empty()) {
    const std::string env = runObjectStoreScript(options_.fastS3Script, "fast-s3");
    const std::string endpoint = variable(env, "QAR_TEST_FAST_S3_ENDPOINT");
    if (!endpoint.empty()) {
      fastS3_.emplace(portOf(endpoint), variable(env, "QAR_TEST_FAST_S3_KEY"), variable(env, "QAR_TEST_FAST_S3_SECRET"));
    }
  }
  if (fastS3_) {
    const auto ask = [this] { fastS3_->createBucket(options_.bucket); };
    waitForAnswer("the fast S3 server at " + fastS3_->endpoint(), ask, options_.objectStoreWait);
    return;
  }
  moto_ = MotoS3::fromEnvironment();
  if (!moto_ && !options_.motoScript.empty()) {
    const std::string env = runObjectStoreScript(options_.motoScript, "moto");
    const std::string endpoint = variable(env, "QAR_TEST_S3_ENDPOINT");
    if (!endpoint.empty()) moto_.emplace(portOf(endpoint), variable(env, "QAR_TEST_S3_PYTHON"));
  }
  if (moto_) {
    const auto ask = [this] { moto_->createBucket(options_.bucket); };
    waitForAnswer("the moto S3 server at " + moto_->endpoint(), ask, options_.objectStoreWait);
  }
}

std::string LocalCluster::objectStoreEndpoint() const {
  return fastS3_ ? fastS3_->endpoint() : moto_ ? moto_->endpoint()
                                               : std::string("none");
}

void LocalCluster::putObject(const std::string& key, const std::string& data) const {
  if (fastS3_) {
    fastS3_->putObject(options_.bucket, key, data);
  } else {
    moto_->putObject(options_.bucket, key, data);
  }
}

uint32_t LocalCluster::mkdir(const std::string& name) {
  uint32_t inode = 0;
  const uint8_t status =
      world_->files().create(TestNamespace::kRootInode, name, 'd', 0777, 0, 0, inode);
  if (status != ns_status::kOk) {
    throw std::runtime_error("mkdir /" + name + " refused with status " + std::to_string(status));
  }
  return inode;
}

void LocalCluster::seed() {
  TestNamespace& files = world_->files();
  auto locationsOf = [&](const std::vector<ChunkPlacement>& layout) {
    std::vector<NodeChunkLocation> locations;
    for (const ChunkPlacement& placement : layout) {
      locations.push_back(NodeChunkLocation{TestChunkserver::kIp, chunkserverPort(placement.server), placement.part});
    }
    return locations;
  };
  const std::vector<ChunkPlacement> twoCopies = TestWorld::standardCopies({0, 1});
  const std::vector<ChunkPlacement> stripe = TestWorld::stripe(4, 2, {0, 1, 2, 3, 4, 5});
  const uint32_t bigLength = static_cast<uint32_t>(options_.bigFileLength);

  const uint32_t plain = mkdir(kPlain);
  files.setGoal(plain, locationsOf(twoCopies));
  seeded_["/plain/hello.txt"] = bytesOf("hello from /plain: two copies\n");
  seeded_["/plain/big.bin"] = ChunkContents::generateBytes(bigLength, 1);
  for (const char* name : {"hello.txt", "big.bin"}) {
    world_->createFile(name, seeded_.at(std::string("/plain/") + name), {twoCopies}, plain);
  }

  const uint32_t ec = mkdir(kErasureCoded);
  files.setGoal(ec, locationsOf(stripe));
  seeded_["/ec/hello.txt"] = bytesOf("hello from /ec: a 4+2 stripe\n");
  seeded_["/ec/big.bin"] = ChunkContents::generateBytes(bigLength, 2);
  for (const char* name : {"hello.txt", "big.bin"}) {
    world_->createFile(name, seeded_.at(std::string("/ec/") + name), {stripe}, ec);
  }

  files.setGoal(mkdir(kOneCopy), locationsOf(TestWorld::standardCopies({0})));

  const uint32_t s3 = mkdir(kObjectStore);
  if (!hasObjectStore()) return;
  const auto objectFile = [&](const std::string& name, const std::vector<uint8_t>& object) {
    uint32_t inode = 0;
    uint64_t oldLength = 0;
    uint32_t lockId = 0;
    NodeObjectLink link;
    if (files.create(s3, name, 'f', 0644, 0, 0, inode) != ns_status::kOk ||
        files.truncate(inode, object.size(), oldLength, lockId) != ns_status::kOk ||
        files.createObjectLink(inode, 0, {}, link) != ns_status::kOk ||
        files.makeStub(inode) != ns_status::kOk) {
      throw std::runtime_error("cannot make /s3/" + name);
    }
    putObject(link.key, std::string(object.begin(), object.end()));
    seeded_["/s3/" + name] = object;
  };
  objectFile("hello.txt", bytesOf("hello from /s3: an object in the store\n"));
  if (fastS3_ && options_.s3BigFileLength > 0) {
    objectFile("big.bin", ChunkContents::generateBytes(static_cast<uint32_t>(options_.s3BigFileLength), 3));
  }
}

std::vector<std::pair<std::string, std::string>> LocalCluster::environment() const {
  std::vector<std::pair<std::string, std::string>> variables = {
      {"QAR_CLUSTER_MASTER_HOST", "127.0.0.1"},
      {"QAR_CLUSTER_MASTER_PORT", std::to_string(masterPort())},
      {"QAR_CLUSTER_USER", options_.user},
      {"QAR_CLUSTER_PASSWORD_FILE", passwordPath()},
      // Where the servers are, for a person or a script that stops one (see --control).
      {"QAR_CLUSTER_CONTROL", controlSocketPath(options_.dir)},
      {"QAR_CLUSTER_PID", std::to_string(::getpid())},
      {"QAR_CLUSTER_CHUNKSERVERS", std::to_string(chunkserverCount())},
  };
  for (const auto& [name, server] : masters()) {
    variables.emplace_back("QAR_CLUSTER_" + name, "127.0.0.1:" + std::to_string(server->port()));
  }
  if (advertiser_) variables.emplace_back("QAR_CLUSTER_ADVERTISER", "127.0.0.1:" + std::to_string(advertiser_->port()));
  for (size_t i = 0; i < masterProcesses_.size(); ++i) {
    const std::string name = "QAR_CLUSTER_MASTER_" + std::to_string(i);
    variables.emplace_back(name, "127.0.0.1:" + std::to_string(masterProcessPorts_[i]));
    const ServerProcess& process = *masterProcesses_[i];
    variables.emplace_back(name + "_PID", std::to_string(process.running() ? process.pid() : -1));
  }
  for (size_t i = 0; i < chunkserverCount(); ++i) {
    const std::string name = "QAR_CLUSTER_CHUNKSERVER_" + std::to_string(i);
    variables.emplace_back(name, "127.0.0.1:" + std::to_string(chunkserverPort(i)));
    variables.emplace_back(name + "_PID", std::to_string(chunkserverPid(i)));
  }
  if (objectStorePid() > 0) variables.emplace_back("QAR_CLUSTER_OBJECT_STORE_PID", std::to_string(objectStorePid()));
  if (hasObjectStore()) {
    // What the client reads to reach the object store.
    variables.emplace_back("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", objectStoreEndpoint());
    variables.emplace_back("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http");
    variables.emplace_back("QAR_AWS_USE_PATH_STYLE_S3", "true");
  }
  return variables;
}

void LocalCluster::writeFiles() const {
  writeWhole(passwordPath(), options_.password, 0600);
  std::string env;
  for (const auto& [name, value] : environment()) env += name + "=" + value + "\n";
  // Rewritten when a server's process changes: a reader sees the old file or the new one.
  writeWhole(envPath() + ".new", env, 0644);
  if (::rename((envPath() + ".new").c_str(), envPath().c_str()) != 0) {
    throw std::runtime_error("cannot write " + envPath() + ": " + std::strerror(errno));
  }
}

std::string LocalCluster::readyLine() const {
  // What the cluster's process learns of a master side it started.
  if (masterSide()) return "ready: master 127.0.0.1:" + std::to_string(masterPort()) + " uuid " + world_->master()->uuid();
  const std::string masters = !options_.masterProcess ? ""
                              : advertiser_           ? " (an advertiser before " + std::to_string(options_.masters) + " master processes)"
                                                      : " (a process)";
  return "ready: master 127.0.0.1:" + std::to_string(masterPort()) + masters +
         ", " + std::to_string(chunkserverCount()) + (options_.processes ? " chunkserver processes" : " chunkservers") +
         ", object store " +
         objectStoreEndpoint() + "; environment in " + envPath();
}

}  // namespace qar::testbed
