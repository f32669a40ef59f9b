#include "mount_read/read_tracing.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "harness/syscall_counts.h"
#include "mount_read/readers.h"

namespace qar::bench::mount_read {

namespace {

// Each client's one sequential reader per chunk size, a row of syscall counts.
std::vector<SyscallRow> sequentialRows(const ReadRig& rig) {
  std::vector<SyscallRow> rows;
  for (const ReadClient& c : rig.clients) {
    for (const auto* mount : {c.on64.get(), c.on1.get()}) {
      if (mount == nullptr) continue;
      const ReadKnobs* knobs = &rig.knobs;
      rows.push_back({c.name + (mount == c.on64.get() ? " 64 MiB chunks" : " 1 MiB chunks"),
                      {},
                      [mount, knobs] {
                        readInParts(*knobs, mount->path("/plain/big.bin"), 1);
                        return knobs->fileSize / kMiB;
                      },
                      {mount->pid()}});
    }
  }
  return rows;
}

// Futex calls per MiB of each sequential row, one per turn; a turn without a futex call has none
// counted: 0, as printed.
std::map<std::string, std::vector<double>> futexOf(const std::vector<SyscallRow>& rows) {
  std::map<std::string, std::vector<double>> perMiB;
  for (const SyscallRow& row : rows) {
    auto futex = row.perUnit.find("futex");
    std::vector<double>& kept = perMiB[row.name];
    if (futex != row.perUnit.end()) kept = futex->second;
    kept.resize(std::max(kept.size(), row.perUnit.at("total").size()), 0.0);
  }
  return perMiB;
}

std::map<std::string, std::vector<double>> stracedSequentialReads(const ReadRig& rig) {
  std::printf("\nsyscalls of the client per MiB, one sequential reader (under strace: slower; %zu alternating turns)\n",
              rig.knobs.straceTurns);
  std::vector<SyscallRow> rows = sequentialRows(rig);
  countSyscalls(rows, rig.knobs.straceTurns);
  for (const SyscallRow& row : rows) {
    std::printf("  %-26s", row.name.c_str());
    printSyscalls(row, {"futex", "read", "readv", "recvfrom", "poll", "mmap", "munmap", "total"});
  }
  return futexOf(rows);
}

std::map<std::string, std::vector<double>> countedSequentialReads(const ReadRig& rig) {
  std::printf(
      "\nsyscalls of the client per MiB, one sequential reader, counted by perf stat (no tracer: reads at "
      "their speed; %zu alternating turns)\n",
      rig.knobs.countTurns);
  std::vector<SyscallRow> rows = sequentialRows(rig);
  countSyscalls(rows, rig.knobs.countTurns, countedSyscalls, "perf stat");
  for (const SyscallRow& row : rows) {
    std::printf("  %-26s", row.name.c_str());
    printSyscalls(row, {"futex", "total"});
  }
  return futexOf(rows);
}

// The least a block missed costs: the client's FUSE read and reply, one send and (after a poll) one
// receive to the chunkserver; the chunkserver's receive, pread and send. Hits cost the FUSE pair
// alone. Counted on each side separately, so that strace slows only one at a time.
void stracedRandomReads(ReadRig& rig) {
  rig.turnSeed = ReadRig::kFirstSeed + rig.knobs.turns;  // offsets no timed turn read
  std::printf(
      "\nsyscalls per 4 KiB random read, one job (under strace: slower; misses need the chunkserver; %zu "
      "alternating turns)\n",
      rig.knobs.straceTurns);
  std::vector<SyscallRow> rows;
  for (const ReadClient& c : rig.clients) {
    const auto* mount = c.on64.get();
    auto work = [mount, &rig] { return randomReads(rig.knobs, mount->path("/plain/big.bin"), 1, rig.turnSeed); };
    rows.push_back({c.name + " client", {}, work, {mount->pid()}});
    rows.push_back({c.name + " servers", {}, work, rig.cluster64->process.serverPids()});
  }
  countSyscalls(rows, rig.knobs.straceTurns);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::printf("  %-26s", rows[i].name.c_str());
    if (i % 2 == 0) {
      printSyscalls(rows[i], {"read", "writev", "sendmsg", "readv", "poll", "futex", "total"});
    } else {
      printSyscalls(rows[i], {"recvmsg", "pread64", "sendmsg", "sendto", "poll", "futex", "total"});
    }
  }
}

}  // namespace

FutexCounts countClientSyscalls(ReadRig& rig) {
  FutexCounts futex;
  const bool strace =
      rig.knobs.straceTurns != 0 && bench_mount::run({"sh", "-c", "strace -V >/dev/null 2>&1"}) == 0;
  if (strace) futex.straced = stracedSequentialReads(rig);
  if (rig.knobs.countTurns != 0 &&
      bench_mount::run({"sh", "-c", "perf stat -e syscalls:sys_enter_futex true >/dev/null 2>&1"}) == 0) {
    futex.counted = countedSequentialReads(rig);
  }
  if (strace && rig.knobs.selected("random")) stracedRandomReads(rig);
  return futex;
}

void recordClientProfiles(const ReadRig& rig) {
  if (rig.knobs.perfFolder.empty()) return;
  const ReadClient& client = rig.clients.front();
  for (const auto& [mount, name] : {std::pair{client.on64.get(), "64"}, std::pair{client.on1.get(), "1"}}) {
    if (mount == nullptr) continue;
    const std::string out = rig.knobs.perfFolder + "/perf-" + name + ".data";
    const std::string& event = rig.knobs.perfEvent;
    // Another event's stacks go through libc's waits, which keep no frame pointers: unwound from DWARF.
    const std::string callGraph = event == "cycles" ? "fp" : "dwarf";
    const pid_t perf = bench_mount::spawn(
        {"perf", "record", "-e", event, "--call-graph", callGraph, "-q", "-o", out, "-p", std::to_string(mount->pid())});
    if (perf < 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    readInParts(rig.knobs, mount->path("/plain/big.bin"), 1);
    ::kill(perf, SIGINT);
    int status = 0;
    ::waitpid(perf, &status, 0);
    std::printf("perf record of one sequential read, %s MiB chunks: %s\n", name, out.c_str());
  }
}

}  // namespace qar::bench::mount_read
