/*
 * Fills the bench's settings from environment variables, falling back on a default for each. Every
 * declaration ties together a field, its variable, its default and its help text, so the values
 * read and the --help listing come from one place. The declarations run in order, and one default
 * depends on a value read earlier.
 */
#include "mount_read/read_knobs.h"

#include <algorithm>

#include "harness/turns.h"

namespace qar::bench::mount_read {

ReadKnobs ReadKnobs::fromEnvironment(Knobs& table) {
  ReadKnobs k;
  // The default is given in MiB but the field holds bytes: 1024 becomes 1,073,741,824.
  table.mebibytes(k.fileSize, "QAR_READ_BENCH_MIB", 1024, "file size in MiB")
      .number(k.turns, "QAR_READ_BENCH_TURNS", 6,
              "alternating turns (a multiple of the number of clients keeps the order balanced)")
      .number(k.randomReads, "QAR_READ_BENCH_RANDOM", 3000, "4 KiB random reads per job and turn");
  declareClientBuilds(table, k.clients)
      .number(k.straceTurns, "QAR_READ_BENCH_STRACE", 1,
              "0: no syscall counts; n: that many alternating turns of syscall counts under strace (when installed): "
              "per MiB of a sequential read, and per random read on the client and on the servers");
  // The strace count must have been read before this statement, as its value is the default here:
  // with QAR_READ_BENCH_STRACE=3 and QAR_READ_BENCH_COUNT unset, both are 3. Setting
  // QAR_READ_BENCH_COUNT=0 turns off only the counts without a tracer.
  table
      .number(k.countTurns, "QAR_READ_BENCH_COUNT", k.straceTurns,
              "0: no counts without a tracer; n: that many alternating turns in which `perf stat` counts the client's "
              "futex calls and all its syscalls per MiB of a sequential read (default: QAR_READ_BENCH_STRACE's, when "
              "perf is installed); a counting tracepoint leaves the read at its speed, strace does not")
      .flag(k.threadTables, "QAR_READ_BENCH_THREADS", false,
            "1: for every random turn of a client or of the block round trips, a table of the threads of the client "
            "(or of the bench) and of the servers: CPU and run-queue wait as shares of the turn, timeslices and "
            "context switches per read")
      .text(k.only, "QAR_READ_BENCH_ONLY", "", "run only the scenarios whose name contains this text (e.g. \"4 reader\")")
      .text(k.perfFolder, "QAR_READ_BENCH_PERF", "",
            "a folder: `perf record -g` of the client during one sequential read of each chunk size goes there "
            "(perf-64.data, perf-1.data)")
      .text(k.perfEvent, "QAR_READ_BENCH_PERF_EVENT", "cycles",
            "the event recorded, e.g. sched:sched_switch for the stacks at which client threads go to sleep")
      .flag(k.warmUp, "QAR_READ_BENCH_WARMUP", true, "0: no untimed read of every file by every mount before the first turn")
      .flag(k.rotate, "QAR_READ_BENCH_ROTATE", true,
            "0: every turn runs the subjects in the same order (1: clients trade places every turn, the start moves "
            "every k turns)")
      .text(k.fuseOptions, "QAR_READ_BENCH_FUSE_OPTIONS", "use_ino,big_writes",
            "the FUSE options of every mount, the null file system's too")
      .flag(k.dropAfter, "QAR_READ_BENCH_DROP_AFTER", true,
            "0: a sequential read leaves its file's pages in the page cache (1: dropped after the read as well as "
            "before it)");
  // Done after the table has stored the value, so that 0 from the environment becomes 1 and there
  // is always a turn to take figures from. The strace and perf stat counts are not raised this
  // way, because 0 is how they are switched off.
  k.turns = std::max<size_t>(k.turns, 1);
  return k;
}

}  // namespace qar::bench::mount_read
