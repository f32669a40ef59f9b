/*
 * Starts the test clusters, mounts the null file systems and every client build on them, and wraps
 * those mounts as subjects for the scenarios. The order is fixed: clusters first, because a client
 * mount needs its cluster's endpoint and the block round trips need a running chunkserver, then
 * the references, then the clients. A step that fails makes the start return null, and what was
 * already up goes with the rig. The statistics reader serves the client subjects that ask for
 * counters and spaces out its own readings.
 */
#include "mount_read/read_rig.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/process_figures.h"

namespace qar::bench::mount_read {

namespace {

// The cluster of files of `knobs.fileSize` bytes in chunks of 2^`chunkBits` bytes.
bool startCluster(std::optional<bench_mount::BenchCluster>& cluster, const std::string& testbed, const char* chunkBits,
                  size_t fileSize) {
  const std::string length = std::to_string(fileSize);
  // The chunk size goes over as a power of two: "26" gives 2^26 bytes, 64 MiB, and "20" gives 1
  // MiB.
  cluster.emplace(testbed, std::vector<std::string>{"--chunk-size-bits", chunkBits, "--big-file-length", length,
                                                    "--s3-big-file-length", "0"});
  return cluster->process.ok();
}

// The references' mounts: the null file systems, and for the random reads the one of block round
// trips on the blocks chunkserver 0 holds.
bool mountReferences(ReadRig& rig) {
  const std::string& options = rig.knobs.fuseOptions;
  rig.hotNull.emplace(options, rig.knobs.fileSize);
  rig.null.emplace(options, rig.knobs.fileSize);
  if (rig.knobs.selected("random")) {
    rig.blocksOfFuse = blocksOnChunkserver(rig.cluster64->process, 0);
    // Set before the mount below, so that its read callback finds the blocks from its first read;
    // the pointer leads into the rig, which stays at one heap address.
    fuse_blocks::where() = &rig.blocksOfFuse;
    rig.fuseBlocks.emplace(options, rig.knobs.fileSize, fuse_blocks::read);
  }
  return rig.null->ok() && rig.hotNull->ok() && (!rig.fuseBlocks || rig.fuseBlocks->ok());
}

// Every client build's mounts: this build's first, then each baseline's.
bool mountClients(ReadRig& rig) {
  const std::vector<std::string> options = {"-o", rig.knobs.fuseOptions};
  auto mountOn = [&](const std::optional<bench_mount::BenchCluster>& cluster, const std::string& client) {
    return cluster ? std::make_unique<bench_mount::DaemonMount>(cluster->endpoint(), rig.testbed, options, client)
                   : nullptr;
  };
  rig.clients.reserve(rig.knobs.clients.size());
  for (const ClientBuild& build : rig.knobs.clients) {
    if (!build.binary.empty()) std::printf("%s: %s\n", build.name.c_str(), build.binary.c_str());
    rig.clients.push_back({build.name, mountOn(rig.cluster64, build.binary), mountOn(rig.cluster1, build.binary)});
  }
  for (const ReadClient& c : rig.clients) {
    // on64 needs no null check, since start() gives up before this when the 64 MiB cluster fails;
    // on1 is null when no sequential scenario was selected.
    if (!c.on64->ok() || (c.on1 && !c.on1->ok())) {
      std::fprintf(stderr, "bench: %s did not mount\n", c.name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ReadRig::sequentialName(size_t readers) {
  return "sequential read, " + std::to_string(readers) + " reader(s), plain file";
}

std::string ReadRig::randomName(size_t jobs) {
  return "4 KiB random direct reads, " + std::to_string(jobs) + " job(s), 64 MiB chunks";
}

// The rig keeps a reference to `knobs`, which must outlive it.
std::unique_ptr<ReadRig> ReadRig::start(const ReadKnobs& knobs, const std::string& testbed) {
  auto rig = std::make_unique<ReadRig>(knobs);
  rig->testbed = testbed;
  // Without the sequential scenarios the cluster of 1 MiB chunks is neither seeded nor mounted,
  // which halves the start on a loaded machine.
  const bool smallChunks = knobs.selected(sequentialName(1)) || knobs.selected(sequentialName(4));
  if (!startCluster(rig->cluster64, testbed, "26", knobs.fileSize)) return nullptr;
  if (smallChunks && !startCluster(rig->cluster1, testbed, "20", knobs.fileSize)) return nullptr;
  std::printf("FUSE options of every mount: %s\n", knobs.fuseOptions.c_str());
  if (!mountReferences(*rig) || !mountClients(*rig)) return nullptr;
  return rig;
}

Subject ReadRig::clientSubject(std::string name, std::function<size_t()> run, const bench_mount::DaemonMount& mount,
                               const bench_mount::BenchCluster& cluster, bool counters) const {
  Subject::Counters read;
  if (counters) {
    read = [stats = mount.path("/.-stats")] { return statisticsCounters(stats); };
  }
  // The qualifier is needed: unqualified, the name would find this member and not the harness's
  // function. Without `counters`, `read` is passed as an empty function.
  return bench::clientSubject(std::move(name), std::move(run), mount, serversOf(cluster), std::move(read));
}

Subject ReadRig::hotNullSubject(std::function<size_t()> run) const {
  const pid_t pid = hotNull->pid();
  return Subject(
      kHotNull, std::move(run), [pid] { return bench_mount::cpuSeconds(pid); }, Subject::none, Subject::none,
      contextSwitchCounter([pid] { return std::vector<pid_t>{pid}; }));
}

std::vector<std::string> ReadRig::clientNames() const {
  std::vector<std::string> names;
  for (const ReadClient& c : clients) names.push_back(c.name);
  return names;
}

std::map<std::string, double> statisticsCounters(const std::string& statsPath) {
  static std::map<std::string, std::chrono::steady_clock::time_point> lastRead;
  auto& last = lastRead[statsPath];
  // A reading that ended 400 ms ago makes this one sleep 700 ms. A path's first reading finds a
  // zero time point in the map. The map has no lock, so calls must not overlap.
  const auto due = last + std::chrono::milliseconds(1100);
  if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
  std::map<std::string, double> counters;
  std::ifstream in(statsPath);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double value = 0;
    std::string name;
    // A line counts when it is a number followed by a name with this prefix; others are skipped,
    // and a file that can't be opened gives an empty map.
    if (fields >> value >> name && name.rfind("FileReaderQar.", 0) == 0) counters[name] = value;
  }
  last = std::chrono::steady_clock::now();
  return counters;
}

}  // namespace qar::bench::mount_read
