// Writing through a real mount: `dd bs=1M conv=fsync` of 1 GiB into qar-client (and the baseline
// builds of QAR_BASELINE_CLIENT) over a cluster of test servers in processes of their own (each
// chunkserver a process, chunks of 64 MiB), against the same dd into the null FUSE file system of
// the bench's own process, in alternating turns (at least 5; harness/turns.h). Clusters, one after
// the other: one sink chunkserver (/one), a chain of two sink chunkservers (/plain), and storing
// chunkservers whose directory lies on tmpfs: a chain of two (/plain) and one alone (/one), so that
// the servers' CPU per copy stored can be set against the client's. Each prints min / median / max
// MiB/s of every subject with its and the servers' CPU-seconds per GiB (from /proc of each process)
// and its ratio to the null file system turn by turn; then for each client the ratio of the medians
// against its goal, the servers' CPU over the client's per turn and each server process's CPU per
// GiB; and the null file system's and dd's CPU-seconds per GiB with the ratio the CPU alone allows
// when no core is idle, (null + dd) / (client + servers + dd): on a shared machine whose load
// exceeds its cores the measured ratio follows that bound, not the pipelining of the client.
//
// One command: build/bench/mount_write_bench; `--help` lists the knobs (turns, size, baselines).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/figures.h"
#include "harness/knobs.h"
#include "harness/subjects.h"
#include "harness/turns.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"

using namespace qar;
using namespace qar::bench;

