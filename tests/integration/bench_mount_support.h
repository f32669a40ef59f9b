// What the benchmarks that run qar-client through a real mount share: finding the client, telling a
// mount, running a tool to its end, making a directory of their own, a cluster of test servers and
// a daemon client mounted on it. The functions may be called from any thread and throw only
// std::bad_alloc; the classes are made and destroyed on one thread. For benchmarks: nothing here
// has a deadline but the 30 s a client gets to mount and to end, waited for on the kernel's signals.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/child_process.h"
#include "testbed/local_cluster.h"

extern char** environ;

namespace qar::bench_mount {

// The client beside the testbed executable: that lives in <build>/tests, the client in <build>.
inline std::string clientBinary(const std::string& testbedBinary) {
  const std::filesystem::path testbed(testbedBinary);
  return (testbed.parent_path().parent_path() / "qar-client").string();
}

inline bool mounted(const std::string& path) { return mount_test::mountedAt(path); }

// Starts `argv` with the process's environment plus `extraEnvironment` ("NAME=value"); its process id,
// or -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : extraEnvironment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  return pid;
}

// Runs `argv` to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
  const pid_t pid = spawn(argv, extraEnvironment);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh directory "/tmp/qar-mount-bench-<name>-XXXXXX", or "" when none can be made.
inline std::string makeMountPoint(const std::string& name) {
  std::string pattern = "/tmp/qar-mount-bench-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// A LocalCluster and its directory, both gone with it (after the mounts, which are made later).
struct BenchCluster {
  explicit BenchCluster(std::optional<uint64_t> bigFileLength = std::nullopt) : dir(makeMountPoint("cluster")) {
    testbed::LocalClusterOptions options;
    options.dir = dir;
    if (bigFileLength) options.bigFileLength = *bigFileLength;
    options.logPackets = false;
    cluster = std::make_unique<testbed::LocalCluster>(options);
    cluster->start();
  }
  ~BenchCluster() {
    cluster.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<testbed::LocalCluster> cluster;
};

// One qar-client daemon on a mount point of its own, unmounted when destroyed.
class DaemonMount {
 public:
  DaemonMount(testbed::LocalCluster& cluster, const std::string& testbedBinary, const std::vector<std::string>& options)
      : mountPoint_(makeMountPoint("qar")) {
    std::vector<std::string> argv = {clientBinary(testbedBinary), "-H", "127.0.0.1", "-P",
                                     std::to_string(cluster.masterPort()), "-U", cluster.options().user,
                                     "--password-file", cluster.passwordPath(), "--log-file", mountPoint_ + ".log"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(mountPoint_);
    // In the foreground, so that the bench knows the client's process and can let it finish (its
    // last chunk unlocks and session close) before the cluster stops: a client left without its
    // master would retry for minutes after the bench has gone.
    argv.insert(argv.end(), {"--", "-f"});
    std::vector<std::string> environment;
    for (const auto& [name, value] : cluster.environment()) environment.push_back(name + "=" + value);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ok_ = client_.start(argv, mountPoint_ + ".out", environment) &&
          mount_test::waitForMountOrExit(mountPoint_, client_, deadline);
  }
  DaemonMount(const DaemonMount&) = delete;
  DaemonMount& operator=(const DaemonMount&) = delete;
  ~DaemonMount() {
    if (mounted(mountPoint_)) run({"fusermount", "-u", mountPoint_});
    if (mounted(mountPoint_)) run({"umount", "-l", mountPoint_});
    // The child process kills a client that has not ended in time.
    if (client_.running()) client_.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::rmdir(mountPoint_.c_str());
    ::unlink((mountPoint_ + ".log").c_str());
    ::unlink((mountPoint_ + ".out").c_str());
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& inside) const { return mountPoint_ + inside; }

 private:
  std::string mountPoint_;
  mount_test::ChildProcess client_;
  bool ok_ = false;
};

}  // namespace qar::bench_mount
