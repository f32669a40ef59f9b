// Reads through real mounts, side by side with what FUSE and loopback TCP allow on this machine:
// qar-client (and optionally a baseline build of it) over clusters of test servers in processes of
// their own, one with 64 MiB chunks and one with 1 MiB chunks, against a null FUSE file system with
// the same libfuse, options and multithreaded loop (reads from memory), against the same null file
// system in a process of its own whose reads copy from a 1 MiB cache-hot buffer ("null FUSE hot": the
// least a FUSE read costs; the bench's executable run again) and against loopback TCP over
// as many streams as readers. Every scenario runs its subjects in alternating turns and prints
// min/median/max of each and of each ratio to the reference, the client's and the servers'
// CPU-seconds per GiB, the client's minor page faults and the context switches of the client and of
// the servers per MiB (per read for random reads) and, when strace is there, the client's futex
// calls and socket reads per MiB. The random reads of one job and of four are also set against the
// floor a miss has on this cluster: a null FUSE read plus a chunkserver block round trip (one read
// request for a random whole block on a bare loopback socket, the block received into one reused
// buffer and its CRC checked; four jobs of them on four sockets and threads for four jobs of reads),
// timed in the same turns; with both, the four jobs' rates and floor are set against the one job's of
// the same turn. A second null file system, whose FUSE threads each make a block round trip on a
// socket of their own for every read ("FUSE + block round trip"), gives a miss with nothing of the
// client in it: FUSE's hand-offs and the chunkserver's in the order a client makes them.
//
// One command: build/bench/mount_read_bench (no arguments); `--help` lists the knobs it reads from
// the environment (file size, turns, baselines, tracing, ...), which mount_read/read_knobs.cc holds.
// The harness under bench/harness/ runs the turns and prints the tables; each scenario is a file of
// bench/mount_read/.
//
// Every sequential read, of a client or of a reference, drops its file's pages before it starts and
// again when it ends, so that each starts in the same state: nothing of any mount's files held in
// the page cache, and the gigabyte the read before it took given back. Kept, the pages of the warm-up
// and of each turn's reads (a gigabyte per mount and file) filled this machine's memory within the
// first turn (free memory from 12 GiB to 0.2 GiB, reclaim from then on), so that early turns' reads
// found memory free and later ones took their pages from the cache by reclaim. With the pages
// dropped, 1-3.5 GiB stayed free; what reclaim remains comes from other work on the machine (16-58
// MiB of the 1 GiB a read takes). Measured at load 10-25 in runs of 4 to 6 turns with one and two
// clients, the null file system's read did not move with its place in the order (first: 749-956
// MiB/s, after the clients' reads: 827-978), the clients and servers used no CPU (<= 0.02 s) while it
// read, and its CPU per GiB (1.55-1.65 s) did not change: it needs about 1.6 cores per GiB/s, so its
// rate follows the cores other work leaves it, which the load average tells. Each turn's line ends
// with the free memory before it, the pages reclaimed directly during it, and the load average.
//
// Like is compared with like. The clients (qar-client and each baseline, k of them) trade places
// every turn: in turn t the places of client c's subjects hold client (c + t) mod k's subjects of the
// same kind (a subject is a client's when it is named "<client>" or "<client> <kind>"). Every k turns
// the order starts one place later, so that the first place, which follows another scenario's read or
// the servers reading another file, goes round. So within each group of k turns from the first (turns
// 1 to k, k+1 to 2k, ...; the default 6 turns with one baseline are three pairs) a client's subject
// and the same subject of each other client follow the same subjects equally often, a client's
// subject counting as its counterpart of the other client (in turns 1 and 2 of the one-reader read,
// qar-client's 64 MiB read follows loopback TCP once and the baseline's 1 MiB read once, the
// baseline's 64 MiB read follows loopback TCP once and qar-client's 1 MiB read once), and are first
// equally often; turns past the last whole group are not balanced. Every mount reads every file once
// before the first turn (so that the first turn does not pay alone for part files the servers open
// and map, or for connections and pools the client builds). Each turn's figures are printed in the
// order they ran. For the clients' sequential reads the bench also
// reads the client's "/.-stats" around the read: at most how many 128 KiB FUSE reads waited for
// chunkservers (every stripe read by the read thread itself is counted, more than one may fall on one
// read: cold when nothing of its chunk was requested, warm when the read-ahead had requested it but it
// had not arrived), and how often a stream's pipeline started from empty.
//
// At the end a "goals" summary sets figures of different subjects and scenarios against each other
// turn by turn, for every client: turn t of one against turn t of the other, the same client's (four
// readers against one, the read with a chunkserver process stopped against the healthy one, four
// random jobs against one), or a reference's of the same scenario; min / median / max of those
// ratios beside each goal, rather than a ratio of medians taken from different turns. The futex calls
// per MiB come from the strace turns and, apart, from the turns perf stat counts. The load average at
// the start and at the end frame it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness/figures.h"
#include "harness/knobs.h"
#include "mount_read/read_goals.h"
#include "mount_read/read_reports.h"
#include "mount_read/read_rig.h"
#include "mount_read/read_scenarios.h"
#include "mount_read/read_tracing.h"
#include "mount_read/readers.h"
#include "null_fuse_mount.h"

