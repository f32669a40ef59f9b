// The read bench's traced runs after the timed turns: syscalls of the client per MiB of a sequential
// read (strace, and perf stat which leaves the read at its speed), syscalls per random read on the
// client and on the servers, and `perf record` of one sequential read per chunk size. Called on the
// bench's main thread; a tool that is not installed leaves its section out.
#ifndef QAR_BENCH_MOUNT_READ_READ_TRACING_H_
#define QAR_BENCH_MOUNT_READ_READ_TRACING_H_

#include <map>
#include <string>
#include <vector>

#include "mount_read/read_rig.h"

namespace qar::bench::mount_read {

// Futex calls per MiB of each client's one sequential reader ("<client> 64 MiB chunks"), one figure
// per traced turn.
struct FutexCounts {
  std::map<std::string, std::vector<double>> straced, counted;
};

// Runs and prints the syscall sections the knobs ask for; the futex counts go to the goals.
FutexCounts countClientSyscalls(ReadRig& rig);
// `perf record` of this build's client during one sequential read of each chunk size, when asked.
void recordClientProfiles(const ReadRig& rig);

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READ_TRACING_H_
