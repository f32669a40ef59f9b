// A cluster of test servers out of the test's or the benchmark's process: `qar-testbed --cluster
// DIR` (with --processes, each chunkserver a process of its own) started as a child, waited for
// through its ready line, described by DIR/cluster.env, driven through its control channel and
// stopped with SIGTERM (SIGKILL past a deadline; and when the test's process dies, the cluster's
// chunkservers end with it too). And what a client needs to mount any cluster,
// in this process or not. No gtest here, so that the benchmarks share it; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "integration/child_process.h"
#include "testbed/cluster_control.h"
#include "testbed/local_cluster.h"
#include "testbed/server_process.h"

namespace qar::mount_test {

// Where a client finds a cluster: its entry port, user, password file and the environment the
// client is given (the object store's variables).
struct ClusterEndpoint {
  uint16_t port = 0;
  std::string user;
  std::string passwordPath;
  std::vector<std::pair<std::string, std::string>> environment;

  static ClusterEndpoint of(const testbed::LocalCluster& cluster) {
    return ClusterEndpoint{cluster.masterPort(), cluster.options().user, cluster.passwordPath(), cluster.environment()};
  }
};

// The variables of an environment file (NAME=value lines).
inline std::map<std::string, std::string> readEnvironmentFile(const std::string& path) {
  std::map<std::string, std::string> variables;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return variables;
}

class ClusterProcess {
 public:
  // Starts `testbed --cluster <fresh directory under $TMPDIR or /tmp> arguments...` and waits for
  // its ready line until `deadline`; ok() tells whether it came (else error() says why).
  ClusterProcess(const std::string& testbed, const std::vector<std::string>& arguments, SteadyTime deadline) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qar-cluster-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    // No large object-store file: these tests do not read it, and seeding it slows every start.
    std::vector<std::string> argv = {testbed, "--cluster", dir_, "--s3-big-file-length", "0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<testbed::ServerProcess>(argv, dir_ + "/cluster.err");
    try {
      process_->start(std::chrono::milliseconds(millisecondsUntil(deadline)));
    } catch (const std::exception& e) {
      std::ifstream in(dir_ + "/cluster.err");
      error_ = std::string(e.what()) + ": " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  ~ClusterProcess() {
    // SIGTERM: the cluster stops its servers and the object store it started.
    if (process_) process_->stop(false, std::chrono::seconds(30));
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  bool ok() const { return process_ && process_->running(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // cluster.env as it is now (a restarted chunkserver has a new process id).
  std::map<std::string, std::string> environment() const { return readEnvironmentFile(dir_ + "/cluster.env"); }
  ClusterEndpoint endpoint() const {
    std::map<std::string, std::string> env = environment();
    ClusterEndpoint endpoint;
    endpoint.port = static_cast<uint16_t>(std::atoi(env["QAR_CLUSTER_MASTER_PORT"].c_str()));
    endpoint.user = env["QAR_CLUSTER_USER"];
    endpoint.passwordPath = env["QAR_CLUSTER_PASSWORD_FILE"];
    endpoint.environment.assign(env.begin(), env.end());
    return endpoint;
  }
  // The process ids of the servers: the cluster's own (its masters, or its advertiser), each
  // master's that is a process of its own (--processes), then each chunkserver's.
  std::vector<pid_t> serverPids() const {
    std::map<std::string, std::string> env = environment();
    std::vector<pid_t> pids = {pid()};
    for (size_t i = 0; env.count("QAR_CLUSTER_MASTER_" + std::to_string(i)) != 0; ++i) {
      const pid_t master = std::atoi(env["QAR_CLUSTER_MASTER_" + std::to_string(i) + "_PID"].c_str());
      if (master > 0) pids.push_back(master);
    }
    const size_t count = static_cast<size_t>(std::atoi(env["QAR_CLUSTER_CHUNKSERVERS"].c_str()));
    for (size_t i = 0; i < count; ++i) {
      const pid_t server = std::atoi(env["QAR_CLUSTER_CHUNKSERVER_" + std::to_string(i) + "_PID"].c_str());
      if (server > 0 && server != pid()) pids.push_back(server);
    }
    return pids;
  }
  // One control command; its answer, or "error <why>" when the cluster cannot be reached.
  std::string control(const std::vector<std::string>& words) const {
    try {
      return testbed::sendControlCommand(dir_, words);
    } catch (const std::exception& e) {
      return std::string("error ") + e.what();
    }
  }

 private:
  std::string dir_;
  std::string error_;
  std::unique_ptr<testbed::ServerProcess> process_;
};

}  // namespace qar::mount_test