using namespace qar::bench;
using namespace qar::bench::mount_read;

namespace {

// Untimed: every mount reads every file of its cluster once, so that the first turn's reads find
// the servers' part files open and mapped and the client's connections made, as later turns do.
void warmUp(const ReadRig& rig) {
  for (const ReadClient& c : rig.clients) {
    readInParts(rig.knobs, c.on64->path("/plain/big.bin"), 1);
    readInParts(rig.knobs, c.on64->path("/ec/big.bin"), 1);
    if (c.on1) readInParts(rig.knobs, c.on1->path("/plain/big.bin"), 1);
  }
  readInParts(rig.knobs, rig.null->path("/file"), 1);
  std::fprintf(stderr, "warm-up read done, load average %s\n", loadAverage().c_str());
}

void report(const ReadRig& rig, const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    reportScenario(s);
    reportReaderCounters(s);
    reportFloor(s);
  }
  const Scenario *one = nullptr, *four = nullptr;
  for (const Scenario& s : scenarios) {
    if (s.name == ReadRig::randomName(1)) one = &s;
    if (s.name == ReadRig::randomName(4)) four = &s;
  }
  if (one != nullptr && four != nullptr) reportScaling(*one, *four);
  std::printf(
      "\nnull FUSE CPU and context switches are the bench process's own, its reading threads included (those\n"
      "that ended too); loopback TCP has none.\n");
  if (rig.knobs.selected("random")) {
    std::printf(
        "The block round trips' server cs counts only the chunkserver threads still there when a turn ends: each\n"
        "connection's thread ends with it, so that the four jobs' mostly count none (QAR_READ_BENCH_THREADS=1 "
        "gives them).\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == qar::bench_mount::kHotNullArgument) {
    return qar::bench_mount::serveHotNull(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  Knobs table("mount_read_bench: reads through real mounts against null FUSE file systems and loopback TCP");
  const ReadKnobs knobs = ReadKnobs::fromEnvironment(table);
  if (table.helpAnswered(argc, argv)) return 0;
  if (!perTurnArithmeticHolds()) {
    std::fprintf(stderr, "bench: the per-turn ratios of the goals pair the wrong turns\n");
    return 1;
  }
  const std::string loadAtStart = loadAverage();
  std::printf("mount_read_bench: file %zu MiB, %zu turns, %zu random reads per job; load average %s\n",
              knobs.fileSize / kMiB, knobs.turns, knobs.randomReads, loadAtStart.c_str());
  std::unique_ptr<ReadRig> rig = ReadRig::start(knobs, QAR_TESTBED_BINARY);
  if (rig == nullptr) return 1;
  std::vector<Scenario> scenarios;
  addSequentialScenarios(*rig, scenarios);
  addEcScenarios(*rig, scenarios);
  addRandomScenarios(*rig, scenarios);
  std::erase_if(scenarios, [&](const Scenario& s) { return !knobs.selected(s.name); });
  if (knobs.warmUp && !scenarios.empty()) warmUp(*rig);
  assignClients(scenarios, rig->clientNames());
  runTurns(scenarios, knobs.turns, rig->clients.size(), knobs.rotate,
           [&rig](size_t turn) { rig->turnSeed = ReadRig::kFirstSeed + turn; });
  report(*rig, scenarios);
  const FutexCounts futex = countClientSyscalls(*rig);
  recordClientProfiles(*rig);
  printGoals(*rig, scenarios, futex, loadAtStart);
  std::printf("\nload average at the end %s\n", loadAverage().c_str());
  return 0;
}
