#include "harness/syscall_counts.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/figures.h"
#include "integration/bench_mount_support.h"

namespace qar::bench {

bool whileAttached(const std::vector<std::string>& argv, std::chrono::milliseconds settle,
                   const std::function<void()>& work) {
  const pid_t tool = bench_mount::spawn(argv);
  if (tool < 0) return false;
  // Attaching takes a moment; a bench may wait for it.
  std::this_thread::sleep_for(settle);
  work();
  ::kill(tool, SIGINT);
  int status = 0;
  ::waitpid(tool, &status, 0);
  return true;
}

// Attaches strace to every thread of `pids`, runs `work`, and returns the calls per syscall (and "total").
std::map<std::string, double> syscallCounts(const std::vector<pid_t>& pids, const std::function<void()>& work) {
  std::map<std::string, double> counts;
  const std::string out = "/tmp/qar-read-bench-strace-" + std::to_string(::getpid()) + ".txt";
  // With -f, attaching to a process attaches to every one of its threads.
  std::vector<std::string> argv = {"strace", "-c", "-f", "-q", "-o", out};
  for (pid_t pid : pids) argv.insert(argv.end(), {"-p", std::to_string(pid)});
  if (!whileAttached(argv, std::chrono::milliseconds(500), work)) return counts;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    // % time, seconds, usecs/call, calls, [errors], syscall
    if (words.size() >= 5 && std::isdigit(static_cast<unsigned char>(words[0][0]))) {
      counts[words.back()] = std::strtod(words[3].c_str(), nullptr);
    }
  }
  ::unlink(out.c_str());
  return counts;
}

// `perf stat` counting the futex calls and all syscalls ("total") on tracepoints: no thread stops.
// Counters opened on a thread are inherited by the threads it starts, so that FUSE threads libfuse
// starts during the read count too.
std::map<std::string, double> countedSyscalls(const std::vector<pid_t>& pids, const std::function<void()>& work) {
  std::map<std::string, double> counts;
  const std::string out = "/tmp/qar-read-bench-perf-stat-" + std::to_string(::getpid()) + ".txt";
  std::string pidList;
  for (pid_t pid : pids) pidList += (pidList.empty() ? "" : ",") + std::to_string(pid);
  if (!whileAttached({"perf", "stat", "-x", ",", "-o", out, "-e", "syscalls:sys_enter_futex,raw_syscalls:sys_enter", "-p",
                      pidList},
                     std::chrono::milliseconds(300), work)) {
    return counts;
  }
  std::ifstream in(out);
  std::string line;
  // count,unit,event,...
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream csv(line);
    for (std::string f; std::getline(csv, f, ',');) fields.push_back(f);
    if (fields.size() < 3 || fields[0].empty() || !std::isdigit(static_cast<unsigned char>(fields[0][0]))) continue;
    if (fields[2] == "syscalls:sys_enter_futex") counts["futex"] = std::strtod(fields[0].c_str(), nullptr);
    if (fields[2] == "raw_syscalls:sys_enter") counts["total"] = std::strtod(fields[0].c_str(), nullptr);
  }
  ::unlink(out.c_str());
  return counts;
}

// Every row once per turn, rows alternating within a turn.
void countSyscalls(std::vector<SyscallRow>& rows, size_t turns, const SyscallCounter& counter, const char* how) {
  for (size_t turn = 0; turn < turns; ++turn) {
    for (SyscallRow& row : rows) {
      size_t units = 0;
      const auto counts = counter(row.pids, [&] { units = row.work(); });
      for (const auto& [name, count] : counts) {
        row.perUnit[name].push_back(units == 0 ? 0.0 : count / static_cast<double>(units));
      }
      row.perUnit["total"];  // present even when strace failed, so that every line prints
      // Each turn's futex calls as it ends, so that a turn apart from the rest shows with its load.
      const auto futex = counts.find("futex");
      std::fprintf(stderr, "  %s turn %zu, %s: futex %.2f per unit, load %s\n", how, turn + 1, row.name.c_str(),
                   futex == counts.end() || units == 0 ? 0.0 : futex->second / static_cast<double>(units),
                   loadAverage().c_str());
    }
  }
}

// "median" for one turn, "median [min max]" for more; a syscall never made counts 0 in every turn.
void printSyscalls(const SyscallRow& row, const std::vector<const char*>& names) {
  for (const char* name : names) {
    auto found = row.perUnit.find(name);
    std::vector<double> values = found == row.perUnit.end() ? std::vector<double>{} : found->second;
    const size_t turns = row.perUnit.at("total").size();
    values.resize(std::max(values.size(), turns), 0.0);
    std::sort(values.begin(), values.end());
    if (values.empty()) {
      std::printf("  %s -", name);
    } else if (values.size() == 1) {
      std::printf("  %s %.2f", name, values[0]);
    } else {
      std::printf("  %s %.2f [%.2f %.2f]", name, values[values.size() / 2], values.front(), values.back());
    }
  }
  std::printf("\n");
}

}  // namespace qar::bench
