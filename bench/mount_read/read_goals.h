// The read bench's goals: figures of different subjects and scenarios set against each other turn
// by turn for every client (turn t of one against turn t of the other), min / median / max of the
// ratios beside each goal. Called on the bench's main thread after the turns.
#ifndef QAR_BENCH_MOUNT_READ_READ_GOALS_H_
#define QAR_BENCH_MOUNT_READ_READ_GOALS_H_

#include <string>
#include <vector>

#include "harness/turns.h"
#include "mount_read/read_rig.h"
#include "mount_read/read_tracing.h"

namespace qar::bench::mount_read {

// Names as the scenarios and subjects are named; a scenario filtered out leaves its goals out.
void printGoals(const ReadRig& rig, const std::vector<Scenario>& scenarios, const FutexCounts& futex,
                const std::string& loadAtStart);

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READ_GOALS_H_
