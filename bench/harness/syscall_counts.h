// Syscall counts of processes while a step runs: by strace (which stops the traced thread at every
// call, so the step runs slower) or by `perf stat` on tracepoints (which leaves it at its speed).
// Called on the bench's main thread; a tool that does not start gives no counts, nothing throws.
#ifndef QAR_BENCH_HARNESS_SYSCALL_COUNTS_H_
#define QAR_BENCH_HARNESS_SYSCALL_COUNTS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qar::bench {

// Starts the tool `argv` that attaches to processes, gives it `settle` to attach, runs `work`, and
// stops the tool with SIGINT (on which it writes what it counted); false when it did not start.
bool whileAttached(const std::vector<std::string>& argv, std::chrono::milliseconds settle,
                   const std::function<void()>& work);

// Counts the syscalls of every thread of `pids` (those started meanwhile too) while `work` runs:
// the calls per syscall, and "total".
using SyscallCounter =
    std::function<std::map<std::string, double>(const std::vector<pid_t>&, const std::function<void()>&)>;
// By strace.
std::map<std::string, double> syscallCounts(const std::vector<pid_t>& pids, const std::function<void()>& work);
// By `perf stat`: the futex calls and all syscalls ("total") only.
std::map<std::string, double> countedSyscalls(const std::vector<pid_t>& pids, const std::function<void()>& work);

// One line of syscall counts: `work` returns what the counts are divided by (MiB or reads); the
// counts per unit of every turn are kept per syscall.
struct SyscallRow {
  std::string name;
  std::map<std::string, std::vector<double>> perUnit;
  std::function<size_t()> work;
  std::vector<pid_t> pids;
};

// Every row once per turn, rows alternating within a turn; each turn's futex calls said on stderr.
void countSyscalls(std::vector<SyscallRow>& rows, size_t turns, const SyscallCounter& counter = syscallCounts,
                   const char* how = "strace");

// Prints the named syscalls of `row`: "median" for one turn, "median [min max]" for more.
void printSyscalls(const SyscallRow& row, const std::vector<const char*>& names);

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_SYSCALL_COUNTS_H_
