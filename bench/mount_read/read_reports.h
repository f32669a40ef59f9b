// The read bench's reports beyond each scenario's table: the client's read counters, the floor of
// a miss and the clients against it, and four random jobs against one. Called on the bench's main
// thread after the turns; nothing here throws.
#ifndef QAR_BENCH_MOUNT_READ_READ_REPORTS_H_
#define QAR_BENCH_MOUNT_READ_READ_REPORTS_H_

#include <vector>

#include "harness/turns.h"

namespace qar::bench::mount_read {

// Per client subject with counters, the medians over the turns of its read counters per 128 KiB read.
void reportReaderCounters(const Scenario& scenario);
// Per turn, the rate of a null FUSE read followed by a chunkserver block round trip; empty when the
// scenario has no such subjects.
std::vector<double> floorsOf(const Scenario& scenario);
// The floor of a miss per turn, and each subject's rate against it and against the FUSE threads'
// own round trips.
void reportFloor(const Scenario& scenario);
// Four random jobs against one, turn by turn: each subject's rate and the floor of a miss.
void reportScaling(const Scenario& one, const Scenario& four);

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READ_REPORTS_H_
