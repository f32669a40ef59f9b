// Raw blocking round trips to a master on the bench's own connection (no change subscription):
// lookups, and creations and removals in a fresh directory, with what the servers' threads ran and
// waited meanwhile. Called on the bench's main thread; a failed exchange turns `ok` false.
#ifndef QAR_BENCH_METADATA_MOUNT_RAW_ROUND_TRIPS_H_
#define QAR_BENCH_METADATA_MOUNT_RAW_ROUND_TRIPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness/process_figures.h"

namespace qar::bench::metadata_mount {

struct RawMutations {
  double creation = 0;  // seconds per raw mknod round trip
  double removal = 0;   // seconds per raw unlink round trip
  // The servers' threads, per raw round trip: seconds run, and seconds spent runnable but waiting
  // for a CPU. A round trip far above what they ran, with the wait making up the difference, is the
  // machine's scheduling, not work of the master.
  ThreadSchedule creationServers, removalServers;
};

// What one rawMutationRoundTrips(port, 2000, ok) makes: its directory, two passes of 2,000 creations
// and 2,000 removals, the directory's removal.
constexpr size_t kRawMutationNotices = 2 + 4 * 2000;

// Seconds of one raw creation and of one removal round trip, each over `count` exchanges (after an
// untimed pass of the same); the threads of `servers` (none: not read) around each timed pass.
RawMutations rawMutationRoundTrips(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers);
// Seconds of one raw lookup round trip over `count` exchanges; `servers`' threads per round trip go
// to `schedule` when it is given.
double rawRoundTrip(uint16_t port, size_t count, bool& ok, const std::vector<pid_t>& servers = {},
                    ThreadSchedule* schedule = nullptr);

}  // namespace qar::bench::metadata_mount

#endif  // QAR_BENCH_METADATA_MOUNT_RAW_ROUND_TRIPS_H_
