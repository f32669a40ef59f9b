// Who ran and who waited during a timed step, thread by thread: the client's and the servers'
// threads (or the bench's own), from the scheduler's accounting. Called on the bench's main thread;
// nothing here throws.
#ifndef QAR_BENCH_HARNESS_THREAD_TABLE_H_
#define QAR_BENCH_HARNESS_THREAD_TABLE_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "integration/bench_mount_support.h"

namespace qar::bench {

// The client's process and the cluster's (master first, then chunkserver i as "cs i"), labelled.
std::vector<std::pair<std::string, pid_t>> labelledProcesses(pid_t client, const mount_test::ClusterProcess& cluster);

// Runs `run`, which calls the function it is given once its reads are done (while the threads that
// did them are still there), and prints, for every thread of `labelled` that ran or waited at least
// 1% of the time between, its CPU and run-queue wait as a share of that time and per read, its
// timeslices and context switches per read, and each process's sums. Returns what `run` returned.
size_t withThreadTable(const std::string& title, const std::vector<std::pair<std::string, pid_t>>& labelled,
                       const std::function<size_t(const std::function<void()>&)>& run);

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_THREAD_TABLE_H_
