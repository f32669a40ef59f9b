// Random 4 KiB direct reads of 64 MiB chunks, one job and four: every client against the null file
// systems, the chunkserver block round trips (the least a miss costs on this cluster) and the FUSE
// threads' own round trips. With QAR_READ_BENCH_THREADS=1 a table of threads for every client turn
// and block round-trip turn.
#include <unistd.h>

#include "harness/process_figures.h"
#include "harness/thread_table.h"
#include "mount_read/read_scenarios.h"
#include "mount_read/readers.h"

namespace qar::bench::mount_read {

namespace {

// The random reads of `path` in the rig's turn, with the table of the threads of `pid` and of the
// cluster when asked.
size_t tabledRandomReads(const ReadRig& rig, const std::string& title, pid_t pid, const std::string& path,
                         size_t jobs) {
  if (!rig.knobs.threadTables) return randomReads(rig.knobs, path, jobs, rig.turnSeed);
  return withThreadTable(title, labelledProcesses(pid, rig.cluster64->process),
                         [&](const std::function<void()>& allDone) {
                           const size_t done = randomReads(rig.knobs, path, jobs, rig.turnSeed);
                           allDone();
                           return done;
                         });
}

// As many jobs of block round trips as of reads, straight to chunkserver 0.
size_t blockRoundTripTurn(const ReadRig& rig, size_t jobs) {
  auto run = [&](const std::function<void()>& allDone) {
    return blockRoundTrips({blocksOnChunkserver(rig.cluster64->process, 0)}, jobs, rig.knobs.randomReads, rig.turnSeed,
                           allDone);
  };
  if (!rig.knobs.threadTables) return run([] {});
  return withThreadTable(std::string(kBlockRoundTrip) + ", " + std::to_string(jobs) + " job(s)",
                         labelledProcesses(::getpid(), rig.cluster64->process), run);
}

}  // namespace

void addRandomScenarios(ReadRig& rig, std::vector<Scenario>& scenarios) {
  const mount_test::ClusterProcess* servers = &rig.cluster64->process;
  const auto serverCpu = [servers] { return bench_mount::cpuSeconds(servers->serverPids()); };
  const auto serverSwitches = contextSwitchCounter([servers] { return servers->serverPids(); });
  for (size_t jobs : {size_t{1}, size_t{4}}) {
    const std::string n = std::to_string(jobs);
    Scenario s{ReadRig::randomName(jobs), "IOPS"};
    s.bytesPerOp = kRandomIoSize;
    s.subjects.push_back(inProcessSubject(
        "null FUSE", [&rig, jobs] { return randomReads(rig.knobs, rig.null->path("/file"), jobs, rig.turnSeed); }));
    s.subjects.push_back(rig.hotNullSubject(
        [&rig, jobs] { return randomReads(rig.knobs, rig.hotNull->path("/file"), jobs, rig.turnSeed); }));
    // What no client can beat on this cluster: a miss is a FUSE round trip and a block's.
    s.subjects.emplace_back(
        kBlockRoundTrip, [&rig, jobs] { return blockRoundTripTurn(rig, jobs); }, selfCpuSeconds, serverCpu,
        Subject::none, selfContextSwitches, serverSwitches);
    s.subjects.emplace_back(
        kFuseBlockRoundTrip,
        [&rig, jobs, n] {
          return tabledRandomReads(rig, std::string(kFuseBlockRoundTrip) + ", " + n + " job(s)", ::getpid(),
                                   rig.fuseBlocks->path("/file"), jobs);
        },
        selfCpuSeconds, serverCpu, Subject::none, selfContextSwitches, serverSwitches);
    for (const ReadClient& c : rig.clients) {
      s.subjects.push_back(rig.clientSubject(
          c.name,
          [&rig, &c, jobs, n] {
            return tabledRandomReads(rig, c.name + ", " + n + " job(s)", c.on64->pid(), c.on64->path("/plain/big.bin"),
                                     jobs);
          },
          *c.on64, *rig.cluster64, false));
    }
    scenarios.push_back(std::move(s));
  }
}

}  // namespace qar::bench::mount_read
