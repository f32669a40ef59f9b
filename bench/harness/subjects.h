// The subjects the mount benches time, with what each reads of its processes: a client daemon on a
// cluster (its CPU, faults and switches, and its servers'), a file system served by the bench's own
// threads, or work without a process of its own to read. And the client builds a bench mounts: this
// build's qar-client and the baselines the environment names. Made on the bench's main thread;
// nothing here throws.
#ifndef QAR_BENCH_HARNESS_SUBJECTS_H_
#define QAR_BENCH_HARNESS_SUBJECTS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness/knobs.h"
#include "harness/turns.h"
#include "integration/bench_mount_support.h"

namespace qar::bench {

// The server processes behind a subject, read at each reading: a chunkserver stopped and started
// again between turns is another process.
using Servers = std::function<std::vector<pid_t>()>;
// The servers of `cluster`, which must outlive the subject.
Servers serversOf(const bench_mount::BenchCluster& cluster);

// A client's subject on `mount`: its CPU, faults and switches, and those of `servers` (none: not
// read); `counters` reads the client's statistics counters (none: not read).
Subject clientSubject(std::string name, std::function<size_t()> run, const bench_mount::DaemonMount& mount,
                      Servers servers, Subject::Counters counters = nullptr);
// A subject served by threads of the bench's own process (a null FUSE file system, a raw stream),
// whose CPU and switches are the process's; `servers` when servers answer it.
Subject inProcessSubject(std::string name, std::function<size_t()> run, Servers servers = nullptr);
// A subject with no process of its own to read (loopback TCP, raw requests); `servers` when
// servers answer it.
Subject plainSubject(std::string name, std::function<size_t()> run, Servers servers = nullptr);

// One qar-client build: `binary` empty for this build's.
struct ClientBuild {
  std::string name;
  std::string binary;
};
// Declares QAR_BASELINE_CLIENT in `table`; the builds are this build's "qar-client", then every
// baseline's ("baseline", "baseline 2", ...).
Knobs& declareClientBuilds(Knobs& table, std::vector<ClientBuild>& into);
std::vector<std::string> namesOf(const std::vector<ClientBuild>& builds);

// What every bench of client builds in turns declares: QAR_BENCH_TURNS (positive, `turns` unless
// set) and the builds.
struct TurnKnobs {
  size_t turns = 0;
  std::vector<ClientBuild> clients;
};
Knobs& declareTurnKnobs(Knobs& table, TurnKnobs& into, size_t turns, const char* turnsHelp);
// Prints the help and returns false when the arguments ask for it; else prints `headline` with the
// load average and returns true.
bool benchStarts(const Knobs& table, int argc, char** argv, const std::string& headline);

}  // namespace qar::bench

#endif  // QAR_BENCH_HARNESS_SUBJECTS_H_
