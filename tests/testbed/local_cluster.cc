#include "testbed/local_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

int runUnblocked(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LocalCluster::LocalCluster(LocalClusterOptions options) : options_(std::move(options)) {
  if (options_.chunkservers < 6) {
    throw std::invalid_argument("a cluster needs at least 6 chunkservers for its 4+2 stripes");
  }
  TestWorldOptions world;
  world.masters = options_.masters;
  world.master.port = options_.port;
  world.master.user = options_.user;
  world.master.password = options_.password;
  world.master.chunkSizeBits = options_.chunkSizeBits;
  world.chunkservers = options_.chunkservers;
  world.master.logPackets = options_.logPackets;
  world.chunkserver.logPackets = options_.logPackets;
  world.forms.attributeFlags = true;  // the flag that marks object-store files
  world.forms.bucket = options_.bucket;
  world.forms.region = "us-east-1";
  world.forms.volumeSize = options_.volumeSize;
  // Written chunk parts live in files, so that a cluster holds what its files hold, on disk.
  world.dataDir = options_.dir + "/chunkservers";
  world.partsAtNewLocations = true;
  world_ = std::make_unique<TestWorld>(world);
}

LocalCluster::~LocalCluster() { stop(); }

void LocalCluster::start() {
  started_ = true;
  startObjectStore();
  world_->start();
  seed();
  writeFiles();
}

void LocalCluster::stop() {
  if (!started_) return;
  started_ = false;
  world_->stop();
  if (!motoStop_.empty()) {
    stopObjectStore();
    motoStop_.clear();
  }
}

// The stop script names the server's process ("kill <pid> ..."): waiting on it through a process
// descriptor lets stop() return once the server is gone, not merely told to go.
void LocalCluster::stopObjectStore() {
  const std::string script = readFile(motoStop_);
  const pid_t pid = static_cast<pid_t>(std::atol(script.c_str() + std::min<size_t>(5, script.size())));
  const int process = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  runUnblocked({"sh", motoStop_});
  if (process < 0) return;
  pollfd ended{process, POLLIN, 0};
  if (::poll(&ended, 1, 10000) != 1) {
    ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    ::poll(&ended, 1, 10000);
  }
  ::close(process);
}

void LocalCluster::startObjectStore() {
  moto_ = MotoS3::fromEnvironment();
  if (!moto_ && !options_.motoScript.empty()) {
    const std::string state = options_.dir + "/object-store";
    if (runUnblocked({"bash", options_.motoScript, state}) != 0) {
      throw std::runtime_error("the object-store test server did not start (" + options_.motoScript + ")");
    }
    const std::string env = readFile(state + "/moto.env");
    const std::string endpoint = variable(env, "QAR_TEST_S3_ENDPOINT");
    if (!endpoint.empty()) {
      motoStop_ = state + "/moto.stop";
      moto_.emplace(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))),
                    variable(env, "QAR_TEST_S3_PYTHON"));
    }
  }
  if (moto_) moto_->createBucket(options_.bucket);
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
      locations.push_back(NodeChunkLocation{TestChunkserver::kIp,
                                            world_->chunkserver(placement.server).port(), placement.part});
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

  const uint32_t s3 = mkdir(kObjectStore);
  if (!moto_) return;
  const std::vector<uint8_t> object = bytesOf("hello from /s3: an object in the store\n");
  uint32_t inode = 0;
  uint64_t oldLength = 0;
  uint32_t lockId = 0;
  NodeObjectLink link;
  if (files.create(s3, "hello.txt", 'f', 0644, 0, 0, inode) != ns_status::kOk ||
      files.truncate(inode, object.size(), oldLength, lockId) != ns_status::kOk ||
      files.createObjectLink(inode, 0, {}, link) != ns_status::kOk ||
      files.makeStub(inode) != ns_status::kOk) {
    throw std::runtime_error("cannot make /s3/hello.txt");
  }
  moto_->putObject(options_.bucket, link.key, std::string(object.begin(), object.end()));
  seeded_["/s3/hello.txt"] = object;
}

std::vector<std::pair<std::string, std::string>> LocalCluster::environment() const {
  std::vector<std::pair<std::string, std::string>> variables = {
      {"QAR_CLUSTER_MASTER_HOST", "127.0.0.1"},
      {"QAR_CLUSTER_MASTER_PORT", std::to_string(world_->entryPort())},
      {"QAR_CLUSTER_USER", options_.user},
      {"QAR_CLUSTER_PASSWORD_FILE", passwordPath()},
  };
  if (moto_) {
    // What the client reads to reach the object store.
    variables.emplace_back("QAR_AWS_ENDPOINT_ADDRESS_OVERRIDE", moto_->endpoint());
    variables.emplace_back("QAR_AWS_ENDPOINT_SCHEME_OVERRIDE", "http");
    variables.emplace_back("QAR_AWS_USE_PATH_STYLE_S3", "true");
  }
  return variables;
}

void LocalCluster::writeFiles() {
  writeWhole(passwordPath(), options_.password, 0600);
  std::string env;
  for (const auto& [name, value] : environment()) env += name + "=" + value + "\n";
  writeWhole(envPath(), env, 0644);
}

std::string LocalCluster::readyLine() const {
  return "ready: master 127.0.0.1:" + std::to_string(world_->entryPort()) + ", " +
         std::to_string(world_->chunkserverCount()) + " chunkservers, object store " +
         (moto_ ? moto_->endpoint() : std::string("none")) + "; environment in " + envPath();
}

}  // namespace qar::testbed
