// The read bench's scenarios, each in a file of its own: sequential reads of one and of four readers
// (sequential_scenarios.cc), erasure-coded reads healthy and with a chunkserver stopped
// (ec_scenarios.cc), and random 4 KiB reads of one and four jobs (random_scenarios.cc). Each adds
// its scenarios to `scenarios`; the subjects hold references into `rig`, which must outlive them.
#ifndef QAR_BENCH_MOUNT_READ_READ_SCENARIOS_H_
#define QAR_BENCH_MOUNT_READ_READ_SCENARIOS_H_

#include <vector>

#include "harness/turns.h"
#include "mount_read/read_rig.h"

namespace qar::bench::mount_read {

void addSequentialScenarios(ReadRig& rig, std::vector<Scenario>& scenarios);
// The names of the erasure-coded scenarios, which the goals refer to.
extern const char* const kEcPlainName;
extern const char* const kEcStoppedName;
void addEcScenarios(ReadRig& rig, std::vector<Scenario>& scenarios);
void addRandomScenarios(ReadRig& rig, std::vector<Scenario>& scenarios);

}  // namespace qar::bench::mount_read

#endif  // QAR_BENCH_MOUNT_READ_READ_SCENARIOS_H_
