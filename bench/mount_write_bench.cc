// Writing through a real mount: `dd bs=1M conv=fsync` of 1 GiB into qar-client over a cluster of
// test servers in processes of their own (each chunkserver a process, chunks of 64 MiB), against
// the same dd into the null FUSE file system in turns that alternate with the client's (at least
// 5 each). Clusters: one sink chunkserver (/one), a chain of two sink chunkservers (/plain), and
// storing chunkservers whose directory lies on tmpfs: a chain of two (/plain) and one alone (/one),
// so that the servers' CPU per copy stored can be set against the client's. Each prints the null and the
// client's MiB/s (min/median/max), their ratio, and the client's and the servers' CPU-seconds per
// GiB, from /proc of each process; and the load average, since the machine may be shared. It also
// prints the null file system's and dd's CPU-seconds per GiB and the ratio the CPU alone allows
// when no core is idle, (null + dd) / (client + servers + dd): on a shared machine whose load
// exceeds its cores the measured ratio follows that bound, not the pipelining of the client.
// QAR_BENCH_TURNS and QAR_BENCH_WRITE_MIB change the turns and the size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"

using namespace qar;

namespace {

const std::string kOptions = "use_ino,big_writes";

using bench::Figures;
using bench::figuresOf;
using bench::fromEnvironment;
using bench::loadAverage;

bench_mount::NullMount& nullMount() {
  static bench_mount::NullMount mount(kOptions, 0);
  return mount;
}

// CPU-seconds the children this process has waited for have used.
double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds one dd took, or a negative number when it failed; `ddCpu` gets the CPU-seconds it used.
double timedWrite(const std::string& path, size_t mebibytes, double& ddCpu) {
  const double cpuBefore = childrenCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = bench_mount::run({"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=" + std::to_string(mebibytes),
                                       "conv=fsync", "status=none"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ddCpu = childrenCpuSeconds() - cpuBefore;
  return status == 0 ? seconds : -1;
}

struct Setup {
  const char* name;
  std::vector<std::string> cluster;  // qar-testbed options
  const char* directory;             // where the client writes
  const char* clusterTmp;            // where the cluster's directory lies ("" : $TMPDIR or /tmp)
  double goal;                       // the client's median over the null file system's, at least
};

void writeTurns(benchmark::State& state, const Setup& setup) {
  const size_t turns = std::max<size_t>(5, fromEnvironment("QAR_BENCH_TURNS", 5));
  const size_t mebibytes = fromEnvironment("QAR_BENCH_WRITE_MIB", 1024);
  const double gibibytes = static_cast<double>(mebibytes) / 1024;
  for (auto _ : state) {
    std::string savedTmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    if (*setup.clusterTmp != '\0') ::setenv("TMPDIR", setup.clusterTmp, 1);
    bench_mount::BenchCluster cluster(QAR_TESTBED_BINARY, setup.cluster);
    if (savedTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    }
    if (!cluster.process.ok()) return state.SkipWithError("no cluster");
    bench_mount::DaemonMount client(cluster.endpoint(), QAR_TESTBED_BINARY, {"-o", kOptions});
    if (!client.ok()) return state.SkipWithError("no qar mount");
    if (!nullMount().ok()) return state.SkipWithError("no null mount");
    const std::vector<pid_t> servers = cluster.process.serverPids();
    // What each server process is called: the cluster's, each master's that is a process of its
    // own, then the chunkservers', in the order serverPids() gives.
    std::vector<std::string> serverNames = {"cluster"};
    std::map<std::string, std::string> env = cluster.process.environment();
    for (size_t i = 0; env.count("QAR_CLUSTER_MASTER_" + std::to_string(i)) != 0; ++i) {
      if (std::atoi(env["QAR_CLUSTER_MASTER_" + std::to_string(i) + "_PID"].c_str()) > 0) {
        serverNames.push_back("master " + std::to_string(i));
      }
    }
    const size_t firstChunkserver = serverNames.size();
    while (serverNames.size() < servers.size()) {
      serverNames.push_back("chunkserver " + std::to_string(serverNames.size() - firstChunkserver));
    }
    std::vector<std::vector<double>> perServerCpu(servers.size());
    std::vector<double> nullRates, qarRates, ratios, clientCpu, serverCpu, nullCpu, ddCpu, cpuBound, serverShare;
    for (size_t turn = 0; turn < turns; ++turn) {
      // The null file system runs in this process, whose other threads are idle meanwhile.
      const double nullBefore = bench_mount::cpuSeconds(::getpid());
      double nullDd = 0, qarDd = 0;
      const double nullSeconds = timedWrite(nullMount().path("/written"), mebibytes, nullDd);
      nullCpu.push_back((bench_mount::cpuSeconds(::getpid()) - nullBefore) / gibibytes);
      const std::string path = client.path(std::string(setup.directory) + "/written.bin");
      const double clientBefore = bench_mount::cpuSeconds(client.pid());
      const double serversBefore = bench_mount::cpuSeconds(servers);
      std::vector<double> eachBefore;
      for (pid_t server : servers) eachBefore.push_back(bench_mount::cpuSeconds(server));
      const double qarSeconds = timedWrite(path, mebibytes, qarDd);
      for (size_t i = 0; i < servers.size(); ++i) {
        perServerCpu[i].push_back((bench_mount::cpuSeconds(servers[i]) - eachBefore[i]) / gibibytes);
      }
      clientCpu.push_back((bench_mount::cpuSeconds(client.pid()) - clientBefore) / gibibytes);
      serverCpu.push_back((bench_mount::cpuSeconds(servers) - serversBefore) / gibibytes);
      // Of one turn: a loaded machine slows the client and the servers of a turn alike, so this
      // ratio moves less with the load than either figure.
      serverShare.push_back(serverCpu.back() / clientCpu.back());
      ddCpu.push_back((nullDd + qarDd) / 2 / gibibytes);
      cpuBound.push_back((nullCpu.back() + nullDd / gibibytes) /
                         (clientCpu.back() + serverCpu.back() + qarDd / gibibytes));
      ::unlink(path.c_str());
      if (nullSeconds <= 0 || qarSeconds <= 0) return state.SkipWithError("dd failed");
      nullRates.push_back(static_cast<double>(mebibytes) / nullSeconds);
      qarRates.push_back(static_cast<double>(mebibytes) / qarSeconds);
      ratios.push_back(qarRates.back() / nullRates.back());
    }
    const Figures null = figuresOf(nullRates), qar = figuresOf(qarRates), ratio = figuresOf(ratios);
    const Figures clientCpuFigures = figuresOf(clientCpu), server = figuresOf(serverCpu);
    std::printf(
        "\n%s: %zu MiB written %zu times each, alternating\n"
        "  null FUSE  MiB/s min %.0f median %.0f max %.0f\n"
        "  qar-client MiB/s min %.0f median %.0f max %.0f\n"
        "  ratio (per turn) min %.2f median %.2f max %.2f; of the medians %.2f (goal %.2f: %s)\n"
        "  CPU-s/GiB client min %.2f median %.2f max %.2f; servers min %.2f median %.2f max %.2f (%s)\n"
        "  CPU-s/GiB null FUSE median %.2f, dd median %.2f; ratio the CPU allows on a saturated machine median %.2f\n"
        "  load average %s\n",
        setup.name, mebibytes, turns, null.min, null.median, null.max, qar.min, qar.median, qar.max, ratio.min,
        ratio.median, ratio.max, qar.median / null.median, setup.goal,
        qar.median / null.median >= setup.goal ? "met" : "missed", clientCpuFigures.min, clientCpuFigures.median, clientCpuFigures.max, server.min,
        server.median, server.max, server.median <= clientCpuFigures.median ? "servers <= client" : "servers > client",
        figuresOf(nullCpu).median, figuresOf(ddCpu).median, figuresOf(cpuBound).median, loadAverage().c_str());
    const Figures share = figuresOf(serverShare);
    std::printf("  servers' CPU over the client's (per turn) min %.2f median %.2f max %.2f\n", share.min, share.median,
                share.max);
    std::printf("  CPU-s/GiB per server process, median:");
    for (size_t i = 0; i < servers.size(); ++i) {
      std::printf("%s %s %.2f", i == 0 ? "" : ",", serverNames[i].c_str(), figuresOf(perServerCpu[i]).median);
    }
    std::printf("\n");
    std::fflush(stdout);
    state.counters["ratio"] = qar.median / null.median;
    state.counters["null_MiBps"] = null.median;
    state.counters["qar_MiBps"] = qar.median;
    state.counters["client_cpu_s_per_GiB"] = clientCpuFigures.median;
    state.counters["server_cpu_s_per_GiB"] = server.median;
    state.counters["null_cpu_s_per_GiB"] = figuresOf(nullCpu).median;
    state.counters["cpu_bound_ratio"] = figuresOf(cpuBound).median;
    state.counters["server_over_client_cpu"] = share.median;
  }
}

const Setup kOneSink{"one sink chunkserver", {"--sink", "--chunk-size-bits", "26"}, "/one", "", 0.85};
const Setup kSinkChain{"2-copy sink chain", {"--sink", "--chunk-size-bits", "26"}, "/plain", "", 0.75};
const Setup kStoring{"storing chunkservers, data on tmpfs", {"--chunk-size-bits", "26"}, "/plain", "/dev/shm", 0.6};
const Setup kOneStoring{"one storing chunkserver, data on tmpfs", {"--chunk-size-bits", "26"}, "/one", "/dev/shm", 0.6};

void BM_WriteOneSinkChunkserver(benchmark::State& state) { writeTurns(state, kOneSink); }
void BM_WriteTwoCopySinkChain(benchmark::State& state) { writeTurns(state, kSinkChain); }
void BM_WriteStoringChunkservers(benchmark::State& state) { writeTurns(state, kStoring); }
void BM_WriteOneStoringChunkserver(benchmark::State& state) { writeTurns(state, kOneStoring); }

BENCHMARK(BM_WriteOneSinkChunkserver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WriteTwoCopySinkChain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WriteStoringChunkservers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WriteOneStoringChunkserver)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
