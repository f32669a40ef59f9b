// The knobs of mount_read_bench, read once from the environment at start (see --help).
#ifndef QAR_BENCH_MOUNT_READ_READ_KNOBS_H_
#define QAR_BENCH_MOUNT_READ_READ_KNOBS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "harness/knobs.h"
#include "harness/subjects.h"

namespace qar::bench::mount_read {

struct ReadKnobs {
  size_t fileSize = 0;               // bytes of every file read
  size_t turns = 0;                  // alternating turns, at least 1
  size_t randomReads = 0;            // 4 KiB random reads per job and turn
  std::vector<ClientBuild> clients;  // this build's qar-client, then the baselines, in the same turns
  size_t straceTurns = 0;            // turns of syscall counts under strace (0: none)
  size_t countTurns = 0;             // turns of syscall counts by perf stat (0: none)
  bool threadTables = false;         // a table of threads for every random turn of a client
  std::string only;                  // run only the scenarios whose name holds this text
  std::string perfFolder;            // where `perf record` of one sequential read goes (empty: none)
  std::string perfEvent;             // the event perf records
  bool warmUp = true;                // an untimed read of every file by every mount first
  bool rotate = true;                // clients trade places every turn
  std::string fuseOptions;           // the FUSE options of every mount
  bool dropAfter = true;             // a sequential read drops its pages after it too

  // The knobs as the environment sets them; `table` lists them for --help.
  static ReadKnobs fromEnvironment(Knobs& table);
  bool selected(const std::string& scenario) const { return scenario.find(only) != std::string::npos; }
};

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READ_KNOBS_H_
