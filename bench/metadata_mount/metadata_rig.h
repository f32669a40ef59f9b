// What BM_MetadataThroughMounts measures on: this build's client on a cluster, the baseline build's
// (on a cluster of its own unless shared), the two passthrough references, the directories listed,
// and the master's own round trips timed before any mount. Made on the bench's main thread for one
// run; a failed start is given as the text to skip with, nothing throws.
#ifndef QAR_BENCH_METADATA_MOUNT_METADATA_RIG_H_
#define QAR_BENCH_METADATA_MOUNT_METADATA_RIG_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/bench_mount_support.h"
#include "metadata_mount/metadata_knobs.h"
#include "metadata_mount/passthrough_mount.h"
#include "metadata_mount/raw_round_trips.h"

namespace qar::bench::metadata_mount {

struct MetadataRig {
  // Starts everything; `error` says what did not start when it returns null.
  static std::unique_ptr<MetadataRig> start(const MetadataKnobs& knobs, std::string& error);
  explicit MetadataRig(const MetadataKnobs& knobs);
  ~MetadataRig();
  MetadataRig(const MetadataRig&) = delete;
  MetadataRig& operator=(const MetadataRig&) = delete;

  const MetadataKnobs& knobs;
  bench_mount::BenchCluster cluster;
  // The master's own cost of each request, while no client is subscribed to its changes.
  double unsubscribedLookup = 0;
  ThreadSchedule unsubscribedLookupServers;
  RawMutations unsubscribed;
  std::optional<bench_mount::DaemonMount> client;
  std::unique_ptr<bench_mount::BenchCluster> baselineCluster;  // none: no baseline, or a shared one
  std::unique_ptr<bench_mount::DaemonMount> baseline;
  std::optional<PassthroughMount> passthrough, otherPassthrough;
  std::vector<pid_t> servers, baselineServers;
  std::string qarListed, passListed, otherListed, baselineListed;

  const bench_mount::BenchCluster& baselineServersCluster() const {
    return baselineCluster ? *baselineCluster : cluster;
  }
};

}  // namespace qar::bench::metadata_mount

#endif  // QAR_BENCH_METADATA_MOUNT_METADATA_RIG_H_
