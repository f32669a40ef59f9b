// What the mount benches read of processes and of the machine around a timed step: CPU time,
// context switches, page faults and scheduler figures of the client and of the servers (from
// /proc), free memory and reclaim. A process that is gone reads as 0. Any thread may call these;
// nothing here throws.
#ifndef QAR_BENCH_HARNESS_PROCESS_FIGURES_H_
#define QAR_BENCH_HARNESS_PROCESS_FIGURES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qar::bench {

// Seconds of the steady clock, for timing a step.
double now();

// CPU-seconds and context switches (voluntary or not) of this process, its ended threads included.
double selfCpuSeconds();
double selfContextSwitches();

// Minor page faults a live process has taken.
double minorFaults(pid_t pid);

// A running count of the context switches, voluntary or not, of the threads of the processes that
// `pids` names at each call. Each call adds what every thread alive at it did since the call before
// (all of it for a thread not seen before), so the count only grows: a thread that ends between two
// calls takes only its last stretch along, where a plain sum of the live threads would drop its
// whole history and could come out lower than before. Copies share one count.
std::function<double()> contextSwitchCounter(std::function<std::vector<pid_t>()> pids);

// Context switches of each thread of `pid` so far, by thread id; and the switches since `before` of
// the threads alive now (a new thread counts from 0, a reused id starts again from 0).
using ThreadSwitches = std::map<std::string, uint64_t>;
ThreadSwitches threadContextSwitches(pid_t pid);
uint64_t contextSwitchesSince(const ThreadSwitches& before, pid_t pid);

// The CPU-seconds of `pid` once it stopped using any for a while (its handling of what it was sent
// is done), or after a few seconds at most.
double settledCpuSeconds(pid_t pid);

// Nanoseconds the threads of `pids` alive now have run and have waited on a run queue, from the
// scheduler's own accounting (/proc/PID/task/TID/schedstat), per thread id.
struct ThreadSchedule {
  uint64_t ran = 0;
  uint64_t waited = 0;
};
using ProcessSchedule = std::map<std::string, ThreadSchedule>;
ProcessSchedule processSchedule(const std::vector<pid_t>& pids);
// What the threads alive at the second reading ran and waited in between (a thread new since the
// first counts from 0), in all and per one of `count` steps.
ThreadSchedule scheduleSince(const ProcessSchedule& before, const ProcessSchedule& after);
ThreadSchedule perStep(ThreadSchedule total, size_t count);

// One thread's scheduler figures so far: time on a CPU and waiting on a run queue (ns), timeslices,
// and voluntary and involuntary context switches.
struct ThreadTimes {
  std::string process;  // the label its process was given
  std::string name;     // the thread's comm
  double runNs = 0, waitNs = 0, slices = 0, voluntary = 0, involuntary = 0;
};
// Every live thread of the labelled processes, by thread id.
std::map<pid_t, ThreadTimes> threadTimes(const std::vector<std::pair<std::string, pid_t>>& processes);

// Free memory in MiB and the pages reclaimed so far by allocating threads themselves (direct
// reclaim), which a read pays for in its own time.
struct MemoryState {
  double freeMiB = 0;
  double directlyReclaimed = 0;
};
MemoryState memoryState();

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_PROCESS_FIGURES_H_
