// BM_StatThroughMounts: stats of one file, uncached (kernel time-outs 0 and a client attribute cache
// of 0 s, so that every stat reaches the master) against the null FUSE file system with the same
// kernel time-outs plus one raw master round trip per master request the stat made; and cached
// (default options) in one and in four threads against the null file system with its defaults. A
// baseline build's uncached stats are timed in the same turns, right after this build's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "harness/figures.h"
#include "harness/process_figures.h"
#include "integration/bench_mount_support.h"
#include "metadata_mount/metadata_knobs.h"
#include "metadata_mount/metadata_ops.h"
#include "metadata_mount/raw_round_trips.h"
#include "null_fuse_mount.h"

namespace qar::bench::metadata_mount {

namespace {

const std::vector<std::string> kUncachedOptions = {"-o", "use_ino,attr_timeout=0,entry_timeout=0,negative_timeout=0",
                                                   "--file-attributes-cache-timeout=0s"};
// In the root, like the null file system's file: with kernel time-outs 0 the kernel looks up
// every component of the path on each stat, so a deeper path would cost a request more.
constexpr const char* kFile = "/stat-target";

// Every figure per turn.
struct StatTurns {
  std::vector<double> baselineUncached, qarCpu, baselineCpu, qarSwitches, baselineSwitches;
  std::vector<double> qarUncached, nullUncached, roundTrips, requestsPerStat, qarCached1, qarCached4, nullCached1,
      nullCached4, kernelRequestsPerStat, cachedRequestsPerStat;
};

struct StatMounts {
  const bench_mount::BenchCluster& cluster;
  bench_mount::DaemonMount& uncached;
  bench_mount::DaemonMount& cached;
  std::optional<bench_mount::DaemonMount>& baseline;
};

// `mount`'s uncached stats, with its CPU microseconds and context switches per stat.
void uncachedStats(const bench_mount::DaemonMount& mount, size_t stats, bool& ok, std::vector<double>& rates,
                   std::vector<double>& cpu, std::vector<double>& switches) {
  const double cpuBefore = bench_mount::cpuSeconds(mount.pid());
  const ThreadSwitches switchesBefore = threadContextSwitches(mount.pid());
  rates.push_back(statRate(mount.path(kFile), stats, 1, ok));
  cpu.push_back((bench_mount::cpuSeconds(mount.pid()) - cpuBefore) * 1e6 / static_cast<double>(stats));
  switches.push_back(static_cast<double>(contextSwitchesSince(switchesBefore, mount.pid())) / static_cast<double>(stats));
}

// One turn; false when a null file system did not mount. The null file systems come one after the
// other: libfuse keeps one set of operations per process, and both mounts serve the same.
bool statTurn(const StatMounts& m, size_t stats, StatTurns& t, bool& ok) {
  {
    bench_mount::NullMount null("attr_timeout=0,entry_timeout=0,negative_timeout=0", 0);
    if (!null.ok()) return false;
    t.nullUncached.push_back(statRate(null.path("/file"), stats, 1, ok));
  }
  const uint64_t before = masterRequests(m.uncached);
  uncachedStats(m.uncached, stats, ok, t.qarUncached, t.qarCpu, t.qarSwitches);
  t.requestsPerStat.push_back(static_cast<double>(masterRequests(m.uncached) - before) / static_cast<double>(stats));
  // A short run of its own: the timed one above stays free of the counter's reads.
  t.kernelRequestsPerStat.push_back(
      static_cast<double>(kernelRequestsDuring(m.uncached, [&] { statRate(m.uncached.path(kFile), 100, 1, ok); })) /
      100.0);
  if (m.baseline) uncachedStats(*m.baseline, stats, ok, t.baselineUncached, t.baselineCpu, t.baselineSwitches);
  t.roundTrips.push_back(rawRoundTrip(m.cluster.endpoint().port, stats, ok));
  {
    bench_mount::NullMount null("use_ino", 0);
    if (!null.ok()) return false;
    t.nullCached1.push_back(statRate(null.path("/file"), stats * 10, 1, ok));
    t.nullCached4.push_back(statRate(null.path("/file"), stats * 10, 4, ok));
  }
  // How many of the cached stats reached the client at all: the kernel keeps attributes and
  // entries for libfuse's default time-outs and answers the rest itself.
  const uint64_t cachedRequests = kernelRequestsDuring(m.cached, [&] {
    t.qarCached1.push_back(statRate(m.cached.path(kFile), stats * 10, 1, ok));
    t.qarCached4.push_back(statRate(m.cached.path(kFile), stats * 10, 4, ok));
  });
  t.cachedRequestsPerStat.push_back(static_cast<double>(cachedRequests) / static_cast<double>(stats * 10 * 5));
  return true;
}

void reportUncached(benchmark::State& state, const StatTurns& t, bool baseline, size_t turns, size_t stats) {
  const Figures requests = figuresOf(t.requestsPerStat), trip = figuresOf(t.roundTrips);
  const Figures nullFigures = figuresOf(t.nullUncached), qarFigures = figuresOf(t.qarUncached);
  // What the machine needs for one uncached stat: the null file system's stat plus the master's
  // round trips.
  const double floorSeconds = 1.0 / nullFigures.median + requests.median * trip.median;
  std::printf("\n%zu turns, alternating; %zu uncached stats, %zu cached per thread\n", turns, stats, stats * 10);
  std::printf(
      "  uncached stat/s null min %.0f median %.0f max %.0f; qar-client min %.0f median %.0f max %.0f;"
      " master requests per stat %.2f; raw round trip min %.1f median %.1f max %.1f us;"
      " qar-client / (null + round trips) %.2fx\n",
      nullFigures.min, nullFigures.median, nullFigures.max, qarFigures.min, qarFigures.median, qarFigures.max,
      requests.median, trip.min * 1e6, trip.median * 1e6, trip.max * 1e6, (1.0 / qarFigures.median) / floorSeconds);
  state.counters["uncached stat x floor"] = (1.0 / qarFigures.median) / floorSeconds;
  // The null file system serves from threads of this process, so its stats switch between threads
  // of one address space; qar-client's switch between processes, which costs more on some machines.
  const Figures switches = figuresOf(t.qarSwitches);
  std::printf("  qar-client context switches per uncached stat min %.2f median %.2f max %.2f", switches.min,
              switches.median, switches.max);
  if (baseline) std::printf("; baseline median %.2f", figuresOf(t.baselineSwitches).median);
  std::printf("\n");
  if (!baseline) return;
  const Figures b = figuresOf(t.baselineUncached), qc = figuresOf(t.qarCpu), bc = figuresOf(t.baselineCpu);
  std::printf(
      "  uncached stat/s baseline min %.0f median %.0f max %.0f; this build / baseline %.2f;"
      " client CPU us per stat this build %.1f, baseline %.1f (medians); baseline / (null + round trips) %.2fx\n",
      b.min, b.median, b.max, qarFigures.median / b.median, qc.median, bc.median, (1.0 / b.median) / floorSeconds);
  state.counters["uncached stat vs baseline"] = qarFigures.median / b.median;
}

void reportCached(benchmark::State& state, const StatTurns& t) {
  for (const auto& [name, qar, null] :
       {std::tuple<const char*, const std::vector<double>*, const std::vector<double>*>{
            "cached stat 1 thread", &t.qarCached1, &t.nullCached1},
        {"cached stat 4 threads", &t.qarCached4, &t.nullCached4}}) {
    const Figures q = figuresOf(*qar), n = figuresOf(*null);
    std::printf("  %-21s stat/s null min %.0f median %.0f max %.0f; qar-client min %.0f median %.0f max %.0f; ratio %.2f\n",
                name, n.min, n.median, n.max, q.min, q.median, q.max, q.median / n.median);
    state.counters[std::string(name) + " ratio"] = q.median / n.median;
  }
  std::printf("  requests reaching qar-client per stat (median): uncached %.2f, cached %.6f\n",
              figuresOf(t.kernelRequestsPerStat).median, figuresOf(t.cachedRequestsPerStat).median);
}

void BM_StatThroughMounts(benchmark::State& state) {
  const MetadataKnobs& knobs = MetadataKnobs::current();
  for (auto _ : state) {
    bench_mount::BenchCluster cluster(QAR_TESTBED_BINARY);
    if (!cluster.process.ok()) return state.SkipWithError("no cluster");
    bench_mount::DaemonMount uncached(cluster.endpoint(), QAR_TESTBED_BINARY, kUncachedOptions);
    bench_mount::DaemonMount cached(cluster.endpoint(), QAR_TESTBED_BINARY, {"-o", "use_ino"});
    if (!uncached.ok() || !cached.ok()) return state.SkipWithError("no qar mount");
    std::optional<bench_mount::DaemonMount> baseline;
    if (!knobs.baseline.empty()) {
      baseline.emplace(cluster.endpoint(), QAR_TESTBED_BINARY, kUncachedOptions, knobs.baseline);
      if (!baseline->ok()) return state.SkipWithError("no baseline mount");
    }
    const int fd = ::open(cached.path(kFile).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return state.SkipWithError("cannot create the file");
    ::close(fd);
    bool ok = true;
    StatTurns turns;
    const StatMounts mounts{cluster, uncached, cached, baseline};
    for (size_t turn = 0; turn < knobs.turns && ok; ++turn) {
      if (!statTurn(mounts, knobs.stats, turns, ok)) return state.SkipWithError("no null mount");
    }
    if (!ok) return state.SkipWithError("a stat failed");
    reportUncached(state, turns, baseline.has_value(), knobs.turns, knobs.stats);
    reportCached(state, turns);
    std::printf("  load average %s\n", loadAverage().c_str());
    std::fflush(stdout);
    ::unlink(cached.path(kFile).c_str());
  }
}

}  // namespace

BENCHMARK(BM_StatThroughMounts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qar::bench::metadata_mount
