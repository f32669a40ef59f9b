/*
 * Samples CPU time, context switches, page faults, scheduling delay and memory state from
 * getrusage and /proc. The process and thread counters only grow, so a figure for a span is the
 * difference of two samples. Per-thread samples are matched by thread id: a thread missing from
 * the earlier sample counts from 0, and one that ended before the later sample adds nothing for
 * its last stretch. A process that has gone mostly shows up as zeros or missing entries, not as an
 * error.
 */
#include "harness/process_figures.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "integration/bench_mount_support.h"

namespace qar::bench {

// Seconds from an arbitrary start, so only the difference of two calls means anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double selfContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // RUSAGE_SELF covers all threads of the process. Whole seconds and microseconds are added apart:
  // 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double minorFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces: fields count from its closing parenthesis. Seven fields from the
  // state on (3 to 9), then minflt (10).
  const size_t end = text.rfind(')');
  // Stays 0 when the file cannot be read or parsed.
  unsigned long long faults = 0;
  if (end != std::string::npos) std::sscanf(text.c_str() + end + 1, " %*s %*s %*s %*s %*s %*s %*s %llu", &faults);
  return static_cast<double>(faults);
}

// Returns a counter that asks `pids` afresh at each call, so processes may come and go between
// calls. Its total never falls, since what an ended thread added stays in it. The first call
// counts from each thread's start, so take one as the baseline. Copies of the returned function
// share one Count through the shared_ptr, and nothing locks it.
std::function<double()> contextSwitchCounter(std::function<std::vector<pid_t>()> pids) {
  struct Count {
    std::map<pid_t, ThreadSwitches> seen;
    uint64_t total = 0;
  };
  auto count = std::make_shared<Count>();
  return [count, pids = std::move(pids)] {
    std::map<pid_t, ThreadSwitches> now;
    for (pid_t pid : pids()) {
      // A process seen for the first time gets an empty map here, so its threads count from 0.
      const ThreadSwitches& before = count->seen[pid];
      ThreadSwitches& threads = now[pid] = threadContextSwitches(pid);
      for (const auto& [tid, switches] : threads) {
        auto earlier = before.find(tid);
        // From 100 to 130 adds 30; from 100 to 5 adds 5.
        const uint64_t from = earlier == before.end() ? 0 : earlier->second;
        // A smaller count is a new thread under a reused id.
        count->total += switches >= from ? switches - from : switches;
      }
    }
    // Replaced, not merged, so that ended threads and processes are forgotten.
    count->seen = std::move(now);
    return static_cast<double>(count->total);
  };
}

ThreadSwitches threadContextSwitches(pid_t pid) {
  ThreadSwitches switches;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    uint64_t total = 0;
    for (std::string line; std::getline(status, line);) {
      unsigned long long n = 0;
      // sscanf matches from the start of the line, so the first pattern does not also take the
      // nonvoluntary line; the two counts are summed.
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1 ||
          std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) {
        total += n;
      }
    }
    switches[task.path().filename().string()] = total;
  }
  return switches;
}

uint64_t contextSwitchesSince(const ThreadSwitches& before, pid_t pid) {
  uint64_t total = 0;
  for (const auto& [tid, now] : threadContextSwitches(pid)) {
    auto earlier = before.find(tid);
    const uint64_t from = earlier == before.end() ? 0 : earlier->second;
    total += now >= from ? now - from : now;
  }
  return total;
}

// Waits for a process to go quiet, so that work still trailing after a run is included in its CPU
// time. It samples about every 100 ms and returns once a step adds less than 5 ms: 1.000, 1.200,
// 1.203 returns 1.203. After about 5 s it gives the last sample, settled or not.
double settledCpuSeconds(pid_t pid) {
  double last = bench_mount::cpuSeconds(pid);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = bench_mount::cpuSeconds(pid);
    if (now - last < 0.005) return now;
    last = now;
  }
  return last;
}

ProcessSchedule processSchedule(const std::vector<pid_t>& pids) {
  ProcessSchedule schedule;
  for (pid_t pid : pids) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "schedstat");
      ThreadSchedule thread;
      // Stored only when both numbers were read, so a thread that ended during the scan leaves no
      // entry instead of a false zero.
      if (in >> thread.ran >> thread.waited) schedule[task.path().filename().string()] = thread;
    }
  }
  return schedule;
}

ThreadSchedule scheduleSince(const ProcessSchedule& before, const ProcessSchedule& after) {
  ThreadSchedule total;
  for (const auto& [tid, now] : after) {
    auto earlier = before.find(tid);
    const ThreadSchedule from = earlier == before.end() ? ThreadSchedule{} : earlier->second;
    // The two counters are compared separately, each falling back to its full new value if it went
    // down.
    total.ran += now.ran >= from.ran ? now.ran - from.ran : now.ran;
    total.waited += now.waited >= from.waited ? now.waited - from.waited : now.waited;
  }
  return total;
}

// Spreads a total over `count` steps, which must not be 0.
ThreadSchedule perStep(ThreadSchedule total, size_t count) {
  return ThreadSchedule{total.ran / count, total.waited / count};
}

std::map<pid_t, ThreadTimes> threadTimes(const std::vector<std::pair<std::string, pid_t>>& processes) {
  std::map<pid_t, ThreadTimes> threads;
  for (const auto& [label, pid] : processes) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      // Thread ids are unique across processes, so one map can hold the threads of them all; the
      // label tells them apart.
      ThreadTimes& t = threads[static_cast<pid_t>(std::atoi(task.path().filename().c_str()))];
      t.process = label;
      std::ifstream comm(task.path() / "comm");
      std::getline(comm, t.name);
      std::ifstream schedstat(task.path() / "schedstat");
      schedstat >> t.runNs >> t.waitNs >> t.slices;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1) t.voluntary = static_cast<double>(n);
        if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1) t.involuntary = static_cast<double>(n);
      }
    }
  }
  return threads;
}

MemoryState memoryState() {
  MemoryState state;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "MemFree: %ld kB", &kib) == 1) state.freeMiB = static_cast<double>(kib) / 1024;
  }
  std::ifstream vmstat("/proc/vmstat");
  std::string name;
  // Reads name and value pairs to the end. The whole name must match, so a longer one with the
  // same beginning is not taken. The value counts since boot, so compare two states to get the
  // reclaim of one run.
  for (double value = 0; vmstat >> name >> value;) {
    if (name == "pgsteal_direct") state.directlyReclaimed = value;
  }
  return state;
}

}  // namespace qar::bench
