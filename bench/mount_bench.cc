// Through real mounts: qar-client (and the baseline builds of QAR_BASELINE_CLIENT) over a cluster of
// test servers in processes of their own, against a null FUSE file system of the bench's own process
// (the same libfuse, options and multithreaded loop; reads come from memory, writes are accepted and
// dropped), which is the reference of every scenario. Sequential reads of a plain and of an
// erasure-coded file (beside one loopback TCP stream of the same size), the erasure-coded read with
// a data part's chunkserver stopped (every stripe rebuilt from parity), sequential writes, and stats
// of a path in one thread and in four: for stats every mount has kernel time-outs 0 so that every
// call reaches the daemon, the client once with its attribute cache ("cached attributes") and once
// without ("uncached"), beside raw lookup round trips to the cluster's master. Every read drops the
// file's pages first, so that every byte comes from the daemon; the client's close of a written
// file waits for its data to reach the chunkservers.
//
// The subjects run in alternating turns (harness/turns.h; the clients trade places every turn) and
// each scenario prints min / median / max of every subject, its and the servers' CPU per GiB (per
// stat for stats), faults and context switches, and its ratio to the null file system turn by turn.
// One command: build/bench/mount_bench; `--help` lists the knobs (turns, file size, stats,
// baselines).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/figures.h"
#include "harness/knobs.h"
#include "harness/mount_io.h"
#include "harness/subjects.h"
#include "harness/turns.h"
#include "integration/bench_mount_support.h"
#include "null_fuse_mount.h"

using namespace qar;
using namespace qar::bench;

