// What the read bench measures on: the clusters of 64 MiB and of 1 MiB chunks, the null FUSE file
// systems (in the bench's process, the hot one in a process of its own, the one of block round
// trips), and every client's mounts; and what each subject reads of them around a turn. Made on the
// bench's main thread and kept until it ends; a failed start is said on stderr, nothing throws.
#ifndef QAR_BENCH_MOUNT_READ_READ_RIG_H_
#define QAR_BENCH_MOUNT_READ_READ_RIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/subjects.h"
#include "harness/turns.h"
#include "integration/bench_mount_support.h"
#include "mount_read/block_round_trips.h"
#include "mount_read/read_knobs.h"
#include "null_fuse_mount.h"

namespace qar::bench::mount_read {

// The null file system in a process of its own whose reads copy from a small hot buffer
// (bench_mount::HotNullProcess): the least a FUSE read costs.
constexpr const char* kHotNull = "null FUSE hot";

// One client build's mounts: on the cluster of 64 MiB chunks, and of 1 MiB chunks when it runs.
struct ReadClient {
  std::string name;
  std::unique_ptr<bench_mount::DaemonMount> on64, on1;
};

struct ReadRig {
  // Starts everything, or returns null (said on stderr).
  static std::unique_ptr<ReadRig> start(const ReadKnobs& knobs, const std::string& testbed);

  // Only the sequential scenarios read the cluster of 1 MiB chunks.
  static std::string sequentialName(size_t readers);
  static std::string randomName(size_t jobs);

  explicit ReadRig(const ReadKnobs& knobs) : knobs(knobs) {}
  const ReadKnobs& knobs;
  std::string testbed;
  std::optional<bench_mount::BenchCluster> cluster64, cluster1;
  std::optional<bench_mount::HotNullProcess> hotNull;
  std::optional<bench_mount::NullMount> null, fuseBlocks;
  ChunkserverBlocks blocksOfFuse;
  // The subjects hold references to these entries: no reallocation once they are in.
  std::vector<ReadClient> clients;
  // The random reads' seed, one per turn (see randomReads).
  static constexpr uint64_t kFirstSeed = 0x5EED0000;
  uint64_t turnSeed = kFirstSeed;

  // A client's subject on `mount` of `cluster`: its CPU, faults and switches, the servers', and the
  // client's read counters when `counters`.
  Subject clientSubject(std::string name, std::function<size_t()> run, const bench_mount::DaemonMount& mount,
                        const bench_mount::BenchCluster& cluster, bool counters) const;
  // A subject read through the hot null file system's process.
  Subject hotNullSubject(std::function<size_t()> run) const;
  std::vector<std::string> clientNames() const;
};

// The FileReaderQar counters of a client's statistics file; a reading less than a second after the
// one before waits out the second (the file's text is made at most once a second).
std::map<std::string, double> statisticsCounters(const std::string& statsPath);

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READ_RIG_H_
