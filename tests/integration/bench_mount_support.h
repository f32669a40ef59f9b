// What the benchmarks that run qar-client through a real mount share: finding the client, telling a
// mount, running a tool to its end, making a directory of their own, a cluster of test servers in
// processes of their own, a daemon client mounted on it and the CPU time each process used. The functions may be called from any thread and throw only
// std::bad_alloc; the classes are made and destroyed on one thread. For benchmarks: nothing here
// has a deadline but the 30 s a client gets to mount and to end, waited for on the kernel's signals.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "integration/child_process.h"
#include "integration/cluster_process.h"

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

// A cluster of test servers in processes of their own (`qar-testbed --cluster DIR --processes`,
// each chunkserver a process), so that the benchmark's CPU time is the client's and the servers'
// can be told apart. Gone with its directory when destroyed (after the mounts, made later).
struct BenchCluster {
  // `arguments`: more qar-testbed options (--sink, --chunk-size-bits 26, ...).
  explicit BenchCluster(const std::string& testbed, std::vector<std::string> arguments = {})
      : process(testbed, withDefaults(std::move(arguments)),
                // Generous: the master side seeds the big test files before it is ready.
                std::chrono::steady_clock::now() + std::chrono::seconds(360)) {
    if (!process.ok()) std::fprintf(stderr, "bench: %s\n", process.error().c_str());
  }
  mount_test::ClusterEndpoint endpoint() const { return process.endpoint(); }
  std::string control(const std::vector<std::string>& words) const { return process.control(words); }

  mount_test::ClusterProcess process;

 private:
  static std::vector<std::string> withDefaults(std::vector<std::string> arguments) {
    // A log of millions of packets would slow the servers as the run goes on.
    arguments.insert(arguments.begin(), {"--processes", "--no-packet-log"});
    return arguments;
  }
};

// CPU-seconds (user and system, every thread) a live process has used; 0 once it is gone.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state (3), then fields 4 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpuSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += cpuSeconds(pid);
  return total;
}

// One qar-client daemon on a mount point of its own, unmounted when destroyed. `client` names another
// build's qar-client (a baseline to compare with); by default the one beside the testbed's.
class DaemonMount {
 public:
  DaemonMount(const mount_test::ClusterEndpoint& cluster, const std::string& testbedBinary,
              const std::vector<std::string>& options, const std::string& client = {})
      : mountPoint_(makeMountPoint("qar")) {
    std::vector<std::string> argv = {client.empty() ? clientBinary(testbedBinary) : client, "-H", "127.0.0.1", "-P",
                                     std::to_string(cluster.port), "-U", cluster.user,
                                     "--password-file", cluster.passwordPath, "--log-file", mountPoint_ + ".log"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(mountPoint_);
    // In the foreground, so that the bench knows the client's process and can let it finish (its
    // last chunk unlocks and session close) before the cluster stops: a client left without its
    // master would retry for minutes after the bench has gone.
    argv.insert(argv.end(), {"--", "-f"});
    std::vector<std::string> environment;
    for (const auto& [name, value] : cluster.environment) environment.push_back(name + "=" + value);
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
  pid_t pid() const { return client_.pid(); }

 private:
  std::string mountPoint_;
  mount_test::ChildProcess client_;
  bool ok_ = false;
};

}  // namespace qar::bench_mount