namespace {

const std::string kDataOptions = "use_ino,big_writes";
const std::string kNoCacheOptions = "use_ino,big_writes,entry_timeout=0,attr_timeout=0,negative_timeout=0";

struct MountKnobs : TurnKnobs {
  size_t fileSize = 0, stats = 0;
};

// One client build's mounts: for data, for stats with its attribute cache, and without it.
struct ClientMounts {
  std::string name;
  std::unique_ptr<bench_mount::DaemonMount> data, cached, uncached;
};

struct MountRig {
  explicit MountRig(const MountKnobs& knobs) : knobs(knobs) {}
  const MountKnobs& knobs;
  std::optional<bench_mount::BenchCluster> cluster;
  std::optional<bench_mount::NullMount> null, nullNoCache;
  std::vector<ClientMounts> clients;
};

std::unique_ptr<MountRig> startRig(const MountKnobs& knobs) {
  auto rig = std::make_unique<MountRig>(knobs);
  rig->cluster.emplace(QAR_TESTBED_BINARY, std::vector<std::string>{"--big-file-length", std::to_string(knobs.fileSize)});
  if (!rig->cluster->process.ok()) return nullptr;
  rig->null.emplace(kDataOptions, knobs.fileSize);
  rig->nullNoCache.emplace(kNoCacheOptions, knobs.fileSize);
  if (!rig->null->ok() || !rig->nullNoCache->ok()) return nullptr;
  const auto mount = [&](const ClientBuild& build, std::vector<std::string> options) {
    return std::make_unique<bench_mount::DaemonMount>(rig->cluster->endpoint(), QAR_TESTBED_BINARY, options,
                                                      build.binary);
  };
  for (const ClientBuild& build : knobs.clients) {
    rig->clients.push_back({build.name, mount(build, {"-o", kDataOptions}), mount(build, {"-o", kNoCacheOptions}),
                            mount(build, {"-o", kNoCacheOptions, "--file-attributes-cache-timeout=0"})});
    const ClientMounts& c = rig->clients.back();
    if (!c.data->ok() || !c.cached->ok() || !c.uncached->ok()) {
      std::fprintf(stderr, "bench: %s did not mount\n", build.name.c_str());
      return nullptr;
    }
  }
  return rig;
}

Subject clientOf(const MountRig& rig, std::string name, std::function<size_t()> run,
                 const bench_mount::DaemonMount& mount) {
  return clientSubject(std::move(name), std::move(run), mount, serversOf(*rig.cluster));
}

// A read of the whole of `path`, of the file size.
std::function<size_t()> wholeRead(const MountRig& rig, std::string path) {
  return [path = std::move(path), size = rig.knobs.fileSize] { return readRange(path, 0, size, true); };
}

void addReadScenarios(const MountRig& rig, std::vector<Scenario>& scenarios) {
  Scenario read{"sequential read of " + std::to_string(rig.knobs.fileSize / kMiB) + " MiB", "MiB/s"};
  read.subjects.push_back(inProcessSubject("null FUSE", wholeRead(rig, rig.null->path("/file"))));
  read.subjects.push_back(plainSubject("loopback TCP", [size = rig.knobs.fileSize] { return loopbackTcp(size, 1); }));
  // A data part's server down: every stripe is rebuilt from parity.
  Scenario missing{"erasure-coded read, a data part's chunkserver stopped", "MiB/s"};
  missing.subjects.push_back(inProcessSubject("null FUSE", wholeRead(rig, rig.null->path("/file"))));
  const bench_mount::BenchCluster* cluster = &*rig.cluster;
  missing.before = [cluster] { cluster->control({"stop-chunkserver", "1"}); };
  missing.after = [cluster] { cluster->control({"start-chunkserver", "1"}); };
  for (const ClientMounts& c : rig.clients) {
    read.subjects.push_back(clientOf(rig, c.name + " plain", wholeRead(rig, c.data->path("/plain/big.bin")), *c.data));
    read.subjects.push_back(
        clientOf(rig, c.name + " erasure-coded", wholeRead(rig, c.data->path("/ec/big.bin")), *c.data));
    missing.subjects.push_back(
        clientOf(rig, c.name + " erasure-coded", wholeRead(rig, c.data->path("/ec/big.bin")), *c.data));
  }
  scenarios.push_back(std::move(read));
  scenarios.push_back(std::move(missing));
}

void addWriteScenario(const MountRig& rig, std::vector<Scenario>& scenarios) {
  Scenario write{"sequential write of " + std::to_string(rig.knobs.fileSize / kMiB) + " MiB", "MiB/s"};
  const size_t size = rig.knobs.fileSize;
  write.subjects.push_back(
      inProcessSubject("null FUSE", [path = rig.null->path("/written"), size] { return writeInMiB(path, size); }));
  for (const ClientMounts& c : rig.clients) {
    write.subjects.push_back(clientOf(
        rig, c.name + " plain", [path = c.data->path("/plain/written.bin"), size] { return writeInMiB(path, size); },
        *c.data));
  }
  scenarios.push_back(std::move(write));
}

// Paths one level below the mount's root on both sides: with kernel time-outs 0 the kernel asks the
// daemon once per level.
void addStatScenarios(const MountRig& rig, std::vector<Scenario>& scenarios) {
  const size_t stats = rig.knobs.stats;
  for (size_t threads : {size_t{1}, size_t{4}}) {
    Scenario s{"stat, kernel time-outs 0, " + std::to_string(threads) + " thread(s)", "IOPS"};
    s.bytesPerOp = 0;
    s.subjects.push_back(inProcessSubject(
        "null FUSE", [path = rig.nullNoCache->path("/file"), stats, threads] { return statRepeatedly(path, stats, threads); }));
    if (threads == 1) {
      s.subjects.push_back(plainSubject(
          "master lookup round trip",
          [port = rig.cluster->endpoint().port, stats] { return masterLookups(port, stats); },
          serversOf(*rig.cluster)));
    }
    for (const ClientMounts& c : rig.clients) {
      const auto statsOf = [stats, threads](const bench_mount::DaemonMount& m) {
        return [path = m.path("/plain"), stats, threads] { return statRepeatedly(path, stats, threads); };
      };
      s.subjects.push_back(clientOf(rig, c.name + " cached attributes", statsOf(*c.cached), *c.cached));
      if (threads == 1) s.subjects.push_back(clientOf(rig, c.name + " uncached", statsOf(*c.uncached), *c.uncached));
    }
    scenarios.push_back(std::move(s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Knobs table("mount_bench: reads, writes and stats through real mounts against a null FUSE file system");
  MountKnobs knobs;
  declareTurnKnobs(table, knobs, 5, "alternating turns")
      .mebibytes(knobs.fileSize, "QAR_BENCH_MIB", 64, "MiB of the file read and of the file written")
      .positive(knobs.stats, "QAR_BENCH_STATS", 20000, "stats per thread, subject and turn");
  const std::string headline = "mount_bench: " + std::to_string(knobs.fileSize / kMiB) + " MiB, " + std::to_string(knobs.stats) +
                               " stats, " + std::to_string(knobs.turns) + " turns";
  if (!benchStarts(table, argc, argv, headline)) return 0;
  std::unique_ptr<MountRig> rig = startRig(knobs);
  if (rig == nullptr) return 1;
  std::vector<Scenario> scenarios;
  addReadScenarios(*rig, scenarios);
  addWriteScenario(*rig, scenarios);
  addStatScenarios(*rig, scenarios);
  assignClients(scenarios, namesOf(knobs.clients));
  runTurns(scenarios, knobs.turns, knobs.clients.size(), true);
  for (const Scenario& s : scenarios) reportScenario(s);
  std::printf("\nnull FUSE CPU and context switches are the bench process's own; loopback TCP has none.\n");
  std::printf("load average at the end %s\n", loadAverage().c_str());
  return 0;
}
