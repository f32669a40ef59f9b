// Metadata calls through real mounts: qar-client (its default options) over a cluster of test
// servers in processes of their own, against libfuse's passthrough example (fusexmp, built from the
// libfuse-dev examples at set-up) over a tmpfs directory, in turns that alternate between the two
// (at least 5). Each turn creates 2,000 empty files in a fresh directory (open O_CREAT + close), stats
// them, deletes them; and lists a directory of 10,000 files with `ls -l` twice, the first right
// after the kernel dropped its dentries and inodes (echo 2 > /proc/sys/vm/drop_caches, when allowed;
// the client's own caches stay as they are), the second at once. Prints per operation the
// passthrough's and the client's operations per second (min/median/max), the ratio of the medians,
// the master requests per operation (the client's "MasterConn.requests.total"), the client's and the
// servers' CPU-seconds, and the load average.
// `--help` lists the knobs of the environment (turns, counts, baseline; metadata_mount/metadata_knobs.cc).
// QAR_BASELINE_CLIENT names another build's qar-client: it is mounted on a cluster of its own (on the
// same one with QAR_BENCH_SHARED_CLUSTER=1) and timed in every turn as well, before this build's in
// odd turns and after it in even ones, and printed beside it.
// Every turn also times a raw blocking round trip to the master (a lookup ping-pong); the floor printed
// for create and delete is the passthrough's time per entry plus one such round trip for each master
// request the calling program waits for (create: the node's creation and its open; the close goes
// out after the program's close has returned; delete: the removal). Raw round trips of a creation
// and of a removal are timed as well, and a second floor printed with them, so that what the test
// master takes for a mutation beyond a lookup is not counted against the client; with them, what the
// servers' threads ran and how long they waited runnable for a CPU, per round trip, tell the
// master's work from the machine's scheduling. For each operation
// the client's and the servers' CPU time per entry is printed too (on a shared cluster the servers'
// include what the master spends on notices to the other build).
// The raw creations and removals are another session's changes, notified to every mount on their
// cluster: the baseline's own cluster takes the same ones, and each client's CPU per notice (until it
// settles after the last) and context switches per notice are printed for both builds.
// The example is built as libfuse ships it, without extended attributes: FUSE then learns at the first
// getxattr that the file system has none and asks no more, while `ls -l` asks the client for every
// entry's "system.posix_acl_access" at each listing (the kernel keeps no ACL of a FUSE file system
// that does not enforce them). QAR_BENCH_PASSTHROUGH_XATTRS=1 makes the reference the build with them
// (HAVE_SETXATTR), so that both answer the same requests. The listings are timed against both builds
// in every turn and both ratios printed; the one with extended attributes is marked like for like.
//
// BM_StatThroughMounts compares stats of one file: uncached (kernel time-outs 0 and
// "--file-attributes-cache-timeout=0s", so that every stat reaches the master) against the null FUSE
// file system with the same kernel time-outs plus one raw master round trip (a blocking ping-pong of
// a lookup to the same master) per master request the stat made; and cached (default options) in one
// and in four threads against the null FUSE file system with its default options. QAR_BENCH_STATS sets
// the stats per turn (default 5,000). QAR_BASELINE_CLIENT names another build's qar-client, whose
// uncached stats are timed in the same turns, right after this build's, with both clients' CPU time.
// It also prints how many kernel requests reach qar-client per stat, uncached (a lookup and a getattr)
// and cached (next to none: the kernel answers from its own caches within libfuse's default
// time-outs, so the cached figures compare the kernel's paths of the two mounts), and each build's
// context switches per uncached stat, summed over its threads, voluntary or not.
//
// The parts are files of bench/metadata_mount/ (the rig, the raw round trips, each benchmark and its
// report); the figures of processes and the knobs come from the shared harness under bench/harness/.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "harness/figures.h"
#include "harness/knobs.h"
#include "metadata_mount/metadata_knobs.h"

int main(int argc, char** argv) {
  using qar::bench::Knobs;
  using qar::bench::metadata_mount::MetadataKnobs;
  Knobs table(
      "metadata_mount_bench: metadata calls through real mounts against libfuse's passthrough example "
      "and the null FUSE file system (Google Benchmark's own options follow the knobs)");
  MetadataKnobs::current() = MetadataKnobs::fromEnvironment(table);
  if (Knobs::helpAsked(argc, argv)) {
    table.printHelp(stdout);
    std::printf("\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Each benchmark prints the load average at its end.
  std::printf("metadata_mount_bench: load average at the start %s\n", qar::bench::loadAverage().c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
