// The figures BM_MetadataThroughMounts keeps per turn, and their report: per operation the
// reference's and the clients' entries per second (min / median / max and the ratio of the medians),
// the floors of raw round trips, the requests and CPU per entry; then the servers' and the change
// notices' figures. Used on the bench's main thread.
#ifndef QAR_BENCH_METADATA_MOUNT_METADATA_TURNS_H_
#define QAR_BENCH_METADATA_MOUNT_METADATA_TURNS_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "metadata_mount/metadata_rig.h"

namespace qar::bench::metadata_mount {

struct MetadataTurns {
  // Rates per operation: [operation] -> per turn.
  std::map<std::string, std::vector<double>> passRates, otherRates, qarRates, baselineRates, requestsPerCall,
      baselineRequestsPerCall, kernelRequestsPerCall, baselineKernelRequestsPerCall;
  std::vector<double> clientCpu, serverCpu, baselineCpu, roundTrips, creationTrips, removalTrips;
  // Nanoseconds the servers' threads ran and waited for a CPU per raw lookup, creation and removal.
  std::vector<double> creationServerRun, creationServerWait, removalServerRun, removalServerWait, lookupServerRun,
      lookupServerWait;
  // Client CPU microseconds and context switches (all threads) per change notice of the raw mutations.
  std::vector<double> noticeCpu, baselineNoticeCpu, noticeSwitches, baselineNoticeSwitches;
  // CPU microseconds per entry of the client and of the servers: [operation] -> per turn.
  std::map<std::string, std::vector<double>> clientCpuPerCall, serverCpuPerCall, baselineCpuPerCall,
      baselineServerCpuPerCall;
};

// Prints every figure of the turns and sets the benchmark's counters.
void reportMetadataTurns(benchmark::State& state, const MetadataRig& rig, MetadataTurns& t);

}  // namespace qar::bench::metadata_mount

#endif  // QAR_BENCH_METADATA_MOUNT_METADATA_TURNS_H_