namespace {

const std::string kOptions = "use_ino,big_writes";

struct WriteKnobs : TurnKnobs {
  size_t mebibytes = 0;
};

struct Setup {
  const char* name;
  std::vector<std::string> cluster;  // qar-testbed options
  const char* directory;             // where the client writes
  const char* clusterTmp;            // where the cluster's directory lies ("" : $TMPDIR or /tmp)
  double goal;                       // the client's median over the null file system's, at least
};

const Setup kSetups[] = {
    {"one sink chunkserver", {"--sink", "--chunk-size-bits", "26"}, "/one", "", 0.85},
    {"2-copy sink chain", {"--sink", "--chunk-size-bits", "26"}, "/plain", "", 0.75},
    {"storing chunkservers, data on tmpfs", {"--chunk-size-bits", "26"}, "/plain", "/dev/shm", 0.6},
    {"one storing chunkserver, data on tmpfs", {"--chunk-size-bits", "26"}, "/one", "/dev/shm", 0.6},
};

// CPU-seconds the children this process has waited for have used.
double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a subject's runs keep beyond its sample: dd's CPU-seconds per GiB, and each server
// process's, turn by turn.
struct WriteRecord {
  std::vector<double> ddCpu;
  std::vector<std::vector<double>> serverCpu;
};

// One dd of `mebibytes` into `path`: the bytes written, or 0 when it failed. Its CPU and that of
// each of `servers` go to `record`.
size_t ddWrite(const std::string& path, size_t mebibytes, const std::vector<pid_t>& servers, WriteRecord& record) {
  const double gibibytes = static_cast<double>(mebibytes) / 1024;
  std::vector<double> before;
  for (pid_t server : servers) before.push_back(bench_mount::cpuSeconds(server));
  const double ddBefore = childrenCpuSeconds();
  const int status = bench_mount::run({"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=" + std::to_string(mebibytes),
                                       "conv=fsync", "status=none"});
  record.ddCpu.push_back((childrenCpuSeconds() - ddBefore) / gibibytes);
  record.serverCpu.resize(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    record.serverCpu[i].push_back((bench_mount::cpuSeconds(servers[i]) - before[i]) / gibibytes);
  }
  return status == 0 ? mebibytes * kMiB : 0;
}

// A cluster whose directory lies under `tmp` ("" : where TMPDIR says).
std::unique_ptr<bench_mount::BenchCluster> clusterIn(const std::string& tmp, const std::vector<std::string>& options) {
  const char* given = std::getenv("TMPDIR");
  const std::string saved = given != nullptr ? given : "";
  if (!tmp.empty()) ::setenv("TMPDIR", tmp.c_str(), 1);
  auto cluster = std::make_unique<bench_mount::BenchCluster>(QAR_TESTBED_BINARY, options);
  if (saved.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  return cluster;
}

// What each server process is called: the cluster's, each master's that is a process of its own,
// then the chunkservers', in the order serverPids() gives.
std::vector<std::string> serverNames(const bench_mount::BenchCluster& cluster) {
  std::vector<std::string> names = {"cluster"};
  std::map<std::string, std::string> env = cluster.process.environment();
  for (size_t i = 0; env.count("QAR_CLUSTER_MASTER_" + std::to_string(i)) != 0; ++i) {
    if (std::atoi(env["QAR_CLUSTER_MASTER_" + std::to_string(i) + "_PID"].c_str()) > 0) {
      names.push_back("master " + std::to_string(i));
    }
  }
  const size_t firstChunkserver = names.size();
  while (names.size() < cluster.process.serverPids().size()) {
    names.push_back("chunkserver " + std::to_string(names.size() - firstChunkserver));
  }
  return names;
}

// One setup: its cluster, every client's mount, and the records of each subject's runs.
struct WriteRig {
  std::unique_ptr<bench_mount::BenchCluster> cluster;
  std::vector<std::unique_ptr<bench_mount::DaemonMount>> mounts;
  std::map<std::string, WriteRecord> records;
};

std::unique_ptr<WriteRig> startRig(const WriteKnobs& knobs, const Setup& setup) {
  auto rig = std::make_unique<WriteRig>();
  rig->cluster = clusterIn(setup.clusterTmp, setup.cluster);
  if (!rig->cluster->process.ok()) return nullptr;
  for (const ClientBuild& build : knobs.clients) {
    rig->mounts.push_back(std::make_unique<bench_mount::DaemonMount>(rig->cluster->endpoint(), QAR_TESTBED_BINARY,
                                                                     std::vector<std::string>{"-o", kOptions},
                                                                     build.binary));
    if (!rig->mounts.back()->ok()) {
      std::fprintf(stderr, "bench: %s did not mount\n", build.name.c_str());
      return nullptr;
    }
  }
  return rig;
}

Scenario writeScenario(const WriteKnobs& knobs, const Setup& setup, WriteRig& rig, bench_mount::NullMount& null) {
  Scenario s{setup.name, "MiB/s"};
  const size_t mib = knobs.mebibytes;
  WriteRecord* nullRecord = &rig.records["null FUSE"];
  s.subjects.push_back(inProcessSubject(
      "null FUSE", [path = null.path("/written"), mib, nullRecord] { return ddWrite(path, mib, {}, *nullRecord); }));
  std::vector<std::string> written;
  for (size_t i = 0; i < knobs.clients.size(); ++i) {
    const bench_mount::DaemonMount& mount = *rig.mounts[i];
    written.push_back(mount.path(std::string(setup.directory) + "/written.bin"));
    WriteRecord* record = &rig.records[knobs.clients[i].name];
    const mount_test::ClusterProcess* servers = &rig.cluster->process;
    s.subjects.push_back(clientSubject(
        knobs.clients[i].name,
        [path = written.back(), mib, servers, record] { return ddWrite(path, mib, servers->serverPids(), *record); },
        mount, serversOf(*rig.cluster)));
  }
  s.after = [written] {
    for (const std::string& path : written) ::unlink(path.c_str());
  };
  return s;
}

// Per turn: (null + its dd) / (client + servers + its dd), CPU-seconds per GiB.
std::vector<double> cpuBound(const Subject& null, const Subject& client, const WriteRecord& nullDd,
                             const WriteRecord& clientDd) {
  std::vector<double> bound;
  for (size_t t = 0; t < std::min(null.samples.size(), client.samples.size()); ++t) {
    const Sample &n = null.samples[t], &c = client.samples[t];
    bound.push_back((n.cpuPerGiB + nullDd.ddCpu[t]) / (c.cpuPerGiB + c.serverCpuPerGiB + clientDd.ddCpu[t]));
  }
  return bound;
}

void reportClient(const Scenario& s, const Setup& setup, const Subject& client, const WriteRig& rig,
                  const std::vector<std::string>& names) {
  const Subject& null = s.subjects.front();
  const WriteRecord &nullRecord = rig.records.at(null.name), &record = rig.records.at(client.name);
  const double ratio = figuresOf(ratesOf(client)).median / figuresOf(ratesOf(null)).median;
  const Figures share =
      figuresOf(perTurnRatios(samplesOf(client, &Sample::serverCpuPerGiB), samplesOf(client, &Sample::cpuPerGiB)));
  std::printf(
      "  %s: ratio of the medians %.2f (goal %.2f: %s); ratio the CPU allows on a saturated machine median %.2f\n"
      "    servers' CPU over the client's (per turn) min %.2f median %.2f max %.2f\n"
      "    CPU-s/GiB per server process, median:",
      client.name.c_str(), ratio, setup.goal, ratio >= setup.goal ? "met" : "missed",
      figuresOf(cpuBound(null, client, nullRecord, record)).median, share.min, share.median, share.max);
  for (size_t i = 0; i < record.serverCpu.size(); ++i) {
    std::printf("%s %s %.2f", i == 0 ? "" : ",", i < names.size() ? names[i].c_str() : "server",
                figuresOf(record.serverCpu[i]).median);
  }
  std::printf("\n");
}

void reportSetup(const Scenario& s, const Setup& setup, const WriteRig& rig) {
  reportScenario(s);
  const std::vector<std::string> names = serverNames(*rig.cluster);
  for (size_t i = 1; i < s.subjects.size(); ++i) reportClient(s, setup, s.subjects[i], rig, names);
  std::vector<double> dd;
  for (const auto& [name, record] : rig.records) dd.insert(dd.end(), record.ddCpu.begin(), record.ddCpu.end());
  std::printf("  CPU-s/GiB null FUSE median %.2f, dd median %.2f; load average %s\n",
              figuresOf(samplesOf(s.subjects.front(), &Sample::cpuPerGiB)).median, figuresOf(dd).median,
              loadAverage().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Knobs table("mount_write_bench: dd through real mounts on four clusters against a null FUSE file system");
  WriteKnobs knobs;
  declareTurnKnobs(table, knobs, 5, "alternating turns per cluster (at least 5)")
      .positive(knobs.mebibytes, "QAR_BENCH_WRITE_MIB", 1024, "MiB each dd writes");
  knobs.turns = std::max<size_t>(5, knobs.turns);
  const std::string headline = "mount_write_bench: " + std::to_string(knobs.mebibytes) + " MiB, " +
                               std::to_string(knobs.turns) + " turns";
  if (!benchStarts(table, argc, argv, headline)) return 0;
  bench_mount::NullMount null(kOptions, 0);
  if (!null.ok()) return 1;
  for (const Setup& setup : kSetups) {
    std::unique_ptr<WriteRig> rig = startRig(knobs, setup);
    if (rig == nullptr) return 1;
    std::vector<Scenario> scenarios = {writeScenario(knobs, setup, *rig, null)};
    assignClients(scenarios, namesOf(knobs.clients));
    runTurns(scenarios, knobs.turns, knobs.clients.size(), true);
    reportSetup(scenarios.front(), setup, *rig);
  }
  std::printf("\nnull FUSE CPU is the bench process's own; dd's is its own, apart.\n");
  std::printf("load average at the end %s\n", loadAverage().c_str());
  return 0;
}
