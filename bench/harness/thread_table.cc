#include "harness/thread_table.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "harness/figures.h"
#include "harness/process_figures.h"

namespace qar::bench {

// The client's process and the cluster's (master first, then chunkserver i as "cs i"), labelled.
std::vector<std::pair<std::string, pid_t>> labelledProcesses(pid_t client, const mount_test::ClusterProcess& cluster) {
  std::vector<std::pair<std::string, pid_t>> processes = {{"client", client}};
  const std::map<std::string, std::string> env = cluster.environment();
  for (const pid_t pid : cluster.serverPids()) {
    std::string label = "cluster";
    for (const auto& [name, value] : env) {
      const bool isPid = name.size() > 4 && name.compare(name.size() - 4, 4, "_PID") == 0;
      if (!isPid || std::atoi(value.c_str()) != pid) continue;
      const size_t prefix = std::string("QAR_CLUSTER_").size();
      const std::string server = name.substr(prefix, name.size() - 4 - prefix);
      label = server.rfind("CHUNKSERVER_", 0) == 0 ? "cs " + server.substr(12) : server == "MASTER_0" ? "master"
                                                                                                      : server;
    }
    processes.emplace_back(label, pid);
  }
  return processes;
}

// Runs `run`, which calls the function it is given once its reads are done (while the threads that
// did them are still there), and prints, for every thread of `processes` that ran or waited at least
// 1% of the time between, its CPU and run-queue wait as a share of that time and per read, its
// timeslices and context switches per read, and each process's sums. The snapshots are taken inside the timed
// interval: a few milliseconds of /proc reading against a turn of seconds.
size_t withThreadTable(const std::string& title, const std::vector<std::pair<std::string, pid_t>>& labelled,
                       const std::function<size_t(const std::function<void()>&)>& run) {
  const std::map<pid_t, ThreadTimes> before = threadTimes(labelled);
  std::map<pid_t, ThreadTimes> after;
  const double t0 = now();
  double wallNs = 0;
  const size_t done = run([&] {
    wallNs = (now() - t0) * 1e9;
    after = threadTimes(labelled);
  });
  const double reads = std::max<double>(static_cast<double>(done), 1);
  std::printf("  threads during %s: %.2f s, %zu reads, load %s\n", title.c_str(), wallNs / 1e9, done, loadAverage().c_str());
  std::printf("    %-8s %-16s %7s %8s %8s %9s %9s %9s %9s %9s\n", "process", "thread", "tid", "CPU %", "wait %", "CPU us/op",
              "wait us/op", "slices/op", "vcs/op", "ivcs/op");
  const auto print = [&](const std::string& process, const std::string& thread, const std::string& tid, const ThreadTimes& d) {
    std::printf("    %-8s %-16s %7s %8.1f %8.1f %9.1f %9.1f %9.3f %9.3f %9.3f\n", process.c_str(), thread.c_str(), tid.c_str(),
                100 * d.runNs / wallNs, 100 * d.waitNs / wallNs, d.runNs / 1e3 / reads, d.waitNs / 1e3 / reads, d.slices / reads,
                d.voluntary / reads, d.involuntary / reads);
  };
  std::map<std::string, ThreadTimes> sums;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    ThreadTimes d = a;
    if (b != before.end()) {
      d.runNs -= b->second.runNs, d.waitNs -= b->second.waitNs, d.slices -= b->second.slices;
      d.voluntary -= b->second.voluntary, d.involuntary -= b->second.involuntary;
    }
    ThreadTimes& sum = sums[d.process];
    sum.runNs += d.runNs, sum.waitNs += d.waitNs, sum.slices += d.slices;
    sum.voluntary += d.voluntary, sum.involuntary += d.involuntary;
    if (d.runNs >= wallNs / 100 || d.waitNs >= wallNs / 100) print(d.process, d.name, std::to_string(tid), d);
  }
  for (const auto& [label, d] : sums) {
    if (d.runNs >= wallNs / 100) print(label, "(all threads)", "", d);
  }
  return done;
}

}  // namespace qar::bench
