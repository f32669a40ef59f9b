// BM_MetadataThroughMounts: per turn, 2,000 empty files created in a fresh directory, stated and
// deleted, and a directory of 10,000 files listed with `ls -l` twice (first right after the kernel
// dropped its dentries and inodes), through qar-client, the passthrough reference and the baseline
// build, which take turns at going first; and raw master round trips, whose creations and removals
// are another session's changes notified to every mount (see metadata_mount_bench.cc).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness/figures.h"
#include "harness/process_figures.h"
#include "metadata_mount/metadata_ops.h"
#include "metadata_mount/metadata_rig.h"
#include "metadata_mount/metadata_turns.h"

namespace qar::bench::metadata_mount {

namespace {

// The raw connection's mutations are another session's changes: each mount on their cluster hears
// every one of them. The baseline's cluster, when it has one of its own, takes the same mutations,
// before or after this build's in alternate turns, so that both builds handle as many notices; each
// client's CPU until it settles, per notice, is kept.
void rawTurn(MetadataRig& rig, MetadataTurns& t, size_t turn, bool& ok) {
  ThreadSchedule lookupServers;
  t.roundTrips.push_back(rawRoundTrip(rig.cluster.endpoint().port, 2000, ok, rig.servers, &lookupServers));
  t.lookupServerRun.push_back(static_cast<double>(lookupServers.ran));
  t.lookupServerWait.push_back(static_cast<double>(lookupServers.waited));
  const bool baselineFirst = rig.baselineCluster && turn % 2 == 1;
  constexpr double kNotices = kRawMutationNotices;
  const auto notices = [&](pid_t pid, double cpuBefore, const ThreadSwitches& switchesBefore, std::vector<double>& cpu,
                           std::vector<double>& switches) {
    cpu.push_back((settledCpuSeconds(pid) - cpuBefore) * 1e6 / kNotices);
    switches.push_back(static_cast<double>(contextSwitchesSince(switchesBefore, pid)) / kNotices);
  };
  const auto mutateBaselineCluster = [&] {
    const pid_t pid = rig.baseline->pid();
    const double before = bench_mount::cpuSeconds(pid);
    const ThreadSwitches switchesBefore = threadContextSwitches(pid);
    rawMutationRoundTrips(rig.baselineCluster->endpoint().port, 2000, ok, {});
    notices(pid, before, switchesBefore, t.baselineNoticeCpu, t.baselineNoticeSwitches);
  };
  if (baselineFirst) mutateBaselineCluster();
  const bool shared = rig.baseline && !rig.baselineCluster;
  const double clientBefore = bench_mount::cpuSeconds(rig.client->pid());
  const ThreadSwitches switchesBefore = threadContextSwitches(rig.client->pid());
  const double sharedBaselineBefore = shared ? bench_mount::cpuSeconds(rig.baseline->pid()) : 0;
  const ThreadSwitches sharedSwitchesBefore = shared ? threadContextSwitches(rig.baseline->pid()) : ThreadSwitches{};
  const RawMutations mutations = rawMutationRoundTrips(rig.cluster.endpoint().port, 2000, ok, rig.servers);
  notices(rig.client->pid(), clientBefore, switchesBefore, t.noticeCpu, t.noticeSwitches);
  if (shared) {
    notices(rig.baseline->pid(), sharedBaselineBefore, sharedSwitchesBefore, t.baselineNoticeCpu,
            t.baselineNoticeSwitches);
  }
  if (rig.baselineCluster && !baselineFirst) mutateBaselineCluster();
  t.creationTrips.push_back(mutations.creation);
  t.removalTrips.push_back(mutations.removal);
  t.creationServerRun.push_back(static_cast<double>(mutations.creationServers.ran));
  t.creationServerWait.push_back(static_cast<double>(mutations.creationServers.waited));
  t.removalServerRun.push_back(static_cast<double>(mutations.removalServers.ran));
  t.removalServerWait.push_back(static_cast<double>(mutations.removalServers.waited));
}

// The figures of one mount of the turn: 0 the passthrough, 1 this build, 2 the baseline build.
struct MountFigures {
  std::map<std::string, std::vector<double>>& rates;
  std::map<std::string, std::vector<double>>& requests;
  std::map<std::string, std::vector<double>>& kernelRequests;
  std::map<std::string, std::vector<double>>& clientPerCall;
  std::map<std::string, std::vector<double>>& serverPerCall;
};
MountFigures figuresOfMount(MetadataTurns& t, int mount) {
  if (mount == 0) return {t.passRates, t.requestsPerCall, t.kernelRequestsPerCall, t.clientCpuPerCall, t.serverCpuPerCall};
  if (mount == 1) return {t.qarRates, t.requestsPerCall, t.kernelRequestsPerCall, t.clientCpuPerCall, t.serverCpuPerCall};
  return {t.baselineRates, t.baselineRequestsPerCall, t.baselineKernelRequestsPerCall, t.baselineCpuPerCall,
          t.baselineServerCpuPerCall};
}

// Times `body`, `calls` entries, on `daemon` (null: the passthrough): its rate, and for a client the
// master and kernel requests and the client's and servers' CPU per entry.
void timedOperation(const char* name, double calls, const std::function<bool()>& body, bench_mount::DaemonMount* daemon,
                    const std::vector<pid_t>& servers, MountFigures figures, bool& ok) {
  const bool qar = daemon != nullptr;
  const uint64_t before = qar ? masterRequests(*daemon) : 0;
  // Read twice, so that what reading the count costs in kernel requests is known.
  const uint64_t kernelFirst = qar ? clientStatistic(*daemon, "requests.total") : 0;
  const uint64_t kernelBefore = qar ? clientStatistic(*daemon, "requests.total") : 0;
  const double clientStart = qar ? bench_mount::cpuSeconds(daemon->pid()) : 0;
  const double serversStart = bench_mount::cpuSeconds(servers);
  const double seconds = timed(body, ok);
  figures.rates[name].push_back(calls / seconds);
  if (!qar) return;
  figures.requests[name].push_back(static_cast<double>(masterRequests(*daemon) - before) / calls);
  const uint64_t kernelAfter = clientStatistic(*daemon, "requests.total");
  const uint64_t reading = kernelBefore - kernelFirst;
  figures.kernelRequests[name].push_back(
      static_cast<double>(kernelAfter - kernelBefore >= reading ? kernelAfter - kernelBefore - reading : 0) / calls);
  figures.clientPerCall[name].push_back((bench_mount::cpuSeconds(daemon->pid()) - clientStart) * 1e6 / calls);
  figures.serverPerCall[name].push_back((bench_mount::cpuSeconds(servers) - serversStart) * 1e6 / calls);
}

// One mount's half of a turn; false when its directory could not be made.
bool mountTurn(MetadataRig& rig, MetadataTurns& t, size_t turn, int mount, bool& ok) {
  const bool qar = mount != 0;
  bench_mount::DaemonMount* daemon = mount == 1 ? &*rig.client : mount == 2 ? rig.baseline.get()
                                                                            : nullptr;
  const std::string turnName = (mount == 2 ? "/plain/b" : "/plain/t") + std::to_string(turn);
  const std::string directory = qar ? daemon->path(turnName) : rig.passthrough->path("/t" + std::to_string(turn));
  if (::mkdir(directory.c_str(), 0755) != 0) return false;
  const std::string& listing = mount == 0 ? rig.passListed : mount == 1 ? rig.qarListed
                                                                        : rig.baselineListed;
  const std::vector<pid_t>& servers = mount == 2 ? rig.baselineServers : rig.servers;
  const double clientBefore = qar ? bench_mount::cpuSeconds(daemon->pid()) : 0;
  const double serversBefore = bench_mount::cpuSeconds(rig.servers);
  const auto run = [&](const char* name, double calls, const std::function<bool()>& body) {
    timedOperation(name, calls, body, daemon, servers, figuresOfMount(t, mount), ok);
  };
  const double files = static_cast<double>(rig.knobs.files), listed = static_cast<double>(rig.knobs.listed);
  run("create", files, [&] { return createFiles(directory, rig.knobs.files); });
  run("stat", files, [&] { return statFiles(directory, rig.knobs.files); });
  run("delete", files, [&] { return deleteFiles(directory, rig.knobs.files); });
  dropKernelCaches();
  run("ls -l cold", listed, [&] { return listLong(listing); });
  run("ls -l repeated", listed, [&] { return listLong(listing); });
  if (mount == 1) {
    t.clientCpu.push_back(bench_mount::cpuSeconds(daemon->pid()) - clientBefore);
    t.serverCpu.push_back(bench_mount::cpuSeconds(rig.servers) - serversBefore);
  } else if (mount == 2) {
    t.baselineCpu.push_back(bench_mount::cpuSeconds(daemon->pid()) - clientBefore);
  } else {
    // The other reference's listings, in the passthrough's half of the turn.
    dropKernelCaches();
    t.otherRates["ls -l cold"].push_back(listed / timed([&] { return listLong(rig.otherListed); }, ok));
    t.otherRates["ls -l repeated"].push_back(listed / timed([&] { return listLong(rig.otherListed); }, ok));
  }
  ::rmdir(directory.c_str());
  return true;
}

void BM_MetadataThroughMounts(benchmark::State& state) {
  const MetadataKnobs& knobs = MetadataKnobs::current();
  for (auto _ : state) {
    std::string error;
    std::unique_ptr<MetadataRig> rig = MetadataRig::start(knobs, error);
    if (rig == nullptr) return state.SkipWithError(error.c_str());
    MetadataTurns t;
    bool ok = true;
    for (size_t turn = 0; turn < knobs.turns && ok; ++turn) {
      rawTurn(*rig, t, turn, ok);
      // The two builds take turns at going first, so that neither always runs right after the
      // passthrough (whose releases and forgets the kernel may still be handing out) and neither
      // always has the other's fresh files beside it.
      std::vector<int> mounts = {0, 1};
      if (rig->baseline) mounts.insert(turn % 2 == 0 ? mounts.end() : mounts.begin() + 1, 2);
      for (const int mount : mounts) {
        if (!mountTurn(*rig, t, turn, mount, ok)) return state.SkipWithError("mkdir failed");
      }
    }
    if (!ok) return state.SkipWithError("an operation failed");
    reportMetadataTurns(state, *rig, t);
    std::printf("  load average %s\n", loadAverage().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

BENCHMARK(BM_MetadataThroughMounts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qar::bench::metadata_mount
