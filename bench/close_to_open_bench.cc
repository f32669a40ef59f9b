// Through real mounts: what the open's revalidation costs where nothing changed. A cached stat of a
// file, and open + read of 64 KiB + close of an unchanged file, on this build's qar-client and, when
// QAR_BASELINE_CLIENT names another build's qar-client, on that one too, in alternating turns
// (QAR_BENCH_TURNS, 5 by default) against one cluster of test servers in processes of their own.
// Both mounts use kernel time-outs 0, so that every stat and every open reaches the client. Each
// benchmark reports the client's and the servers' CPU time per operation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "integration/bench_mount_support.h"

using namespace qar;

namespace {

constexpr size_t kFileSize = 64u << 10;
const std::vector<std::string> kNoKernelCache = {"-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"};

bench_mount::BenchCluster& cluster() {
  static bench_mount::BenchCluster holder(QAR_TESTBED_BINARY);
  return holder;
}

std::string baselineClient() {
  const char* path = std::getenv("QAR_BASELINE_CLIENT");
  return path == nullptr ? std::string() : std::string(path);
}

int turns() {
  const char* value = std::getenv("QAR_BENCH_TURNS");
  return value == nullptr ? 5 : std::max(1, std::atoi(value));
}

// The mount of this build (`baseline` false) or of the baseline's, each with a small file of its own
// written through it once.
bench_mount::DaemonMount& mountOf(bool baseline) {
  static std::unique_ptr<bench_mount::DaemonMount> mounts[2];
  std::unique_ptr<bench_mount::DaemonMount>& mount = mounts[baseline ? 1 : 0];
  if (!mount) {
    mount = std::make_unique<bench_mount::DaemonMount>(cluster().endpoint(), QAR_TESTBED_BINARY, kNoKernelCache,
                                                       baseline ? baselineClient() : std::string());
    const std::vector<char> bytes(kFileSize, 'c');
    const std::string file = mount->path(baseline ? "/plain/c2o-old" : "/plain/c2o-new");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::fsync(fd);
      ::close(fd);
      // A file of another length fails every benchmark of the mount.
      if (!written) ::unlink(file.c_str());
    }
  }
  return *mount;
}

std::string fileOf(bool baseline) { return mountOf(baseline).path(baseline ? "/plain/c2o-old" : "/plain/c2o-new"); }

// CPU time of the client and of the servers per iteration, measured around the loop.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t client)
      : client_(client),
        servers_(cluster().process.serverPids()),
        clientStart_(bench_mount::cpuSeconds(client)),
        serversStart_(bench_mount::cpuSeconds(servers_)) {}
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["client_cpu_us"] = (bench_mount::cpuSeconds(client_) - clientStart_) * 1e6 / n;
    state.counters["server_cpu_us"] = (bench_mount::cpuSeconds(servers_) - serversStart_) * 1e6 / n;
  }

 private:
  pid_t client_;
  std::vector<pid_t> servers_;
  double clientStart_;
  double serversStart_;
};

void statFile(benchmark::State& state, bool baseline) {
  bench_mount::DaemonMount& mount = mountOf(baseline);
  if (!mount.ok()) return state.SkipWithError("no mount");
  const std::string path = fileOf(baseline);
  struct stat status {};
  const CpuMeter meter(mount.pid());
  for (auto _ : state) {
    if (::stat(path.c_str(), &status) != 0 || status.st_size != static_cast<off_t>(kFileSize)) {
      return state.SkipWithError("stat failed");
    }
  }
  meter.report(state);
}

void openAndRead(benchmark::State& state, bool baseline) {
  bench_mount::DaemonMount& mount = mountOf(baseline);
  if (!mount.ok()) return state.SkipWithError("no mount");
  const std::string path = fileOf(baseline);
  std::vector<char> buffer(kFileSize);
  const CpuMeter meter(mount.pid());
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError("open failed");
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(kFileSize)) return state.SkipWithError("short read");
  }
  meter.report(state);
}

// Registered turn by turn, this build then the baseline, so that a slow spell of the machine falls on
// both alike.
const bool gRegistered = [] {
  const bool withBaseline = !baselineClient().empty();
  for (int turn = 1; turn <= turns(); ++turn) {
    for (bool baseline : {false, true}) {
      if (baseline && !withBaseline) continue;
      const std::string build = baseline ? "baseline" : "this";
      benchmark::RegisterBenchmark(("StatCachedFile/" + build + "/turn" + std::to_string(turn)).c_str(),
                                   [baseline](benchmark::State& state) { statFile(state, baseline); })
          ->UseRealTime()
          ->MinTime(0.5);
      benchmark::RegisterBenchmark(("OpenReadUnchanged/" + build + "/turn" + std::to_string(turn)).c_str(),
                                   [baseline](benchmark::State& state) { openAndRead(state, baseline); })
          ->UseRealTime()
          ->MinTime(0.5);
    }
  }
  return true;
}();

}  // namespace
